/*
 * Drives set_system_proxy against real desktop settings, reading and writing them through the
 * gsettings program as an outside program would. A test arranges the user's values and sometimes a
 * backup file, switches the proxy on or off, then compares the one-line text of desktop_proxy()
 * with what was there before. The backup file ties the two directions together: switching on saves
 * the user's values there, and switching off puts them back and removes it. When no usable backup
 * exists, switching off can only go by whether the current values are our own.
 */
#include "platform/linux/desktop_proxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/desktop_settings.hpp"
#include "platform/test_env.hpp"
#include "support/set_aside_copies.hpp"

namespace zilvo::platform::linux_platform {
namespace {

using testing::desktop_proxy;
using testing::kHttpSchema;
using testing::kHttpsSchema;
using testing::kProxySchema;
using testing::put_setting;

// What desktop_proxy() gives after enable(): gsettings prints strings inside single quotes and
// ports as bare numbers, and both schemas get the same host and port.
const std::string kOurs = "'manual' '127.0.0.1':2080 '127.0.0.1':2080";

class LinuxDesktopProxy : public ::testing::Test {
  protected:
    std::expected<void, LinuxPlatformError> enable() {
        return set_system_proxy(true, "127.0.0.1", 2080);
    }
    // The host and port matter here too: without a backup they are what the current settings are
    // compared with to decide whether the proxy is ours.
    std::expected<void, LinuxPlatformError> disable() {
        return set_system_proxy(false, "127.0.0.1", 2080);
    }
    // Leaves the https host and port as they stand, so a test that has already switched the proxy
    // may still find our values there. The ignore-hosts list is not part of desktop_proxy() and
    // has to be checked separately.
    void set_users_proxy() {
        put_setting(kProxySchema, "mode", "auto");
        put_setting(kHttpSchema, "host", "corp.example");
        put_setting(kHttpSchema, "port", "3128");
        put_setting(kProxySchema, "ignore-hosts", "['intranet']");
    }
    std::filesystem::path damaged() const { return env.data_folder() / "proxy-state.damaged.json"; }

