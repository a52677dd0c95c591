// The portable parts of child processes, and the POSIX (Linux) implementation. The Windows
// implementation is in process_win32.cpp.

#include "support/process.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zilvo::process {

std::string ExitStatus::to_string() const {
    if (signalled_) {
        return fmt::format("signal: {}", value_);
    }
    if (value_ & 0x80000000u) {
        return fmt::format("exit code: 0x{:x}", value_);
    }
    return fmt::format("exit code: {}", value_);
}

namespace {

Error invalid(std::string message) {
    return Error{Error::Kind::InvalidArgument, std::move(message), {}, 0};
}

bool needs_quotes(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Inside quotes, backslashes are literal unless a double quote follows them: then each pair is one
// backslash and an odd one escapes the quote. So backslashes before a quote (or before the closing
// quote) are doubled, and the quote gets one more.
void append_quoted(std::string& out, std::string_view arg) {
    out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
}

}  // namespace

std::expected<std::string, Error> windows_command_line(const std::vector<std::string>& args) {
    if (args.empty()) {
        return std::unexpected(invalid("no program given"));
    }
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos) {
            return std::unexpected(invalid("an argument contains a NUL character"));
        }
    }
    // The program name ends at the next double quote when it starts with one, else at white
    // space; backslashes mean nothing there, so a quote inside it cannot be written at all.
    const std::string& program = args.front();
    if (program.find('"') != std::string::npos) {
        return std::unexpected(invalid("the program name contains a double quote"));
    }
    std::string line;
    if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
        line = "\"" + program + "\"";
    } else {
        line = program;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        line.push_back(' ');
        if (needs_quotes(args[i])) {
            append_quoted(line, args[i]);
        } else {
            line.append(args[i]);
        }
    }
    return line;
}

std::expected<Output, Error> run_and_capture(const std::vector<std::string>& args, Options options,
                                             std::optional<Duration> timeout,
                                             std::optional<cancel::CancelToken> token) {
    options.stdin_stream = Stdio::null();
    options.stdout_stream = Stdio::piped();
    options.stderr_stream = Stdio::piped();
    auto child = spawn(args, options);
    if (!child) {
        return std::unexpected(child.error());
    }
    return child->collect_output(timeout, std::move(token));
}

std::expected<ExitStatus, Error> run_and_wait(const std::vector<std::string>& args, Options options,
                                              std::optional<Duration> timeout,
                                              std::optional<cancel::CancelToken> token) {
    auto child = spawn(args, options);
    if (!child) {
        return std::unexpected(child.error());
    }
    auto status = child->wait(timeout, std::move(token));
    if (!status && (status.error().kind == Error::Kind::TimedOut ||
                    status.error().kind == Error::Kind::Cancelled)) {
        if (options.new_process_group) {
            (void)child->kill_group();
        }
        (void)child->kill();
        (void)child->wait();
    }
    return status;
}

}  // namespace zilvo::process

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "support/runtime.hpp"

extern char** environ;

namespace zilvo::process {

namespace {

std::string os_text(int code) {
    const char* text = strerrordesc_np(code);
    return text != nullptr ? std::string(text) : fmt::format("error {}", code);
}

Error os_error(Error::Kind kind, int code, std::string_view what) {
    std::string text = os_text(code);
    return Error{kind, fmt::format("{}: {}", what, text), text, code};
}

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
};

ExitStatus decode_status(int raw) {
    if (WIFSIGNALED(raw)) {
        return ExitStatus::killed_by(WTERMSIG(raw));
    }
    return ExitStatus::exited(static_cast<std::uint32_t>(WEXITSTATUS(raw)));
}

// The time limit and cancel token of one operation, as something poll() can wait on.
class Limits {
    static constexpr std::chrono::nanoseconds kTick = std::chrono::milliseconds(10);

