#pragma once

// What the tunnel and the proxy mode leave on Linux: the clean-up of the tunnel device's default
// routes and DNS ("ip", "resolvectl"), the check that the device is up with its default route, and
// a plain-text report in six sections.

#include <expected>
#include <string>

#include "platform/linux/linux_error.hpp"
#include "platform/program_runner.hpp"

namespace zilvo::platform::linux_platform {

inline constexpr std::string_view kTunnelDevice = "zilvo-tun0";
inline constexpr std::string_view kTunnelDnsServer = "198.18.77.2";

// Restores the desktop proxy, then removes the tunnel device's default routes (in every table) and
// reverts its DNS when it names the tunnel's DNS server. A missing device is nothing to clean.
// Both steps always run, and the proxy's failure wins.
std::expected<void, LinuxPlatformError> repair_network_state(ProgramRunner& runner);

// True when a repair would change nothing: the desktop proxy is as the user left it (no backup,
// not pointing at us) and there is no tunnel device. Asks the kernel and the settings in this
// process; runs no program. False also when that cannot be told.
bool nothing_to_repair();

// True when the device exists, is administratively up and has an IPv4 route to 0.0.0.0/0 or
// 0.0.0.0/1.
bool tun_route_ready(ProgramRunner& runner);

// Six sections, each headed "=== title ===": the tunnel device and its routes, all routes, all
// addresses, the resolver's status, the default routes, and the TUN devices.
std::string network_diagnostics_snapshot(ProgramRunner& runner);

}  // namespace zilvo::platform::linux_platform
