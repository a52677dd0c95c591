#include "storage/data_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zilvo::data_dir {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    if (const char* value = std::getenv(name)) {
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

}  // namespace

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
    std::filesystem::create_directory(folder, error);
    return error;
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
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file ? std::error_code{} : std::make_error_code(std::errc::io_error);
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
