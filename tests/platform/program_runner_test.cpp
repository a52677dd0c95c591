/*
 * Runs the real system runner against small shell commands and checks what it reports: exit
 * status, both output streams, death by a signal and programs that cannot be started. A program
 * that ran and failed is still a result with a status; the error side is kept for one that never
 * started.
 */
#include "platform/program_runner.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/scripted_runner.hpp"
#include "platform/system.hpp"

namespace zilvo::platform {
namespace {

TEST(SystemProgramRunner, CapturesExitCodeAndBothStreams) {
    auto runner = system_program_runner();
    // The doubled backslash leaves \n for the shell's printf to turn into a line end. "err" has
    // none, so the comparison also shows that the runner adds nothing.
    const std::vector<std::string> args{"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"};
    auto run = runner->run_and_capture("sh", args);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, process::ExitStatus::exited(3));
    EXPECT_EQ(run->standard_output, "out\n");
    EXPECT_EQ(run->standard_error, "err");
}

TEST(SystemProgramRunner, GivesNoStandardInputAndDrainsLargeOutput) {
    auto runner = system_program_runner();
    // More than a pipe holds on both streams at once, and stdin at end of file.
    const std::vector<std::string> args{
        "-c", "cat; head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2"};
    // cat returns only at end of file, so an open standard input would hang the run. Reading one
    // stream to its end before the other would hang it too, with the child blocked on the full
    // pipe.
    auto run = runner->run_and_capture("sh", args);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->standard_output.size(), 200000u);
    EXPECT_EQ(run->standard_error.size(), 200000u);
}

TEST(SystemProgramRunner, ReportsSignalsAndUnstartablePrograms) {
    auto runner = system_program_runner();
    // $$ is the shell's own process id, so the program that was started is itself the one that
    // dies by the signal.
    const std::vector<std::string> args{"-c", "kill -9 $$"};
    auto killed = runner->run_and_wait("sh", args);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->to_string(), "signal: 9");

    auto missing = runner->run_and_capture("zilvo-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(runner->run_and_wait("zilvo-no-such-program", {}));
}

TEST(CurrentExecutablePath, NamesThisTestProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error();
    // Only the end is compared, because the folder depends on where the build was made.
    EXPECT_TRUE(path->ends_with("/zilvo_tests")) << *path;
}

}  // namespace
}  // namespace zilvo::platform
