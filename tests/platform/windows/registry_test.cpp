/*
 * Pins how registry work is phrased as `reg` command lines and how the tool's exit codes and
 * printed text are read back. Writes go through one argument builder and one run function that
 * turns failures into messages; reads parse the value line out of the tool's listing. Autostart
 * sits on top of these and adds its own rules: the path is quoted, switching off tolerates
 * failure, and an unresolved executable stops both directions. Most tests use a fresh runner per
 * row, so answers cannot leak between rows.
 */
#include "platform/windows/registry.hpp"

#include <gtest/gtest.h>

#include "platform/scripted_runner.hpp"

namespace zilvo::platform::windows {
namespace {

using testing::cannot_start;
using testing::exits;
using testing::ScriptedRunner;
using testing::succeeds;

const std::string kInternet(kInternetSettingsKey);
const std::string kRun(kRunKey);

// Turns the fixed-size argument list into the vector of strings that the scripted runner is told
// to expect.
std::vector<std::string> args_of(const RegArgs& args) {
    return {args.begin(), args.end()};
}

TEST(WindowsRunReg, TurnsFailuresIntoMessages) {
    struct Case {
        testing::Answer answer;
        std::optional<std::string> error;
    };
    // The message joins exit code and trimmed error text with ": ", and the separator stays when
    // that text is empty. Small codes print in decimal, as 1 and 2 do, while 0xC0000005 prints in
    // hexadecimal. An invalid byte becomes the UTF-8 replacement character.
    const std::vector<Case> cases{
        {succeeds("The operation completed successfully.\r\n"), std::nullopt},
        {exits(1, "", "ERROR: Access is denied.\r\n"),
         "reg.exe returned exit code: 1: ERROR: Access is denied."},
        {exits(0xC0000005u, "", ""), "reg.exe returned exit code: 0xc0000005: "},
        {exits(2, "", "\xFF bad\r\n"), "reg.exe returned exit code: 2: \xEF\xBF\xBD bad"},
        {cannot_start("The system cannot find the file specified. (os error 2)"),
         "reg.exe failed: The system cannot find the file specified. (os error 2)"},
    };
    // The arguments are the same for all rows, because the error text depends on the answer and
    // not on what was asked.
    const auto args = reg_add(kInternetSettingsKey, "ProxyEnable", "REG_DWORD", "1");
    for (const auto& c : cases) {
        ScriptedRunner runner;
        runner.capture("reg", args_of(args), c.answer);
        auto result = run_reg(runner, args);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), "windows platform error: " + *c.error);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST(WindowsRegAdd, HasTheFixedNineArgumentShape) {
    // The name with a space stays one argument, with no quotes added here. The closing "/f" makes
    // the tool overwrite without asking, which would otherwise wait for input.
    EXPECT_EQ(args_of(reg_add(kRunKey, "ZILVO VPN", "REG_SZ", "x")),
              (std::vector<std::string>{"add", kRun, "/v", "ZILVO VPN", "/t", "REG_SZ", "/d", "x",
                                        "/f"}));
}

TEST(WindowsQueryRegValue, ParsesTheToolsValueLines) {
    // The tool prints the key's path before its values, so the parser has to pass over this line
    // to reach the one it wants.
    const std::string header =
        "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
        "Settings\r\n";
    struct Case {
        std::string name;
        testing::Answer answer;
        std::optional<std::string> value;
    };
    // The name must match in full and in case, and the type must be REG_SZ or REG_DWORD in these
    // rows: REG_EXPAND_SZ gives nothing. Spaces inside the data are kept while trailing ones go,
    // so "a b  c " reads as "a b  c". Empty data counts as no value, the first of two matching
    // lines wins, and a non-zero exit code discards even a well-formed line.
    const std::vector<Case> cases{
        {"ProxyServer", succeeds(header + "    ProxyServer    REG_SZ    127.0.0.1:2080\r\n\r\n"),
         "127.0.0.1:2080"},
        {"ProxyServer", succeeds(header + "    ProxyServer    REG_SZ    a b  c \n"), "a b  c"},
        {"ProxyEnable", succeeds(header + "    ProxyEnable    REG_DWORD    0x1\r\n"), "0x1"},
        // A longer value name, then the real one: only the real one counts.
        {"ProxyServer",
         succeeds(
             header +
             "    ProxyServerOld    REG_SZ    old:1\r\n    ProxyServer    REG_SZ    new:2\r\n"),
         "new:2"},
        {"ProxyServer", succeeds(header + "    ProxyServerOld    REG_SZ    old:1\r\n"),
         std::nullopt},
        {"ProxyServer", succeeds(header + "    ProxyServer    REG_SZ    \r\n"), std::nullopt},
        {"ProxyServer", succeeds(header + "    ProxyServer    REG_EXPAND_SZ    %HOST%:1\r\n"),
         std::nullopt},
        {"ProxyServer", succeeds(header + "    proxyserver    REG_SZ    x:1\r\n"), std::nullopt},
        {"ProxyServer",
         succeeds(
             header +
             "    ProxyServer    REG_SZ    first:1\r\n    ProxyServer    REG_SZ    second:2\r\n"),
         "first:1"},
        {"ProxyServer",
         exits(1, "",
               "ERROR: The system was unable to find the specified registry key or value.\r\n"),
         std::nullopt},
        {"ProxyServer", exits(1, header + "    ProxyServer    REG_SZ    x:1\r\n"), std::nullopt},
        {"ProxyServer", cannot_start(), std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedRunner runner;
        runner.capture("reg", {"query", kInternet, "/v", c.name}, c.answer);
        // A missing value and a failed read both come back as nullopt here, so a caller cannot
        // tell them apart by this function.
        EXPECT_EQ(query_reg_value(runner, c.name), c.value);
    }
}

TEST(WindowsSetAutostart, StoresTheQuotedExecutablePath) {
    // The path contains spaces, which is why the stored entry has to carry quotes: without them
    // the command line could be split after "C:\\Program".
    const std::string exe = "C:\\Program Files\\ZILVO VPN\\zilvo-vpn.exe";
    ScriptedRunner runner;
    const std::vector<std::string> add{
        "add", kRun, "/v", "ZILVO VPN", "/t", "REG_SZ", "/d", "\"" + exe + "\"", "/f"};
    // Twice: the tool overwrites, so the entry holds the current path once.
    runner.capture("reg", add, succeeds()).capture("reg", add, succeeds());
    EXPECT_TRUE(set_autostart(runner, true, exe));
    EXPECT_TRUE(set_autostart(runner, true, exe));
}

TEST(WindowsSetAutostart, ReportsTheToolsFailureWhenSwitchingOn) {
    ScriptedRunner runner;
    runner.capture("reg",
                   {"add", kRun, "/v", "ZILVO VPN", "/t", "REG_SZ", "/d", "\"C:\\z.exe\"", "/f"},
                   exits(1, "", "ERROR: Access is denied.\r\n"));
    // The path is passed as an expected value, so a failed lookup can travel through the same
    // parameter, as the last test does.
    auto result = set_autostart(runner, true, std::string("C:\\z.exe"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "windows platform error: reg.exe returned exit code: 1: ERROR: Access is denied.");
}

TEST(WindowsSetAutostart, SwitchingOffIgnoresEveryOutcomeOfTheTool) {
    // Deletion names the entry and not the path, so an entry written from another location is
    // removed as well.
    const std::vector<std::string> remove{"delete", kRun, "/v", "ZILVO VPN", "/f"};
    // The wanted end state is that no entry exists. A tool that finds nothing to delete has
    // reached it, and the other failures are treated alike.
    for (const auto& answer : {succeeds(), exits(1, "", "ERROR: not found"), cannot_start()}) {
        ScriptedRunner runner;
        runner.capture("reg", remove, answer);
        EXPECT_TRUE(set_autostart(runner, false, std::string("C:\\z.exe")));
    }
}

TEST(WindowsSetAutostart, AnUnknownExecutableFailsBothWaysBeforeAnyRun) {
    // No answer is queued, because the path is checked before the direction is looked at.
    // Switching off therefore fails too, although its command line does not contain the path.
    for (const bool enabled : {true, false}) {
        ScriptedRunner runner;
        auto result = set_autostart(runner, enabled,
                                    std::unexpected(std::string("Access is denied. (os error 5)")));
        ASSERT_FALSE(result);
        EXPECT_EQ(
            result.error().display(),
            "windows platform error: cannot resolve current exe: Access is denied. (os error 5)");
    }
}

}  // namespace
}  // namespace zilvo::platform::windows
