#pragma once

// Ties a child process (the core) to the life of its owner (the supervisor): dropping the job ends
// the child and everything it started, and so does the owner's death. On Windows the child goes
// into a job object with kill-on-close; on Linux the child must have been started with
// `process_job::prepare`: it then leads its own process group and gets SIGKILL when its parent
// dies, and dropping the job kills the group.

#include <cstdint>
#include <expected>
#include <string>

#include "support/process.hpp"

namespace zilvo::platform {

// One text, shown unchanged ("child process id is not available", "CreateJobObjectW failed:
// Windows error 5", ...).
struct ProcessJobError {
    std::string text;

    const std::string& display() const { return text; }
};

class ProcessJob {
  public:
    // Puts `child` into a new job. Fails before making anything when the child's exit has been
    // collected already; a failure leaves the child running (ending it is the caller's business).
    static std::expected<ProcessJob, ProcessJobError> attach_child(process::Child& child);

    ProcessJob(ProcessJob&& other) noexcept;
    ProcessJob& operator=(ProcessJob&& other) noexcept;
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;
    // Ends every process still in the job; may run on any thread.
    ~ProcessJob();

  private:
    ProcessJob(std::intptr_t handle, std::int64_t group) : handle_(handle), group_(group) {}
    void close();

    static constexpr std::intptr_t kNone = -1;
    // Windows: the job HANDLE. Linux: a pidfd of the group's leader (kNone when the kernel has
    // none), with the group's id in group_.
    std::intptr_t handle_ = kNone;
    std::int64_t group_ = 0;
};

namespace process_job {

// Options for a child that will be attached: on Linux its own process group and death with its
// parent; on Windows nothing (the job object does both).
void prepare(process::Options& options);

// The supervisor's entry point; the same as ProcessJob::attach_child.
std::expected<ProcessJob, ProcessJobError> attach_kill_on_close_job(process::Child& child);

}  // namespace process_job
}  // namespace zilvo::platform
