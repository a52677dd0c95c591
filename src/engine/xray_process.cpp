/*
 * Runs the proxy core behind a supervisor child process and keeps the one record of that child. A
 * start opens a fresh log, spawns the supervisor with a pipe as its input, records it and watches
 * it briefly for an early exit; a stop closes the pipe and kills only if that does not end it.
 * Start, status and stop share the record under one mutex, and the long wait of a start happens
 * outside it so that a stop can get in. Config checks and the version query bypass the supervisor
 * and run the verified core directly. A separate wait polls the machine-wide guard until an
 * earlier supervisor has let it go.
 */
#include "engine/xray_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/program_runner.hpp"
#include "platform/single_instance.hpp"
#include "storage/data_dir.hpp"
#include "storage/logs_store.hpp"
#include "storage/secure_storage.hpp"
#include "support/path_text.hpp"
#include "support/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace zilvo::xray_process {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kOutputTailChars = 1600;
// Only the tail is shown; the file is truncated at each start, so this is a runaway core.
constexpr std::size_t kOutputFileLimit = 16 * 1024 * 1024;
// Taken from the front of the tail that last_output() returns: with a long log, the error shows
// the first 600 of its last 1600 characters.
constexpr std::size_t kEarlyExitOutputChars = 600;
constexpr auto kVersionTimeout = 2s;
constexpr auto kSupervisorPoll = 100ms;

// The flag, not the wording, is what lets callers tell a cancellation from a real failure.
XrayProcessError cancelled() {
    return XrayProcessError{"operation cancelled", true};
}

// The system's own text when there is one, else what failed.
std::string os_text(const process::Error& error) {
    return error.os_text.empty() ? error.message : error.os_text;
}

// Captured bytes need not be valid UTF-8, so they are decoded leniently before redaction; the
// result goes into error messages.
std::string clean_output(std::string_view bytes) {
    const std::string text = text::from_utf8_lossy(bytes);
    return logs_store::LogsStore::redact_text(text::trim(text));
}

// A file descriptor (a HANDLE on Windows) that closes itself.
class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(process::NativeHandle handle) : handle_(handle) {}
    // The source is left at -1, the empty value its destructor skips, so a handle has one owner
    // and is closed once.
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    OwnedHandle& operator=(OwnedHandle&&) = delete;
    ~OwnedHandle() {
        if (handle_ == -1) {
            return;
        }
#ifdef _WIN32
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
        ::close(static_cast<int>(handle_));
#endif
    }
    process::NativeHandle get() const {
        return handle_;
    }

  private:
    process::NativeHandle handle_ = -1;
};

std::string errno_text(int code) {
    return std::system_category().message(code);
}

#ifdef _WIN32
std::expected<OwnedHandle, std::string> open_log(const fs::path& file) {
    // FALSE makes the handle non-inheritable by default. In the call below, sharing for write lets
    // others open the log for writing while this handle is held, and CREATE_ALWAYS empties an
    // existing file.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, FALSE};
    HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(errno_text(static_cast<int>(::GetLastError())));
    }
    return OwnedHandle(reinterpret_cast<process::NativeHandle>(handle));
}

std::expected<OwnedHandle, std::string> clone_handle(const OwnedHandle& handle) {
    HANDLE copy = nullptr;
    // The copy refers to the same open file and so shares its write position: output and error
    // text follow one another instead of overwriting each other from offset zero.
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(handle.get()),
                           ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return std::unexpected(errno_text(static_cast<int>(::GetLastError())));
    }
    return OwnedHandle(reinterpret_cast<process::NativeHandle>(copy));
}
#else
// A new file at each start: whatever was left at the path (a link above all) is replaced, never
// written through.
std::expected<OwnedHandle, std::string> open_log(const fs::path& file) {
    auto fd = data_dir::open_private_file(file, data_dir::OpenMode::Replace);
    if (!fd) {
        return std::unexpected(fd.error().message());
    }
    return OwnedHandle(*fd);
}

std::expected<OwnedHandle, std::string> clone_handle(const OwnedHandle& handle) {
    // Duplicates onto the lowest free descriptor and sets close-on-exec in the same step, leaving
    // no moment in which another thread's fork and exec could leak it. Both descriptors share one
    // file offset, so the two streams do not overwrite each other.
    const int fd = ::fcntl(static_cast<int>(handle.get()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(errno_text(errno));
    }
    return OwnedHandle(fd);
}
#endif

// A folder left at the log's name would fail every start the same way: it is set aside.
std::expected<OwnedHandle, std::string> open_log_in_place(const fs::path& file) {
    auto log = open_log(file);
    // Tries again once, and only if something was really set aside; otherwise the first error is
    // the one reported.
    if (!log && secure_storage::set_aside_folder_in_the_way(file)) {
        return open_log(file);
    }
    return log;
}

}  // namespace

