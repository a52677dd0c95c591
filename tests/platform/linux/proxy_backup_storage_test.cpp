// The desktop proxy's backup saved for real into a full tmpfs and into a folder that cannot be
// written: the switch fails before the proxy changes, and no backup or temporary is left.

#include <gtest/gtest.h>

#include "platform/linux/desktop_proxy.hpp"
#include "platform/scripted_runner.hpp"
#include "platform/test_env.hpp"
#include "support/private_mount.hpp"

namespace zilvo::platform::linux_platform {
namespace {

using private_mount::Obstacle;
using private_mount::Obstructed;
using testing::succeeds;

const std::string kProxy = "org.gnome.system.proxy";
const std::string kHttp = "org.gnome.system.proxy.http";
const std::string kHttps = "org.gnome.system.proxy.https";
const std::string kSaved =
    R"({"mode":"'auto'","httpHost":"'corp.example'","httpPort":"3128","httpsHost":"''","httpsPort":"0"})";

void expect_reads(testing::ScriptedRunner& runner) {
    runner.capture("gsettings", {"list-recursively", kProxy},
                   succeeds("org.gnome.system.proxy mode 'auto'\n"
                            "org.gnome.system.proxy.http host 'corp.example'\n"
                            "org.gnome.system.proxy.http port 3128\n"
                            "org.gnome.system.proxy.https host ''\n"
                            "org.gnome.system.proxy.https port 0\n"));
}

TEST(ProxyBackupStorage, AFirstSwitchThatCannotSaveTheBackupChangesNothing) {
    if (!private_mount::enter()) {
        return;
    }
    for (const auto obstacle : private_mount::kObstacles) {
        SCOPED_TRACE(private_mount::name(obstacle));
        testing::PlatformEnv env;
        Obstructed folder(env.data_folder(), obstacle);
        folder.engage(env.data_folder(), kSaved.size());
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const auto before = private_mount::contents(env.data_folder());
        // Only the reads are scripted: a proxy change would be an unexpected run.
        testing::ScriptedRunner runner;
        expect_reads(runner);
        auto result = set_system_proxy(runner, true, "127.0.0.1", 2080);
        ASSERT_FALSE(result) << "the switch reported success";
        EXPECT_EQ(result.error().display(),
                  "linux platform error: " + private_mount::error_text(obstacle));
        EXPECT_EQ(private_mount::contents(env.data_folder()), before);
        EXPECT_FALSE(std::filesystem::exists(env.backup()));
    }
}

TEST(ProxyBackupStorage, ARestoreThatCannotDeleteTheBackupSaysSoAndKeepsIt) {
    if (!private_mount::enter()) {
        return;
    }
    for (const auto obstacle : {Obstacle::FolderMode0500, Obstacle::ReadOnlyFileSystem}) {
        SCOPED_TRACE(private_mount::name(obstacle));
        testing::PlatformEnv env;
        Obstructed folder(env.data_folder(), obstacle);
        testing::ScriptedRunner runner;
        expect_reads(runner);
        for (const auto& [schema, key, value] :
             {std::tuple{kHttp, "host", "'127.0.0.1'"}, std::tuple{kHttp, "port", "2080"},
              std::tuple{kHttps, "host", "'127.0.0.1'"}, std::tuple{kHttps, "port", "2080"},
              std::tuple{kProxy, "mode", "'manual'"}}) {
            runner.capture("gsettings", {"set", schema, key, value}, succeeds());
        }
        ASSERT_TRUE(set_system_proxy(runner, true, "127.0.0.1", 2080));
        ASSERT_EQ(testing::read_file(env.backup()), kSaved);
        folder.engage(env.data_folder(), 0);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        // The user's values go back; the backup stays, so a later restore can repeat them.
        for (const auto& [schema, key, value] :
             {std::tuple{kHttp, "host", "'corp.example'"}, std::tuple{kHttp, "port", "3128"},
              std::tuple{kHttps, "host", "''"}, std::tuple{kHttps, "port", "0"},
              std::tuple{kProxy, "mode", "'auto'"}}) {
            runner.capture("gsettings", {"set", schema, key, value}, succeeds());
        }
        auto result = set_system_proxy(runner, false, "127.0.0.1", 2080);
        ASSERT_FALSE(result) << "the restore reported success";
        EXPECT_EQ(result.error().display(),
                  "linux platform error: " + private_mount::error_text(obstacle));
        EXPECT_EQ(testing::read_file(env.backup()), kSaved);
    }
}

}  // namespace
}  // namespace zilvo::platform::linux_platform
