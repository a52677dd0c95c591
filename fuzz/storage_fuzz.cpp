// The files the client reads back from its data folder, through the real loaders on real files in
// a private folder: the settings, the profile cache, the managed-configuration cache and the
// system-proxy backup. The first byte picks the file, the rest is its content.
//
// - Settings: loading never leaves a token in the file, and a second load finds what the first
//   left (a rewrite is stable).
// - Profile cache: a profile comes back only for the sign-in it was saved with, never with the
//   device credential, and saving it again gives a file that loads to the same profile.
// - Managed-configuration cache: a configuration comes back exactly when the file reads and is
//   fresh; an expired file is removed.
// - Proxy backup: a state that reads writes back to a text that reads to the same state.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.hpp"
#include "platform/linux/desktop_proxy.hpp"
#include "storage/data_dir.hpp"
#include "storage/managed_config_cache.hpp"
#include "storage/profile_cache.hpp"
#include "storage/settings_store.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = zilvo::json;
using zilvo::managed_config_cache::ManagedConfigCache;
using zilvo::profile_cache::ProfileCache;
using zilvo::settings_store::DesktopSettings;
using zilvo::settings_store::SettingsStore;

constexpr std::string_view kToken = "fuzz-profile-token";
constexpr std::string_view kServerKey = "NL-1\ntr-1\nreality";
constexpr std::uint64_t kNow = 1'800'000'000;

const fs::path& data_root();

void remove_data_root() {
    std::error_code ignored;
    fs::remove_all(data_root(), ignored);
}

// A private folder for the whole run, in memory where the system offers it.
const fs::path& data_root() {
    static const fs::path root = [] {
        const fs::path parent =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (parent / "zilvo-fuzz-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) {
            zilvo::fuzz::fail("mkdtemp", pattern, __FILE__, __LINE__);
        }
        const fs::path folder(made);
        std::atexit(remove_data_root);
        for (const char* name : {"APPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME"}) {
            ::setenv(name, folder.c_str(), 1);
        }
        zilvo::managed_config_cache::set_clock_for_testing(
            []() -> std::optional<std::uint64_t> { return kNow; });
        return folder;
    }();
    return root;
}

void put_file(const fs::path& path, std::string_view content) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    if (auto error = zilvo::data_dir::write_file(path, content)) {
        zilvo::fuzz::fail("write_file", error.message(), __FILE__, __LINE__);
    }
}

void check_settings(std::string_view content) {
    const fs::path path = zilvo::settings_store::settings_path();
    put_file(path, content);
    const DesktopSettings first = SettingsStore::load_or_default();
    ZILVO_FUZZ_CHECK(!first.profile_token, content);
    const auto left = zilvo::data_dir::read_file(path);
    ZILVO_FUZZ_CHECK(left.has_value(), content);
    if (auto stored = json::read<DesktopSettings>(*left)) {
        ZILVO_FUZZ_CHECK(!stored->profile_token, *left);
    }
    const DesktopSettings second = SettingsStore::load_or_default();
    ZILVO_FUZZ_CHECK(second == first, *left);
    ZILVO_FUZZ_CHECK(zilvo::data_dir::read_file(path) == left, *left);
    const std::string reply = zilvo::settings_store::settings_reply(first);
    ZILVO_FUZZ_CHECK(!nlohmann::json::parse(reply).contains("profileToken"), reply);
}

void check_profile_cache(std::string_view content) {
    put_file(zilvo::profile_cache::profile_cache_path(), content);
    const auto envelope = json::read<zilvo::profile_cache::ProfileCacheEnvelope>(content);
    const auto saved_for = [&](std::string_view token) {
        return envelope &&
               envelope->token_fingerprint == zilvo::profile_cache::token_fingerprint(token);
    };
    const auto loaded = ProfileCache::load_for_token(kToken);
    ZILVO_FUZZ_CHECK(loaded.has_value() == saved_for(kToken), content);
    ZILVO_FUZZ_CHECK(
        ProfileCache::load_for_token("another-token").has_value() == saved_for("another-token"),
        content);
    if (!loaded) {
        return;
    }
    ZILVO_FUZZ_CHECK(!loaded->device_credential, content);
    const auto saved = ProfileCache::save(*loaded, kToken);
    ZILVO_FUZZ_CHECK(saved.has_value(), saved.error().message());
    ZILVO_FUZZ_CHECK(ProfileCache::load_for_token(kToken) == loaded, content);
}

void check_managed_cache(std::string_view content) {
    const auto path = zilvo::managed_config_cache::cache_path(kToken, kServerKey);
    ZILVO_FUZZ_CHECK(path.has_value(), "no cache path");
    put_file(*path, content);
    const auto loaded = ManagedConfigCache::load(kToken, kServerKey);
    const auto envelope = json::read<zilvo::managed_config_cache::ManagedConfigEnvelope>(content);
    const bool fresh = envelope && (kNow <= envelope->saved_at_epoch_seconds ||
                                    kNow - envelope->saved_at_epoch_seconds <=
                                        zilvo::managed_config_cache::kMaxAgeSeconds);
    ZILVO_FUZZ_CHECK(loaded.has_value() == fresh, content);
    if (loaded) {
        ZILVO_FUZZ_CHECK(*loaded == envelope->config, content);
    }
    ZILVO_FUZZ_CHECK(fs::exists(*path) == (fresh || !envelope), content);
}

void check_proxy_backup(std::string_view content) {
    namespace proxy = zilvo::platform::linux_platform;
    auto state = json::read<proxy::DesktopProxyState>(content);
    if (!state) {
        return;
    }
    const std::string written = json::write(*state);
    auto again = json::read<proxy::DesktopProxyState>(written);
    ZILVO_FUZZ_CHECK(again && again->mode == state->mode && again->http_host == state->http_host &&
                         again->http_port == state->http_port &&
                         again->https_host == state->https_host &&
                         again->https_port == state->https_port,
                     written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)data_root();
    if (size == 0) {
        return 0;
    }
    const std::string_view content = zilvo::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            check_settings(content);
            break;
        case 1:
            check_profile_cache(content);
            break;
        case 2:
            check_managed_cache(content);
            break;
        default:
            check_proxy_backup(content);
            break;
    }
    return 0;
}
