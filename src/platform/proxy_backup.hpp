#pragma once

// The system-proxy backup file "proxy-state.json" in the data folder (APPDATA only): both platform
// layers keep the user's proxy values from before the first change in it, and restore from it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zilvo::platform::proxy_backup {

// Larger than any backup this system writes; a bigger file is not read.
inline constexpr std::size_t kMaxBytes = 64 * 1024;

// "ZILVO VPN"/"proxy-state.json" under APPDATA; nothing when APPDATA is not set.
std::optional<std::filesystem::path> path();

// True when the file's metadata can be read.
bool exists(const std::filesystem::path& file);

// What stands at the backup's place.
struct Contents {
    enum class Kind {
        Missing,  // nothing there
        Damaged,  // there, but not read: a link, not a file, too large, or not readable
        Read,
    };
    Kind kind = Kind::Missing;
    std::string text;  // the bytes when read, the reason when damaged
};

// Reads the file through the data folder's one reader: without blocking, following no link.
Contents read(const std::filesystem::path& file);

// Creates the folder and replaces the file atomically, so that a torn write can never leave a
// damaged backup behind; the operating system's error text on failure.
std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view content);

// Deletes the file; the operating system's error text on failure.
std::expected<void, std::string> remove(const std::filesystem::path& file);

// Moves a backup that cannot be restored from out of the way, to a fresh name beside it that
// never replaces an earlier copy, so that it blocks no later restore or backup, and says so on
// standard error, once, with `reason` and `what_next`. The operating system's error text when
// it cannot be moved.
std::expected<void, std::string> set_aside(const std::filesystem::path& file,
                                           std::string_view reason, std::string_view what_next);

// What a restore says it does after setting a backup aside.
inline constexpr std::string_view kRestoreGoesOn =
    "the proxy switched off only where it still pointed at the client";

// Before the first change of the proxy: makes sure a backup the restore can read back is in
// place. A readable one that `restorable` accepts is kept as it is; with none, `save_current`
// saves the current values. One that cannot be restored from is set aside and the current values
// saved instead, unless they are the client's own (`current_is_ours`): they are then nothing of
// the user's, and the restore deals with that backup. When it cannot be set aside, the error
// says why, and the proxy must not be changed.
std::expected<void, std::string> ensure_restorable(
    const std::filesystem::path& file,
    const std::function<std::expected<void, std::string>(const std::string&)>& restorable,
    const std::function<bool()>& current_is_ours,
    const std::function<std::expected<void, std::string>()>& save_current);

}  // namespace zilvo::platform::proxy_backup
