#include "commands/apps_commands.hpp"

#ifndef _WIN32
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#endif

#include <algorithm>
#include <filesystem>
#include <set>

#include "commands/context.hpp"
#include "storage/data_dir.hpp"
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
// Any program of the user's may have written or linked these files: only a regular file of a
// bounded size is read, and nothing may block. Packages link their icons and entries to files of
// theirs, so a link is followed, to a regular file only.
auto read_entry_file(const std::filesystem::path& file, long max_bytes) {
    return data_dir::read_regular_file(file, static_cast<std::size_t>(max_bytes),
                                       data_dir::Links::Follow);
}

std::optional<std::string> png_data_url(const std::filesystem::path& file) {
    static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
    auto bytes = read_entry_file(file, kMaxIconBytes);
    if (!bytes || !bytes->starts_with(kSignature)) {
        return std::nullopt;
    }
    return "data:image/png;base64," + crypto::base64_encode(*bytes);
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

// The desktop entries of one applications folder with their ids ("sub/x.desktop" is
// "sub-x.desktop"), in name order. Sub-folders are walked, links to them are not; the names
// looked at and the depth are bounded, so a folder of the user's cannot make the scan endless.
struct EntryWalk {
    std::vector<std::pair<std::string, std::filesystem::path>> found;
    std::size_t names_left = 4 * kMaxDesktopEntries;
};

void desktop_entries(const std::filesystem::path& folder, const std::string& prefix, int depth,
                     EntryWalk& walk) {
    std::error_code error;
    std::vector<std::filesystem::directory_entry> entries;
    for (std::filesystem::directory_iterator it(folder, error), end;
         !error && it != end && walk.names_left > 0; it.increment(error)) {
        entries.push_back(*it);
        --walk.names_left;
    }
    std::ranges::sort(entries);
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory(error) && !entry.is_symlink(error)) {
            if (depth < kMaxDesktopFolderDepth) {
                desktop_entries(entry.path(), prefix + name + "-", depth + 1, walk);
            }
        } else if (name.ends_with(".desktop")) {
            walk.found.emplace_back(prefix + name, entry.path());
        }
    }
}

// Not GIO's scan of the application folders: it opens every entry as it comes, so a FIFO among
// them blocks it for good, and it holds the lock that opening a link needs as well. Entries are
// read here, each only when it is a regular file of a bounded size; the folders are taken in
// the desktop's order, where an id seen first hides the same id further on.
std::vector<GAppInfo*> desktop_applications() {
    std::vector<std::filesystem::path> roots{std::filesystem::path(g_get_user_data_dir())};
    for (const char* const* dir = g_get_system_data_dirs(); dir && *dir; ++dir) {
        roots.emplace_back(*dir);
    }
    std::vector<GAppInfo*> apps;
    std::set<std::string> ids;
    std::size_t read = 0;
    for (const auto& root : roots) {
        EntryWalk walk;
        desktop_entries(root / "applications", "", 0, walk);
        for (const auto& [id, file] : walk.found) {
            if (ids.contains(id) || read >= kMaxDesktopEntries) {
                continue;
            }
            auto text = read_entry_file(file, kMaxDesktopEntryBytes);
            if (!text) {
                continue;
            }
            ++read;
            GKeyFile* keys = g_key_file_new();
            const bool loaded = g_key_file_load_from_data(keys, text->data(), text->size(),
                                                          G_KEY_FILE_NONE, nullptr) == TRUE;
            if (loaded) {
                ids.insert(id);
            }
            const bool hidden =
                loaded && g_key_file_get_boolean(keys, G_KEY_FILE_DESKTOP_GROUP,
                                                 G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr) == TRUE;
            GDesktopAppInfo* info =
                loaded && !hidden ? g_desktop_app_info_new_from_keyfile(keys) : nullptr;
            g_key_file_unref(keys);
            if (info != nullptr) {
                apps.push_back(G_APP_INFO(info));
            }
        }
    }
    return apps;
}

#endif

}  // namespace

std::expected<std::vector<InstalledApp>, std::string> installed_apps_list_blocking() {
#ifdef _WIN32
    return installed_apps_from_powershell(*platform::system_program_runner());
#else
    std::vector<InstalledApp> apps;
    std::set<std::string> seen;
    for (GAppInfo* info : desktop_applications()) {
        auto path = g_app_info_should_show(info) ? program_path(info) : std::nullopt;
        if (path && seen.insert(text::to_lower(*path)).second) {
            const char* name = g_app_info_get_name(info);
            apps.push_back(InstalledApp{name ? name : "",
                                        std::filesystem::path(*path).filename().string(), *path,
                                        icon_of(info)});
        }
        g_object_unref(info);
    }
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