fs::path core_output_path() {
    const fs::path base = data_dir::environment_path("APPDATA").value_or(fs::path("."));
    return base / "ZILVO VPN" / "diagnostics" / "xray-latest.log";
}

// The pointer also serves as the identity of a start: start() compares it with its own copy to
// learn whether the record still describes the child it spawned.
struct XrayProcess::Managed {
    // Shared with a start that waits on it outside the lock; dropping the last owner closes the
    // pipe to its input, it is not killed.
    std::shared_ptr<process::Child> supervisor;
};

XrayProcess::XrayProcess() : XrayProcess(Limits{}) {}

XrayProcess::XrayProcess(Limits limits, std::optional<fs::path> supervisor_program)
    : limits_(limits),
      supervisor_program_(std::move(supervisor_program)),
      output_path_(core_output_path()) {}

// Defined here, where Managed is a complete type, because destroying the unique_ptr to it needs
// the full definition.
XrayProcess::~XrayProcess() = default;

std::expected<void, XrayProcessError> XrayProcess::check_config(
    const fs::path& config_path, std::optional<cancel::CancelToken> token) const {
    auto core = resolve_binary();
    if (!core) {
        return std::unexpected(core.error());
    }
    process::Options options;
    // The verified core stays in scope until this function returns, so the file it holds open
    // outlives the whole test run, as exec from the verified descriptor requires.
    core->apply_to(options);
    auto run = process::run_and_capture({path_text::to_utf8(core->path()), "run", "-test",
                                         "-config", path_text::to_utf8(config_path)},
                                        options, limits_.check_timeout, std::move(token));
    if (!run) {
        switch (run.error().kind) {
            case process::Error::Kind::TimedOut:
                return std::unexpected(XrayProcessError{"xray check timeout"});
            case process::Error::Kind::Cancelled:
                return std::unexpected(cancelled());
            default:
                return std::unexpected(
                    XrayProcessError{"xray check failed: " + os_text(run.error())});
        }
    }
    if (run->status.success()) {
        return {};
    }
    // Reached when the core ran and refused the configuration. Its own output is the explanation,
    // with standard output first.
    return std::unexpected(XrayProcessError{"xray check failed: " + clean_output(run->stdout_text) +
                                            clean_output(run->stderr_text)});
}

