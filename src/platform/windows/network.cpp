/*
 * Repairs, checks and reports the Windows network state by running fixed PowerShell scripts
 * through the given runner. Each script is a list of statements that join_script turns into one
 * line, passed as the last argument after "-Command". The repair judges by exit status and error
 * output, the route check by exit status alone, and the report returns whatever text was printed.
 */
#include "platform/windows/network.hpp"

#include <array>
#include <vector>

#include "platform/windows/system_proxy.hpp"
#include "support/text.hpp"

namespace zilvo::platform::windows {

namespace {

// Removes the adapter's default and half-range IPv4 routes, and resets its DNS servers only if the
// listed address is among them. A missing adapter ends the script with 0, so there being nothing
// to clean is a success. The lookups tolerate finding nothing, while a failing removal or reset
// stops the script and so reaches the caller as a failure.
constexpr std::array<std::string_view, 7> kCleanupScript{
    "$ErrorActionPreference='Stop'",
    "$adapter=Get-NetAdapter -Name 'zilvo-tun0' -IncludeHidden -ErrorAction SilentlyContinue",
    "if ($null -eq $adapter) { exit 0 }",
    "$routes=Get-NetRoute -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 -ErrorAction "
    "SilentlyContinue | Where-Object { $_.DestinationPrefix -in "
    "@('0.0.0.0/0','0.0.0.0/1','128.0.0.0/1') }",
    "if ($routes) { $routes | Remove-NetRoute -Confirm:$false -ErrorAction Stop }",
    "$dns=Get-DnsClientServerAddress -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 "
    "-ErrorAction SilentlyContinue",
    "if ($dns.ServerAddresses -contains '198.18.77.2') { Set-DnsClientServerAddress "
    "-InterfaceIndex $adapter.ifIndex -ResetServerAddresses -ErrorAction Stop }",
};

constexpr std::array<std::string_view, 6> kTunRouteScript{
    "$ErrorActionPreference='SilentlyContinue'",
    "$adapter = Get-NetAdapter -Name 'zilvo-tun0' -ErrorAction SilentlyContinue",
    "if (-not $adapter -or $adapter.Status -eq 'Disabled') { exit 1 }",
    "$routes = Get-NetRoute -InterfaceIndex $adapter.ifIndex -AddressFamily IPv4 -ErrorAction "
    "SilentlyContinue",
    "$tunnelRoute = $routes | Where-Object { $_.DestinationPrefix -eq '0.0.0.0/0' -or "
    "$_.DestinationPrefix -eq '0.0.0.0/1' } | Select-Object -First 1",
    "if ($tunnelRoute) { exit 0 } else { exit 1 }",
};

// Errors are silenced so that one failing section does not keep the later ones from printing. The
// output encoding is set to UTF-8 before anything is written because the caller decodes the bytes
// as UTF-8, and the width of 240 keeps wide tables from being cut at the console's width.
constexpr std::array<std::string_view, 14> kNetworkReportScript{
    "$ErrorActionPreference='SilentlyContinue'",
    "$OutputEncoding = [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new()",
    "Write-Output '=== ZILVO adapter and IPv4 routes ==='",
    "$zilvo = Get-NetAdapter -Name 'zilvo-tun0' -ErrorAction SilentlyContinue; if ($zilvo) { "
    "$zilvo | Format-List Name,Status,InterfaceDescription,ifIndex | Out-String -Width 240; "
    "Get-NetRoute -InterfaceIndex $zilvo.ifIndex -AddressFamily IPv4 | Format-Table -AutoSize | "
    "Out-String -Width 240 } else { Write-Output 'ZILVO adapter not found' }",
    "Write-Output '=== route print ==='",
    "route print",
    "Write-Output '=== Get-NetIPInterface ==='",
    "Get-NetIPInterface | Sort-Object InterfaceMetric | Format-Table -AutoSize | Out-String "
    "-Width 240",
    "Write-Output '=== Get-DnsClientServerAddress ==='",
    "Get-DnsClientServerAddress | Format-Table -AutoSize | Out-String -Width 240",
    "Write-Output '=== Get-NetRoute default ==='",
    "Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric,InterfaceMetric | "
    "Format-Table -AutoSize | Out-String -Width 240",
    "Write-Output '=== ZILVO adapters ==='",
    "Get-NetAdapter | Where-Object { $_.Name -match '^(zilvo|tun|sing)' -or "
    "$_.InterfaceDescription -match '(Wintun|sing-tun|tun)' } | Format-List * | Out-String "
    "-Width 240",
};

// The options must end with "-Command", since the script is added right after them as a single
// argument. Three options thus give four arguments.
std::vector<std::string> powershell_args(std::initializer_list<std::string_view> options,
                                         std::span<const std::string_view> script) {
    std::vector<std::string> args(options.begin(), options.end());
    args.push_back(join_script(script));
    return args;
}

}  // namespace

std::span<const std::string_view> cleanup_script_statements() {
    return kCleanupScript;
}
std::span<const std::string_view> tun_route_script_statements() {
    return kTunRouteScript;
}
std::span<const std::string_view> network_report_script_statements() {
    return kNetworkReportScript;
}

// Puts "; " between statements, so "a" and "b" become "a; b". As the result is one line, a
// statement must not contain a PowerShell # comment, which would swallow all that follows it.
std::string join_script(std::span<const std::string_view> statements) {
    std::string script;
    for (const auto statement : statements) {
        if (!script.empty()) {
            script.append("; ");
        }
        script.append(statement);
    }
    return script;
}

// Two independent steps, proxy first and routes second. The second runs even when the first
// failed, so one problem does not leave the other part uncleaned.
std::expected<void, WindowsPlatformError> repair_network_state(ProgramRunner& runner) {
    // The result is held back until the route cleanup has run.
    auto proxy = set_system_proxy(runner, false, "127.0.0.1", 2080);

    std::string cleanup_failure;
    const auto args =
        powershell_args({"-NoProfile", "-NonInteractive", "-Command"}, kCleanupScript);
    auto run = runner.run_and_capture("powershell", args);
    if (!run) {
        // The program did not start, so the text comes from the runner; in the next branch it ran
        // and failed, and its own error output gives the reason.
        cleanup_failure = "ZILVO route cleanup failed: " + run.error();
    } else if (!run->status.success()) {
        cleanup_failure = "ZILVO route cleanup failed: " +
                          std::string(text::trim(text::from_utf8_lossy(run->standard_error)));
    }

    // If both steps failed, the proxy's error is the one returned.
    if (!proxy) {
        return proxy;
    }
    if (!cleanup_failure.empty()) {
        return std::unexpected(WindowsPlatformError{std::move(cleanup_failure)});
    }
    return {};
}

bool tun_route_ready(ProgramRunner& runner) {
    const auto args =
        powershell_args({"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}, kTunRouteScript);
    auto code = runner.run_and_wait("powershell", args);
    // A PowerShell that could not be started counts as not ready, the same as exit code 1.
    return code && code->success();
}

std::string network_diagnostics_snapshot(ProgramRunner& runner) {
    const auto args = powershell_args({"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"},
                                      kNetworkReportScript);
    // The exit status is not looked at: a partly failed report is still returned, with the error
    // output after the normal output. A failed start becomes the report's text, so callers get a
    // string in either case.
    auto run = runner.run_and_capture("powershell", args);
    if (!run) {
        return "failed to collect windows diagnostics: " + run.error();
    }
    return text::from_utf8_lossy(run->standard_output) + text::from_utf8_lossy(run->standard_error);
}

}  // namespace zilvo::platform::windows
