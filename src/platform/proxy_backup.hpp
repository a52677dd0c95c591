#pragma once

// The system-proxy backup file "proxy-state.json" in the data folder (APPDATA only): both platform
// layers keep the user's proxy values from before the first change in it, and restore from it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zilvo::platform::proxy_backup {

// "ZILVO VPN"/"proxy-state.json" under APPDATA; nothing when APPDATA is not set.
std::optional<std::filesystem::path> path();

// True when the file's metadata can be read.
bool exists(const std::filesystem::path& file);

// The whole file; none when it cannot be read for any reason.
std::optional<std::string> read(const std::filesystem::path& file);

// Creates the folder and replaces the file atomically, so that a torn write can never leave a
// damaged backup behind; the operating system's error text on failure.
std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view content);

// Deletes the file; the operating system's error text on failure.
std::expected<void, std::string> remove(const std::filesystem::path& file);

}  // namespace zilvo::platform::proxy_backup
