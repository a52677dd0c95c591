#include "storage/data_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/path_text.hpp"
#include "support/text.hpp"

#ifdef _WIN32
#include <windows.h>

#include "support/windows_api.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zilvo::data_dir {

std::optional<std::filesystem::path> environment_path(const char* name) {
#ifdef _WIN32
    // The UTF-16 value as it is: the ANSI code page of getenv cannot hold every user's name.
    if (auto value = platform::windows_api::environment_value(name)) {
        return std::filesystem::path(std::move(*value));
    }
#else
    if (const char* value = std::getenv(name)) {
        return std::filesystem::path(value);
    }
#endif
    return std::nullopt;
}

std::optional<std::string> environment_text(const char* name) {
#ifdef _WIN32
    if (auto value = platform::windows_api::environment_value(name)) {
        return platform::windows_api::to_utf8(*value);
    }
#else
    if (const char* value = std::getenv(name); value != nullptr && text::is_valid_utf8(value)) {
        return std::string(value);
    }
#endif
    return std::nullopt;
}

std::filesystem::path with_fallbacks() {
    if (auto appdata = environment_path("APPDATA")) {
        return *appdata / kFolderName;
    }
    std::filesystem::path base = environment_path("HOME").value_or(
        environment_path("USERPROFILE").value_or(std::filesystem::path(".")));
    return base / ".config" / kFolderName;
}

std::filesystem::path with_current_folder() {
    return environment_path("APPDATA").value_or(std::filesystem::path(".")) / kFolderName;
}

std::optional<std::filesystem::path> without_fallback() {
    if (auto appdata = environment_path("APPDATA")) {
        return *appdata / kFolderName;
    }
    return std::nullopt;
}

void ensure_appdata_set() {
#ifndef _WIN32
    if (std::getenv("APPDATA") != nullptr) {
        return;
    }
    std::string base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::string(home) + "/.config";
    } else {
        return;
    }
    ::setenv("APPDATA", base.c_str(), 0);
#endif
}

namespace {

#ifndef _WIN32
std::error_code last_error() {
    return {errno, std::generic_category()};
}

class FolderCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "zilvo.folder"; }
    std::string message(int) const override {
        return "a link in place of a private folder leads to a folder of another user";
    }
};

std::error_code foreign_link_target() {
    static const FolderCategory category;
    return {1, category};
}

// Takes group and other access away from a folder of ours. A link in its place (the user's own
// choice of where the folder lives) is taken as the folder when it leads to a folder of the
// user's, which is then made private too; one leading to another user's folder is refused, so no
// secret is ever kept where others can read it.
std::error_code make_private(const std::filesystem::path& folder) {
    // O_DIRECTORY refuses anything but a folder before it is opened, so no FIFO or device at the
    // name can hold these opens; the files inside go through the one reader.
    bool linked = false;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        linked = true;
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        return last_error();
    }
    std::error_code result;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result = last_error();
    } else if (info.st_uid != ::geteuid()) {
        if (linked) {
            result = foreign_link_target();
        }
    } else if ((info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0) {
        result = last_error();
    }
    ::close(fd);
    return result;
}
#endif

std::error_code create_missing(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error)) {
        return {};
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent_error = create_missing(folder.parent_path())) {
            return parent_error;
        }
    }
#ifdef _WIN32
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
        const DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) {
            return platform::windows_api::system_error(code);
        }
        if (!std::filesystem::is_directory(folder, error)) {
            return error ? error : platform::windows_api::system_error(code);
        }
    }
    return {};
#else
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return last_error();
    }
    if (!std::filesystem::is_directory(folder, error)) {
        return error ? error : std::make_error_code(std::errc::not_a_directory);
    }
    return {};
#endif
}

}  // namespace

std::error_code create_folders(const std::filesystem::path& folder) {
    return create_missing(folder);
}

std::error_code create_private_folders(const std::filesystem::path& folder) {
    if (auto error = create_missing(folder)) {
        return error;
    }
#ifdef _WIN32
    return {};
#else
    return folder.empty() ? std::error_code{} : make_private(folder);
#endif
}

