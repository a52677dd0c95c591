#pragma once

// What the tunnel and the proxy mode leave in Windows: the clean-up after a connection, the check
// that the tunnel adapter has its default route, and the plain-text network report. Each is one
// PowerShell script of fixed statements.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/program_runner.hpp"
#include "platform/windows/windows_error.hpp"

namespace zilvo::platform::windows {

// The statements of each script, in order, and how they are joined into one -Command text.
std::span<const std::string_view> cleanup_script_statements();
std::span<const std::string_view> tun_route_script_statements();
std::span<const std::string_view> network_report_script_statements();
std::string join_script(std::span<const std::string_view> statements);

// Restores the system proxy, then removes the tunnel adapter's default routes and tunnel DNS
// server; both steps always run, and the proxy's failure wins.
std::expected<void, WindowsPlatformError> repair_network_state(ProgramRunner& runner);

// True exactly when the route script started and ended with exit code 0.
bool tun_route_ready(ProgramRunner& runner);

// The report's standard output followed by its standard error, whatever the exit code.
std::string network_diagnostics_snapshot(ProgramRunner& runner);

}  // namespace zilvo::platform::windows
