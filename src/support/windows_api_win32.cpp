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
        return error_text(static_cast<unsigned long>(static_cast<DWORD>(code)));
    }
};

const SystemCategory& system_category() {
    static const SystemCategory category;
    return category;
}

}  // namespace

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
    if (!CloseHandle(file) && !result) {
        result = last_error();
    }
    return result;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return {};
}

}  // namespace zilvo::platform::windows_api

#endif  // _WIN32
