#include "commands/apps_commands.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <filesystem>
#include <set>

#include "commands/context.hpp"
#include "support/crypto.hpp"
#include "support/text.hpp"

namespace zilvo::app_commands {

namespace {

std::size_t count_of(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

#ifndef _WIN32
// An entry's icon is any path a program of the user's may have written: only a regular file of
// a bounded size is read, and nothing may block the scan (a FIFO, a device, a file that grows).
// Package icons are often links to a file of the package, so a link is followed, to a regular
// file only.
std::optional<std::string> png_data_url(const std::filesystem::path& file) {
    static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
    struct stat seen {};
    if (::stat(file.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_size < static_cast<off_t>(kSignature.size()) || seen.st_size > kMaxIconBytes) {
        return std::nullopt;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat opened {};
    std::string bytes;
    // Checked again on what was opened: the path may have been swapped since.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size <= kMaxIconBytes) {
        bytes.resize(kSignature.size());
        std::size_t have = 0;
        auto fill = [&] {
            while (have < bytes.size()) {
                const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got <= 0) {
                    break;
                }
                have += static_cast<std::size_t>(got);
            }
        };
        fill();
        if (have == kSignature.size() && bytes == kSignature) {
            // One byte past the bound tells a file that grew since it was looked at.
            bytes.resize(static_cast<std::size_t>(kMaxIconBytes) + 1);
            fill();
        }
        bytes.resize(have);
    }
    ::close(fd);
    if (bytes.size() < kSignature.size() || bytes.size() > kMaxIconBytes ||
        !bytes.starts_with(kSignature)) {
        return std::nullopt;
    }
    return "data:image/png;base64," + crypto::base64_encode(bytes);
}

// The PNG of a themed icon name from the hicolor theme or pixmaps of the XDG data folders.
std::optional<std::string> themed_icon(const char* name) {
    std::vector<std::filesystem::path> roots{g_get_user_data_dir()};
    for (const char* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir) {
        roots.emplace_back(*dir);
    }
    static constexpr const char* kSizes[] = {"48x48", "64x64", "128x128", "256x256", "32x32"};
    for (const auto& root : roots) {
        for (const char* size : kSizes) {
            auto file = root / "icons" / "hicolor" / size / "apps" / (std::string(name) + ".png");
            if (auto url = png_data_url(file)) {
                return url;
            }
        }
        if (auto url = png_data_url(root / "pixmaps" / (std::string(name) + ".png"))) {
            return url;
        }
    }
    return std::nullopt;
}

std::optional<std::string> icon_of(GAppInfo* info) {
    GIcon* icon = g_app_info_get_icon(info);
    if (icon == nullptr) {
        return std::nullopt;
    }
    if (G_IS_FILE_ICON(icon)) {
        char* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)));
        std::optional<std::string> url = path ? png_data_url(path) : std::nullopt;
        g_free(path);
        return url;
    }
    if (G_IS_THEMED_ICON(icon)) {
        for (const char* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name;
             ++name) {
            if (auto url = themed_icon(*name)) {
                return url;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> program_path(GAppInfo* info) {
    const char* executable = g_app_info_get_executable(info);
    if (executable == nullptr || *executable == '\0') {
        return std::nullopt;
    }
    char* found = g_find_program_in_path(executable);
    if (found == nullptr) {
        return std::nullopt;
    }
    std::string path(found);
    g_free(found);
    return path;
}

#endif

}  // namespace

std::expected<std::vector<InstalledApp>, std::string> installed_apps_list_blocking() {
#ifdef _WIN32
    return installed_apps_from_powershell(*platform::system_program_runner());
#else
    std::vector<InstalledApp> apps;
    std::set<std::string> seen;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item != nullptr; item = item->next) {
        auto* info = G_APP_INFO(item->data);
        if (!g_app_info_should_show(info)) {
            continue;
        }
        auto path = program_path(info);
        if (!path || !seen.insert(text::to_lower(*path)).second) {
            continue;
        }
        const char* name = g_app_info_get_name(info);
        apps.push_back(InstalledApp{name ? name : "",
                                    std::filesystem::path(*path).filename().string(), *path,
                                    icon_of(info)});
    }
    g_list_free_full(all, g_object_unref);
    std::ranges::stable_sort(apps, [](const InstalledApp& a, const InstalledApp& b) {
        return text::to_lower(a.name) < text::to_lower(b.name);
    });
    if (apps.size() > kMaxApps) {
        apps.resize(kMaxApps);
    }
    for (auto& app : apps) {
        app = normalize_app_name(std::move(app));
    }
    return apps;
#endif
}

InstalledApp normalize_app_name(InstalledApp app) {
    const bool garbled = count_of(app.name, "\xEF\xBF\xBD") >= 2 || count_of(app.name, "?") >= 4;
    if (garbled) {
        app.name = app_name_from_path(app.path).value_or(app.process_name);
    }
    return app;
}

std::optional<std::string> app_name_from_path(std::string_view path) {
    const auto slash = path.find_last_of("\\/");
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty()) {
        return std::nullopt;
    }
    const auto dot = last.rfind('.');
    std::string_view stem = dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot);
    const std::string clean = text::from_utf8_lossy(stem);
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : clean + "-") {
        if (c == '-' || c == '_' || c == '.') {
            if (!piece.empty()) {
                pieces.push_back(text::upper_first(piece));
            }
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (pieces.empty()) {
        return std::nullopt;
    }
    std::string name = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        name += " " + pieces[i];
    }
    return name;
}

}  // namespace zilvo::app_commands

namespace zilvo::commands {

void register_apps_commands(dispatcher::Dispatcher& commands, const CommandContext&) {
    commands.set_handler("installed_apps_list",
                         [](const nlohmann::ordered_json&) -> dispatcher::Reply {
                             auto apps = app_commands::installed_apps_list_blocking();
                             if (!apps) {
                                 return std::unexpected(apps.error());
                             }
                             auto list = nlohmann::ordered_json::array();
                             for (const auto& app : *apps) {
                                 list.push_back(json::to_ordered(app));
                             }
                             return list;
                         });
}

}  // namespace zilvo::commands