  public:
    Limits(std::optional<Duration> timeout, std::optional<cancel::CancelToken> token)
        : token_(std::move(token)) {
        if (timeout) {
            deadline_ = std::chrono::steady_clock::now() + *timeout;
            limit_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
        }
        if (token_) {
            wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (wake_.valid()) {
                guard_ = token_->on_cancel([fd = wake_.get()] {
                    const std::uint64_t one = 1;
                    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
                });
            }
        }
    }

    std::optional<Error> expired() const {
        if (token_ && token_->is_cancelled()) {
            return Error{Error::Kind::Cancelled, "cancelled", {}, 0};
        }
        if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
            return Error{
                Error::Kind::TimedOut, fmt::format("timed out after {} ms", limit_ms_), {}, 0};
        }
        return std::nullopt;
    }

    // Waits until one of `fds` is ready, the limit passes or the token fires. With `tick` the wait
    // is cut short after 10 ms (for callers that must look again without an event to wait on).
    std::expected<void, Error> poll(std::vector<pollfd>& fds, bool tick) {
        for (;;) {
            if (auto stop = expired()) {
                return std::unexpected(*stop);
            }
            // To the microsecond: a wait such as the start's early-exit check must not run over
            // by the rest of a millisecond.
            std::optional<std::chrono::nanoseconds> wait;
            if (deadline_) {
                wait = std::clamp<std::chrono::nanoseconds>(
                    *deadline_ - std::chrono::steady_clock::now(), std::chrono::nanoseconds::zero(),
                    std::chrono::seconds(60));
            }
            if (tick || (token_ && !wake_.valid())) {
                wait = std::min<std::chrono::nanoseconds>(wait.value_or(kTick), kTick);
            }
            timespec wait_spec{};
            if (wait) {
                wait_spec.tv_sec = static_cast<time_t>(wait->count() / 1'000'000'000);
                wait_spec.tv_nsec = static_cast<long>(wait->count() % 1'000'000'000);
            }
            const std::size_t count = fds.size();
            if (wake_.valid()) {
                fds.push_back(pollfd{wake_.get(), POLLIN, 0});
            }
            const int ready = ::ppoll(fds.data(), fds.size(), wait ? &wait_spec : nullptr, nullptr);
            const int saved = errno;
            fds.resize(count);
            if (ready < 0 && saved != EINTR) {
                return std::unexpected(os_error(Error::Kind::Io, saved, "cannot wait"));
            }
            if (ready > 0) {
                for (const auto& fd : fds) {
                    if (fd.revents != 0) {
                        return {};
                    }
                }
            }
            if (tick && ready == 0) {
                return {};
            }
        }
    }

  private:
    std::optional<cancel::CancelToken> token_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::int64_t limit_ms_ = 0;
    UniqueFd wake_;  // declared before the guard, so the guard goes first
    cancel::CallbackGuard guard_;
};

// Everything the child needs between fork and exec, prepared before the fork: the child may only
// make async-signal-safe calls (no allocation: another thread may hold the allocator's lock).
struct ChildPlan {
    const char* path = nullptr;
    int program_fd = -1;  // exec this descriptor instead of `path`
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;
    int streams[3] = {-1, -1, -1};  // -1: inherit
    bool new_process_group = false;
    bool kill_with_parent = false;
    pid_t parent = 0;
    int report_fd = -1;
    int max_fd = 0;
};

enum Stage : int { kSetup = 1, kWorkingDir = 2, kExec = 3 };

// The child shares this process's memory until it execs (see start_child): the sanitizer must not
// mark frames on its stack, which it never leaves.
#define ZILVO_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] ZILVO_CHILD_CODE void child_fail(int report_fd, int stage) {
    const int report[2] = {stage, errno};
    [[maybe_unused]] auto written = ::write(report_fd, report, sizeof report);
    ::_exit(127);
}

[[noreturn]] ZILVO_CHILD_CODE void child_main(ChildPlan plan) {
    // Signals are blocked from before the child began. Every handler of the parent goes back to
    // the default before they are let through, so none runs in the shared memory.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
            current.sa_handler != SIG_DFL) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(signal, &dfl, nullptr);
        }
    }
    if (plan.kill_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            child_fail(plan.report_fd, kSetup);
        }
        // The parent may have died before the death signal was armed.
        if (::getppid() != plan.parent) {
            // Not raise(): it names the thread by the id cached in the memory shared with it.
            ::kill(::getpid(), SIGKILL);
        }
    }
    if (plan.new_process_group && ::setpgid(0, 0) != 0) {
        child_fail(plan.report_fd, kSetup);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored SIGPIPE would survive exec and surprise the program.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);

    // Move every source above 2 first, so placing one stream cannot overwrite another's source.
    if (plan.report_fd < 3) {
        plan.report_fd = ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, 3);
    }
    if (plan.program_fd >= 0 && plan.program_fd < 3) {
        plan.program_fd = ::fcntl(plan.program_fd, F_DUPFD_CLOEXEC, 3);
        if (plan.program_fd < 0) {
            child_fail(plan.report_fd, kSetup);
        }
    }
    for (int& fd : plan.streams) {
        if (fd >= 0 && fd < 3) {
            fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) {
                child_fail(plan.report_fd, kSetup);
            }
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (plan.streams[target] >= 0 && ::dup2(plan.streams[target], target) < 0) {
            child_fail(plan.report_fd, kSetup);
        }
    }
    if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
        child_fail(plan.report_fd, kWorkingDir);
    }
    // Descriptors opened without close-on-exec elsewhere in the process are not passed on.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < plan.max_fd; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (plan.program_fd >= 0) {
        // Close-on-exec is fine here: the kernel has the file before it closes the descriptor.
        ::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    } else {
        ::execve(plan.path, plan.argv, plan.envp);
    }
    child_fail(plan.report_fd, kExec);
}

