#pragma once

// The core supervisor: this executable started with the single argument
// "--zilvo-core-supervisor". It runs exactly one core in a kill-on-close job, ends it when its
// standard input closes or yields a byte (also when the process that started it dies), restores
// the network after the core has ended, whatever ended it, and reports through its exit code:
// the core's own code when the core ended by itself, 0 after a stop request, 1 after an error
// (with "ZILVO VPN core supervisor: " and the text on standard error), 2 when further arguments
// follow the switch.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/xray_binary.hpp"
#include "engine/xray_process.hpp"
#include "support/cancel.hpp"
#include "support/process.hpp"

namespace zilvo::xray_process {

// Returns when the arguments do not ask for the supervisor; otherwise ends the process with the
// supervisor's exit code. Call it first in main, before anything else is set up. `guard` is the
// machine-wide name the supervisor holds; only test programs pass another.
void run_supervisor_if_requested(int argc, char** argv, std::string_view guard = kSupervisorMutex);

// The supervisor's whole run after the switch was recognised; the process's exit code.
int run_supervisor(std::string_view guard = kSupervisorMutex);

// Runs `core` with "run -config CONFIG" under the guard `guard` until it ends or a stop is
// requested, then restores the network; the exit code, or the error text.
std::expected<int, std::string> supervise_core(const VerifiedCore& core,
                                               const std::filesystem::path& config_path,
                                               std::string_view guard = kSupervisorMutex);

// How a started core's run ended: the code to pass on, or the error met while waiting for the
// core or ending it (the network is restored after both).
struct CoreEnd {
    int code = 0;
    std::optional<std::string> error;
};

// The started `core` tied to a kill-on-close job until it ends by itself or `stop_request` fires
// (it is then ended, and the code is 0); the job is closed before this returns. A core that ended
// before it could be tied is no error: its own code is passed on. The error side: the core could
// not be tied and has been ended; there is nothing to restore.
std::expected<CoreEnd, std::string> run_started_core(process::Child& core,
                                                     const cancel::CancelToken& stop_request);

}  // namespace zilvo::xray_process
