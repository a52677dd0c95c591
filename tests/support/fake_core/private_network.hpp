#pragma once

// Tests that need a network of their own (the supervisor's machine-wide name, the local proxy's
// fixed port, a real tunnel device, routes): the test runs itself again inside a private user and
// network namespace (`unshare -rn`) with loopback up, and the outer run takes its verdict. The
// host's network is never touched; where namespaces are unavailable the test is skipped.
//
//   TEST(Suite, Name) {
//       if (!zilvo::private_network::enter()) return;  // the outer run ends here
//       ... the body, inside the namespace ...
//   }

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/namespace_rerun.hpp"
#include "support/process.hpp"

namespace zilvo::private_network {

inline constexpr const char* kInsideVariable = "ZILVO_TEST_PRIVATE_NETWORK";

// True inside the namespace (set up, loopback up). Outside it runs the current test in one and
// returns false, having recorded a failure or a skip.
inline bool enter() {
    const std::string ours = std::filesystem::read_symlink("/proc/self/ns/net").string();
    if (const char* outer = std::getenv(kInsideVariable); outer != nullptr) {
        // The variable holds the namespace of the run that started this one.
        EXPECT_NE(ours, outer) << "not in a private network namespace";
        // The fake core creates a real tunnel adapter only where it finds this.
        ::setenv("ZILVO_FAKE_CORE_PRIVATE_NETWORK", ours.c_str(), 1);
        auto up = process::run_and_capture({"ip", "link", "set", "lo", "up"});
        EXPECT_TRUE(up && up->status.success()) << (up ? up->stderr_text : up.error().display());
        return ours != outer && up && up->status.success();
    }
    namespace_rerun::run_current_test("-rn", kInsideVariable, ours, "user and network");
    return false;
}

}  // namespace zilvo::private_network
