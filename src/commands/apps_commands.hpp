#pragma once

// The installed desktop applications, offered to split tunnelling.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_runner.hpp"
#include "support/json.hpp"

namespace zilvo::app_commands {

struct InstalledApp {
    std::string name;
    std::string process_name;
    std::string path;
    std::optional<std::string> icon_data_url;  // "data:image/png;base64,..."

    static constexpr auto json_fields = std::tuple{
        json::field("name", &InstalledApp::name, json::required),
        json::field("processName", &InstalledApp::process_name, json::required),
        json::field("path", &InstalledApp::path, json::required),
        json::field("iconDataUrl", &InstalledApp::icon_data_url),
    };
    static constexpr json::ArrayForm json_array_form{4, 4};
};

inline constexpr std::size_t kMaxApps = 220;
// The largest icon file read; an application icon of 256 pixels is far smaller.
inline constexpr long kMaxIconBytes = 512L * 1024;
// The bounds of the scan of the desktop's application folders: the entries read, the size of
// one, and how deep sub-folders are walked.
inline constexpr std::size_t kMaxDesktopEntries = 4096;
inline constexpr long kMaxDesktopEntryBytes = 512L * 1024;
inline constexpr int kMaxDesktopFolderDepth = 4;

// The desktop's applications: on Windows those of the PowerShell scan below; elsewhere the
// entries of the XDG application folders, one row per program, the first entry of a program
// deciding its row, sorted by name without regard to case. Only regular files are read, so no
// entry can block it. Blocks; runs on a task of its own.
std::expected<std::vector<InstalledApp>, std::string> installed_apps_list_blocking();

// The script that lists the shortcuts of the Start menus and desktops as JSON rows.
std::string_view installed_apps_script();
// Runs the script with `powershell` and reads its output; the error words name the step that
// failed ("installed_apps_powershell_failed: ", "installed_apps_powershell_exit: ",
// "installed_apps_json_failed: ").
std::expected<std::vector<InstalledApp>, std::string> installed_apps_from_powershell(
    platform::ProgramRunner& runner);
// The script's output: nothing, one row, or an array of rows; names repaired, order kept.
std::expected<std::vector<InstalledApp>, std::string> read_installed_apps_output(
    std::string_view output);

// A garbled name (two U+FFFD, or four "?") is replaced by one made from the path.
InstalledApp normalize_app_name(InstalledApp app);
// "my-cool_app.beta.exe" gives "My Cool App Beta"; none without a file stem.
std::optional<std::string> app_name_from_path(std::string_view path);

}  // namespace zilvo::app_commands
