#pragma once

// The per-user data folder "ZILVO VPN" and the three rules that find it from the environment.
// Nothing is cached: every call reads the environment again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zilvo::data_dir {

inline constexpr std::string_view kFolderName = "ZILVO VPN";
inline constexpr std::string_view kDiagnosticsFolder = "diagnostics";
inline constexpr std::string_view kManagedConfigsFolder = "managed-configs";

// APPDATA; else HOME, USERPROFILE or "." joined with ".config"; then "ZILVO VPN".
std::filesystem::path with_fallbacks();
// APPDATA, else "."; then "ZILVO VPN".
std::filesystem::path with_current_folder();
// APPDATA only; none without it.
std::optional<std::filesystem::path> without_fallback();

// An environment variable as UTF-8 text; none when it is unset or not valid Unicode. Windows
// reads it as UTF-16, so a name outside the ANSI code page arrives whole.
std::optional<std::string> environment_text(const char* name);

// Linux has no APPDATA: before any thread exists, point it at $XDG_CONFIG_HOME, else
// $HOME/.config, so every rule above works unchanged and children inherit it.
void ensure_appdata_set();

// Creates `folder` and its missing parents. Folders of the data tree are private to the user.
std::error_code create_private_folders(const std::filesystem::path& folder);

// One whole-file write that creates or truncates, without a temporary file or a flush. On POSIX
// systems new files are owner-only and a symbolic link at the last component is refused; the
// error carries the operating system's text.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace zilvo::data_dir
