/*
 * Follows the user's proxy settings through saving, replacing and restoring, with the registry
 * played by scripted `reg` answers and the backup kept as a real file in a temporary folder.
 * Enabling reads both values, writes the backup and then points the proxy at the local core;
 * disabling writes the backup's values back and deletes the file. The backup's presence is the
 * state that links the two calls: it decides whether enabling saves again and whether disabling
 * restores or merely switches off our own proxy. Helpers queue the expected runs, so each test
 * reads as a script.
 */
#include "platform/windows/system_proxy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/scripted_runner.hpp"
#include "platform/test_env.hpp"
#include "platform/windows/registry.hpp"
#include "support/set_aside_copies.hpp"

#ifdef _WIN32
#include <windows.h>

#include "support/windows_api.hpp"
#endif

namespace zilvo::platform::windows {
namespace {

using testing::cannot_start;
using testing::exits;
using testing::ScriptedRunner;
using testing::succeeds;

const std::string kKey(kInternetSettingsKey);

// Imitates the tool's listing: a blank line, the key's path, then the value line indented by four
// spaces with four more between name, type and data. For ProxyEnable the last line reads "
// ProxyEnable    REG_DWORD    0x1".
std::string value_line(const std::string& name, const std::string& type, const std::string& data) {
    return "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
           "Settings\r\n    " +
           name + "    " + type + "    " + data + "\r\n\r\n";
}

class WindowsSystemProxy : public ::testing::Test {
  protected:
    // Queues the answer to a read of one value. It has to be called before the code under test
    // runs.
    void expect_query(const std::string& name, testing::Answer answer) {
        runner.capture("reg", {"query", kKey, "/v", name}, std::move(answer));
    }
    // The value does not exist: the tool ends with 1, and the key itself reads.
    void expect_missing(const std::string& name) {
        expect_query(name, exits(1, "",
                                 "ERROR: The system was unable to find the specified "
                                 "registry key or value."));
        // What counts is that the listing succeeds: it proves the key is readable, so the exit
        // code 1 before it meant a missing value. One missing value therefore costs two runs.
        expect_key_listing(succeeds("\r\nHKEY_CURRENT_USER\\Software\r\n"));
    }
    // Without "/v" the query covers the whole key. It is expected after a value query that ended
    // with 1, when enabling needs to know why.
    void expect_key_listing(testing::Answer answer) {
        runner.capture("reg", {"query", kKey}, std::move(answer));
    }
    // Succeeds unless told otherwise, so tests name an answer just for the write that is meant to
    // fail.
    void expect_write(const std::string& name, const std::string& type, const std::string& data,
                      testing::Answer answer = succeeds()) {
        runner.capture("reg", {"add", kKey, "/v", name, "/t", type, "/d", data, "/f"},
                       std::move(answer));
    }
    // The server is written before the switch. In the other order the proxy would be on for a
    // moment while still naming the old server.
    void expect_point_at_core() {
        expect_write("ProxyServer", "REG_SZ", "127.0.0.1:2080");
        expect_write("ProxyEnable", "REG_DWORD", "1");
    }
    std::expected<void, WindowsPlatformError> enable() {
        return set_system_proxy(runner, true, "127.0.0.1", 2080);
    }
    std::expected<void, WindowsPlatformError> disable() {
        // Host and port play no part in a restore.
        return set_system_proxy(runner, false, "10.0.0.1", 1);
    }

