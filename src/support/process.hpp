#pragma once

// Child processes, started from an argument vector (never through a shell).
//
// - Each standard stream of the child is inherited, the null device, a pipe to us, or a handle we
//   lend (a log file). Nothing else is inherited: every other descriptor is closed at exec, also
//   ones that other threads or libraries opened without close-on-exec.
// - Waits take a time limit and a `CancelToken`; a child is always reaped, also when its `Child`
//   is dropped without a wait (the reaping then happens on a background thread).
// - `kill_with_parent` ties the child's life to this process (Linux: PR_SET_PDEATHSIG with
//   SIGKILL, set up from a thread that lives as long as the process, since the kernel sends the
//   signal when the forking *thread* ends); with `new_process_group` the child and everything it
//   starts can be killed together.
// - On Windows the child is made with CreateProcessW and CREATE_NO_WINDOW; `windows_command_line`
//   joins the arguments by the rules that CommandLineToArgvW and the C runtime split them by.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cancel.hpp"

namespace zilvo::process {

using Duration = std::chrono::steady_clock::duration;

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;

struct Error {
    enum class Kind {
        InvalidArgument,  // the request itself cannot be carried out
        Spawn,            // the program could not be started
        Io,               // a pipe, wait or signal call failed
        TimedOut,         // the time limit passed
        Cancelled,        // the token fired
    };
    Kind kind = Kind::Io;
    std::string message;  // what failed, ending in the system's text when there is one
    std::string os_text;  // the system's own error text alone ("No such file or directory")
    int os_code = 0;      // errno, or the Windows error code

    std::string display() const { return "process: " + message; }
};

// How a child ended: an exit code, or (POSIX) the signal that killed it.
class ExitStatus {
  public:
    static ExitStatus exited(std::uint32_t code) { return ExitStatus(false, code); }
    static ExitStatus killed_by(int signal) {
        return ExitStatus(true, static_cast<std::uint32_t>(signal));
    }

    bool success() const { return !signalled_ && value_ == 0; }
    std::optional<std::uint32_t> code() const {
        return signalled_ ? std::nullopt : std::optional(value_);
    }
    std::optional<int> signal() const {
        return signalled_ ? std::optional(static_cast<int>(value_)) : std::nullopt;
    }

    // "exit code: 3"; a code with its highest bit set (a Windows crash status) in hexadecimal,
    // "exit code: 0xc0000005"; "signal: 9" for a killed child.
    std::string to_string() const;

    bool operator==(const ExitStatus&) const = default;

  private:
    ExitStatus(bool signalled, std::uint32_t value) : signalled_(signalled), value_(value) {}
    bool signalled_;
    std::uint32_t value_;
};

class Stdio {
  public:
    enum class Kind { Inherit, Null, Pipe, Handle };

    static Stdio inherit() { return Stdio(Kind::Inherit, -1); }
    static Stdio null() { return Stdio(Kind::Null, -1); }
    static Stdio piped() { return Stdio(Kind::Pipe, -1); }
    // Lends `handle` to the child; the caller keeps it and may close it once `spawn` returned.
    static Stdio from_handle(NativeHandle handle) { return Stdio(Kind::Handle, handle); }

    Kind kind() const { return kind_; }
    NativeHandle handle() const { return handle_; }

  private:
    Stdio(Kind kind, NativeHandle handle) : kind_(kind), handle_(handle) {}
    Kind kind_;
    NativeHandle handle_;
};

struct Options {
    Stdio stdin_stream = Stdio::inherit();
    Stdio stdout_stream = Stdio::inherit();
    Stdio stderr_stream = Stdio::inherit();
    // Set in the child on top of this process's environment (a name given twice: the last wins).
    std::vector<std::pair<std::string, std::string>> environment;
    // The child's working folder; this process's when absent.
    std::optional<std::filesystem::path> working_dir;
    // The child leads a new process group (Windows: CREATE_NEW_PROCESS_GROUP).
    bool new_process_group = false;
    // The child is killed when this process ends (Linux; elsewhere a job object does this).
    bool kill_with_parent = false;
    // POSIX: the program is this open file, executed as it is (execveat of the descriptor), so a
    // file checked through the descriptor is exactly the one that runs; `args[0]` is then only
    // the child's argv[0]. The caller keeps the descriptor. Not used on Windows.
    std::optional<NativeHandle> program_file;
};

struct Output {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

// A started child. It may be shared between threads: one may wait while another kills.
class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Closes our ends of the pipes; a child still running is reaped in the background, not killed.
    ~Child();

    std::int64_t id() const;

    // Writes all of `data` to the child's standard input (a pipe); blocks while the pipe is full.
    // A child that has closed its input gives an error, never a SIGPIPE.
    std::expected<void, Error> write_stdin(std::string_view data);
    // Closes the pipe to the child's standard input: the child reads end of input.
    void close_stdin();

    // Reads what the child's standard output (a pipe) has, up to `max_bytes`; waits for data
    // within the limits. An empty text means end of output.
    std::expected<std::string, Error> read_stdout(std::size_t max_bytes,
                                                  std::optional<Duration> timeout = std::nullopt,
                                                  std::optional<cancel::CancelToken> token = {});

    // The exit status when the child has ended, without waiting.
    std::expected<std::optional<ExitStatus>, Error> try_wait();
    // Waits for the child's end within the limits; on time-out or cancel the child keeps running.
    std::expected<ExitStatus, Error> wait(std::optional<Duration> timeout = std::nullopt,
                                          std::optional<cancel::CancelToken> token = {});

    // Ends the child at once (SIGKILL, TerminateProcess). A child that has ended already is fine.
    std::expected<void, Error> kill();
    // Ends the child's whole process group (children made with `new_process_group`).
    std::expected<void, Error> kill_group();

    // Closes standard input, reads standard output and error (pipes) to their end and waits for
    // the child. When the limit passes or the token fires the child (with its process group when
    // it leads one) is killed and reaped, and the error says which happened.
    std::expected<Output, Error> collect_output(std::optional<Duration> timeout = std::nullopt,
                                                std::optional<cancel::CancelToken> token = {});

    struct State;

  private:
    friend std::expected<Child, Error> spawn(const std::vector<std::string>& args,
                                             const Options& options);
    explicit Child(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// `args[0]` is the program: a path, or a bare name looked up on the search path (on POSIX the
// child's PATH when `options.environment` sets one; on Windows CreateProcessW's own search).
std::expected<Child, Error> spawn(const std::vector<std::string>& args,
                                  const Options& options = {});

// Runs the program with no standard input (the null device) and its output captured.
std::expected<Output, Error> run_and_capture(const std::vector<std::string>& args,
                                             Options options = {},
                                             std::optional<Duration> timeout = std::nullopt,
                                             std::optional<cancel::CancelToken> token = {});

// Runs the program with the streams of `options` (inherited by default) and waits for its end.
// On time-out or cancel the child is killed and reaped.
std::expected<ExitStatus, Error> run_and_wait(const std::vector<std::string>& args,
                                              Options options = {},
                                              std::optional<Duration> timeout = std::nullopt,
                                              std::optional<cancel::CancelToken> token = {});

// The Windows command line for `args` (UTF-8), such that CommandLineToArgvW and the C runtime
// give back exactly `args`. The program name (`args[0]`) is parsed by other rules and may not
// hold a double quote; no argument may hold a NUL character.
std::expected<std::string, Error> windows_command_line(const std::vector<std::string>& args);

}  // namespace zilvo::process