// Success means that the supervisor was still running when the watch ended, not that the
// connection works. The log, its copy and the program file are local owners that live past the
// spawn, which receives only their raw handles.
std::expected<void, XrayProcessError> XrayProcess::start(std::optional<cancel::CancelToken> token) {
    if (const std::error_code created =
            data_dir::create_private_folders(output_path_.parent_path());
        created) {
        return std::unexpected(
            XrayProcessError{"cannot create core log directory: " + created.message()});
    }
    auto log = open_log_in_place(output_path_);
    if (!log) {
        return std::unexpected(XrayProcessError{"cannot open core log: " + log.error()});
    }
    auto log_copy = clone_handle(*log);
    if (!log_copy) {
        return std::unexpected(
            XrayProcessError{"cannot clone core log handle: " + log_copy.error()});
    }

    std::string program;
    // Declared outside the branch because the options keep only the raw descriptor; an owner
    // inside the branch would close it before the spawn.
    std::optional<OwnedHandle> own_file;
    process::Options options;
    if (supervisor_program_) {
        program = supervisor_program_->string();
    } else {
        auto own = platform::current_executable_path();
        if (!own) {
            return std::unexpected(
                XrayProcessError{"cannot locate ZILVO VPN executable: " + own.error()});
        }
        program = *own;
#ifndef _WIN32
        // The supervisor program beside the running executable, started from the file opened
        // here, which must be a regular file of its own (no link; a FIFO cannot hold the open).
        program = (fs::path(*own).parent_path() / kSupervisorProgramName).string();
        const int fd =
            ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        struct stat file {};
        if (fd < 0 || ::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
            // A file that opened but could not be examined or is not a regular file may leave no
            // useful errno, so EACCES stands in for it. The code is taken before close(), which
            // may change errno.
            const int code = fd < 0 ? errno : EACCES;
            if (fd >= 0) {
                ::close(fd);
            }
            return std::unexpected(
                XrayProcessError{"cannot start ZILVO VPN supervisor: " + errno_text(code)});
        }
        own_file.emplace(fd);
        options.program_file = own_file->get();
#endif
    }
    // This process keeps the writing end, and closing it is how stop() asks the supervisor to end.
    options.stdin_stream = process::Stdio::piped();
    options.stdout_stream = process::Stdio::from_handle(log->get());
    options.stderr_stream = process::Stdio::from_handle(log_copy->get());

    std::shared_ptr<process::Child> started;
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that stop() takes: once a canceller's stop has run, nothing new
        // starts here.
        if (token && token->is_cancelled()) {
            return std::unexpected(cancelled());
        }
        auto child = process::spawn({program, std::string(kSupervisorSwitch)}, options);
        if (!child) {
            return std::unexpected(
                XrayProcessError{"cannot start ZILVO VPN supervisor: " + os_text(child.error())});
        }
        started = std::make_shared<process::Child>(std::move(*child));
        // Replaces any earlier record without stopping that supervisor, so a running one has to be
        // ended through stop() beforehand. The second owner, `started`, keeps the child object
        // alive if stop() drops the record during the wait below.
        managed_ = std::make_unique<Managed>(Managed{started});
    }

    // A supervisor that ends within the limit ends the wait at once; one still running at the
    // limit counts as started. Waited outside the lock, so stop() from a canceller is not held up.
    const auto deadline = std::chrono::steady_clock::now() + limits_.early_exit_check;
    // With a started_when test the wait is cut into slices of at most 10 ms so that the test is
    // asked in between: 25 ms left gives waits of about 10, 10 and 5 ms. Without one, a single
    // wait covers the whole limit. The lower bound of the clamp turns an already passed deadline
    // into a zero wait.
    const auto wait_step = [&] {
        const Duration left = deadline - std::chrono::steady_clock::now();
        return started->wait(
            limits_.started_when ? std::clamp<Duration>(left, Duration::zero(), 10ms) : left,
            token);
    };
    auto waited = wait_step();
    // Only a timed-out slice leads to another; an exit, a cancellation or a wait error leaves the
    // loop at once and is told apart below.
    while (limits_.started_when && !waited &&
           waited.error().kind == process::Error::Kind::TimedOut && !limits_.started_when() &&
           std::chrono::steady_clock::now() < deadline) {
        waited = wait_step();
    }
    // The supervisor stays recorded and may still run, so the caller that cancelled must follow
    // with stop().
    if (!waited && waited.error().kind == process::Error::Kind::Cancelled) {
        return std::unexpected(cancelled());
    }
    if (!waited && waited.error().kind != process::Error::Kind::TimedOut) {
        return std::unexpected(
            XrayProcessError{"xray status check failed: " + os_text(waited.error())});
    }

    std::optional<process::ExitStatus> ended;
    {
        std::lock_guard lock(mutex_);
        // During the wait another call may have cleared or replaced the record. This start then
        // reports no error and leaves the newer state alone.
        if (!managed_ || managed_->supervisor != started) {
            return {};
        }
        // Asked again under the lock instead of trusting the earlier wait, so an exit just after
        // the time limit is still noticed.
        auto status = started->try_wait();
        if (!status) {
            return std::unexpected(
                XrayProcessError{"xray status check failed: " + os_text(status.error())});
        }
        if (!*status) {
            return {};
        }
        ended = **status;
        managed_.reset();
    }
    // An early end is a failure even with exit code zero, because no supervisor is left to run the
    // core. The log is read after the lock is released, so file access does not hold up other
    // calls.
    std::string message = "xray exited immediately after start (" + ended->to_string() + ")";
    const std::string output = last_output();
    if (!output.empty()) {
        message += ": ";
        message += text::first_chars(output, kEarlyExitOutputChars);
    }
    return std::unexpected(XrayProcessError{std::move(message)});
}

// Polls without blocking. A child found to have ended is dropped from the record, so later calls
// answer false without asking again; when the question itself fails, the record is kept.
std::expected<bool, XrayProcessError> XrayProcess::is_running() {
    std::lock_guard lock(mutex_);
    if (!managed_) {
        return false;
    }
    auto status = managed_->supervisor->try_wait();
    if (!status) {
        return std::unexpected(
            XrayProcessError{"xray status check failed: " + os_text(status.error())});
    }
    if (!*status) {
        return true;
    }
    managed_.reset();
    return false;
}

