// The core supervisor for tests, started by XrayProcess in place of the client's own executable:
// the same supervisor entry as the client's main, under the test program's own guard name (from
// ZILVO_TEST_SUPERVISOR_GUARD, see tests/support/test_guards.hpp) so that it never meets the
// supervisor of a client running on the same machine. With ZILVO_SUPERVISOR_HOST_HANG set it
// stands for a supervisor that never answers its stop request.

#include <unistd.h>

#include <cstdlib>

#include "engine/core_supervisor.hpp"

int main(int argc, char** argv) {
    if (std::getenv("ZILVO_SUPERVISOR_HOST_HANG") != nullptr) {
        for (;;) {
            ::pause();
        }
    }
    const char* guard = std::getenv("ZILVO_TEST_SUPERVISOR_GUARD");
    zilvo::xray_process::run_supervisor_if_requested(argc, argv,
                                                     guard != nullptr && *guard != '\0'
                                                         ? std::string_view(guard)
                                                         : zilvo::xray_process::kSupervisorMutex);
    return 64;  // not started as a supervisor
}