ZILVO_CHILD_CODE int child_entry(void* plan) {
    child_main(*static_cast<const ChildPlan*>(plan));
}

// Starts the child as vfork does: it runs on a stack of its own in this process's memory, and the
// calling thread waits until it has exec'd or failed. Nothing of the parent is copied, which a
// fork of the whole client (its heap, its sanitizer shadow) paid for on every program run.
pid_t start_child(const ChildPlan& plan) {
    constexpr std::size_t kStackBytes = 256 * 1024;
    void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) {
        return -1;
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    ChildPlan copy = plan;
    const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kStackBytes,
                              CLONE_VM | CLONE_VFORK | SIGCHLD, &copy);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, kStackBytes);
    errno = error;
    return pid;
}

// Children that must die with this process are forked here: the kernel sends the death signal
// when the thread that forked ends, and this thread lives as long as the process.
class Spawner {
  public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: its thread never ends
        return *spawner;
    }

    std::expected<pid_t, Error> fork_child(const ChildPlan& plan) {
        std::call_once(start_once_, [this] {
            auto started = runtime::spawn("zilvo-spawner", [this] { run(); });
            if (!started) {
                start_error_ = started.error().message;
            }
        });
        if (!start_error_.empty()) {
            return std::unexpected(Error{Error::Kind::Spawn, start_error_, {}, 0});
        }
        std::promise<std::pair<pid_t, int>> forked;
        auto result = forked.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back([&plan, &forked] {
                const pid_t pid = start_child(plan);
                forked.set_value({pid, errno});
            });
        }
        wake_.notify_one();
        auto [pid, error] = result.get();
        if (pid < 0) {
            return std::unexpected(os_error(Error::Kind::Spawn, error, "cannot fork"));
        }
        return pid;
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::once_flag start_once_;
    std::string start_error_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