    // Gives the test an APPDATA of its own, so the backup starts out absent and the user's real
    // one is not touched.
    testing::PlatformEnv env;
    ScriptedRunner runner;
};

TEST_F(WindowsSystemProxy, FirstChangeSavesLaterChangesNeverOverwriteRestoreDeletes) {
    // Both values are read, and the backup written, before the first registry write. After that
    // write the user's server could no longer be read from the registry.
    expect_query("ProxyEnable", succeeds(value_line("ProxyEnable", "REG_DWORD", "0x1")));
    expect_query("ProxyServer", succeeds(value_line("ProxyServer", "REG_SZ", "corp.example:3128")));
    expect_point_at_core();
    ASSERT_TRUE(enable());
    // The switch is saved as the text the tool printed, "0x1", and goes back in that form at the
    // restore.
    const std::string saved = R"({"enabled":"0x1","server":"corp.example:3128"})";
    EXPECT_EQ(testing::read_file(env.backup()), saved);
    // The exact listing also shows that saving leaves no temporary file next to the backup.
    EXPECT_EQ(testing::file_names(env.data_folder()), std::vector<std::string>{"proxy-state.json"});

    // A second enable finds the backup and writes only the two values.
    expect_point_at_core();
    ASSERT_TRUE(enable());
    EXPECT_EQ(testing::read_file(env.backup()), saved);

    // The restore keeps the same order, server first and switch second, and the backup goes once
    // both have succeeded.
    expect_write("ProxyServer", "REG_SZ", "corp.example:3128");
    expect_write("ProxyEnable", "REG_DWORD", "0x1");
    ASSERT_TRUE(disable());
    EXPECT_FALSE(std::filesystem::exists(env.backup()));
}

TEST_F(WindowsSystemProxy, MissingValuesAreSavedAsOffAndNullAndRestoredSo) {
    // Four runs are queued by these two lines: a query and a key listing for each value.
    expect_missing("ProxyEnable");
    expect_missing("ProxyServer");
    expect_point_at_core();
    ASSERT_TRUE(enable());
    // A missing switch is saved as "0x0", since a proxy without it is off. A missing server is
    // saved as null, which keeps "no value" distinct from an empty one.
    EXPECT_EQ(testing::read_file(env.backup()), R"({"enabled":"0x0","server":null})");

    // No saved server: the value is deleted, whatever the tool answers.
    runner.capture("reg", {"delete", kKey, "/v", "ProxyServer", "/f"}, exits(1));
    // The delete before this answers with 1 and the restore still goes on to the switch, because a
    // server that is already absent is the wanted result.
    expect_write("ProxyEnable", "REG_DWORD", "0x0");
    ASSERT_TRUE(disable());
    EXPECT_FALSE(std::filesystem::exists(env.backup()));
}

// A failed read must not pass for a missing value. It would be saved as "off, no server", and the
// next restore would wipe the user's proxy.
TEST_F(WindowsSystemProxy, AFailedReadFailsTheSwitchAndChangesNothing) {
    const std::string denied = "ERROR: Registry editing has been disabled by your administrator.";
    struct Case {
        std::string name;
        // Queues the row's answers when the row runs. Queuing them while the table is built would
        // put the answers of all rows in line at once.
        std::function<void()> script;
        std::string error;
    };
    // Only exit code 1 leads to a key listing, as it may mean a missing value. A start failure or
    // another code, such as 0xC0000005, fails at once.
    const std::vector<Case> cases{
        {"reg cannot start",
         [&] { expect_query("ProxyEnable", cannot_start("The system cannot find the file")); },
         "reg.exe failed: The system cannot find the file"},
        {"reg crashes", [&] { expect_query("ProxyEnable", exits(0xC0000005u, "", "")); },
         "reg.exe returned exit code: 0xc0000005: "},
        {"the key cannot be read",
         [&] {
             expect_query("ProxyEnable", exits(1, "", denied + "\r\n"));
             expect_key_listing(exits(1, "", denied + "\r\n"));
         },
         "reg.exe returned exit code: 1: " + denied},
        {"the key listing cannot start",
         [&] {
             // The listing's own failure is not what gets reported: the message is still that of
             // the value query before it.
             expect_query("ProxyEnable", exits(1, "", denied));
             expect_key_listing(cannot_start());
         },
         "reg.exe returned exit code: 1: " + denied},
        {"the server read fails after the switch was read",
         [&] {
             // The first value has been read by now, yet no half-filled backup may appear when the
             // second read fails.
             expect_query("ProxyEnable", succeeds(value_line("ProxyEnable", "REG_DWORD", "0x1")));
             expect_query("ProxyServer", cannot_start("out of memory"));
         },
         "reg.exe failed: out of memory"},
        {"the server's key cannot be read",
         [&] {
             expect_query("ProxyEnable", succeeds(value_line("ProxyEnable", "REG_DWORD", "0x1")));
             expect_query("ProxyServer", exits(1, "", denied));
             expect_key_listing(exits(1, "", denied));
         },
         "reg.exe returned exit code: 1: " + denied},
    };
    for (const auto& c : cases) {
        c.script();
        auto result = enable();
        ASSERT_FALSE(result) << c.name;
        // The bare message is compared here; the "windows platform error: " prefix is added by
        // display().
        EXPECT_EQ(result.error().message, c.error) << c.name;
        // Nothing was written: no registry value (the runner refuses any further run) and no
        // backup that a later restore would take for the user's settings.
        EXPECT_EQ(runner.remaining(), 0u) << c.name;
        // Even the folder is absent, so the reads come before the folder is created and not just
        // before the file is written.
        EXPECT_FALSE(std::filesystem::exists(env.data_folder())) << c.name;
    }

    // A later restore then leaves the user's own proxy alone.
    expect_query("ProxyServer", succeeds(value_line("ProxyServer", "REG_SZ", "corp.example:3128")));
    // One query and no write: without a backup, a server that is not ours is left as it is.
    EXPECT_TRUE(disable());
}

TEST_F(WindowsSystemProxy, RestoreWithoutBackupOnlySwitchesOffOurOwnProxy) {
    struct Case {
        testing::Answer server;
        bool switches_off;
    };
    const std::vector<Case> cases{
        {succeeds(value_line("ProxyServer", "REG_SZ", "127.0.0.1:2080")), true},
        {succeeds(value_line("ProxyServer", "REG_SZ", "127.0.0.1:2081")), false},
        {succeeds(value_line("ProxyServer", "REG_SZ", "corp.example:3128")), false},
        {exits(1), false},
        {cannot_start(), false},
    };
    // A read that fails is treated as "not ours" and the call still succeeds. Enabling is stricter
    // because it would save what it read.
    for (const auto& c : cases) {
        expect_query("ProxyServer", c.server);
        if (c.switches_off) {
            // There is no saved value to write back here, so the switch gets a plain "0" and the
            // server value stays.
            expect_write("ProxyEnable", "REG_DWORD", "0");
        }
        EXPECT_TRUE(disable());
        EXPECT_EQ(runner.remaining(), 0u);
    }
}

TEST_F(WindowsSystemProxy, RestoreWithoutBackupReportsAFailedSwitchOff) {
    expect_query("ProxyServer", succeeds(value_line("ProxyServer", "REG_SZ", "127.0.0.1:2080")));
    // Unlike the failed read, a failed write is reported: the proxy would still point at us.
    expect_write("ProxyEnable", "REG_DWORD", "0", exits(1, "", "ERROR: Access is denied."));
    auto result = disable();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "reg.exe returned exit code: 1: ERROR: Access is denied.");
}

// A backup that cannot be restored from would block every later restore: it is kept aside, and
// the restore goes on as without one, switching off only a proxy that still points at us.
TEST_F(WindowsSystemProxy, ADamagedBackupIsSetAsideAndTheRestoreGoesOn) {
    // In the object form "enabled" must be present once and be a string, so null, the number 1 and
    // a repeated key are refused. The array form takes two elements, not one or three. A bare
    // number, a byte order mark and a cut-off text fail as well. The last row is a valid object
    // after 70 * 1024 = 71680 spaces, so it is refused for its length.
    const std::vector<std::string> cases{
        "{}",
        R"({"server":"a:1"})",
        R"({"enabled":null})",
        R"({"enabled":1})",
        R"({"enabled":"0x1","enabled":"0x0"})",
        "5",
        R"(["0x1"])",
        R"(["0x1",null,"x"])",
        "\xEF\xBB\xBF{\"enabled\":\"0x1\"}",
        R"({"enabled":"0x)",
        std::string(70 * 1024, ' ') + R"({"enabled":"0x1"})",
    };
    // The whole table runs twice, since setting the file aside must not depend on who owns the
    // current proxy.
    for (const bool ours : {true, false}) {
        for (const auto& content : cases) {
            // The cut keeps the trace readable for the row that is padded to more than 70 KiB.
            SCOPED_TRACE(content.substr(0, 40));
            testing::write_file(env.backup(), content);
            expect_query("ProxyServer",
                         succeeds(value_line("ProxyServer", "REG_SZ",
                                             ours ? "127.0.0.1:2080" : "corp.example:3128")));
            if (ours) {
                expect_write("ProxyEnable", "REG_DWORD", "0");
            }
            ASSERT_TRUE(disable());
            EXPECT_EQ(runner.remaining(), 0u);
            EXPECT_FALSE(std::filesystem::exists(env.backup()));
            // The copy holds the file's exact bytes, so the settings in it can still be recovered
            // by hand.
            EXPECT_EQ(set_aside_copies::held_beside(env.backup()),
                      std::vector<std::string>{content});
            // The next row expects one copy with its own content, so the copies of this row have
            // to go.
            for (const auto& copy : set_aside_copies::beside(env.backup())) {
                std::filesystem::remove_all(env.data_folder() / copy.name);
            }
        }
    }
}