#ifndef _WIN32
std::expected<int, std::error_code> open_private_file(const std::filesystem::path& path,
                                                      OpenMode mode) {
    // Non-blocking only for the open itself: a pipe put there must not hold the writer.
    constexpr int kBase = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int flags = kBase | (mode == OpenMode::Truncate ? O_TRUNC : O_EXCL);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0 && mode == OpenMode::Replace && errno == EEXIST) {
        // Whatever is there (a file, a link, a pipe) goes; a link's target is never touched.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(last_error());
        }
        fd = ::open(path.c_str(), flags, 0600);
    }
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    struct stat info {};
    std::error_code error;
    if (::fstat(fd, &info) != 0) {
        error = last_error();
    } else if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::invalid_argument);
    } else if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
        // A file that existed with wider permissions becomes private too.
        error = last_error();
    } else if (const int status = ::fcntl(fd, F_GETFL);
               status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        error = last_error();
    }
    if (error) {
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}
#endif

#ifndef _WIN32
std::error_code write_private(const std::filesystem::path& path, std::string_view bytes,
                              OpenMode mode, bool flush) {
    auto fd = open_private_file(path, mode);
    if (!fd) {
        return fd.error();
    }
    std::error_code result;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(*fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result = last_error();
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (!result && flush && ::fsync(*fd) != 0) {
        result = last_error();
    }
    if (::close(*fd) != 0 && !result) {
        result = last_error();
    }
    return result;
}
#endif

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
#ifdef _WIN32
    return platform::windows_api::write_whole_file(path, bytes, false);
#else
    return write_private(path, bytes, OpenMode::Truncate, false);
#endif
}

namespace {

ReadFailure missing(std::string reason) {
    return {ReadProblem::Missing, std::move(reason)};
}

ReadFailure unusable(std::string reason) {
    return {ReadProblem::Unusable, std::move(reason)};
}

std::string too_large(std::size_t limit) {
    return "larger than " + std::to_string(limit) + " bytes";
}

// Reading one byte past the limit tells a file that grew since it was measured from one that
// fits; the buffer grows in steps so a file that shrank costs nothing.
constexpr std::size_t kReadStep = 64 * 1024;
std::size_t past_limit(std::size_t limit) {
    return limit < SIZE_MAX ? limit + 1 : limit;
}

// The whole of an open file measured at `size` bytes, at most `limit`; `read_some(buffer,
// length)` answers how many bytes it read, 0 at the end.
template <typename ReadSome>
std::expected<std::string, ReadFailure> read_bounded(std::uintmax_t size, std::size_t limit,
                                                     ReadSome read_some) {
    if (size > limit) {
        return std::unexpected(unusable(too_large(limit)));
    }
    std::string bytes;
    const std::size_t past = past_limit(limit);
    bytes.resize(std::min(past, static_cast<std::size_t>(size) + 1));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() >= past) {
                break;
            }
            bytes.resize(std::min(past, bytes.size() + kReadStep));
        }
        std::expected<std::size_t, ReadFailure> count =
            read_some(bytes.data() + done, bytes.size() - done);
        if (!count) {
            return std::unexpected(std::move(count.error()));
        }
        if (*count == 0) {
            break;
        }
        done += *count;
    }
    if (done > limit) {
        return std::unexpected(unusable(too_large(limit)));
    }
    bytes.resize(done);
    return bytes;
}

#ifdef _WIN32
class Handle {
  public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

std::expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path,
                                                     std::size_t limit, Links links) {
    // Backup semantics open a folder too, so that it is told apart from a refused open; the
    // reparse flag opens a link itself instead of its target.
    const DWORD link_flag = links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | link_flag, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return std::unexpected(missing("no such file"));
        }
        return std::unexpected(unusable("cannot open: " + windows_text::error_text(code)));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
        return std::unexpected(
            unusable("cannot inspect: " + windows_text::error_text(GetLastError())));
    }
    if (links == Links::Refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(unusable("a link, not followed"));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(unusable("a directory"));
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(unusable("not a regular file"));
    }
    const unsigned long long size =
        (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return read_bounded(
        size, limit,
        [&](char* buffer, std::size_t length) -> std::expected<std::size_t, ReadFailure> {
            DWORD count = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
            if (!ReadFile(file.get(), buffer, chunk, &count, nullptr)) {
                return std::unexpected(
                    unusable("read failed: " + windows_text::error_text(GetLastError())));
            }
            return count;
        });
}
#else
std::string errno_text(const char* what, int code) {
    return std::string(what) + ": " + std::generic_category().message(code);
}

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

