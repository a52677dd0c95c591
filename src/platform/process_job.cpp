#include "platform/process_job.hpp"

#include <utility>

#ifndef _WIN32
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#endif

namespace zilvo::platform {

ProcessJob::ProcessJob(ProcessJob&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), group_(std::exchange(other.group_, 0)) {}

ProcessJob& ProcessJob::operator=(ProcessJob&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kNone);
        group_ = std::exchange(other.group_, 0);
    }
    return *this;
}

ProcessJob::~ProcessJob() {
    close();
}

namespace process_job {

std::expected<ProcessJob, ProcessJobError> attach_kill_on_close_job(process::Child& child) {
    return ProcessJob::attach_child(child);
}

}  // namespace process_job

#ifndef _WIN32

namespace process_job {

void prepare(process::Options& options) {
    options.new_process_group = true;
    options.kill_with_parent = true;
}

}  // namespace process_job

namespace {

bool leader_alive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

std::expected<ProcessJob, ProcessJobError> ProcessJob::attach_child(process::Child& child) {
    auto ended = child.try_wait();
    if (!ended || *ended) {
        return std::unexpected(ProcessJobError{"child process id is not available"});
    }
    const auto pid = static_cast<pid_t>(child.id());
    const pid_t group = ::getpgid(pid);
    if (group < 0) {
        return std::unexpected(
            ProcessJobError{"getpgid failed: " + std::system_category().message(errno)});
    }
    if (group != pid) {
        return std::unexpected(
            ProcessJobError{"child process does not lead its own process group"});
    }
    // The pidfd tells at drop time whether the leader is still this child (pids are reused).
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    return ProcessJob(pidfd >= 0 ? static_cast<std::intptr_t>(pidfd) : kNone, group);
}

void ProcessJob::close() {
    if (group_ > 0) {
        const auto group = static_cast<pid_t>(group_);
        // While the leader lives the group is ours. Once it is gone the group's number stays
        // reserved only while members of ours remain; a live process under that number means the
        // number was reused, and the group it may lead is not ours.
        bool ours = true;
        if (handle_ != kNone && !leader_alive(static_cast<int>(handle_))) {
            ours = !(::kill(group, 0) == 0 || errno == EPERM);
        }
        if (ours) {
            ::kill(-group, SIGKILL);
        }
        group_ = 0;
    }
    if (handle_ != kNone) {
        ::close(static_cast<int>(handle_));
        handle_ = kNone;
    }
}

#endif

}  // namespace zilvo::platform