// A backup found at the first change that could not be restored from would cost the user's proxy
// at the restore: it is kept aside and the current values saved in its place, unless the proxy
// already points at us, when there is nothing of the user's to save.
TEST_F(WindowsSystemProxy, ADamagedBackupFoundAtTheFirstChangeIsReplacedByTheCurrentValues) {
    // Valid JSON, but without "enabled" there is no switch value to restore.
    const std::string damaged = R"({"server":"a:1"})";
    for (const bool ours : {false, true}) {
        SCOPED_TRACE(ours ? "proxy ours" : "proxy the user's");
        // Each row starts from a clean name: an earlier row's copy is not this row's.
        for (const auto& copy : set_aside_copies::beside(env.backup())) {
            std::filesystem::remove_all(env.data_folder() / copy.name);
        }
        testing::write_file(env.backup(), damaged);
        const std::string server = ours ? "127.0.0.1:2080" : "corp.example:3128";
        // With a damaged backup in place, enabling first asks who owns the proxy. This one read
        // decides between the two paths.
        expect_query("ProxyServer", succeeds(value_line("ProxyServer", "REG_SZ", server)));
        // The user's values are then read afresh for the new backup, which is why ProxyServer is
        // queried a second time. When the proxy is ours, the two writes follow at once.
        if (!ours) {
            expect_query("ProxyEnable", succeeds(value_line("ProxyEnable", "REG_DWORD", "0x1")));
            expect_query("ProxyServer", succeeds(value_line("ProxyServer", "REG_SZ", server)));
        }
        expect_point_at_core();
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(enable());
        // The capture spans the enable call alone, so the text compared below comes from that
        // call.
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(runner.remaining(), 0u);
        if (ours) {
            // Saving now would record our own address as the user's. The damaged file stays under
            // its name, no copy is made and nothing is printed.
            EXPECT_EQ(testing::read_file(env.backup()), damaged);
            EXPECT_TRUE(set_aside_copies::beside(env.backup()).empty());
            EXPECT_EQ(said, "");
            std::filesystem::remove(env.backup());
        } else {
            EXPECT_EQ(testing::read_file(env.backup()),
                      R"({"enabled":"0x1","server":"corp.example:3128"})");
            // The damaged file moves aside before its name is reused, so both the old bytes and
            // the new values are on disk.
            EXPECT_EQ(set_aside_copies::held_beside(env.backup()),
                      std::vector<std::string>{damaged});
            EXPECT_NE(said.find("ZILVO VPN proxy backup: proxy-state.json cannot be restored from"),
                      std::string::npos)
                << said;
            // The restore puts the user's values back.
            expect_write("ProxyServer", "REG_SZ", server);
            // The saved values come back in full, which they could not have done from the damaged
            // file.
            expect_write("ProxyEnable", "REG_DWORD", "0x1");
            ASSERT_TRUE(disable());
            EXPECT_FALSE(std::filesystem::exists(env.backup()));
        }
    }
}

