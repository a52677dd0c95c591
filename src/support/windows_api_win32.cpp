/*
 * Turns Win32 results into standard C++ types: error codes become std::error_code values,
 * environment variables become optional strings, and file writes and moves return their first
 * error. A held file is known by the volume serial number and file index read from an open handle.
 * The constructor and the delete both open through one helper, so they agree on what counts as a
 * regular file. Functions that return an error code take it from last_error right after the
 * failing call, before another call can replace it.
 */
#ifdef _WIN32

#include <windows.h>

#include <algorithm>

#include "support/windows_api.hpp"
#include "support/windows_text.hpp"

namespace zilvo::platform::windows_api {
namespace {

class SystemCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override {
        // std::error_code stores an int, so a code above INT_MAX is held as a negative number.
        // Going back through DWORD restores the 32 bits: 0x80070005 is stored as -2147024891 and
        // looked up as 0x80070005 again.
        return error_text(static_cast<unsigned long>(static_cast<DWORD>(code)));
    }
};

const SystemCategory& system_category() {
    // Error categories compare by address, so every code must refer to this one object for equal
    // codes to compare equal.
    static const SystemCategory category;
    return category;
}

// A handle on the file at `path` as itself (a reparse point is opened, not followed), sharing
// everything; with `access` beyond reading its attributes. Its volume and index, or none when it
// is not a regular file.
struct Opened {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::uint32_t volume = 0;
    std::uint64_t index = 0;
};

Opened open_regular(const std::filesystem::path& path, DWORD access) {
    Opened opened;
    // FILE_SHARE_DELETE matters here: while a HeldFile keeps its handle open, the later open with
    // DELETE access would otherwise fail with a sharing violation.
    opened.handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | access,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened.handle == INVALID_HANDLE_VALUE) {
        return opened;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(opened.handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        // Closed here so that a caller owns a handle only when the returned one is not
        // INVALID_HANDLE_VALUE.
        CloseHandle(opened.handle);
        opened.handle = INVALID_HANDLE_VALUE;
        return opened;
    }
    opened.volume = info.dwVolumeSerialNumber;
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined. High 1 and low
    // 5 give 0x100000005.
    opened.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return opened;
}

}  // namespace

HeldFile::HeldFile(const std::filesystem::path& path) {
    const Opened opened = open_regular(path, 0);
    if (opened.handle != INVALID_HANDLE_VALUE) {
        // Failure stays a null handle_, not INVALID_HANDLE_VALUE; valid() and the destructor test
        // for null.
        handle_ = opened.handle;
        volume_ = opened.volume;
        index_ = opened.index;
    }
}

HeldFile::~HeldFile() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
    }
}

bool HeldFile::delete_if_still_at(const std::filesystem::path& path) const {
    if (!valid()) {
        return false;
    }
    const Opened now = open_regular(path, DELETE);
    if (now.handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool deleted = false;
    // The comparison is reliable because handle_ is still open, which keeps the index from being
    // reused.
    if (now.volume == volume_ && now.index == index_) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        // This marks the file behind the handle for deletion; the removal itself happens as
        // handles on it are closed.
        deleted = SetFileInformationByHandle(now.handle, FileDispositionInfo, &disposition,
                                             sizeof disposition) != 0;
    }
    CloseHandle(now.handle);
    return deleted;
}

std::error_code system_error(unsigned long code) {
    return {static_cast<int>(code), system_category()};
}

std::error_code last_error() {
    return system_error(GetLastError());
}

std::optional<std::wstring> environment_value(std::string_view name) {
    const std::wstring wide_name = to_utf16(name);
    std::wstring value(64, L'\0');
    for (;;) {
        // A variable that is set but empty also returns 0, and a stale ERROR_ENVVAR_NOT_FOUND from
        // an earlier call would then make it look unset.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            // Zero is also the length of a variable that is set but empty.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::wstring();
        }
        // On success the length leaves out the null, so 63 characters fit in the first buffer. For
        // 64 the call returns 65, the buffer grows to 65, and the next pass returns 64. It loops
        // because the variable may grow between two calls.
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        // Too small: `length` is the size needed, the terminating null included.
        value.resize(length);
    }
}

std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                 bool flush) {
    // CREATE_ALWAYS empties an existing file at once, so a later failure does not bring the old
    // content back.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    std::error_code result;
    std::size_t written = 0;
    while (written < bytes.size()) {
        // WriteFile takes a 32-bit count, so large input goes out in pieces of at most 1 GiB: 2.5
        // GiB takes pieces of 1, 1 and 0.5.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr)) {
            result = last_error();
            break;
        }
        written += done;
    }
    if (!result && flush && !FlushFileBuffers(file)) {
        result = last_error();
    }
    // The handle is closed on every path after a successful open, but a close error is reported
    // only if nothing failed earlier.
    if (!CloseHandle(file) && !result) {
        result = last_error();
    }
    return result;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // MOVEFILE_COPY_ALLOWED is not passed, so a move to another volume fails instead of becoming a
    // copy.
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return {};
}

}  // namespace zilvo::platform::windows_api

#endif  // _WIN32
