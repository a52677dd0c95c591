#pragma once

// Core-process waits for programs that run the real supervisor and the fake core: every wait that
// ends with its event (a core's exit, a supervisor's, the core coming up) gets a limit a busy
// machine never reaches. The product's early-exit check is a bare 180 ms, after which each probe
// pass gives the local proxy at most the probes' 1.5 s connect limit; the sanitised supervisor
// (which hashes the 25 MB fake core first) and core may need longer than that on a busy machine
// before the local proxy listens, so here the check also ends as soon as the fake core says it
// has started.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/xray_process.hpp"

namespace zilvo::core_start_testing {

// The fake core's line once its listeners and adapter are up.
inline bool core_says_started() {
    std::ifstream file(xray_process::core_output_path());
    const std::string log((std::istreambuf_iterator<char>(file)), {});
    return log.find("core: Xray 26.7.11 started") != std::string::npos;
}

inline void wait_for_started_core(xray_process::Limits& limits) {
    using namespace std::chrono_literals;
    limits.check_timeout = 60s;
    limits.early_exit_check = 60s;
    limits.started_when = core_says_started;
    limits.stop_grace = 60s;
    limits.kill_wait = 30s;
}

}  // namespace zilvo::core_start_testing
