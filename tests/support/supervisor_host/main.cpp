// The core supervisor for tests, started by XrayProcess in place of the client's own executable:
// the same supervisor entry as the client's main. With ZILVO_SUPERVISOR_HOST_HANG set it stands
// for a supervisor that never answers its stop request.

#include <unistd.h>

#include <cstdlib>

#include "core/core_supervisor.hpp"

int main(int argc, char** argv) {
    if (std::getenv("ZILVO_SUPERVISOR_HOST_HANG") != nullptr) {
        for (;;) {
            ::pause();
        }
    }
    zilvo::xray_process::run_supervisor_if_requested(argc, argv);
    return 64;  // not started as a supervisor
}
