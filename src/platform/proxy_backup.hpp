#pragma once

// The system-proxy backup file "proxy-state.json" in the data folder (APPDATA only): both platform
// layers keep the user's proxy values from before the first change in it, and restore from it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zilvo::platform::proxy_backup {

// Larger than any backup this system writes; a bigger file is not read.
inline constexpr std::size_t kMaxBytes = 64 * 1024;

// The name a damaged backup is kept under, beside the backup.
inline constexpr std::string_view kDamagedName = "proxy-state.damaged.json";

// "ZILVO VPN"/"proxy-state.json" under APPDATA; nothing when APPDATA is not set.
std::optional<std::filesystem::path> path();

// True when the file's metadata can be read.
bool exists(const std::filesystem::path& file);

// What stands at the backup's place.
struct Contents {
    enum class Kind {
        Missing,  // nothing, or nothing that can be opened
        Damaged,  // a link, something other than a file, or too large: never read
        Read,
    };
    Kind kind = Kind::Missing;
    std::string text;  // the bytes when read, the reason when damaged
};

// Reads the file without following a link at its place.
Contents read(const std::filesystem::path& file);

// Creates the folder and replaces the file atomically, so that a torn write can never leave a
// damaged backup behind; the operating system's error text on failure.
std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view content);

// Deletes the file; the operating system's error text on failure.
std::expected<void, std::string> remove(const std::filesystem::path& file);

// Moves a backup that cannot be restored from out of the way (to kDamagedName beside it, which
// replaces an older one), so that it blocks no later restore, and says so on standard error,
// once, with `reason`. The operating system's error text when it cannot be moved.
std::expected<void, std::string> set_aside(const std::filesystem::path& file,
                                           std::string_view reason);

}  // namespace zilvo::platform::proxy_backup
