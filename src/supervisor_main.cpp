// The core supervisor's program on Linux, installed beside the client's executable. It links only
// what the supervisor runs, so that each connect starts a process of a few libraries rather than
// the window's program with its whole toolkit.

#include <cstdio>

#include "engine/core_supervisor.hpp"

int main(int argc, char** argv) {
    zilvo::xray_process::run_supervisor_if_requested(argc, argv);
    std::fprintf(stderr, "ZILVO VPN core supervisor: started by ZILVO VPN only, with %.*s\n",
                 static_cast<int>(zilvo::xray_process::kSupervisorSwitch.size()),
                 zilvo::xray_process::kSupervisorSwitch.data());
    return 2;
}