TEST_F(WindowsSystemProxy, AcceptsTheArrayFormAndIgnoresUnknownKeys) {
    // The array holds the switch first and the server second. An unknown key is skipped even when
    // it occurs twice, as "bypass" does here, while a repeated "enabled" makes a backup damaged. A
    // server that is left out means the same as null.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"(["0x1","saved:1"])", "saved:1"},
        {R"(["0x1",null])", std::nullopt},
        {R"({"enabled":"0x1","server":"saved:1","bypass":"<local>","bypass":1})", "saved:1"},
        {R"({"enabled":"0x1"})", std::nullopt},
    };
    for (const auto& [content, server] : cases) {
        testing::write_file(env.backup(), content);
        if (server) {
            expect_write("ProxyServer", "REG_SZ", *server);
        } else {
            // A null or absent server leads to a delete. Writing an empty string would leave a
            // value behind that the user did not have.
            runner.capture("reg", {"delete", kKey, "/v", "ProxyServer", "/f"}, succeeds());
        }
        expect_write("ProxyEnable", "REG_DWORD", "0x1");
        EXPECT_TRUE(disable()) << content;
        EXPECT_FALSE(std::filesystem::exists(env.backup()));
    }
}

TEST_F(WindowsSystemProxy, AFailedRestoreStepKeepsTheBackup) {
    testing::write_file(env.backup(), R"({"enabled":"0x1","server":"saved:1"})");
    // No write of the switch is queued: the restore stops at the first failure. The backup has to
    // survive, as it is the sole record of the user's values.
    expect_write("ProxyServer", "REG_SZ", "saved:1", exits(1, "", "ERROR: denied"));
    ASSERT_FALSE(disable());
    EXPECT_TRUE(std::filesystem::exists(env.backup()));

    // The second attempt starts over with the server. Writing the same value again does no harm,
    // so the restore need not remember how far it got.
    expect_write("ProxyServer", "REG_SZ", "saved:1");
    expect_write("ProxyEnable", "REG_DWORD", "0x1", cannot_start("no reg"));
    auto result = disable();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "reg.exe failed: no reg");
    EXPECT_TRUE(std::filesystem::exists(env.backup()));
}

