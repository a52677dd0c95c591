// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW, the command line quoted by
// `windows_command_line`, and an explicit list of the handles the child inherits.

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <mutex>

#include "support/process.hpp"
#include "support/windows_text.hpp"

namespace zilvo::process {

namespace {

// Builds an error from a system code that the caller has already fetched. The system's text goes
// in twice: at the end of `message`, after `what` and ": ", and alone in `os_text`, so callers can
// show it without the context.
Error win_error(Error::Kind kind, DWORD code, const std::string& what) {
    std::string text = windows_text::error_text(code);
    return Error{kind, what + ": " + text, text, static_cast<int>(code)};
}

// For requests refused before the system is asked: `os_text` stays empty and `os_code` is 0,
// because no system call failed.
Error invalid(std::string message) {
    return Error{Error::Kind::InvalidArgument, std::move(message), {}, 0};
}

// Owns one handle and closes it exactly once. Win32 calls report failure as null or as
// INVALID_HANDLE_VALUE depending on the function, so `valid` treats both as "no handle" and
// `reset` closes neither.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        // Without this check a self-assignment would close the handle and then store null, losing
        // it.
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) {
            CloseHandle(handle_);
        }
        // Cleared after closing, so a second `reset` or the destructor finds nothing left to
        // close.
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

// The time limit and cancel token of one operation, as an event Windows can wait on.
class Limits {
  public:
    Limits(std::optional<Duration> timeout, std::optional<cancel::CancelToken> token)
        : token_(std::move(token)) {
        if (timeout) {
            // The deadline is fixed once, at construction. An operation that waits many times on
            // one `Limits` therefore shares a single time budget instead of starting it afresh at
            // each wait.
            deadline_ = std::chrono::steady_clock::now() + *timeout;
            limit_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
        }
        if (token_) {
            // A manual-reset event that starts unsignalled: once the token has set it, it stays
            // set, so later waits are woken too and not just the first one.
            wake_ = UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (wake_.valid()) {
                // The callback captures the raw event handle, not this object. The handle must
                // stay open for as long as the callback may run, which is why the order of the
                // members below matters.
                guard_ = token_->on_cancel([event = wake_.get()] { SetEvent(event); });
            }
        }
    }

    // Cancellation is tested first, so when the token has fired and the deadline has passed as
    // well, the caller sees `Cancelled`. The time-out message names the limit as it was given, not
    // the time really spent: a limit of 2.5 s reads "timed out after 2500 ms".
    std::optional<Error> expired() const {
        if (token_ && token_->is_cancelled()) {
            return Error{Error::Kind::Cancelled, "cancelled", {}, 0};
        }
        if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
            return Error{Error::Kind::TimedOut,
                         "timed out after " + std::to_string(limit_ms_) + " ms",
                         {},
                         0};
        }
        return std::nullopt;
    }

    // Waits for `handle` (may be null) within the limits, at most `tick_ms` when given.
    std::expected<bool, Error> wait(HANDLE handle, std::optional<DWORD> tick_ms) {
        for (;;) {
            if (auto stop = expired()) {
                return std::unexpected(*stop);
            }
            DWORD wait_ms = INFINITE;
            if (deadline_) {
                // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounding down would give
                // 0 and spin until the deadline.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *deadline_ - std::chrono::steady_clock::now());
                // The clamp turns a deadline already passed into 0 and keeps long limits within a
                // DWORD and away from INFINITE. A limit of 150 s is simply waited for in turns of
                // 60, 60 and 30 s.
                wait_ms = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
            }
            if (tick_ms) {
                // The shorter one wins: with a tick of 10 ms and 3 ms left the wait lasts 3 ms and
                // returns false, and the next call reports the time-out.
                wait_ms = std::min(wait_ms, *tick_ms);
            }
            HANDLE handles[2];
            DWORD count = 0;
            if (handle != nullptr) {
                // `handle` goes first when there is one, so WAIT_OBJECT_0 can stand for it below.
                // With no handle the cancel event takes index 0 instead, hence the null test that
                // goes with that comparison.
                handles[count++] = handle;
            }
            if (wake_.valid()) {
                handles[count++] = wake_.get();
            }
            DWORD result = WAIT_TIMEOUT;
            // WaitForMultipleObjects does not accept an empty list, so with nothing to wait on the
            // thread sleeps, and `result` keeps the WAIT_TIMEOUT it was set to.
            if (count == 0) {
                Sleep(wait_ms == INFINITE ? 10 : wait_ms);
            } else {
                result = WaitForMultipleObjects(count, handles, FALSE, wait_ms);
            }
            if (result == WAIT_FAILED) {
                return std::unexpected(win_error(Error::Kind::Io, GetLastError(), "cannot wait"));
            }
            if (handle != nullptr && result == WAIT_OBJECT_0) {
                return true;
            }
            // Without a tick a time-out only means that one turn of at most 60 s is over, so the
            // loop carries on and checks the deadline again.
            if (tick_ms && result == WAIT_TIMEOUT) {
                return false;
            }
        }
    }

