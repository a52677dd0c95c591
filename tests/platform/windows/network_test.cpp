/*
 * Checks the Windows network layer without Windows, by comparing the exact PowerShell and `reg`
 * command lines it asks for and feeding back scripted results. One test pins the script text
 * itself; the others build their expected arguments from the same statement lists, so they check
 * flags, order and result handling. Repair combines a proxy restore with a route cleanup, the
 * readiness check reduces an exit code to a bool, and the diagnostics turn output or failure into
 * plain text.
 */
#include "platform/windows/network.hpp"

#include <gtest/gtest.h>

#include "platform/scripted_runner.hpp"
#include "platform/test_env.hpp"
#include "platform/windows/registry.hpp"

namespace zilvo::platform::windows {
namespace {

using testing::cannot_start;
using testing::exits;
using testing::ScriptedRunner;
using testing::succeeds;

const std::string kKey(kInternetSettingsKey);

// The cleanup runs with -NonInteractive and without the execution policy switch, unlike the two
// argument lists below. The whole script travels as a single argument.
std::vector<std::string> cleanup_args() {
    return {"-NoProfile", "-NonInteractive", "-Command", join_script(cleanup_script_statements())};
}
std::vector<std::string> route_args() {
    return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
            join_script(tun_route_script_statements())};
}
std::vector<std::string> report_args() {
    return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
            join_script(network_report_script_statements())};
}

TEST(WindowsPowerShellScripts, AreFixedStatementsJoinedBySemicolonAndSpace) {
    // A statement that is added or dropped changes these counts, even where its text is not
    // compared below.
    EXPECT_EQ(cleanup_script_statements().size(), 7u);
    EXPECT_EQ(tun_route_script_statements().size(), 6u);
    EXPECT_EQ(network_report_script_statements().size(), 14u);
    EXPECT_EQ(join_script(tun_route_script_statements()),
              "$ErrorActionPreference='SilentlyContinue'; "
              "$adapter = Get-NetAdapter -Name 'zilvo-tun0' -ErrorAction SilentlyContinue; "
              "if (-not $adapter -or $adapter.Status -eq 'Disabled') { exit 1 }; "
              "$routes = Get-NetRoute -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 "
              "-ErrorAction SilentlyContinue; "
              "$tunnelRoute = $routes | Where-Object { $_.DestinationPrefix -eq '0.0.0.0/0' -or "
              "$_.DestinationPrefix -eq '0.0.0.0/1' } | Select-Object -First 1; "
              "if ($tunnelRoute) { exit 0 } else { exit 1 }");
    EXPECT_EQ(cleanup_script_statements()[3],
              "$routes=Get-NetRoute -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 "
              "-ErrorAction SilentlyContinue | Where-Object { $_.DestinationPrefix -in "
              "@('0.0.0.0/0','0.0.0.0/1','128.0.0.0/1') }");
    // Six report sections, each with its heading.
    int headings = 0;
    for (const auto statement : network_report_script_statements()) {
        headings += statement.starts_with("Write-Output '=== ") ? 1 : 0;
    }
    EXPECT_EQ(headings, 6);
}

class WindowsRepairNetworkState : public ::testing::Test {
  protected:
    testing::PlatformEnv env;
    ScriptedRunner runner;
};