std::expected<std::string, ReadFailure> read_regular(const std::filesystem::path& path,
                                                     std::size_t limit, Links links) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::Refuse) {
        flags |= O_NOFOLLOW;
    } else if (struct stat target{};
               ::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
        // What a link leads to may be anything: a device there is not even opened.
        return std::unexpected(unusable(kind_of(target.st_mode)));
    }
    // Non-blocking so that a FIFO at the name cannot hold the open.
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) {
            return std::unexpected(missing("no such file"));
        }
        if (code == ELOOP) {
            return std::unexpected(unusable("a symbolic link, not followed"));
        }
        return std::unexpected(unusable(errno_text("cannot open", code)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(unusable(errno_text("cannot inspect", errno)));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(unusable(kind_of(info.st_mode)));
    }
    if (info.st_size < 0) {
        return std::unexpected(unusable(too_large(limit)));
    }
    return read_bounded(
        static_cast<std::uintmax_t>(info.st_size), limit,
        [&](char* buffer, std::size_t length) -> std::expected<std::size_t, ReadFailure> {
            for (;;) {
                const ssize_t count = ::read(fd, buffer, length);
                if (count >= 0) {
                    return static_cast<std::size_t>(count);
                }
                if (errno != EINTR) {
                    return std::unexpected(unusable(errno_text("read failed", errno)));
                }
            }
        });
}
#endif

// A name beside `path` for its set-aside copy: the time it was moved, and a count when that
// second already holds one.
std::filesystem::path aside_name(const std::filesystem::path& path, unsigned attempt) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    auto name = path.filename();
    name += ".aside-";
    name += stamp;
    if (attempt > 0) {
        name += "-" + std::to_string(attempt + 1);
    }
    return path.parent_path() / name;
}

// Moves `from` to `to` unless something is already at `to` (EEXIST then).
std::error_code move_no_replace(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING an existing name is refused; a link moves as itself.
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) {
        const DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
            return std::make_error_code(std::errc::file_exists);
        }
        return platform::windows_api::system_error(code);
    }
    return {};
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return last_error();
    }
    // A file system without RENAME_NOREPLACE: a second name, then the first goes. A folder
    // cannot be linked; it is renamed onto a name found free just before.
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0) {
        return last_error();
    }
    if (!S_ISDIR(info.st_mode)) {
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
            return last_error();
        }
        return ::unlink(from.c_str()) == 0 ? std::error_code{} : last_error();
    }
    if (::lstat(to.c_str(), &info) == 0) {
        return std::make_error_code(std::errc::file_exists);
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
#endif
}

}  // namespace

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t limit, Links links) {
    try {
        return read_regular(path, limit, links);
    } catch (const std::exception& error) {
        // Out of memory for a large bound, or a path that cannot be converted.
        return std::unexpected(unusable(std::string("cannot read: ") + error.what()));
    }
}

std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& path) {
    try {
        constexpr unsigned kAttempts = 100;
        std::error_code error = std::make_error_code(std::errc::file_exists);
        for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
            const auto target = aside_name(path, attempt);
            error = move_no_replace(path, target);
            if (!error) {
                return target;
            }
            if (error != std::errc::file_exists) {
                break;
            }
        }
        return std::unexpected(error);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
}

std::optional<std::string> read_own_file(const std::filesystem::path& path, std::size_t limit) {
    auto bytes = read_regular_file(path, limit);
    if (bytes) {
        return std::move(*bytes);
    }
    if (bytes.error().problem == ReadProblem::Unusable) {
        const std::string name = path_text::to_utf8(path);
        auto moved = set_aside(path);
        const std::string outcome =
            moved ? "set aside as " + path_text::to_utf8(moved->filename())
                  : "and it cannot be set aside (" + moved.error().message() + ")";
        std::fprintf(stderr, "ZILVO VPN: %s is %s; %s\n", name.c_str(),
                     bytes.error().reason.c_str(), outcome.c_str());
        std::fflush(stderr);
    }
    return std::nullopt;
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    if (auto bytes = read_regular_file(path, limit)) {
        return std::move(*bytes);
    }
    return std::nullopt;
}

}  // namespace zilvo::data_dir
