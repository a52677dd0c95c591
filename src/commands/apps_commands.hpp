#pragma once

// The installed desktop applications, offered to split tunnelling.

#include <expected>
#include <optional>
#include <string>
#include <vector>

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

// The desktop's applications (GIO's view of the XDG application folders): one row per program,
// the first entry of a program deciding its row, sorted by name without regard to case.
std::expected<std::vector<InstalledApp>, std::string> installed_apps_list_blocking();

// A garbled name (two U+FFFD, or four "?") is replaced by one made from the path.
InstalledApp normalize_app_name(InstalledApp app);
// "my-cool_app.beta.exe" gives "My Cool App Beta"; none without a file stem.
std::optional<std::string> app_name_from_path(std::string_view path);

}  // namespace zilvo::app_commands
