/*
 * Checks on Windows that a child lives no longer than the job it is attached to, whether the job
 * is dropped or the process holding it is killed. The test program serves as its own helper:
 * start() runs it again with --zilvo-child and a mode. Processes that are not our children are
 * looked up by process id through in_job() and ends_soon(), each of which opens a handle and
 * closes it again.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/process_job.hpp"
#include "platform/program_runner.hpp"

namespace zilvo::platform {
namespace {

process::Child start(const std::string& mode) {
    process::Options options;
    options.stdin_stream = process::Stdio::piped();
    options.stdout_stream = process::Stdio::piped();
    // The options have to be prepared before the spawn that uses them.
    process_job::prepare(options);
    auto child =
        process::spawn({current_executable_path().value(), "--zilvo-child", mode}, options);
    EXPECT_TRUE(child) << (child ? "" : child.error().display());
    return std::move(*child);
}

bool in_job(std::int64_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    BOOL result = FALSE;
    // The null job handle asks whether the process is in any job at all, not in one particular
    // job. If the call fails, result keeps its FALSE.
    IsProcessInJob(process, nullptr, &result);
    CloseHandle(process);
    return result != FALSE;
}

// Whether a process (not necessarily our child) ends within a generous bound.
bool ends_soon(std::int64_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return true;  // gone already
    }
    const DWORD waited = WaitForSingleObject(process, 30000);
    CloseHandle(process);
    // A timeout after 30 seconds gives WAIT_TIMEOUT and so false: the process still lives.
    return waited == WAIT_OBJECT_0;
}

TEST(WindowsProcessJob, DroppingTheJobEndsTheChild) {
    auto child = start("sleep");
    {
        auto job = process_job::attach_kill_on_close_job(child);
        ASSERT_TRUE(job) << job.error().display();
        EXPECT_TRUE(in_job(child.id()));
        EXPECT_FALSE(child.try_wait().value());
    }
    EXPECT_TRUE(child.wait(std::chrono::seconds(30)));
}

TEST(WindowsProcessJob, AKilledSupervisorLeavesNoChild) {
    auto supervisor = start("supervise");
    std::string line;
    // A pipe may deliver the line in pieces, such as "41" and then "20\n", so chunks are joined
    // until a line end is seen. An empty chunk stops the loop, and the checks below judge what
    // came until then.
    while (line.find('\n') == std::string::npos) {
        auto chunk = supervisor.read_stdout(256, std::chrono::seconds(30));
        ASSERT_TRUE(chunk);
        if (chunk->empty()) {
            break;
        }
        line += *chunk;
    }
    ASSERT_FALSE(line.empty());
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(line[0]))) << line;
    // std::stoll stops at the first character that is not a digit, so "4120\r\n" gives 4120 and
    // the line end needs no trimming.
    const auto core = std::stoll(line);
    // Only the supervisor is killed. The core gets no signal from the test, so its end has to
    // follow from the supervisor's.
    ASSERT_TRUE(supervisor.kill());
    ASSERT_TRUE(supervisor.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(ends_soon(core));
}

TEST(WindowsProcessJob, ACollectedChildHasNoProcessId) {
    auto child = start("sleep");
    ASSERT_TRUE(child.kill());
    ASSERT_TRUE(child.wait(std::chrono::seconds(30)));
    auto job = ProcessJob::attach_child(child);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().display(), "child process id is not available");
}

}  // namespace
}  // namespace zilvo::platform