// False means either that nothing was recorded or that the supervisor ended with a failing status;
// errors are kept for a child whose end could not be confirmed. The mutex is held through both
// waits, so start() and is_running() may block for up to stop_grace plus kill_wait.
std::expected<bool, XrayProcessError> XrayProcess::stop() {
    std::lock_guard lock(mutex_);
    // Taken out before anything can fail, so this object forgets the supervisor whatever the
    // outcome, and a second stop() after an error returns false.
    std::unique_ptr<Managed> managed = std::move(managed_);
    if (!managed) {
        return false;
    }
    process::Child& supervisor = *managed->supervisor;
    if (auto status = supervisor.try_wait(); status && *status) {
        return (*status)->success();
    }
    // The gentle way first: the supervisor has stop_grace to end by itself, and is killed if that
    // passes or the wait fails.
    supervisor.close_stdin();
    if (auto status = supervisor.wait(limits_.stop_grace)) {
        return status->success();
    }
    (void)supervisor.kill();
    // The result of kill() is ignored because the child may have ended just before it; this wait
    // gives the verdict.
    auto status = supervisor.wait(limits_.kill_wait);
    if (status) {
        return status->success();
    }
    if (status.error().kind == process::Error::Kind::TimedOut) {
        return std::unexpected(XrayProcessError{"xray stop timed out"});
    }
    return std::unexpected(XrayProcessError{"xray stop failed: " + os_text(status.error())});
}

// A missing, unreadable or non-UTF-8 log gives an empty string, which start() takes as nothing to
// add to its message.
std::string XrayProcess::last_output() const {
    const auto read = data_dir::read_regular_file(output_path_, kOutputFileLimit);
    if (!read || !text::is_valid_utf8(*read)) {
        return {};
    }
    const std::string& bytes = *read;
    // The whole text is redacted before the tail is cut. Cutting first could split a secret and
    // leave a remainder that the redaction no longer recognises.
    const std::string redacted = logs_store::LogsStore::redact_text(text::trim(bytes));
    return std::string(text::last_chars(redacted, kOutputTailChars));
}

// Tests the guard by taking it: on success the local owner releases it again on return, so it is
// free for the supervisor started next. Any failure to acquire counts as still held and is
// retried, and the last one's text becomes the error.
std::expected<void, XrayProcessError> wait_for_previous_supervisor(
    std::optional<cancel::CancelToken> token, Duration limit, std::string_view guard) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Without a caller's token a private one is used that nobody can cancel, so the sleep below is
    // then a plain pause.
    const cancel::CancelToken pause = token ? *token : cancel::CancelToken();
    for (;;) {
        auto held = platform::SingleInstance::acquire(guard);
        if (held) {
            return {};
        }
        const std::string text = held.error().display();
        // Checked after the attempt, so even a zero limit tries once. With a limit of 250 ms and
        // the 100 ms poll, attempts fall near 0, 100, 200 and 300 ms, and the last one's failure
        // is returned.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(XrayProcessError{text});
        }
        if (!pause.sleep_for(kSupervisorPoll)) {
            return std::unexpected(cancelled());
        }
    }
}

// Accepts only a first line that begins with the exact word "Xray" and a three-part number: "Xray
// 1.2.3 extra" gives "1.2.3", while "Xray 1.2", "Xray v1.2.3" and "xray 1.2.3" give nothing.
std::optional<std::string> parse_xray_version(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    std::vector<std::string_view> words;
    std::size_t at = 0;
    // Splits on runs of blanks, so leading and repeated ones make no empty words; a word that
    // reaches the end of the line moves `at` there and ends the loop.
    while (at < line.size()) {
        const std::size_t begin = line.find_first_not_of(" \t\v\f\r", at);
        if (begin == std::string_view::npos) {
            break;
        }
        const std::size_t end = line.find_first_of(" \t\v\f\r", begin);
        words.push_back(line.substr(begin, end == std::string_view::npos ? end : end - begin));
        at = end == std::string_view::npos ? line.size() : end;
    }
    if (words.size() < 2 || words[0] != "Xray") {
        return std::nullopt;
    }
    const std::string_view version = words[1];
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        const std::string_view part =
            version.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The empty test refuses "1..3" and a trailing dot as in "1.2.", whose last part has no
        // characters. Parts longer than five digits are refused as well.
        if (part.empty() || part.size() > 5 ||
            part.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts != 3) {
        return std::nullopt;
    }
    return std::string(version);
}

// The core is asked at most once per process, and callers arriving meanwhile wait for that answer.
// A failure is remembered too: after a missing core, a timeout or unreadable output, later calls
// keep returning nothing.
std::optional<std::string> observed_xray_version() {
    static std::once_flag once;
    static std::optional<std::string> version;
    std::call_once(once, [] {
        auto core = resolve_binary();
        if (!core) {
            return;
        }
        process::Options options;
        core->apply_to(options);
        auto run = process::run_and_capture({path_text::to_utf8(core->path()), "version"}, options,
                                            kVersionTimeout);
        if (!run || !run->status.success() || !text::is_valid_utf8(run->stdout_text)) {
            return;
        }
        version = parse_xray_version(run->stdout_text);
    });
    return version;
}

}  // namespace zilvo::xray_process