    testing::PlatformEnv env;
};

TEST_F(LinuxDesktopProxy, FirstChangeSavesLaterChangesNeverOverwriteRestoreDeletes) {
    set_users_proxy();
    const std::string users = desktop_proxy();
    ASSERT_EQ(users, "'auto' 'corp.example':3128 '':0");
    ASSERT_TRUE(enable());
    EXPECT_EQ(desktop_proxy(), kOurs);
    // Values are saved as the text gsettings prints, so strings keep their inner single quotes and
    // ports become JSON strings of digits.
    const std::string saved =
        R"({"mode":"'auto'","httpHost":"'corp.example'","httpPort":"3128","httpsHost":"''","httpsPort":"0"})";
    EXPECT_EQ(testing::read_file(env.backup()), saved);

    ASSERT_TRUE(enable());
    EXPECT_EQ(testing::read_file(env.backup()), saved);

    ASSERT_TRUE(disable());
    EXPECT_EQ(desktop_proxy(), users);
    // The backup has no entry for this list, so neither the switch nor the restore may touch it.
    EXPECT_EQ(testing::setting(kProxySchema, "ignore-hosts"), "['intranet']");
    EXPECT_FALSE(std::filesystem::exists(env.backup()));
}

// Another program watching the desktop's settings sees each switch and each restore as one write:
// never the user's host with our port, nor our values in the user's mode.
TEST_F(LinuxDesktopProxy, EverySwitchAndRestoreIsOneChange) {
    set_users_proxy();
    // The watch begins after the user's values are written, so those separate writes are not
    // counted.
    testing::KeyfileWrites writes(env.settings_folder());
    if (!writes.available()) {
        GTEST_SKIP() << "no inotify instance left on this machine";
    }
    (void)writes.take();
    ASSERT_TRUE(enable());
    EXPECT_EQ(writes.take(), 1);
    ASSERT_TRUE(disable());
    EXPECT_EQ(writes.take(), 1);
    ASSERT_TRUE(enable());
    // A backup with only the mode makes the restore set one value and reset the other four, which
    // still has to arrive as a single write.
    testing::write_file(env.backup(), R"({"mode":"'auto'"})");
    (void)writes.take();
    ASSERT_TRUE(disable());
    EXPECT_EQ(writes.take(), 1);
    // The http port comes back as 8080, not 0, because a reset gives the schema's default.
    EXPECT_EQ(desktop_proxy(), "'auto' '':8080 '':0");
}

TEST_F(LinuxDesktopProxy, AValueMissingFromTheBackupIsResetOnRestore) {
    put_setting(kHttpsSchema, "host", "secure.example");
    // A null value and an absent key are treated alike: httpPort is null and returns to 8080,
    // while httpsHost is absent, so secure.example is cleared. The proxy was never switched on
    // here, which shows that an existing backup is restored whatever the current settings are.
    testing::write_file(env.backup(), R"({"mode":"'none'","httpHost":"'h'","httpPort":null})");
    ASSERT_TRUE(disable());
    EXPECT_EQ(desktop_proxy(), "'none' 'h':8080 '':0");
    EXPECT_FALSE(std::filesystem::exists(env.backup()));
}

TEST_F(LinuxDesktopProxy, RestoreWithoutBackupOnlySwitchesOffOurOwnProxy) {
    // The proxy counts as ours only if the mode is manual and both the http host and the http port
    // match; each later row breaks at least one of these.
    struct Case {
        std::string mode, http_host, http_port, https_host, https_port;
        bool switches_off;
    };
    const std::vector<Case> cases{
        {"manual", "127.0.0.1", "2080", "", "0", true},
        {"manual", "127.0.0.1", "3128", "", "0", false},
        {"manual", "corp", "2080", "", "0", false},
        // Our host and port under the other schema are not ours.
        {"manual", "", "0", "127.0.0.1", "2080", false},
        {"auto", "127.0.0.1", "2080", "", "0", false},
    };
    for (const auto& c : cases) {
        // All five values are written for each row, since the switch-off in the first one leaves
        // the mode at 'none'.
        put_setting(kProxySchema, "mode", c.mode);
        put_setting(kHttpSchema, "host", c.http_host);
        put_setting(kHttpSchema, "port", c.http_port);
        put_setting(kHttpsSchema, "host", c.https_host);
        put_setting(kHttpsSchema, "port", c.https_port);
        const std::string before = desktop_proxy();
        EXPECT_TRUE(disable());
        const std::string after = desktop_proxy();
        EXPECT_EQ(after, c.switches_off ? "'none'" + before.substr(before.find(' ')) : before);
    }
}

// A backup that cannot be restored from is kept aside once, said so once, and the restore goes on
// as without one; later connects and restores are not held by it.
TEST_F(LinuxDesktopProxy, ADamagedBackupIsSetAsideAndTheRestoreGoesOn) {
    // A valid backup that the symbolic link case points to. Following the link would restore
    // 'auto' from it instead of refusing the link.
    const std::filesystem::path elsewhere = env.root() / "elsewhere.json";
    testing::write_file(elsewhere, R"({"mode":"'auto'"})");
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string reason;
    };
    // The text is captured by value because the returned function runs long after content() has
    // returned.
    const auto content = [](std::string text) {
        return [text](const std::filesystem::path& file) { testing::write_file(file, text); };
    };
    // Each reason is matched as the beginning of the text in parentheses, so an empty one checks
    // only that a message appeared. Byte 23 is the closing quote of the second "mode" key, counted
    // from 1. The oversized file has 70 * 1024 = 71680 spaces before valid JSON, so its size alone
    // is what rules it out.
    const std::vector<Case> cases{
        {"empty object", content("{}"), "required key \"mode\" is missing at / (byte 2)"},
        {"empty array", content("[]"), "invalid length 0: array form needs 5 values at / (byte 2)"},
        {"key twice", content(R"({"mode":"'none'","mode":"'auto'"})"),
         "key \"mode\" given twice at /mode (byte 23)"},
        {"not JSON", content("\x01\x02"), ""},
        {"a mode the schema has not", content(R"({"mode":"'sideways'"})"),
         "org.gnome.system.proxy mode: 'sideways' is out of range"},
        {"a port that is text", content(R"({"mode":"'none'","httpPort":"'80'"})"),
         "org.gnome.system.proxy.http port: "},
        {"too large", content(std::string(70 * 1024, ' ') + R"({"mode":"'none'"})"),
         "larger than 65536 bytes"},
        {"a link to a backup elsewhere",
         [&](const std::filesystem::path& file) {
             std::filesystem::create_directories(file.parent_path());
             std::filesystem::create_symlink(elsewhere, file);
         },
         "a symbolic link"},
        {"a folder",
         [](const std::filesystem::path& file) { std::filesystem::create_directories(file); },
         "a directory"},
    };
    for (const bool ours : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + (ours ? ", proxy ours" : ", proxy the user's"));
            if (ours) {
                ASSERT_TRUE(enable());
                // enable() has just saved a good backup; it must go so that the damaged one, which
                // may be a link or a folder, can take its name.
                std::filesystem::remove(env.backup());
            } else {
                set_users_proxy();
            }
            // Read afresh for each case because the https values left by earlier rounds are still
            // in the settings.
            const std::string before = desktop_proxy();
            c.make(env.backup());
            ::testing::internal::CaptureStderr();
            // Both restores run under one capture: the first sets the backup aside, and the second
            // must find nothing left to report.
            const auto first = disable();
            const auto second = disable();
            const std::string said = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(first) << first.error().display();
            ASSERT_TRUE(second) << second.error().display();
            EXPECT_EQ(desktop_proxy(), ours ? "'none'" + before.substr(before.find(' ')) : before);
            // symlink_status looks at the name itself, so a link left behind would count even if
            // its target were gone.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(env.backup())));
            EXPECT_EQ(set_aside_copies::beside(env.backup()).size(), 1u);
            EXPECT_EQ(testing::read_file(elsewhere), R"({"mode":"'auto'"})");
            EXPECT_NE(said.find("ZILVO VPN proxy backup: proxy-state.json cannot be restored "
                                "from (" +
                                c.reason),
                      std::string::npos)
                << said;
            // The first and last occurrence being the same means the message was printed exactly
            // once.
            EXPECT_EQ(said.find("ZILVO VPN proxy backup"), said.rfind("ZILVO VPN proxy backup"))
                << said;
            // The next connect saves a backup of its own and restores from it.
            ASSERT_TRUE(enable());
            ASSERT_TRUE(disable());
            EXPECT_EQ(desktop_proxy(), ours ? "'none'" + before.substr(before.find(' ')) : before);
            // The next case expects exactly one copy, so this one is cleared away; remove_all is
            // needed because a copy can be a folder.
            for (const auto& copy : set_aside_copies::beside(env.backup())) {
                std::filesystem::remove_all(env.data_folder() / copy.name);
            }
        }
    }
}

