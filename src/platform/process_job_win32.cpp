// The job object behind ProcessJob on Windows: kill-on-close, no other limits.

#ifdef _WIN32

#include <windows.h>

#include <string>

#include "platform/process_job.hpp"

namespace zilvo::platform {

namespace process_job {

// Nothing to set: attach_child puts the already started child into the job by its process id.
void prepare(process::Options&) {}

}  // namespace process_job

namespace {

ProcessJobError step_failed(const char* step, DWORD code) {
    return ProcessJobError{std::string(step) + ": Windows error " + std::to_string(code)};
}

}  // namespace

// The job gets its limit while still empty, and the child enters it last. Each failure path
// therefore closes a job with no process in it, a refused assignment included, which leaves the
// child running.
std::expected<ProcessJob, ProcessJobError> ProcessJob::attach_child(process::Child& child) {
    auto ended = child.try_wait();
    if (!ended || *ended) {
        return std::unexpected(ProcessJobError{"child process id is not available"});
    }
    const auto pid = static_cast<DWORD>(child.id());

    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return std::unexpected(step_failed("CreateJobObjectW failed", GetLastError()));
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        // Saved before CloseHandle, which may overwrite the thread's last error.
        const DWORD code = GetLastError();
        CloseHandle(job);
        return std::unexpected(step_failed("SetInformationJobObject failed", code));
    }
    // Assigning a process to a job requires the terminate and set-quota rights on its handle.
    HANDLE process = OpenProcess(
        PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        const DWORD code = GetLastError();
        CloseHandle(job);
        return std::unexpected(step_failed("OpenProcess failed", code));
    }
    const BOOL assigned = AssignProcessToJobObject(job, process);
    // Read before CloseHandle can change it; the value counts only when the assignment failed.
    const DWORD code = GetLastError();
    // Membership in the job does not depend on this handle, so it can go right after the
    // assignment.
    CloseHandle(process);
    if (!assigned) {
        CloseHandle(job);
        return std::unexpected(step_failed("AssignProcessToJobObject failed", code));
    }
    return ProcessJob(reinterpret_cast<std::intptr_t>(job), 0);
}

// Resetting the handle makes a second call do nothing, as when a moved-from job is destroyed.
void ProcessJob::close() {
    if (handle_ != kNone) {
        // The last handle: the system ends every process in the job.
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = kNone;
    }
}

}  // namespace zilvo::platform

#endif
