// The desktop proxy's backup saved for real into a full tmpfs and into a folder that cannot be
// written: the switch fails before the proxy changes, and no backup or temporary is left. And a
// backup that is there but cannot be opened (another account's, as a run under sudo leaves it).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/desktop_proxy.hpp"
#include "platform/linux/desktop_settings.hpp"
#include "platform/test_env.hpp"
#include "support/file_shapes.hpp"
#include "support/private_mount.hpp"
#include "support/set_aside_copies.hpp"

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
// stays for a restore that can; a proxy still pointing at us is switched off all the same.
TEST(ProxyBackupStorage, ADamagedBackupThatCannotBeSetAsideFailsTheRestore) {
    if (!private_mount::enter()) {
        return;
    }
    for (const auto obstacle : {Obstacle::FolderMode0500, Obstacle::ReadOnlyFileSystem}) {
        SCOPED_TRACE(private_mount::name(obstacle));
        testing::PlatformEnv env;
        Obstructed folder(env.data_folder(), obstacle);
        set_users_proxy();
        ASSERT_TRUE(set_system_proxy(true, "127.0.0.1", 2080));
        testing::write_file(env.backup(), "{}");
        folder.engage(env.data_folder(), 0);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        auto result = set_system_proxy(false, "127.0.0.1", 2080);
        ASSERT_FALSE(result) << "the restore reported success";
        EXPECT_EQ(result.error().message,
                  "cannot restore previous proxy settings: required key \"mode\" is missing at / "
                  "(byte 2)");
        EXPECT_EQ(testing::read_file(env.backup()), "{}");
        EXPECT_EQ(testing::desktop_proxy(), "'none' '127.0.0.1':2080 '127.0.0.1':2080");
    }
}

// A backup that is there but cannot be opened is neither taken for "no backup" nor left to stand
// in for one: it is kept aside, and the user's current proxy is saved before it is changed. Where
// it cannot be moved, the proxy is not changed at all. A proxy already pointing at us has nothing
// of the user's to save.
TEST(ProxyBackupStorage, AnUnopenableBackupNeverCostsTheUsersProxy) {
    const std::string unopenable = R"({"mode":"'manual'","httpHost":"'elsewhere'"})";
    const std::string ours = "'manual' '127.0.0.1':2080 '127.0.0.1':2080";
    struct Case {
        const char* name;
        bool proxy_ours;
        bool folder_writable;
        bool switches;
    };
    const Case cases[] = {
        {"the user's proxy", false, true, true},
        {"our proxy left by a crash", true, true, true},
        {"the user's proxy, a folder that cannot be written", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::PlatformEnv env;
        set_users_proxy();
        if (c.proxy_ours) {
            ASSERT_TRUE(set_system_proxy(true, "127.0.0.1", 2080));
        }
        std::filesystem::create_directories(env.data_folder());
        testing::write_file(env.backup(), unopenable);
        std::filesystem::permissions(env.backup(), std::filesystem::perms::none);
        std::expected<void, LinuxPlatformError> switched;
        std::expected<void, LinuxPlatformError> restored;
        std::string switched_to;
        std::string said;
        {
            if (!c.folder_writable) {
                std::filesystem::permissions(
                    env.data_folder(),
                    std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
            }
            testing_support::WithoutFileOverride overrides;
            if (!overrides.active()) {
                std::filesystem::permissions(env.data_folder(), std::filesystem::perms::owner_all);
                GTEST_SKIP() << "permissions cannot be made to bind here";
            }
            ::testing::internal::CaptureStderr();
            switched = set_system_proxy(true, "127.0.0.1", 2080);
            switched_to = testing::desktop_proxy();
            if (switched) {
                restored = set_system_proxy(false, "127.0.0.1", 2080);
            }
            said = ::testing::internal::GetCapturedStderr();
        }
        std::filesystem::permissions(env.data_folder(), std::filesystem::perms::owner_all);
        if (c.switches) {
            ASSERT_TRUE(switched) << switched.error().display();
            EXPECT_EQ(switched_to, ours);
            ASSERT_TRUE(restored) << restored.error().display();
            EXPECT_EQ(testing::desktop_proxy(),
                      c.proxy_ours ? "'none' '127.0.0.1':2080 '127.0.0.1':2080" : kUsers);
            // Nothing is lost: the file that could not be opened is kept whole.
            EXPECT_FALSE(std::filesystem::exists(env.backup()));
            EXPECT_EQ(set_aside_copies::held_beside(env.backup()),
                      std::vector<std::string>{unopenable});
            EXPECT_NE(said.find("ZILVO VPN proxy backup: proxy-state.json cannot be restored from"),
                      std::string::npos)
                << said;
            EXPECT_EQ(said.find("ZILVO VPN"), said.rfind("ZILVO VPN")) << said;
        } else {
            ASSERT_FALSE(switched) << "the switch reported success";
            const std::string text = switched.error().display();
            EXPECT_TRUE(
                text.starts_with("linux platform error: cannot save the current proxy settings: "
                                 "proxy-state.json cannot be restored from ("))
                << text;
            EXPECT_TRUE(text.ends_with(") nor moved aside: " + std::string(std::strerror(EACCES))))
                << text;
            EXPECT_EQ(switched_to, kUsers);
            EXPECT_EQ(testing::read_file(env.backup()), unopenable);
        }
    }
}

}  // namespace
}  // namespace zilvo::platform::linux_platform