// The program to exec: a name with a slash is used as it is, a bare name is looked up on PATH.
std::expected<std::string, int> find_program(const std::string& name,
                                             const std::optional<std::string>& path_override) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    if (name.empty()) {
        return std::unexpected(ENOENT);
    }
    std::string search;
    if (path_override) {
        search = *path_override;
    } else if (const char* path = std::getenv("PATH")) {
        search = path;
    } else {
        search = "/usr/local/bin:/usr/bin:/bin";
    }
    int error = ENOENT;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = search.find(':', start);
        std::string dir = search.substr(start, end == std::string::npos ? end : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            error = EACCES;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return std::unexpected(error);
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

struct Child::State {
    pid_t pid = -1;
    bool own_group = false;
    UniqueFd pidfd;  // invalid where pidfd_open is refused: waits then look every 10 ms
    UniqueFd stdin_pipe;
    UniqueFd stdout_pipe;
    UniqueFd stderr_pipe;
    std::mutex mutex;  // guards `status`, and the pid while it is not reaped
    std::optional<ExitStatus> status;

    // With `mutex` held.
    std::expected<void, Error> reap_locked(bool block) {
        while (!status) {
            int raw = 0;
            const pid_t done = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
            if (done == pid) {
                status = decode_status(raw);
            } else if (done == 0) {
                return {};
            } else if (errno != EINTR) {
                return std::unexpected(os_error(Error::Kind::Io, errno, "cannot wait for child"));
            }
        }
        return {};
    }

    std::expected<std::optional<ExitStatus>, Error> poll_status() {
        std::lock_guard lock(mutex);
        if (auto reaped = reap_locked(false); !reaped) {
            return std::unexpected(reaped.error());
        }
        return status;
    }

    std::expected<ExitStatus, Error> wait(Limits& limits) {
        for (;;) {
            auto now = poll_status();
            if (!now) {
                return std::unexpected(now.error());
            }
            if (*now) {
                return **now;
            }
            std::vector<pollfd> fds;
            if (pidfd.valid()) {
                fds.push_back(pollfd{pidfd.get(), POLLIN, 0});
            }
            if (auto waited = limits.poll(fds, !pidfd.valid()); !waited) {
                return std::unexpected(waited.error());
            }
        }
    }

    std::expected<void, Error> signal_child(bool group) {
        std::lock_guard lock(mutex);
        if (group) {
            if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) {
                return std::unexpected(
                    os_error(Error::Kind::Io, errno, "cannot kill the child's process group"));
            }
            return {};
        }
        // Not reaped yet, so the pid still names our child (perhaps a zombie), never a stranger.
        if (!status && ::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
            return std::unexpected(os_error(Error::Kind::Io, errno, "cannot kill the child"));
        }
        return {};
    }

    // Ends an abandoned child and its group, and reaps it.
    void abandon() {
        if (own_group) {
            (void)signal_child(true);
        }
        (void)signal_child(false);
        std::lock_guard lock(mutex);
        (void)reap_locked(true);
    }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;

Child::~Child() {
    if (!state_) {
        return;
    }
    state_->stdin_pipe.reset();
    state_->stdout_pipe.reset();
    state_->stderr_pipe.reset();
    auto now = state_->poll_status();
    if (now && !*now) {
        // Still running: someone must collect its exit, or it stays a zombie until we end.
        const pid_t pid = state_->pid;
        (void)runtime::spawn("zilvo-reaper", [pid] {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        });
    }
}

std::int64_t Child::id() const {
    return state_->pid;
}

std::expected<void, Error> Child::write_stdin(std::string_view data) {
    if (!state_->stdin_pipe.valid()) {
        return std::unexpected(invalid("standard input is not an open pipe"));
    }
    // A reader that has gone away would raise SIGPIPE, which kills the process by default: hold
    // it back on this thread, and swallow the one our write caused.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    std::optional<Error> failure;
    while (!data.empty()) {
        const ssize_t written = ::write(state_->stdin_pipe.get(), data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = os_error(Error::Kind::Io, errno, "cannot write to the child's input");
            if (errno == EPIPE && !already_pending) {
                const timespec no_wait{};
                ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
            }
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure) {
        return std::unexpected(*failure);
    }
    return {};
}

void Child::close_stdin() {
    state_->stdin_pipe.reset();
}

std::expected<std::string, Error> Child::read_stdout(std::size_t max_bytes,
                                                     std::optional<Duration> timeout,
                                                     std::optional<cancel::CancelToken> token) {
    if (!state_->stdout_pipe.valid()) {
        return std::unexpected(invalid("standard output is not an open pipe"));
    }
    Limits limits(timeout, std::move(token));
    std::vector<pollfd> fds{pollfd{state_->stdout_pipe.get(), POLLIN, 0}};
    if (auto ready = limits.poll(fds, false); !ready) {
        return std::unexpected(ready.error());
    }
    std::string chunk(std::max<std::size_t>(max_bytes, 1), '\0');
    for (;;) {
        const ssize_t got = ::read(state_->stdout_pipe.get(), chunk.data(), chunk.size());
        if (got >= 0) {
            chunk.resize(static_cast<std::size_t>(got));
            return chunk;
        }
        if (errno != EINTR) {
            return std::unexpected(
                os_error(Error::Kind::Io, errno, "cannot read the child's output"));
        }
    }
}

std::expected<std::optional<ExitStatus>, Error> Child::try_wait() {
    return state_->poll_status();
}

std::expected<ExitStatus, Error> Child::wait(std::optional<Duration> timeout,
                                             std::optional<cancel::CancelToken> token) {
    Limits limits(timeout, std::move(token));
    return state_->wait(limits);
}

std::expected<void, Error> Child::kill() {
    return state_->signal_child(false);
}

std::expected<void, Error> Child::kill_group() {
    if (!state_->own_group) {
        return std::unexpected(invalid("the child does not lead a process group"));
    }
    return state_->signal_child(true);
}

std::expected<Output, Error> Child::collect_output(std::optional<Duration> timeout,
                                                   std::optional<cancel::CancelToken> token) {
    close_stdin();
    Limits limits(timeout, std::move(token));
    std::string texts[2];
    UniqueFd* pipes[2] = {&state_->stdout_pipe, &state_->stderr_pipe};
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        std::vector<pollfd> fds;
        for (auto* pipe : pipes) {
            if (pipe->valid()) {
                fds.push_back(pollfd{pipe->get(), POLLIN, 0});
            }
        }
        if (fds.empty()) {
            break;
        }
        if (auto ready = limits.poll(fds, false); !ready) {
            state_->abandon();
            return std::unexpected(ready.error());
        }
        for (const auto& fd : fds) {
            if (fd.revents == 0) {
                continue;
            }
            const int which = fd.fd == state_->stdout_pipe.get() ? 0 : 1;
            const ssize_t got = ::read(fd.fd, buffer.data(), buffer.size());
            if (got > 0) {
                texts[which].append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0) {
                pipes[which]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                const int error = errno;
                state_->abandon();
                return std::unexpected(
                    os_error(Error::Kind::Io, error, "cannot read the child's output"));
            }
        }
    }
    auto status = state_->wait(limits);
    if (!status) {
        state_->abandon();
        return std::unexpected(status.error());
    }
    return Output{*status, std::move(texts[0]), std::move(texts[1])};
}

std::expected<Child, Error> spawn(const std::vector<std::string>& args, const Options& options) {
    if (args.empty()) {
        return std::unexpected(invalid("no program given"));
    }
    const std::string& program = args.front();
    for (const auto& arg : args) {
        if (has_nul(arg)) {
            return std::unexpected(invalid("an argument contains a NUL character"));
        }
    }
    std::optional<std::string> path_override;
    for (const auto& [name, value] : options.environment) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
            has_nul(value)) {
            return std::unexpected(invalid(fmt::format("invalid environment name \"{}\"", name)));
        }
        if (name == "PATH") {
            path_override = value;
        }
    }
    std::string working_dir;
    if (options.working_dir) {
        working_dir = options.working_dir->string();
        if (has_nul(working_dir)) {
            return std::unexpected(invalid("the working folder contains a NUL character"));
        }
    }

    auto path = options.program_file ? std::expected<std::string, int>(program)
                                     : find_program(program, path_override);
    if (!path) {
        return std::unexpected(os_error(Error::Kind::Spawn, path.error(),
                                        fmt::format("cannot start \"{}\"", program)));
    }

    // Arguments and environment as the C arrays exec wants, built before the fork.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        const bool replaced = std::any_of(options.environment.begin(), options.environment.end(),
                                          [&](const auto& pair) { return pair.first == name; });
        if (!replaced) {
            env_storage.emplace_back(text);
        }
    }
    for (std::size_t i = 0; i < options.environment.size(); ++i) {
        const auto& [name, value] = options.environment[i];
        const bool later = std::any_of(options.environment.begin() + static_cast<long>(i) + 1,
                                       options.environment.end(),
                                       [&](const auto& pair) { return pair.first == name; });
        if (!later) {
            env_storage.push_back(name + "=" + value);
        }
    }
    std::vector<char*> envp;
    envp.reserve(env_storage.size() + 1);
    for (auto& entry : env_storage) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // Streams: our ends and the child's ends, all close-on-exec.
    auto state = std::make_unique<Child::State>();
    UniqueFd child_ends[3];
    ChildPlan plan;
    const Stdio* streams[3] = {&options.stdin_stream, &options.stdout_stream,
                               &options.stderr_stream};
    UniqueFd* parent_ends[3] = {&state->stdin_pipe, &state->stdout_pipe, &state->stderr_pipe};
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind()) {
            case Stdio::Kind::Inherit:
                break;
            case Stdio::Kind::Null: {
                child_ends[i] = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
                if (!child_ends[i].valid()) {
                    return std::unexpected(
                        os_error(Error::Kind::Spawn, errno, "cannot open the null device"));
                }
                plan.streams[i] = child_ends[i].get();
                break;
            }
            case Stdio::Kind::Pipe: {
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) != 0) {
                    return std::unexpected(
                        os_error(Error::Kind::Spawn, errno, "cannot create a pipe"));
                }
                // The child reads its input from the read end and writes its output to the write
                // end.
                const int child_side = i == 0 ? 0 : 1;
                child_ends[i] = UniqueFd(ends[child_side]);
                *parent_ends[i] = UniqueFd(ends[1 - child_side]);
                plan.streams[i] = child_ends[i].get();
                break;
            }
            case Stdio::Kind::Handle:
                plan.streams[i] = static_cast<int>(streams[i]->handle());
                break;
        }
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::unexpected(os_error(Error::Kind::Spawn, errno, "cannot create a pipe"));
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    plan.path = path->c_str();
    plan.program_fd = options.program_file ? static_cast<int>(*options.program_file) : -1;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_dir = options.working_dir ? working_dir.c_str() : nullptr;
    plan.new_process_group = options.new_process_group;
    plan.kill_with_parent = options.kill_with_parent;
    plan.parent = ::getpid();
    plan.report_fd = report_write.get();
    plan.max_fd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 16));

    pid_t pid = -1;
    if (options.kill_with_parent) {
        auto forked = Spawner::instance().fork_child(plan);
        if (!forked) {
            return std::unexpected(forked.error());
        }
        pid = *forked;
    } else {
        pid = start_child(plan);
        if (pid < 0) {
            return std::unexpected(os_error(Error::Kind::Spawn, errno, "cannot fork"));
        }
    }
    for (auto& end : child_ends) {
        end.reset();
    }
    report_write.reset();

    // The report pipe closes at exec; before that the child writes why it could not get there.
    int failure[2] = {0, 0};
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        std::string what;
        switch (failure[0]) {
            case kWorkingDir:
                what = fmt::format("cannot start \"{}\" in \"{}\"", program, working_dir);
                break;
            case kExec:
                what = fmt::format("cannot start \"{}\"", program);
                break;
            default:
                what = fmt::format("cannot prepare \"{}\"", program);
                break;
        }
        return std::unexpected(os_error(Error::Kind::Spawn, failure[1], what));
    }

    state->pid = pid;
    state->own_group = options.new_process_group;
    state->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return Child(std::move(state));
}

}  // namespace zilvo::process

#endif  // !_WIN32
