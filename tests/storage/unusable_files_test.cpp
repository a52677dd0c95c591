// Every reader of the client's folders, with something other than a plain, readable file of a
// sensible size at its name: it answers defaults or nothing, never throws, never waits, and the
// client's next write of that name works again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>

#include "engine/xray_process.hpp"
#include "service/device_identity_service.hpp"
#include "storage/data_dir.hpp"
#include "storage/device_id.hpp"
#include "storage/managed_config_cache.hpp"
#include "storage/profile_cache.hpp"
#include "storage/secret_protect.hpp"
#include "storage/secure_storage.hpp"
#include "storage/settings_store.hpp"
#include "support/file_shapes.hpp"
#include "support/temp_env.hpp"
#include "telemetry/diagnostics_report.hpp"

namespace zilvo {
namespace {

using testing_support::FileShape;
using testing_support::TempEnv;

// Larger than any reader's bound; sparse, so it costs no disk.
constexpr std::size_t kOversize = 64 * 1024 * 1024;

// One name a reader reads: where it lies, what a reading must show with something unusable there,
// and (for a file the client writes itself) that a write and a reading work afterwards.
struct ReaderCase {
    const char* name;
    std::function<std::filesystem::path(const TempEnv&)> path;
    std::function<void(FileShape)> read_shows_nothing;
    std::function<void()> works_again;  // empty where the client only reads the name
};

std::filesystem::path in_data_folder(const TempEnv& env, const char* name) {
    return env.data_folder() / name;
}

const std::vector<ReaderCase>& reader_cases() {
    using settings_store::SettingsStore;
    static const std::vector<ReaderCase> cases{
        {"settings",
         [](const TempEnv& env) { return in_data_folder(env, "desktop-next-settings.json"); },
         [](FileShape) {
             const auto settings = SettingsStore::load_or_default();
             EXPECT_EQ(settings_store::settings_reply(settings),
                       settings_store::settings_reply(settings_store::DesktopSettings{}));
         },
         [] {
             auto settings = settings_store::DesktopSettings{};
             settings.auto_connect = true;
             ASSERT_TRUE(SettingsStore::save(settings));
             EXPECT_TRUE(SettingsStore::load_or_default().auto_connect);
         }},
        {"profile_cache",
         [](const TempEnv& env) { return in_data_folder(env, "desktop-next-profile-cache.json"); },
         [](FileShape) { EXPECT_FALSE(profile_cache::ProfileCache::load_for_token("tok")); },
         [] {
             auto profile = profile_service::read_profile(R"({"servers":[{"code":"de"}]})");
             ASSERT_TRUE(profile);
             ASSERT_TRUE(profile_cache::ProfileCache::save(*profile, "tok"));
             EXPECT_TRUE(profile_cache::ProfileCache::load_for_token("tok"));
         }},
        {"managed_config",
         [](const TempEnv&) { return *managed_config_cache::cache_path("key", "second"); },
         [](FileShape) {
             EXPECT_FALSE(managed_config_cache::ManagedConfigCache::load("key", "second"));
         },
         [] {
             using managed_config_cache::ManagedConfigCache;
             ASSERT_FALSE(ManagedConfigCache::save("key", "second", {{"log", 1}}));
             EXPECT_EQ(ManagedConfigCache::load("key", "second"), nlohmann::json({{"log", 1}}));
         }},
        {"device_id", [](const TempEnv& env) { return in_data_folder(env, "device-id"); },
         [](FileShape) {
             auto id = device_id::load_or_create_legacy_id();
             ASSERT_TRUE(id) << id.error().message();
             EXPECT_TRUE(device_id::is_acceptable_legacy_id(id->legacy_device_id));
         },
         [] {
             auto first = device_id::load_or_create_legacy_id();
             auto second = device_id::load_or_create_legacy_id();
             ASSERT_TRUE(first && second);
             EXPECT_EQ(first->legacy_device_id, second->legacy_device_id);
         }},
        {"device_binding",
         [](const TempEnv& env) { return in_data_folder(env, "device-binding-v2.json"); },
         [](FileShape shape) {
             // A damaged binding is reported (its registration is not dropped unseen); anything
             // that cannot be read at all counts as none.
             auto store = device_identity_service::load_store();
             if (shape == FileShape::Short) {
                 ASSERT_FALSE(store);
                 EXPECT_TRUE(store.error().display().starts_with("device identity JSON failed"));
                 return;
             }
             ASSERT_TRUE(store) << store.error().display();
             EXPECT_FALSE(*store);
         },
         {}},
        {"secret_entry",
         [](const TempEnv& env) { return in_data_folder(env, "desktop-session.dpapi"); },
         [](FileShape shape) {
             // A damaged blob is one that cannot be opened, as a foreign one.
             auto stored = secure_storage::SecureStorage::get_session_credential();
             if (shape == FileShape::Short) {
                 ASSERT_FALSE(stored);
                 EXPECT_EQ(stored.error().message(),
                           "secure storage crypto failed: CryptUnprotectData failed");
                 return;
             }
             ASSERT_TRUE(stored) << stored.error().message();
             EXPECT_FALSE(*stored);
         },
         [] {
             using secure_storage::SecureStorage;
             ASSERT_TRUE(SecureStorage::save_session_credential("session"));
             EXPECT_EQ(SecureStorage::get_session_credential().value(), "session");
         }},
        {"secret_key",
         [](const TempEnv& env) { return env.root() / "xdg-data" / "zilvo-vpn" / "secret-key"; },
         [](FileShape) {
             auto blob = secret_protect::protect("secret");
             ASSERT_TRUE(blob) << "a fresh key takes the place of one that cannot be used";
             EXPECT_EQ(secret_protect::unprotect(*blob), "secret");
         },
         [] {
             using secure_storage::SecureStorage;
             ASSERT_TRUE(SecureStorage::save_session_credential("session"));
             EXPECT_EQ(SecureStorage::get_session_credential().value(), "session");
         }},
        {"readiness_report",
         [](const TempEnv& env) {
             return env.data_folder() / "diagnostics" / "latest-platform-network.txt";
         },
         [](FileShape shape) {
             // A short report is a report; only its excerpt is shown.
             EXPECT_EQ(diagnostics_commands::recent_tun_failure_snapshot().has_value(),
                       shape == FileShape::Short);
         },
         {}},
        {"core_config",
         [](const TempEnv& env) { return in_data_folder(env, "desktop-next-xray.json"); },
         [](FileShape) { EXPECT_EQ(diagnostics_commands::xray_config_summary(), nullptr); },
         {}},
        {"core_output",
         [](const TempEnv& env) { return env.data_folder() / "diagnostics" / "xray-latest.log"; },
         [](FileShape shape) {
             EXPECT_EQ(xray_process::XrayProcess().last_output(),
                       shape == FileShape::Short ? "{\"a\"" : "");
         },
         {}},
    };
    return cases;
}

// Runs `body` on a thread of its own, without the right to read every file when `unreadable`
// asks for it; a reader that blocks fails the test and ends the program, for its thread cannot be
// joined.
void without_waiting(const std::function<void()>& body, bool unreadable, const char* what) {
    auto done = std::async(std::launch::async, [&] {
        testing_support::WithoutFileOverride no_override;
        if (unreadable && !no_override.active()) {
            return false;
        }
        body();
        return true;
    });
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        std::cerr << what << " still waits on what is at its name\n";
        std::_Exit(1);
    }
    if (!done.get()) {
        GTEST_SKIP() << "this process reads every file whatever its permissions";
    }
}

class UnusableFile : public ::testing::TestWithParam<FileShape> {};

TEST_P(UnusableFile, EveryReaderAnswersNothingAtOnceAndTheNameWorksAgain) {
    const FileShape shape = GetParam();
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        TempEnv env;
        const auto path = c.path(env);
        testing_support::plant_shape(shape, path, kOversize, env.root() / "elsewhere.json");
        without_waiting([&] { c.read_shows_nothing(shape); }, shape == FileShape::Unreadable,
                        c.name);
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) {
            return;
        }
        if (c.works_again) {
            c.works_again();
        }
        if (shape == FileShape::Link) {
            EXPECT_EQ(data_dir::read_file(env.root() / "elsewhere.json"), "{}")
                << "a link's target is neither read nor written";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableFile,
                         ::testing::Values(FileShape::Directory, FileShape::Fifo, FileShape::Link,
                                           FileShape::Unreadable, FileShape::Oversized,
                                           FileShape::Short),
                         [](const auto& info) {
                             return std::string(testing_support::shape_name(info.param));
                         });

}  // namespace
}  // namespace zilvo
