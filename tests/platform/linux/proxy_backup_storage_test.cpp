// The desktop proxy's backup saved for real into a full tmpfs and into a folder that cannot be
// written: the switch fails before the proxy changes, and no backup or temporary is left.

#include <gtest/gtest.h>

#include "platform/linux/desktop_proxy.hpp"
#include "platform/linux/desktop_settings.hpp"
#include "platform/test_env.hpp"
#include "support/private_mount.hpp"

namespace zilvo::platform::linux_platform {
namespace {

using private_mount::Obstacle;
using private_mount::Obstructed;
const std::string kSaved =
    R"({"mode":"'auto'","httpHost":"'corp.example'","httpPort":"3128","httpsHost":"''","httpsPort":"0"})";
const std::string kUsers = "'auto' 'corp.example':3128 '':0";

void set_users_proxy() {
    testing::put_setting(testing::kProxySchema, "mode", "auto");
    testing::put_setting(testing::kHttpSchema, "host", "corp.example");
    testing::put_setting(testing::kHttpSchema, "port", "3128");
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
        set_users_proxy();
        auto result = set_system_proxy(true, "127.0.0.1", 2080);
        ASSERT_FALSE(result) << "the switch reported success";
        EXPECT_EQ(result.error().display(),
                  "linux platform error: " + private_mount::error_text(obstacle));
        EXPECT_EQ(private_mount::contents(env.data_folder()), before);
        EXPECT_FALSE(std::filesystem::exists(env.backup()));
        EXPECT_EQ(testing::desktop_proxy(), kUsers);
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
        set_users_proxy();
        ASSERT_TRUE(set_system_proxy(true, "127.0.0.1", 2080));
        ASSERT_EQ(testing::read_file(env.backup()), kSaved);
        folder.engage(env.data_folder(), 0);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        // The user's values go back; the backup stays, so a later restore can repeat them.
        auto result = set_system_proxy(false, "127.0.0.1", 2080);
        ASSERT_FALSE(result) << "the restore reported success";
        EXPECT_EQ(result.error().display(),
                  "linux platform error: " + private_mount::error_text(obstacle));
        EXPECT_EQ(testing::read_file(env.backup()), kSaved);
        EXPECT_EQ(testing::desktop_proxy(), kUsers);
    }
}

// A damaged backup that cannot be moved aside either fails the restore with the reader's text, and
// stays for a restore that can.
TEST(ProxyBackupStorage, ADamagedBackupThatCannotBeSetAsideFailsTheRestore) {
    if (!private_mount::enter()) {
        return;
    }
    for (const auto obstacle : {Obstacle::FolderMode0500, Obstacle::ReadOnlyFileSystem}) {
        SCOPED_TRACE(private_mount::name(obstacle));
        testing::PlatformEnv env;
        Obstructed folder(env.data_folder(), obstacle);
        testing::write_file(env.backup(), "{}");
        folder.engage(env.data_folder(), 0);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        auto result = set_system_proxy(false, "127.0.0.1", 2080);
        ASSERT_FALSE(result) << "the restore reported success";
        EXPECT_EQ(result.error().message,
                  "cannot restore previous proxy settings: required key \"mode\" is missing at / "
                  "(byte 2)");
        EXPECT_EQ(testing::read_file(env.backup()), "{}");
    }
}

}  // namespace
}  // namespace zilvo::platform::linux_platform
