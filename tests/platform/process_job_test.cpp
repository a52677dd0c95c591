/*
 * Runs a helper program as real child processes and checks that the life of a job bounds the life
 * of what it holds. start() gives each test its child, with or without the preparation a job
 * needs; the test then attaches a job, drops it or kills its holder, and looks at what is left. A
 * direct child is collected with wait(), but a grandchild is not ours to wait for, so it is
 * followed by process id.
 */
#include "platform/process_job.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/process_watch.hpp"

namespace zilvo::platform {
namespace {

const std::string kHelper = ZILVO_BINARY_DIR "/tests/support/platform_helper/zilvo-platform-helper";

process::Child start(const std::string& mode, bool prepared) {
    process::Options options;
    options.stdin_stream = process::Stdio::piped();
    options.stdout_stream = process::Stdio::piped();
    // Preparation works on the options, so it has to come before the spawn. A child started
    // without it does not lead its own process group, and attach_child refuses it.
    if (prepared) {
        process_job::prepare(options);
    }
    auto child = process::spawn({kHelper, mode}, options);
    EXPECT_TRUE(child) << (child ? "" : child.error().display());
    return std::move(*child);
}

TEST(ProcessJob, DroppingTheJobEndsTheChild) {
    auto child = start("sleep", true);
    {
        auto job = process_job::attach_kill_on_close_job(child);
        ASSERT_TRUE(job) << job.error().display();
        // A moved job still owns the child.
        ProcessJob moved = std::move(*job);
        EXPECT_FALSE(child.try_wait().value());
    }
    auto status = child.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    // The signal shows that the child was ended from outside and did not simply finish its sleep.
    EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(ProcessJob, DroppingTheJobEndsWhatTheChildStarted) {
    auto child = start("spawn-sleeper", true);
    auto job = ProcessJob::attach_child(child);
    ASSERT_TRUE(job) << job.error().display();
    // The child prints the process id of the sleeper it started. It must be read while the job
    // still stands, since the child is gone after the drop.
    const auto grandchild = std::stoll(testing::first_line(child));
    ASSERT_TRUE(testing::process_alive(grandchild));
    { ProcessJob dropped = std::move(*job); }
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(testing::ends_soon(grandchild));
}

TEST(ProcessJob, AKilledSupervisorLeavesNoChild) {
    auto supervisor = start("supervise", false);
    const std::string line = testing::first_line(supervisor);
    ASSERT_FALSE(line.empty());
    // A helper that failed prints a message instead of a number. Checking the first character puts
    // that message in the test's output, where std::stoll would throw.
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(line[0]))) << line;
    const auto core = std::stoll(line);
    ASSERT_TRUE(testing::process_alive(core));
    // SIGKILL: the supervisor runs none of its own clean-up.
    ASSERT_TRUE(supervisor.kill());
    ASSERT_TRUE(supervisor.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(testing::ends_soon(core));
}

TEST(ProcessJob, ACollectedChildHasNoProcessId) {
    auto child = start("sleep", true);
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
    // Once a child is collected the system may give its process id to an unrelated process, so
    // attaching has to fail here.
    auto job = ProcessJob::attach_child(child);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().display(), "child process id is not available");
}

TEST(ProcessJob, AChildOutsideItsOwnGroupIsRefusedAndLeftRunning) {
    auto child = start("sleep", false);
    auto job = ProcessJob::attach_child(child);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().display(), "child process does not lead its own process group");
    // The refusal must not end the child: no job owns it, so the test kills and collects it
    // itself.
    EXPECT_FALSE(child.try_wait().value());
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace zilvo::platform