  private:
    std::optional<cancel::CancelToken> token_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::int64_t limit_ms_ = 0;
    UniqueHandle wake_;  // declared before the guard, so the guard goes first
    cancel::CallbackGuard guard_;
};

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    // Must come first: for a text shorter than the suffix, `text.end() - suffix.size()` would
    // point before its start.
    if (text.size() < suffix.size()) {
        return false;
    }
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

// Compares by code units without regard to case and independent of the locale, the way Windows
// treats variable names, so "Path" and "PATH" are the same. The lengths are passed along because a
// view of a name ends at the "=", not at a NUL.
bool same_name_ci(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with the additions, as a block for CREATE_UNICODE_ENVIRONMENT.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::wstring> entries;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        // The block is a run of NUL-terminated strings closed by an empty one; the step of length
        // plus 1 skips the entry and its NUL.
        for (const wchar_t* entry = current; *entry != L'\0'; entry += wcslen(entry) + 1) {
            std::wstring_view text(entry);
            // Entries such as "=C:=C:\dir" start with "=": their name includes it.
            const std::size_t equals = text.find(L'=', 1);
            std::wstring_view name = text.substr(0, equals);
            const bool replaced = std::any_of(additions.begin(), additions.end(), [&](auto& pair) {
                return same_name_ci(windows_text::to_utf16(pair.first), name);
            });
            // An inherited variable that an addition names again is dropped here, since otherwise
            // the block would hold both values and the child could find the old one.
            if (!replaced) {
                entries.emplace_back(text);
            }
        }
        FreeEnvironmentStringsW(current);
    }
    for (std::size_t i = 0; i < additions.size(); ++i) {
        const std::wstring name = windows_text::to_utf16(additions[i].first);
        // Looks for the same name further on in the list, so the last one wins: {"A", "1"}
        // followed by {"a", "2"} adds only "a=2".
        const bool later = std::any_of(
            additions.begin() + static_cast<long>(i) + 1, additions.end(),
            [&](auto& pair) { return same_name_ci(windows_text::to_utf16(pair.first), name); });
        if (!later) {
            entries.push_back(name + L"=" + windows_text::to_utf16(additions[i].second));
        }
    }
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block.push_back(L'\0');
    }
    // The extra NUL marks the end of the block: "A=1" and "B=2" become "A=1", NUL, "B=2", NUL,
    // NUL.
    block.push_back(L'\0');
    return block;
}

}  // namespace

// Lives on the heap behind `Child`, so a `Child` can be moved although a mutex cannot. The mutex
// covers `status` and the decision to terminate, which lets one thread wait while another kills.
// It does not cover the pipe handles.
struct Child::State {
    UniqueHandle process;
    DWORD pid = 0;
    bool own_group = false;
    UniqueHandle stdin_pipe;
    UniqueHandle stdout_pipe;
    UniqueHandle stderr_pipe;
    std::mutex mutex;
    // Empty until the child's end has been seen; once set it is returned as it is, without asking
    // the system again.
    std::optional<ExitStatus> status;

    std::expected<std::optional<ExitStatus>, Error> poll_status() {
        std::lock_guard lock(mutex);
        // A time-out of 0 only looks. The exit code is read after the process handle is signalled,
        // because for a running process GetExitCodeProcess gives STILL_ACTIVE (259), which looks
        // just like a real exit code of 259.
        if (!status && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (!GetExitCodeProcess(process.get(), &code)) {
                return std::unexpected(
                    win_error(Error::Kind::Io, GetLastError(), "cannot read the exit code"));
            }
            status = ExitStatus::exited(code);
        }
        return status;
    }

    std::expected<ExitStatus, Error> wait(Limits& limits) {
        for (;;) {
            // The status is polled before the limits are looked at, so a child that has already
            // ended gives its status even with a time limit of 0. The mutex is free again during
            // the wait below; holding it there would block `terminate` until the child ended by
            // itself.
            auto now = poll_status();
            if (!now) {
                return std::unexpected(now.error());
            }
            if (*now) {
                return **now;
            }
            if (auto waited = limits.wait(process.get(), std::nullopt); !waited) {
                return std::unexpected(waited.error());
            }
        }
    }

