/*
 * Forwards each system operation to the Windows or Linux layer chosen at build time and wraps that
 * layer's error text in PlatformError. Operations that start programs fetch the current runner for
 * each call: the override if a ScopedProgramRunner has set one, otherwise the system's. The
 * override is shared by the whole process and guarded by one mutex.
 */
#include "platform/system.hpp"

#include <mutex>
#include <utility>

#ifdef _WIN32
#include "platform/windows/network.hpp"
#include "platform/windows/registry.hpp"
#include "platform/windows/system_proxy.hpp"
#else
#include "platform/linux/autostart.hpp"
#include "platform/linux/desktop_proxy.hpp"
#include "platform/linux/network.hpp"
#endif

namespace zilvo::platform::system {

namespace {

#ifdef _WIN32
namespace layer = windows;
#else
namespace layer = linux_platform;
#endif

// Guards runner_override, which calls on different threads may read while a scope replaces it.
std::mutex runner_mutex;
std::shared_ptr<ProgramRunner> runner_override;

// Returns an owning copy, so the lock is not held while a program runs and the runner outlives the
// call even if the override is replaced meanwhile.
std::shared_ptr<ProgramRunner> runner() {
    std::lock_guard lock(runner_mutex);
    return runner_override ? runner_override : system_program_runner();
}

// A template because the layers have their own error types; an error type needs only a display()
// that gives text.
template <typename Error>
std::expected<void, PlatformError> wrap(const std::expected<void, Error>& result) {
    if (!result) {
        return std::unexpected(PlatformError{result.error().display()});
    }
    return {};
}

}  // namespace

ScopedProgramRunner::ScopedProgramRunner(std::shared_ptr<ProgramRunner> replacement) {
    std::lock_guard lock(runner_mutex);
    // The earlier override is kept for the destructor, so scopes can nest if they end in reverse
    // order. A null replacement selects the system's runner.
    previous_ = std::exchange(runner_override, std::move(replacement));
}

ScopedProgramRunner::~ScopedProgramRunner() {
    std::lock_guard lock(runner_mutex);
    runner_override = std::move(previous_);
}

std::expected<void, PlatformError> set_autostart(bool enabled) {
#ifdef _WIN32
    return wrap(windows::set_autostart(*runner(), enabled));
#else
    // The desktop entry is a file; no program is run for it.
    return wrap(linux_platform::set_autostart(enabled));
#endif
}

std::expected<void, PlatformError> set_system_proxy(bool enabled, std::string_view host,
                                                    std::uint16_t port) {
#ifdef _WIN32
    return wrap(windows::set_system_proxy(*runner(), enabled, host, port));
#else
    // GSettings in this process; no program is run for it.
    return wrap(linux_platform::set_system_proxy(enabled, host, port));
#endif
}

std::expected<void, PlatformError> repair_network_state() {
    return wrap(layer::repair_network_state(*runner()));
}

bool nothing_to_repair() {
#ifdef _WIN32
    // False only means that it cannot be told here, so a caller still has to run the repair.
    return false;
#else
    return linux_platform::nothing_to_repair();
#endif
}

bool tun_route_ready() {
    return layer::tun_route_ready(*runner());
}

std::string network_diagnostics_snapshot() {
    return layer::network_diagnostics_snapshot(*runner());
}

}  // namespace zilvo::platform::system
