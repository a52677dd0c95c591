#pragma once

// The per-user data folder "ZILVO VPN" and the three rules that find it from the environment.
// Nothing is cached: every call reads the environment again.

#include <cstddef>
#include <expected>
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
// An environment variable as a path, as the system holds it (Windows: the UTF-16 value); none
// when it is unset.
std::optional<std::filesystem::path> environment_path(const char* name);

// Linux has no APPDATA: before any thread exists, point it at $XDG_CONFIG_HOME, else
// $HOME/.config, so every rule above works unchanged and children inherit it.
void ensure_appdata_set();

// Creates `folder` and its missing parents, each new one private to the user (0700 on POSIX
// systems). `folder` itself is one of the client's own: found with access for others (made by
// an older version, or by a library), it is made private too. A link there counts as the folder
// only when it leads to a folder of the user's, made private like it; else it is an error.
std::error_code create_private_folders(const std::filesystem::path& folder);
// The same for a folder the client shares with others (the desktop's autostart folder): missing
// ones are made private, an existing one is left as it is.
std::error_code create_folders(const std::filesystem::path& folder);

// How open_private_file treats what it finds at the path.
enum class OpenMode {
    Truncate,   // create, or empty an existing file
    Exclusive,  // create; anything already there is an error (EEXIST)
    Replace,    // create anew: a link or other non-file there is removed first, never followed
};

#ifndef _WIN32
// Opens `path` for writing as a private file (0600, made so when it was wider) without following
// a link at its last component; only a regular file is accepted (a pipe is never waited on).
// The descriptor is close-on-exec; the error carries the operating system's text.
std::expected<int, std::error_code> open_private_file(const std::filesystem::path& path,
                                                      OpenMode mode);
#endif

#ifndef _WIN32
// Writes all of `bytes` into the file that open_private_file opens as `mode` asks; with `flush`,
// through to the disk before it returns.
std::error_code write_private(const std::filesystem::path& path, std::string_view bytes,
                              OpenMode mode, bool flush);
#endif

// One whole-file write that creates or truncates, without a temporary file or a flush. On POSIX
// systems the file is owner-only and a symbolic link at the last component is refused; the
// error carries the operating system's text.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);
// Why read_regular_file answered no bytes: nothing at the name, or something there that is not
// a readable regular file of at most the limit (a folder, a pipe, a link, a file too large or
// not readable).
enum class ReadProblem { Missing, Unusable };
// A link at the name is refused, or followed to a regular file only (files others put there,
// such as a package's desktop entries and icons, are often links to the package's own).
enum class Links { Refuse, Follow };
struct ReadFailure {
    ReadProblem problem;
    std::string reason;  // short English text for the log
};

// Opens without blocking (O_NONBLOCK | O_CLOEXEC, then fstat), takes only a regular file, follows
// a link only when told to and only to a regular file, reads at most `limit` bytes (more is
// Unusable), never throws.
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t limit,
                                                          Links links = Links::Refuse);

// Moves whatever is at `path` (file, directory, FIFO, link) aside to a fresh name beside it that
// never replaces an earlier copy; answers the new name.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path);

// read_regular_file for a file the client rewrites itself: anything unusable at the name is set
// aside, so that the next write can take the name again, and said once on standard error.
std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t limit);

// The bound of read_file for callers with no bound of their own.
inline constexpr std::size_t kDefaultReadLimit = 4 * 1024 * 1024;
// The whole file through read_regular_file, or none when it is missing or unusable.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t limit = kDefaultReadLimit);

}  // namespace zilvo::data_dir
