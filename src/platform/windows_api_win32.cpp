/*
 * Wraps Win32 calls so that callers get standard strings, optionals and error codes instead of
 * handles, system buffers and GetLastError. Both conversions from UTF-16 use one decoder and
 * differ in a single flag. A failure becomes a code of one shared category, and error_text builds
 * its message only when somebody asks for it. The thread's last error can be overwritten by the
 * next system call, so it must be read directly after the call that failed.
 */
#ifdef _WIN32

#include <windows.h>

#include <algorithm>

#include "platform/windows_api.hpp"

namespace zilvo::platform::windows_api {
namespace {

class SystemCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }
    // The code was stored as a signed int; going back through DWORD restores its 32 bits, so
    // -2147024891 is looked up as 0x80070005.
    std::string message(int code) const override {
        return error_text(static_cast<unsigned long>(static_cast<DWORD>(code)));
    }
};

// Error categories are compared by address, so every code must refer to this one object; it is
// built on first use.
const SystemCategory& system_category() {
    static const SystemCategory category;
    return category;
}

// Appends one code point in one to four bytes: U+20AC takes the three-byte branch and gives E2 82
// AC. There is no range check here; decode passes no surrogates and nothing above U+10FFFF.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes UTF-16; an unpaired surrogate gives U+FFFD, or stops the decoding when `strict`.
std::optional<std::string> decode(std::wstring_view text, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        // A high surrogate counts only with a low one right behind it, and the length is tested
        // before that unit is read. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) +
                              (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            // Steps over the low half, which would otherwise be taken for an unpaired surrogate in
            // the next round.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (strict) {
                return std::nullopt;
            }
            put_utf8(out, 0xFFFD);
        } else {
            put_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::wstring to_utf16(std::string_view text) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    // The first call only measures and the second fills the buffer. Because the length is passed
    // explicitly, no terminating null is counted.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string to_utf8_lossy(std::wstring_view text) {
    // Without `strict` the decoder has no path that returns nullopt, so the result can be
    // dereferenced unchecked.
    return *decode(text, false);
}

std::optional<std::string> to_utf8(std::wstring_view text) {
    return decode(text, true);
}

std::string error_text(unsigned long code) {
    // The system allocates this buffer and stores its address here, hence the cast below; the text
    // is copied before LocalFree releases it. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as no arguments are supplied for them.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length != 0 ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return text.empty() ? "Windows error " + std::to_string(code) : to_utf8_lossy(text);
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
        // An empty variable may leave the last error untouched, so a stale ERROR_ENVVAR_NOT_FOUND
        // from earlier would make it look unset.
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
        // On success the length excludes the null and is below the buffer size. A value of 100
        // characters first returns 101, then 100 in a buffer of 101. The loop repeats because the
        // variable can grow between two calls.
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
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    std::error_code result;
    std::size_t written = 0;
    // WriteFile takes a 32-bit count, so large content goes out in pieces of at most 1 GiB, and
    // `written` advances by what was really accepted. Empty content skips the loop and leaves an
    // empty file.
    while (written < bytes.size()) {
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
    // The handle is closed after a failed write too, and an error from closing is reported only
    // when no earlier one exists.
    if (!CloseHandle(file) && !result) {
        result = last_error();
    }
    return result;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Copying is not allowed by these flags, so a move to another volume fails instead of turning
    // into a copy.
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return {};
}

}  // namespace zilvo::platform::windows_api

#endif  // _WIN32