    std::expected<void, Error> terminate() {
        std::lock_guard lock(mutex);
        // A child that has ended counts as success and is left alone. One that is killed here gets
        // exit code 1, so its status looks like an ordinary exit with 1.
        if (!status && WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0 &&
            !TerminateProcess(process.get(), 1)) {
            // Saved at once, since the next system call may overwrite it. The child may have ended
            // by itself between the check and TerminateProcess, which then fails; the second look
            // tells that harmless case from a real failure.
            const DWORD error = GetLastError();
            if (WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0) {
                return std::unexpected(win_error(Error::Kind::Io, error, "cannot kill the child"));
            }
        }
        return {};
    }

    // Used by `collect_output` when it gives up. TerminateProcess only starts the end of a
    // process, so the wait is needed before the exit status can be recorded.
    void abandon() {
        (void)terminate();
        WaitForSingleObject(process.get(), INFINITE);
        (void)poll_status();
    }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A move hands over the pointer and leaves the source with none, so a moved-from `Child` may only
// be destroyed or assigned to. Assigning over a `Child` closes the old handles but does not end
// the old process.
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
// Windows keeps no zombies: closing the handles is all that is left to do.
Child::~Child() = default;

std::int64_t Child::id() const {
    return state_->pid;
}

std::expected<void, Error> Child::write_stdin(std::string_view data) {
    if (!state_->stdin_pipe.valid()) {
        return std::unexpected(invalid("standard input is not an open pipe"));
    }
    while (!data.empty()) {
        DWORD written = 0;
        // WriteFile takes its length as a DWORD, so the data goes out in pieces of at most 1 MiB:
        // 2.5 MiB take at least three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
        if (!WriteFile(state_->stdin_pipe.get(), data.data(), chunk, &written, nullptr)) {
            return std::unexpected(
                win_error(Error::Kind::Io, GetLastError(), "cannot write to the child's input"));
        }
        // Moves on by what was really written, which may be less than the piece offered.
        data.remove_prefix(written);
    }
    return {};
}

void Child::close_stdin() {
    state_->stdin_pipe.reset();
}

namespace {

// Bytes waiting in a pipe; nullopt at its end (the writer closed it).
std::expected<std::optional<DWORD>, Error> available(HANDLE pipe) {
    DWORD bytes = 0;
    // Peeking neither blocks nor takes data out. A count of 0 means the pipe is open but empty at
    // the moment, which callers must keep apart from the nullopt at its end.
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &bytes, nullptr)) {
        return std::optional<DWORD>(bytes);
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) {
        return std::optional<DWORD>();
    }
    return std::unexpected(win_error(Error::Kind::Io, error, "cannot read the child's output"));
}

// Callers pass a count that `available` has just reported or a smaller one above 0, so the data is
// already there and ReadFile need not wait for the child.
std::expected<std::string, Error> read_available(HANDLE pipe, DWORD bytes) {
    std::string chunk(bytes, '\0');
    DWORD got = 0;
    if (!ReadFile(pipe, chunk.data(), bytes, &got, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE) {
            return std::string();
        }
        return std::unexpected(win_error(Error::Kind::Io, error, "cannot read the child's output"));
    }
    // Cuts off the zero bytes left over when fewer bytes arrived than were asked for.
    chunk.resize(got);
    return chunk;
}

}  // namespace

