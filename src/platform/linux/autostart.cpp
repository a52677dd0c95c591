/*
 * Starts the program at login through an XDG autostart desktop entry. Enabling works out the
 * user's configuration folder, creates the autostart folder and writes the entry atomically;
 * disabling deletes that one file. Both directions use the same path, so after a change of file
 * name, disabling would no longer find an entry written earlier.
 */
#include "platform/linux/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/program_runner.hpp"
#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo::platform::linux_platform {

std::optional<std::filesystem::path> autostart_entry_path() {
    std::filesystem::path base;
    // The XDG base directory rules make a relative path invalid, so a value not starting with "/",
    // an empty one included, falls back to HOME.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "autostart" / "zilvo-vpn.desktop";
}

std::string autostart_entry(std::string_view executable) {
    // Exec= is one quoted argument: inside the quotes `"`, `` ` ``, `$` and `\` take a backslash,
    // `%` is doubled (field codes), and the value as a whole escapes `\` and control characters.
    std::string quoted = "\"";
    for (const char c : executable) {
        switch (c) {
            case '"':
            case '`':
            case '$':
                // Two backslashes reach the file because it is unescaped twice, first as a string
                // value, then as a quoted argument: /opt/a$b is written /opt/a\\$b, becomes
                // /opt/a\$b, then /opt/a$b.
                quoted += "\\\\";
                quoted += c;
                break;
            case '\\':
                // Four backslashes in the file for one in the path: the first pass halves them to
                // two, the second to one.
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=ZILVO VPN\n"
           "Exec=" +
           quoted +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, LinuxPlatformError> set_autostart(
    bool enabled, const std::expected<std::string, std::string>& executable) {
    if (!executable) {
        return std::unexpected(
            LinuxPlatformError{"cannot resolve current exe: " + executable.error()});
    }
    const auto entry = autostart_entry_path();
    if (!entry) {
        return std::unexpected(
            LinuxPlatformError{"cannot resolve autostart folder: HOME is unavailable"});
    }
    if (!enabled) {
        // As with the registry entry, a missing entry is nothing to remove.
        std::error_code ignored;
        std::filesystem::remove(*entry, ignored);
        return {};
    }
    // The autostart folder may not exist yet, and the entry cannot be created without it. A result
    // that tests true is a failure here.
    if (auto error = data_dir::create_folders(entry->parent_path())) {
        return std::unexpected(LinuxPlatformError{error.message()});
    }
    if (auto error =
            secure_storage::write_private_file_atomic(*entry, autostart_entry(*executable))) {
        return std::unexpected(LinuxPlatformError{error.message()});
    }
    return {};
}

std::expected<void, LinuxPlatformError> set_autostart(bool enabled) {
    return set_autostart(enabled, current_executable_path());
}

}  // namespace zilvo::platform::linux_platform