// Each damaged backup is kept under a name of its own: an earlier copy is never replaced, and
// whatever stands at a name a copy might have taken holds no restore.
TEST_F(LinuxDesktopProxy, SetAsideCopiesNeverReplaceEachOtherNorWhatIsInTheirWay) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        // What held_by() gives for the obstacle: the text of a file, or the bracketed names inside
        // a folder.
        std::string held;
    };
    const std::vector<Case> cases{
        {"an earlier damaged copy",
         [](const std::filesystem::path& file) { testing::write_file(file, "earlier"); },
         "earlier"},
        {"a folder with a file in it",
         [](const std::filesystem::path& file) {
             std::filesystem::create_directories(file);
             testing::write_file(file / "inside", "x");
         },
         "[inside]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_users_proxy();
        std::filesystem::create_directories(env.data_folder());
        c.make(damaged());
        // The second round must avoid both the obstacle and the copy made in the first round.
        for (const char* text : {"first damaged", "second damaged"}) {
            ASSERT_TRUE(enable());
            testing::write_file(env.backup(), text);
            ::testing::internal::CaptureStderr();
            const auto restored = disable();
            (void)::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(restored) << restored.error().display();
            EXPECT_EQ(desktop_proxy().substr(0, 6), "'none'");
            // The connect and restore after it are not held. The switch-off above leaves the
            // client's own socks values behind its 'none', so the user's values are taken anew.
            set_users_proxy();
            const std::string users = desktop_proxy();
            ASSERT_TRUE(enable());
            ASSERT_TRUE(disable());
            EXPECT_EQ(desktop_proxy(), users);
        }
        auto expected = std::vector<std::string>{c.held, "first damaged", "second damaged"};
        // The vectors are compared element by element, so the order matters, while the names the
        // copies were given do not.
        std::ranges::sort(expected);
        EXPECT_EQ(set_aside_copies::held_beside(env.backup()), expected);
        // The obstacle must still be at its own name, not merely somewhere among the copies.
        EXPECT_EQ(set_aside_copies::held_by(damaged()), c.held);
        for (const auto& copy : set_aside_copies::beside(env.backup())) {
            std::filesystem::remove_all(env.data_folder() / copy.name);
        }
    }
}

TEST_F(LinuxDesktopProxy, TheHostIsWrittenAsAString) {
    testing::write_file(env.backup(), R"({"mode":"'none'"})");
    ASSERT_TRUE(set_system_proxy(true, "it's\\ 'x'", 1));
    EXPECT_EQ(desktop_proxy(), R"('manual' "it's\\ 'x'":1 "it's\\ 'x'":1)");
}

TEST_F(LinuxDesktopProxy, WithoutAppdataNothingChanges) {
    testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
    const std::string before = desktop_proxy();
    // Both directions must fail before any setting is written, so the desktop text stays the same
    // after each call.
    for (const bool enabled : {true, false}) {
        auto result = set_system_proxy(enabled, "127.0.0.1", 2080);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "APPDATA is unavailable");
        EXPECT_EQ(desktop_proxy(), before);
    }
}

}  // namespace
}  // namespace zilvo::platform::linux_platform