std::expected<std::string, Error> Child::read_stdout(std::size_t max_bytes,
                                                     std::optional<Duration> timeout,
                                                     std::optional<cancel::CancelToken> token) {
    if (!state_->stdout_pipe.valid()) {
        return std::unexpected(invalid("standard output is not an open pipe"));
    }
    // Anonymous pipes have no overlapped reads: look every 10 ms, so limits are kept.
    Limits limits(timeout, std::move(token));
    for (;;) {
        // The pipe is looked at before the limits, so output already waiting is returned even when
        // the time limit is 0.
        auto bytes = available(state_->stdout_pipe.get());
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        if (!*bytes) {
            return std::string();
        }
        if (**bytes > 0) {
            // At least one byte is asked for, also when `max_bytes` is 0, because an empty text
            // would tell the caller that the output has ended. With 5000 bytes waiting and a
            // maximum of 4096, this call returns 4096 and the next one the other 904.
            const DWORD wanted = static_cast<DWORD>(
                std::min<std::size_t>(**bytes, std::max<std::size_t>(max_bytes, 1)));
            return read_available(state_->stdout_pipe.get(), wanted);
        }
        if (auto waited = limits.wait(nullptr, 10); !waited) {
            return std::unexpected(waited.error());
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
    return state_->terminate();
}

std::expected<void, Error> Child::kill_group() {
    // Windows groups only route console signals; a job object ends a tree of processes.
    return std::unexpected(invalid("process groups cannot be killed on Windows"));
}

std::expected<Output, Error> Child::collect_output(std::optional<Duration> timeout,
                                                   std::optional<cancel::CancelToken> token) {
    // Done first, since a child that reads its input to the end would otherwise wait for more
    // while we wait for its output.
    close_stdin();
    Limits limits(timeout, std::move(token));
    std::string texts[2];
    UniqueHandle* pipes[2] = {&state_->stdout_pipe, &state_->stderr_pipe};
    for (;;) {
        bool open = false;
        bool progressed = false;
        // Both pipes are served in each round. Reading one to its end first could hang: the child
        // blocks once the other pipe is full and then never closes the first.
        for (int i = 0; i < 2; ++i) {
            if (!pipes[i]->valid()) {
                continue;
            }
            auto bytes = available(pipes[i]->get());
            if (!bytes) {
                state_->abandon();
                return std::unexpected(bytes.error());
            }
            if (!*bytes) {
                // Closing the handle marks this stream as finished, and later rounds skip it. A
                // stream that was not piped is skipped by the same test from the start.
                pipes[i]->reset();
                continue;
            }
            open = true;
            if (**bytes > 0) {
                auto chunk = read_available(pipes[i]->get(), **bytes);
                if (!chunk) {
                    state_->abandon();
                    return std::unexpected(chunk.error());
                }
                texts[i] += *chunk;
                progressed = true;
            }
        }
        if (!open) {
            break;
        }
        // Sleeps only after a round that found nothing, so a busy child is read without pauses.
        if (!progressed) {
            if (auto waited = limits.wait(nullptr, 10); !waited) {
                state_->abandon();
                return std::unexpected(waited.error());
            }
        }
    }
    // The end of both outputs is not the end of the child, which may close them and run on, so its
    // exit is waited for separately, under the same deadline.
    auto status = state_->wait(limits);
    if (!status) {
        state_->abandon();
        return std::unexpected(status.error());
    }
    return Output{*status, std::move(texts[0]), std::move(texts[1])};
}

std::expected<Child, Error> spawn(const std::vector<std::string>& args, const Options& options) {
    auto line = windows_command_line(args);
    if (!line) {
        return std::unexpected(line.error());
    }
    const std::string& program = args.front();
    // cmd.exe re-parses the command line of a batch file by rules of its own, so arguments could
    // turn into commands there.
    if (ends_with_ci(program, ".bat") || ends_with_ci(program, ".cmd")) {
        return std::unexpected(invalid("batch files are not started: \"" + program + "\""));
    }
    for (const auto& [name, value] : options.environment) {
        // An "=" in a name would move the border between name and value: "A=B" with value "C"
        // would reach the child as "A" with value "B=C". A NUL would end the entry early and turn
        // the rest into an entry of its own.
        if (name.empty() || name.find('=') != std::string::npos ||
            name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            return std::unexpected(invalid("invalid environment name \"" + name + "\""));
        }
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Made before the pipes, so our ends are owned from the moment they exist and an early return
    // closes them.
    auto state = std::make_unique<Child::State>();
    // Our copies of the child's ends, closed when this function returns. Were the write end of an
    // output pipe kept open here, the pipe would never report its end and the reading loops would
    // not finish.
    UniqueHandle child_ends[3];
    UniqueHandle* parent_ends[3] = {&state->stdin_pipe, &state->stdout_pipe, &state->stderr_pipe};
    const Stdio* streams[3] = {&options.stdin_stream, &options.stdout_stream,
                               &options.stderr_stream};
    const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    const HANDLE self = GetCurrentProcess();
    for (int i = 0; i < 3; ++i) {
        HANDLE lent = nullptr;
        switch (streams[i]->kind()) {
            case Stdio::Kind::Inherit:
                // May give null or INVALID_HANDLE_VALUE when this process has no such stream; the
                // child then gets a null handle for it.
                lent = GetStdHandle(std_ids[i]);
                break;
            case Stdio::Kind::Handle:
                lent = reinterpret_cast<HANDLE>(streams[i]->handle());
                break;
            case Stdio::Kind::Null: {
                // Opened for reading and writing, so the same call serves input and output, and
                // inheritable through `inheritable`, so no copy is needed as for lent handles.
                HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr);
                if (nul == INVALID_HANDLE_VALUE) {
                    return std::unexpected(
                        win_error(Error::Kind::Spawn, GetLastError(), "cannot open NUL"));
                }
                child_ends[i] = UniqueHandle(nul);
                break;
            }
            case Stdio::Kind::Pipe: {
                HANDLE read_end = nullptr;
                HANDLE write_end = nullptr;
                if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
                    return std::unexpected(
                        win_error(Error::Kind::Spawn, GetLastError(), "cannot create a pipe"));
                }
                const bool input = i == 0;
                child_ends[i] = UniqueHandle(input ? read_end : write_end);
                *parent_ends[i] = UniqueHandle(input ? write_end : read_end);
                // CreatePipe made both ends inheritable. Ours must not reach a child: one that
                // held the write end of its own input would never read the end of it.
                SetHandleInformation(parent_ends[i]->get(), HANDLE_FLAG_INHERIT, 0);
                break;
            }
        }
        // Lent handles get an inheritable copy of our own; the original stays as it was.
        if (lent != nullptr && lent != INVALID_HANDLE_VALUE) {
            HANDLE copy = nullptr;
            if (!DuplicateHandle(self, lent, self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
                return std::unexpected(
                    win_error(Error::Kind::Spawn, GetLastError(), "cannot pass a handle on"));
            }
            child_ends[i] = UniqueHandle(copy);
        }
    }

    // Only the three streams are inherited, whatever else is inheritable in this process.
    std::vector<HANDLE> inherited;
    for (auto& end : child_ends) {
        if (end.valid() &&
            std::find(inherited.begin(), inherited.end(), end.get()) == inherited.end()) {
            inherited.push_back(end.get());
        }
    }
    SIZE_T attribute_size = 0;
    // This call is meant to fail: with a null list it only reports the size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<unsigned char> attribute_storage(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) {
        return std::unexpected(
            win_error(Error::Kind::Spawn, GetLastError(), "cannot prepare the child's handles"));
    }
    // Declared after the list has been set up, so only an initialised list is deleted, and after
    // `attribute_storage`, so it is deleted before its memory goes.
    struct AttributeList {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttributeList() { DeleteProcThreadAttributeList(list); }
    } attribute_guard{attributes};
    // The attribute keeps a pointer to the array and no copy, so `inherited` must stay unchanged
    // until CreateProcessW has returned. An empty list is not accepted; in that case inheritance
    // is switched off in the call instead.
    if (!inherited.empty() &&
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
        return std::unexpected(
            win_error(Error::Kind::Spawn, GetLastError(), "cannot prepare the child's handles"));
    }

    STARTUPINFOEXW startup{};
    // The size of the extended structure, to match EXTENDED_STARTUPINFO_PRESENT below; with the
    // plain size the attribute list would not be taken into account.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_ends[0].get();
    startup.StartupInfo.hStdOutput = child_ends[1].get();
    startup.StartupInfo.hStdError = child_ends[2].get();
    startup.lpAttributeList = attributes;

    // A buffer of our own, because CreateProcessW may write into the command line it is given.
    std::wstring command_line = windows_text::to_utf16(*line);
    std::wstring environment;
    // Without additions no block is built, and the null pointer passed below gives the child this
    // process's environment unchanged.
    if (!options.environment.empty()) {
        environment = environment_block(options.environment);
    }
    std::wstring working_dir;
    if (options.working_dir) {
        working_dir = options.working_dir->wstring();
    }
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (options.new_process_group) {
        flags |= CREATE_NEW_PROCESS_GROUP;
    }
    PROCESS_INFORMATION info{};
    // With a null application name Windows takes the program from the start of the command line
    // and applies its own search to a bare name.
    if (!CreateProcessW(
            nullptr, command_line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
            environment.empty() ? nullptr : environment.data(),
            working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo, &info)) {
        return std::unexpected(
            win_error(Error::Kind::Spawn, GetLastError(), "cannot start \"" + program + "\""));
    }
    // The call returns two handles that we own. The one for the thread is not needed, and closing
    // it does not affect the running child.
    CloseHandle(info.hThread);
    state->process = UniqueHandle(info.hProcess);
    state->pid = info.dwProcessId;
    state->own_group = options.new_process_group;
    return Child(std::move(state));
}

}  // namespace zilvo::process

#endif  // _WIN32
