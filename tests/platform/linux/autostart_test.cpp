/*
 * Checks how starting at login is switched on and off on Linux through a desktop entry file. The
 * tests take the parts in turn: the text of the entry, the folder it belongs in, and then
 * set_autostart, which combines both and touches the disk. Environment variables decide the
 * folder, so each test that needs one sets them for its own duration.
 */
#include "platform/linux/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/test_env.hpp"

namespace zilvo::platform::linux_platform {
namespace {

// Two layers of escaping meet in the Exec line. Inside quotes a double quote, backtick, dollar or
// backslash needs a backslash, and the file format then doubles each backslash, so one backslash
// in the path ends up as four. A percent sign is doubled because it would otherwise start a field
// code.
TEST(LinuxAutostartEntry, QuotesTheExecutableByTheDesktopEntryRules) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/opt/zilvo/zilvo-vpn", "Exec=\"/opt/zilvo/zilvo-vpn\"\n"},
        {"/home/u/My Apps/zilvo vpn", "Exec=\"/home/u/My Apps/zilvo vpn\"\n"},
        {"/a\"b`c$d", "Exec=\"/a\\\\\"b\\\\`c\\\\$d\"\n"},
        {"/a\\b", "Exec=\"/a\\\\\\\\b\"\n"},
        {"/100%/x", "Exec=\"/100%%/x\"\n"},
    };
    for (const auto& [exe, line] : cases) {
        const auto entry = autostart_entry(exe);
        EXPECT_NE(entry.find("\n" + line), std::string::npos) << entry;
        EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\nName=ZILVO VPN\n"));
    }
}

TEST(LinuxAutostartEntryPath, FollowsTheXdgConfigFolder) {
    testing::TempFolder folder;
    const auto home = folder.path() / "home";
    testing::ScopedEnv home_env("HOME", home.string());
    {
        testing::ScopedEnv config("XDG_CONFIG_HOME", (folder.path() / "cfg").string());
        EXPECT_EQ(autostart_entry_path(),
                  folder.path() / "cfg" / "autostart" / "zilvo-vpn.desktop");
    }
    // A relative XDG_CONFIG_HOME is treated like an unset one, and both fall back to .config under
    // the home folder.
    for (const std::optional<std::string>& config :
         {std::optional<std::string>{}, std::optional<std::string>{"relative/cfg"}}) {
        testing::ScopedEnv config_env("XDG_CONFIG_HOME", config);
        EXPECT_EQ(autostart_entry_path(), home / ".config" / "autostart" / "zilvo-vpn.desktop");
    }
    testing::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    testing::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(autostart_entry_path(), std::nullopt);
    auto result = set_autostart(true, std::string("/x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "linux platform error: cannot resolve autostart folder: HOME is unavailable");
}

TEST(LinuxSetAutostart, WritesOneEntryAndRemovesIt) {
    testing::PlatformEnv env;
    const auto entry = env.root() / "config" / "autostart" / "zilvo-vpn.desktop";
    ASSERT_TRUE(set_autostart(true, std::string("/old/zilvo-vpn")));
    // Enabling again with another path replaces the entry, so a moved program does not leave a
    // stale one, and the folder listing below shows no temporary file left behind.
    ASSERT_TRUE(set_autostart(true, std::string("/new path/zilvo-vpn")));
    EXPECT_EQ(testing::read_file(entry), autostart_entry("/new path/zilvo-vpn"));
    EXPECT_EQ(testing::file_names(entry.parent_path()),
              std::vector<std::string>{"zilvo-vpn.desktop"});
    struct stat info {};
    ASSERT_EQ(stat(entry.c_str(), &info), 0);
    // The mask 0077 selects the permission bits of group and others, all of which must be clear.
    EXPECT_EQ(info.st_mode & 0077, 0u);

    ASSERT_TRUE(set_autostart(false, std::string("/new path/zilvo-vpn")));
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Nothing to remove is not an error.
    EXPECT_TRUE(set_autostart(false, std::string("/new path/zilvo-vpn")));
}

// Even switching off needs a resolved executable path, so the error is returned in both
// directions.
TEST(LinuxSetAutostart, AnUnknownExecutableFailsBothWays) {
    testing::PlatformEnv env;
    for (const bool enabled : {true, false}) {
        auto result =
            set_autostart(enabled, std::unexpected(std::string("No such file or directory")));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(),
                  "linux platform error: cannot resolve current exe: No such file or directory");
    }
}

TEST(LinuxSetAutostart, ReportsAFolderThatCannotBeMade) {
    testing::PlatformEnv env;
    // An ordinary file takes the place of the configuration folder, so creating autostart beneath
    // it fails with the system's own message.
    testing::write_file(env.root() / "config", "not a folder");
    auto result = set_autostart(true, std::string("/x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Not a directory");
}

}  // namespace
}  // namespace zilvo::platform::linux_platform
