// Starting the installer on Windows: CreateProcessW with the file as the application name (no
// search path, no shell), no inherited handles, and both handles closed at once. This process
// runs elevated, so the installer does too.

#ifdef _WIN32

#include <windows.h>

#include "support/windows_text.hpp"
#include "update/installer_launcher.hpp"

namespace zilvo::installer_launcher {

namespace {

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
            return std::unexpected(windows_text::error_text(GetLastError()));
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
