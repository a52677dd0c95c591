#include "storage/data_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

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

// Takes group and other access away from a folder of ours; a link is left as it is.
std::error_code make_private(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link there (to a folder: the caller made sure) is refused as ELOOP or ENOTDIR.
        return errno == ELOOP || errno == ENOTDIR ? std::error_code{} : last_error();
    }
    std::error_code result;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        result = last_error();
    } else if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 &&
               ::fchmod(fd, info.st_mode & 0700) != 0) {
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

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
#ifdef _WIN32
    return platform::windows_api::write_whole_file(path, bytes, false);
#else
    auto fd = open_private_file(path, OpenMode::Truncate);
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
    if (::close(*fd) != 0 && !result) {
        result = last_error();
    }
    return result;
#endif
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace zilvo::data_dir
