// The test program's entry.
//
// - A run in which every selected test skipped proved nothing: it ends with ctest's skip code, so
//   that a suite that never ran does not read as passed.
// - The program ends at one fixed point once its verdict is known. Tasks that a test started and
//   did not wait for (a request still being sent, a child being reaped) may still run then; the
//   static destructors and exit handlers that a normal exit would run under their feet (the HTTP
//   pool, the TLS library, the process spawner) are skipped, so the exit code is the verdict's,
//   or the leak check's, which runs here as it would have at exit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/namespace_rerun.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int code = RUN_ALL_TESTS();
    const auto& unit = *::testing::UnitTest::GetInstance();
    if (code == 0 && unit.test_to_run_count() > 0 &&
        unit.skipped_test_count() == unit.test_to_run_count()) {
        code = zilvo::namespace_rerun::kAllSkipped;
    }
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // Ends the process with the sanitizer's exit code when it finds a leak.
    __lsan_do_leak_check();
#endif
    ::_exit(code);
}
