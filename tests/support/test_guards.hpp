#pragma once

// The machine-wide guards of a test program. A client running on the same machine holds the
// product's names ("Global\ZILVO VPN Desktop", "Global\ZILVO VPN Core Supervisor"); a test that
// took them would fail beside it, or stop it from starting. Each test program therefore has a
// supervisor guard of its own, named after its process, and hands it to the supervisor host it
// starts through the environment (set once, before main, while no thread exists).
//
// Tests that start the real program (or its supervisor) in place of the host run it in a private
// network namespace, where the product's names are the test's own.

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace zilvo::test_guards {

// Read by the supervisor host (tests/support/supervisor_host).
inline constexpr const char* kSupervisorVariable = "ZILVO_TEST_SUPERVISOR_GUARD";

namespace detail {
inline std::string exported_supervisor_guard() {
    std::string name = "ZILVO VPN test supervisor " + std::to_string(::getpid());
    ::setenv(kSupervisorVariable, name.c_str(), 1);
    return name;
}
}  // namespace detail

// This program's supervisor guard, the one its supervisor hosts hold.
inline const std::string kSupervisor = detail::exported_supervisor_guard();

}  // namespace zilvo::test_guards
