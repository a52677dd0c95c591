#pragma once

// Runs the current test again inside new namespaces, through `unshare`, for tests that need a
// network or file systems of their own: a namespace cannot be left, so the test's body runs in a
// child program and this run takes its verdict.

#include <gtest/gtest.h>

#include <string>

#include "platform/program_runner.hpp"
#include "support/process.hpp"

namespace zilvo::namespace_rerun {

// Runs `unshare <flags> <this program> --gtest_filter=<this test>` with `variable` set to
// `value`, and records the child's failure. A skip when `unshare <flags>` cannot run here.
inline void run_current_test(const std::string& flags, const char* variable,
                             const std::string& value, const std::string& what) {
    auto probe = process::run_and_capture({"unshare", flags, "true"});
    if (!probe || !probe->status.success()) {
        GTEST_MESSAGE_((what + " namespaces are not available here").c_str(),
                       ::testing::TestPartResult::kSkip);
        return;
    }
    auto self = platform::current_executable_path();
    EXPECT_TRUE(self);
    if (!self) {
        return;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    process::Options options;
    options.environment.emplace_back(variable, value);
    auto run = process::run_and_capture({"unshare", flags, *self, filter}, options);
    EXPECT_TRUE(run) << (run ? "" : run.error().display());
    if (run) {
        EXPECT_TRUE(run->status.success())
            << "inside the private " << what << ": " << run->status.to_string() << "\n"
            << run->stdout_text << run->stderr_text;
    }
}

}  // namespace zilvo::namespace_rerun
