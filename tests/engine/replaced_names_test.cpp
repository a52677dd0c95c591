// Every file the client writes by replacing it, found at its name as a folder (which no rename
// or unlink replaces): the folder is kept aside with what it holds, that is said once, and the
// write goes on.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/xray_config_builder.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/proxy_backup.hpp"
#include "service/device_identity_service.hpp"
#include "storage/managed_config_cache.hpp"
#include "storage/profile_cache.hpp"
#include "storage/secure_storage.hpp"
#include "storage/settings_store.hpp"
#include "support/set_aside_copies.hpp"
#include "support/temp_env.hpp"
#include "telemetry/diagnostics_snapshot.hpp"

namespace zilvo {
namespace {

namespace fs = std::filesystem;

// Checks, for a table of writers, that a folder standing at the file's name does not stop the
// write. Each row pairs the function that gives the path with one that saves something there; the
// test makes the folder, runs the write, then compares the disk and the captured stderr. Both are
// functions because the paths belong to the temporary environment, which is made afresh for each
// row and must exist before either is called.
struct ReplacedName {
    const char* name;
    std::function<fs::path()> path;
    // The writers report success in different ways, so each row turns its result into one bool:
    // has_value() where a value means success, a negation where a set result means an error.
    std::function<bool()> write;  // true when the write succeeded
};

// Built on the first call, before the loop has made any environment, so a path stored here as a
// plain value would not belong to the row's own environment.
const std::vector<ReplacedName>& replaced_names() {
    static const std::vector<ReplacedName> names{
        {"settings", [] { return settings_store::settings_path(); },
         [] { return settings_store::SettingsStore::save({}).has_value(); }},
        {"profile cache", [] { return profile_cache::profile_cache_path(); },
         [] { return profile_cache::ProfileCache::save({}, "token").has_value(); }},
        {"managed configuration cache",
         [] { return managed_config_cache::cache_path("first", "second").value_or(fs::path()); },
         [] {
             return !managed_config_cache::ManagedConfigCache::save("first", "second",
                                                                    nlohmann::json{{"a", 1}});
         }},
        {"secret entry", [] { return secure_storage::secret_path("desktop-session").value(); },
         [] {
             // The entry named in the path function above must be the one this call writes;
             // otherwise the folder would stand at a name the write never touches.
             return secure_storage::SecureStorage::save_session_credential("session").has_value();
         }},
        {"device binding", [] { return device_identity_service::binding_store_path(); },
         [] {
             return device_identity_service::save_store({std::nullopt, "0123456789abcdef"})
                 .has_value();
         }},
        {"diagnostics snapshot", [] { return diagnostics_service::diagnostics_report_path(); },
         [] {
             return !diagnostics_service::write_diagnostics_file(
                 diagnostics_service::diagnostics_report_path(), "{}");
         }},
        {"core configuration",
         [] { return xray_config_builder::XrayConfigBuilder::runtime_config_path().value(); },
         [] {
             return xray_config_builder::XrayConfigBuilder{}
                 .write_config(nlohmann::json{{"log", nlohmann::json::object()}})
                 .has_value();
         }},
        {"proxy backup", [] { return platform::proxy_backup::path().value(); },
         [] {
             return platform::proxy_backup::save(platform::proxy_backup::path().value(),
                                                 R"({"mode":"'none'"})")
                 .has_value();
         }},
        {"autostart entry", [] { return platform::linux_platform::autostart_entry_path().value(); },
         [] { return platform::linux_platform::set_autostart(true).has_value(); }},
    };
    return names;
}

TEST(ReplacedNames, AFolderAtTheNameIsSetAsideAndTheWriteGoesOn) {
    for (const auto& replaced : replaced_names()) {
        SCOPED_TRACE(replaced.name);
        // Made inside the loop, so copies set aside by one row are not counted in the next.
        testing_support::TempEnv env;
        const fs::path path = replaced.path();
        // The managed cache row turns a missing path into an empty one. It has to stop here, since
        // the next line would otherwise make "inside" in the working directory.
        ASSERT_FALSE(path.empty());
        fs::create_directories(path / "inside");
        ::testing::internal::CaptureStderr();
        // The result is kept until the capture has ended; an assertion that returned before that
        // would leave stderr captured.
        const bool written = replaced.write();
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(written) << said;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        // Exactly one copy is expected, and its listing shows the child made above, so the old
        // folder was moved with its contents rather than emptied or deleted.
        EXPECT_EQ(set_aside_copies::held_beside(path), std::vector<std::string>{"[inside]"});
        EXPECT_NE(said.find("a folder stood at " + path.string()), std::string::npos) << said;
        EXPECT_EQ(set_aside_copies::notice_lines(said), 1u) << said;
    }
}

}  // namespace
}  // namespace zilvo
