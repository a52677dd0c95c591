// How the test program itself ends: its exit code is the verdict of its tests (or the leak
// check's), whatever tasks the tests left running.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/program_runner.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace zilvo {
namespace {

using namespace std::chrono_literals;

// Something a task uses for as long as it runs; its destructor, run at a normal exit, lets the
// task see it gone before the exit goes on.
struct UsedByTask {
    std::atomic<bool> gone{false};
    std::atomic<bool> seen{false};
    ~UsedByTask() {
        gone = true;
        for (int i = 0; i < 60000 && !seen; ++i) {
            std::this_thread::sleep_for(1ms);
        }
    }
};

// Probes for the test below; ctest leaves out suites whose names begin with DISABLED_.
TEST(DISABLED_ProgramEndProbe, LeavesATaskRunning) {
    static UsedByTask used;
    ASSERT_TRUE(runtime::spawn("probe-task", [] {
        for (;;) {
            if (used.gone) {
                used.seen = true;
                std::abort();  // what a task does with an object destroyed under it
            }
            std::this_thread::sleep_for(1ms);
        }
    }));
}

TEST(DISABLED_ProgramEndProbe, Leaks) {
    auto* lost = new std::string(64, 'x');
    EXPECT_EQ(lost->size(), 64u);
    lost = nullptr;
}

struct EndCase {
    const char* probe;
    bool needs_leak_check;
    int exit_code;
};

class TestProgramEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(TestProgramEnd, TheExitCodeIsTheVerdict) {
    const auto& c = GetParam();
#if !defined(__SANITIZE_ADDRESS__)
    if (c.needs_leak_check) {
        GTEST_SKIP() << "no leak check in this build";
    }
#endif
    auto self = platform::current_executable_path();
    ASSERT_TRUE(self);
    process::Options options;
    options.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=1:exitcode=23");
    auto run = process::run_and_capture(
        {*self, std::string("--gtest_filter=DISABLED_ProgramEndProbe.") + c.probe,
         "--gtest_also_run_disabled_tests"},
        options, std::chrono::seconds(240));
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(run->status, process::ExitStatus::exited(static_cast<std::uint32_t>(c.exit_code)))
        << run->stdout_text << run->stderr_text;
    EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test."), std::string::npos) << run->stdout_text;
}

INSTANTIATE_TEST_SUITE_P(Table, TestProgramEnd,
                         ::testing::Values(EndCase{"LeavesATaskRunning", false, 0},
                                           EndCase{"Leaks", true, 23}),
                         [](const auto& info) { return std::string(info.param.probe); });

}  // namespace
}  // namespace zilvo
