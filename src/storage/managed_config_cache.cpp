/*
 * Stores one configuration per pair of keys on disk and hands it back while it is fresh. Saving
 * stamps the configuration with the current time and loading measures its age against the same
 * replaceable clock. Both find the file through cache_path, so an entry is found again only under
 * equivalent keys. A load that fails at any step is a plain miss, while a save reports folder and
 * write errors to its caller.
 */
#include "storage/managed_config_cache.hpp"

#include <atomic>
#include <string>

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"
#include "support/crypto.hpp"
#include "support/text.hpp"

namespace zilvo::managed_config_cache {
namespace {

// One core configuration with its envelope.
constexpr std::size_t kEntryLimit = 4 * 1024 * 1024;

// None when the clock reads before 1970.
std::optional<std::uint64_t> system_clock_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (seconds < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(seconds);
}

// Atomic, so a load or save on another thread sees either the old or the new function.
std::atomic<Clock> g_clock{&system_clock_seconds};

}  // namespace

void set_clock_for_testing(Clock clock) {
    g_clock = clock ? clock : &system_clock_seconds;
}

std::optional<std::filesystem::path> cache_path(std::string_view first_key,
                                                std::string_view second_key) {
    std::string_view first = text::trim(first_key);
    if (first.empty() || text::trim(second_key).empty()) {
        return std::nullopt;
    }
    // The NUL marks where the first key ends: without it ("ab", "c") and ("a", "bc") would hash
    // alike. The second key goes in untrimmed, so outer white space there names another file.
    std::string material(first);
    material.push_back('\0');
    material.append(second_key);
    return data_dir::with_fallbacks() / data_dir::kManagedConfigsFolder /
           (crypto::sha256_hex(material) + ".json");
}

std::optional<nlohmann::json> ManagedConfigCache::load(std::string_view first_key,
                                                       std::string_view second_key) {
    auto path = cache_path(first_key, second_key);
    if (!path) {
        return std::nullopt;
    }
    auto text = data_dir::read_own_file(*path, kEntryLimit);
    if (!text) {
        return std::nullopt;
    }
    auto envelope = json::read<ManagedConfigEnvelope>(*text);
    if (!envelope) {
        return std::nullopt;
    }
    auto now = g_clock.load()();
    if (!now) {
        return std::nullopt;
    }
    // A clock set back gives age 0 instead of an unsigned wrap: saved at 1000 and read at 900
    // counts as fresh. Age 86400 is still served, 86401 is removed.
    std::uint64_t age =
        *now > envelope->saved_at_epoch_seconds ? *now - envelope->saved_at_epoch_seconds : 0;
    if (age > kMaxAgeSeconds) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
        return std::nullopt;
    }
    return std::move(envelope->config);
}

std::error_code ManagedConfigCache::save(std::string_view first_key, std::string_view second_key,
                                         const nlohmann::json& config) {
    auto path = cache_path(first_key, second_key);
    if (!path) {
        // A blank key stores nothing and counts as success.
        return {};
    }
    if (auto error = data_dir::create_private_folders(path->parent_path())) {
        return error;
    }
    // Without a clock reading the stamp is 0, which a later load under a normal clock treats as
    // expired.
    ManagedConfigEnvelope envelope{g_clock.load()().value_or(0), config};
    return secure_storage::write_private_file_atomic(*path, json::write(envelope));
}

}  // namespace zilvo::managed_config_cache
