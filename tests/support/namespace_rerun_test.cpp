// A test that runs itself again in namespaces of its own takes the inner run's verdict, a skip
// included: an inner run that skipped never ran the test's body.

#include "support/namespace_rerun.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace zilvo::namespace_rerun {
namespace {

constexpr const char* kInside = "ZILVO_TEST_RERUN_PROBE";

// Outside, runs the probe again in a user namespace; true inside.
bool inside() {
    if (std::getenv(kInside) != nullptr) {
        return true;
    }
    run_current_test("-r", kInside, "1", "user");
    return false;
}

// Probes for the test below; ctest leaves out suites whose names begin with DISABLED_.
TEST(DISABLED_RerunProbe, Skips) {
    if (!inside())
        return;
    GTEST_SKIP() << "no such device here";
}

TEST(DISABLED_RerunProbe, Passes) {
    if (!inside())
        return;
    SUCCEED();
}

TEST(DISABLED_RerunProbe, Fails) {
    if (!inside())
        return;
    ADD_FAILURE() << "failed inside";
}

struct VerdictCase {
    const char* probe;
    const char* result;
    bool failed;
    int exit_code;
};

class NamespaceRerun : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(NamespaceRerun, TheOuterRunTakesTheInnerVerdict) {
    auto probe = process::run_and_capture({"unshare", "-r", "true"});
    if (!probe || !probe->status.success()) {
        GTEST_SKIP() << "user namespaces are not available here";
    }
    const auto& c = GetParam();
    auto self = platform::current_executable_path();
    ASSERT_TRUE(self);
    const auto report =
        std::filesystem::temp_directory_path() /
        ("zilvo-rerun-verdict-" + std::to_string(::getpid()) + "-" + c.probe + ".json");
    auto run = process::run_and_capture(
        {*self, std::string("--gtest_filter=DISABLED_RerunProbe.") + c.probe,
         "--gtest_also_run_disabled_tests", "--gtest_output=json:" + report.string()},
        {}, std::chrono::seconds(240));
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_EQ(reported_result(report, "DISABLED_RerunProbe", c.probe), c.result)
        << run->stdout_text;
    EXPECT_EQ(run->stdout_text.find("failed inside") != std::string::npos, c.failed)
        << run->stdout_text;
    EXPECT_EQ(run->status, process::ExitStatus::exited(static_cast<std::uint32_t>(c.exit_code)))
        << run->stdout_text << run->stderr_text;
    if (std::string(c.result) == "SKIPPED") {
        EXPECT_NE(run->stdout_text.find("no such device here"), std::string::npos)
            << run->stdout_text;
    }
    std::error_code ignored;
    std::filesystem::remove(report, ignored);
}

INSTANTIATE_TEST_SUITE_P(Table, NamespaceRerun,
                         ::testing::Values(VerdictCase{"Skips", "SKIPPED", false, kAllSkipped},
                                           VerdictCase{"Passes", "COMPLETED", false, 0},
                                           VerdictCase{"Fails", "COMPLETED", true, 1}),
                         [](const auto& info) { return std::string(info.param.probe); });

}  // namespace
}  // namespace zilvo::namespace_rerun