// Going on to the switch would turn the proxy on with whatever server the registry still holds.
TEST_F(WindowsSystemProxy, AFailedServerWriteStopsBeforeSwitchingOn) {
    // Both values are missing, so the backup written before the failing write holds "0x0" and
    // null.
    expect_missing("ProxyEnable");
    expect_missing("ProxyServer");
    expect_write("ProxyServer", "REG_SZ", "127.0.0.1:2080", exits(5, "", "ERROR: denied"));
    auto result = enable();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "reg.exe returned exit code: 5: ERROR: denied");
    // The backup stays: it still holds the user's values for the next restore.
    EXPECT_TRUE(std::filesystem::exists(env.backup()));
}

TEST_F(WindowsSystemProxy, WithoutAppdataNothingRuns) {
    testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
    // No answer is queued for either direction. The backup's place is settled first, since without
    // it enabling could not save and disabling could not tell whether there is something to
    // restore.
    for (const bool enabled : {true, false}) {
        auto result = set_system_proxy(runner, enabled, "127.0.0.1", 2080);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "windows platform error: APPDATA is unavailable");
    }
}

TEST_F(WindowsSystemProxy, AnUnwritableDataFolderFailsBeforeAnyWrite) {
    // APPDATA names a file, so the data folder cannot be created.
    testing::write_file(env.root() / "appdata-file", "x");
    testing::ScopedEnv appdata("APPDATA", (env.root() / "appdata-file").string());
    // The reads still happen, as they come before the folder is created. No write is queued,
    // because the proxy must not change while the user's values are unsaved.
    expect_missing("ProxyEnable");
    expect_missing("ProxyServer");
    auto result = enable();
    ASSERT_FALSE(result);
#ifdef _WIN32
    // The text comes from the operating system, so the two builds expect different words for the
    // same failure.
    EXPECT_EQ(result.error().message, windows_api::error_text(ERROR_ALREADY_EXISTS));
#else
    EXPECT_EQ(result.error().message, "Not a directory");
#endif
}

TEST(WindowsProxyState, WritesCompactJsonInKeyOrder) {
    // The backup is compared as text elsewhere in these tests, so key order and the absence of
    // spaces are part of the format.
    EXPECT_EQ(write_proxy_state({"0x1", "h:1"}), R"({"enabled":"0x1","server":"h:1"})");
    EXPECT_EQ(write_proxy_state({"0x0", std::nullopt}), R"({"enabled":"0x0","server":null})");
    // The server holds a two-byte UTF-8 character and quotes. The quotes must be escaped on
    // writing and restored on reading, or the JSON would end early.
    auto back = read_proxy_state(write_proxy_state({"0x1", "\xD0\x9F:\"1\""}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->server, "\xD0\x9F:\"1\"");
}

}  // namespace
}  // namespace zilvo::platform::windows
