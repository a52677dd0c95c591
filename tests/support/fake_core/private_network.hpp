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

#include "platform/program_runner.hpp"
#include "support/process.hpp"

namespace zilvo::private_network {

inline constexpr const char* kInsideVariable = "ZILVO_TEST_PRIVATE_NETWORK";

// True inside the namespace (set up, loopback up). Outside it runs the current test in one and
// returns false, having recorded a failure or a skip.
inline bool enter() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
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
    auto probe = process::run_and_capture({"unshare", "-rn", "true"});
    if (!probe || !probe->status.success()) {
        GTEST_MESSAGE_("user and network namespaces are not available here",
                       ::testing::TestPartResult::kSkip);
        return false;
    }
    auto self = platform::current_executable_path();
    EXPECT_TRUE(self);
    if (!self) {
        return false;
    }
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    process::Options options;
    options.environment.emplace_back(kInsideVariable, ours);
    auto run = process::run_and_capture({"unshare", "-rn", *self, filter}, options);
    EXPECT_TRUE(run) << (run ? "" : run.error().display());
    if (run) {
        EXPECT_TRUE(run->status.success())
            << "inside the private network: " << run->status.to_string() << "\n"
            << run->stdout_text << run->stderr_text;
    }
    return false;
}

}  // namespace zilvo::private_network
