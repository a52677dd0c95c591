// Starting the installer on Windows: CreateProcessW with the file as the application name (no
// search path, no shell), no inherited handles, and both handles closed at once. This process
// runs elevated, so the installer does too.

#ifdef _WIN32

#include <windows.h>

#include <cwctype>

#include "core/installer_launcher.hpp"

namespace zilvo::installer_launcher {

namespace {

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
    return utf8;
}

std::string os_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length != 0 ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && std::iswspace(text.back())) {
        text.pop_back();
    }
    return text.empty() ? "Windows error " + std::to_string(code) : narrow(text);
}

class WindowsLauncher final : public InstallerLauncher {
  public:
    std::optional<std::string> unavailable() const override { return std::nullopt; }

    std::expected<void, std::string> start(const installer_file::InstallerFile& file) override {
        const std::wstring& program = file.path().native();
        // A Windows file name cannot hold a double quote, so quoting it is enough.
        std::wstring command_line = L"\"" + program + L"\" ";
        for (const char c : kSilentArgument) {
            command_line.push_back(static_cast<wchar_t>(c));
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                            nullptr, nullptr, &startup, &process)) {
            return std::unexpected(os_text(GetLastError()));
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return {};
    }
};

}  // namespace

std::shared_ptr<InstallerLauncher> system_installer_launcher() {
    static const auto launcher = std::make_shared<WindowsLauncher>();
    return launcher;
}

}  // namespace zilvo::installer_launcher

#endif
