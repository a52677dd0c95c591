// The running executable's path on Windows.

#ifdef _WIN32

#include <windows.h>

#include <string>

#include "platform/program_runner.hpp"
#include "support/windows_api.hpp"

namespace zilvo::platform {

using windows_api::error_text;
using windows_api::to_utf8_lossy;

std::expected<std::string, std::string> current_executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::unexpected(error_text(GetLastError()));
        }
        // A fitting path returns its length without the terminator, a truncated one the buffer's
        // size: with 260 characters of room, 259 is whole and 260 is cut.
        if (length < path.size()) {
            path.resize(length);
            return to_utf8_lossy(path);
        }
        // Truncated: try again with room for a long path.
        if (path.size() >= 32768) {
            return std::unexpected(error_text(ERROR_INSUFFICIENT_BUFFER));
        }
        // The sizes run 260, 520 and so on up to 33280, which is the last one tried before giving
        // up.
        path.resize(path.size() * 2);
    }
}

}  // namespace zilvo::platform

#endif
