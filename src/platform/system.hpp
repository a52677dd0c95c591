#pragma once

// The one door through which the rest of the client changes the operating system: the autostart
// entry, the system proxy, the clean-up after the tunnel, the tunnel-route check and the network
// report. Each operation forwards to the layer of the platform this program was built for and
// turns that layer's error into PlatformError. All of them start programs and wait for them, so
// they may take seconds; call them from a task or the blocking pool, never the GTK thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/program_runner.hpp"

namespace zilvo::platform {

// "platform error: " followed by the whole display text of the layer's own error.
struct PlatformError {
    std::string message;

    std::string display() const { return "platform error: " + message; }
};

namespace system {

std::expected<void, PlatformError> set_autostart(bool enabled);
std::expected<void, PlatformError> set_system_proxy(bool enabled, std::string_view host,
                                                    std::uint16_t port);
std::expected<void, PlatformError> repair_network_state();
// True only when repair_network_state would change nothing (no proxy backup, no proxy pointing at
// the core, no tunnel device) and that can be told without starting a program. Windows: always
// false, the repair's own programs are the only way to tell.
bool nothing_to_repair();
bool tun_route_ready();
std::string network_diagnostics_snapshot();

// While one of these lives, the operations start their programs through `runner` instead of the
// system's, so that tests of callers never touch the real machine. Not nested across threads.
class ScopedProgramRunner {
  public:
    explicit ScopedProgramRunner(std::shared_ptr<ProgramRunner> runner);
    ~ScopedProgramRunner();
    ScopedProgramRunner(const ScopedProgramRunner&) = delete;
    ScopedProgramRunner& operator=(const ScopedProgramRunner&) = delete;

  private:
    std::shared_ptr<ProgramRunner> previous_;
};

}  // namespace system
}  // namespace zilvo::platform
