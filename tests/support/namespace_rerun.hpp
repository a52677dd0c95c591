#pragma once

// Runs the current test again inside new namespaces, through `unshare`, for tests that need a
// network or file systems of their own: a namespace cannot be left, so the test's body runs in a
// child program and this run takes its verdict: passed, failed, or skipped (a test that skipped
// inside never ran, and must not read as passed).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/program_runner.hpp"
#include "support/process.hpp"

namespace zilvo::namespace_rerun {

// The exit code of a test program whose every test skipped (ctest's SKIP_RETURN_CODE).
inline constexpr int kAllSkipped = 77;

// The "result" gtest's JSON report gives the test `suite`.`name` ("COMPLETED", "SKIPPED"), or
// nothing when the report does not list it as run.
inline std::optional<std::string> reported_result(const std::filesystem::path& report,
                                                  const std::string& suite,
                                                  const std::string& name) {
    std::ifstream in(report);
    const auto parsed = nlohmann::json::parse(in, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("testsuites") || !parsed["testsuites"].is_array()) {
        return std::nullopt;
    }
    for (const auto& group : parsed["testsuites"]) {
        if (!group.is_object() || group.value("name", "") != suite ||
            !group.contains("testsuite") || !group["testsuite"].is_array()) {
            continue;
        }
        for (const auto& test : group["testsuite"]) {
            if (test.is_object() && test.value("name", "") == name &&
                test.value("status", "") == "RUN" && test.contains("result") &&
                test["result"].is_string()) {
                return test["result"].get<std::string>();
            }
        }
    }
    return std::nullopt;
}

// The reason gtest printed for a skip ("file:line: Skipped" and the message), else all of it.
inline std::string skip_reason(const std::string& output) {
    const std::string mark = ": Skipped\n";
    const auto at = output.find(mark);
    if (at == std::string::npos) {
        return output;
    }
    const auto start = at + mark.size();
    const auto end = output.find("\n[  SKIPPED ]", start);
    std::string reason = output.substr(start, end == std::string::npos ? end : end - start);
    while (!reason.empty() && reason.back() == '\n') {
        reason.pop_back();
    }
    return reason;
}

// Runs `unshare <flags> <this program> --gtest_filter=<this test>` with `variable` set to
// `value`, and records the child's failure, or its skip. A skip when `unshare <flags>` cannot
// run here.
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
    const std::string suite = test->test_suite_name();
    const std::string name = test->name();
    static std::atomic<int> runs{0};
    const auto report = std::filesystem::temp_directory_path() /
                        ("zilvo-rerun-" + std::to_string(::getpid()) + "-" +
                         std::to_string(runs.fetch_add(1)) + ".json");
    process::Options options;
    options.environment.emplace_back(variable, value);
    auto run =
        process::run_and_capture({"unshare", flags, *self, "--gtest_filter=" + suite + "." + name,
                                  "--gtest_also_run_disabled_tests", "--gtest_color=no",
                                  "--gtest_brief=0", "--gtest_output=json:" + report.string()},
                                 options);
    const auto result = reported_result(report, suite, name);
    std::error_code ignored;
    std::filesystem::remove(report, ignored);
    EXPECT_TRUE(run) << (run ? "" : run.error().display());
    if (!run) {
        return;
    }
    const auto explain = [&] {
        return "inside the private " + what + ": " + run->status.to_string() + "\n" +
               run->stdout_text + run->stderr_text;
    };
    const bool skipped = result == "SKIPPED";
    const bool ended_well = run->status.success() ||
                            (skipped && run->status == process::ExitStatus::exited(kAllSkipped));
    EXPECT_TRUE(ended_well) << explain();
    EXPECT_TRUE(result) << "the test did not run " << explain();
    if (ended_well && skipped) {
        GTEST_MESSAGE_(
            ("skipped inside the private " + what + ": " + skip_reason(run->stdout_text)).c_str(),
            ::testing::TestPartResult::kSkip);
    }
}

}  // namespace zilvo::namespace_rerun
