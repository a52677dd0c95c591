#include "storage/data_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/text.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows_api.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zilvo::data_dir {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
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

}  // namespace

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
    if (auto appdata = env_path("APPDATA")) {
        return *appdata / kFolderName;
    }
    std::filesystem::path base =
        env_path("HOME").value_or(env_path("USERPROFILE").value_or(std::filesystem::path(".")));
    return base / ".config" / kFolderName;
}

std::filesystem::path with_current_folder() {
    return env_path("APPDATA").value_or(std::filesystem::path(".")) / kFolderName;
}

std::optional<std::filesystem::path> without_fallback() {
    if (auto appdata = env_path("APPDATA")) {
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

std::error_code create_private_folders(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error)) {
        return {};
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent_error = create_private_folders(folder.parent_path())) {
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
        return {errno, std::generic_category()};
    }
    if (!std::filesystem::is_directory(folder, error)) {
        return error ? error : std::make_error_code(std::errc::not_a_directory);
    }
    return {};
#endif
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
#ifdef _WIN32
    return platform::windows_api::write_whole_file(path, bytes, false);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return {errno, std::generic_category()};
    }
    std::error_code result;
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result = {errno, std::generic_category()};
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !result) {
        result = {errno, std::generic_category()};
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