// None of these rows has a backup that can be restored from, so the proxy step asks who owns the
// current proxy and the outcome depends on the cleanup alone.
TEST_F(WindowsRepairNetworkState, RunsTheCleanupWhateverTheProxyStepGives) {
    struct Case {
        std::string backup;  // empty: none
        testing::Answer cleanup;
        std::optional<std::string> error;
    };
    // Line breaks around the tool's error text are trimmed: "\r\nRemove-NetRoute : Access
    // denied\r\n" ends up as one line after the prefix. A failure to start gets the same prefix as
    // a bad exit code.
    const std::vector<Case> cases{
        {"", succeeds(), std::nullopt},
        {"", exits(1, "", "\r\nRemove-NetRoute : Access denied\r\n"),
         "ZILVO route cleanup failed: Remove-NetRoute : Access denied"},
        {"", cannot_start("The system cannot find the file specified. (os error 2)"),
         "ZILVO route cleanup failed: The system cannot find the file specified. (os error 2)"},
        // A damaged backup is set aside and the restore goes on as without one.
        {"{}", succeeds(), std::nullopt},
        {"{}", exits(1, "", "boom"), "ZILVO route cleanup failed: boom"},
    };
    for (const auto& c : cases) {
        // The rows share one folder, so a file left by the row before must go first. Removing a
        // file that is absent is no error.
        std::filesystem::remove(env.backup());
        if (!c.backup.empty()) {
            testing::write_file(env.backup(), c.backup);
        }
        // Exit code 1 means no proxy of ours is found, so no registry write is expected before the
        // cleanup.
        runner.capture("reg", {"query", kKey, "/v", "ProxyServer"}, exits(1));
        runner.capture("powershell", cleanup_args(), c.cleanup);
        auto result = repair_network_state(runner);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), "windows platform error: " + *c.error);
        } else {
            EXPECT_TRUE(result);
        }
        // Zero answers left shows that the cleanup was really run, including in the rows with a
        // damaged backup.
        EXPECT_EQ(runner.remaining(), 0u);
    }
}

TEST_F(WindowsRepairNetworkState, RestoresTheSavedProxyFirst) {
    // The expected runs are the server, then the switch, then the cleanup. The saved "0x0" is
    // handed to the tool as it stands, without conversion to a number.
    testing::write_file(env.backup(), R"({"enabled":"0x0","server":"corp:1"})");
    runner.capture("reg", {"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "corp:1", "/f"},
                   succeeds());
    runner.capture("reg", {"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0x0", "/f"},
                   succeeds());
    runner.capture("powershell", cleanup_args(), succeeds());
    EXPECT_TRUE(repair_network_state(runner));
    // Once both values are back the backup is gone, so a later repair does not restore it a second
    // time.
    EXPECT_FALSE(std::filesystem::exists(env.backup()));
}

TEST(WindowsTunRouteReady, IsTrueOnlyForExitCodeZero) {
    // The script reports readiness through its exit code alone. A plain 1, a large code and a
    // PowerShell that cannot start all count as not ready, and none of them surfaces as an error.
    const std::vector<std::pair<testing::Answer, bool>> cases{
        {exits(0), true},
        {exits(1), false},
        {exits(0xC000013Au), false},
        {cannot_start(), false},
    };
    for (const auto& [answer, ready] : cases) {
        ScriptedRunner runner;
        runner.wait("powershell", route_args(), answer);
        EXPECT_EQ(tun_route_ready(runner), ready);
    }
}

TEST(WindowsNetworkDiagnosticsSnapshot, IsOutputThenErrorWhateverTheExitCode) {
    ScriptedRunner runner;
    // Standard error follows standard output directly, with no separator, and "\r\n" is kept. The
    // byte FF is not valid UTF-8, so it comes back as the replacement character, bytes EF BF BD.
    runner.capture("powershell", report_args(),
                   exits(1, "=== ZILVO adapter and IPv4 routes ===\r\nZILVO adapter not found\r\n",
                         "route : bad\xFF\r\n"));
    EXPECT_EQ(network_diagnostics_snapshot(runner),
              "=== ZILVO adapter and IPv4 routes ===\r\nZILVO adapter not found\r\nroute : "
              "bad\xEF\xBF\xBD\r\n");

    // The snapshot has no error channel, so a failed start becomes the text of the report.
    runner.capture("powershell", report_args(), cannot_start("Access is denied. (os error 5)"));
    EXPECT_EQ(network_diagnostics_snapshot(runner),
              "failed to collect windows diagnostics: Access is denied. (os error 5)");
}

}  // namespace
}  // namespace zilvo::platform::windows
