#include "platform/proxy_backup.hpp"

#include <cstdio>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#else
#include <fstream>
#include <iterator>
#endif

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo::platform::proxy_backup {

namespace {

Contents damaged(std::string reason) {
    return {Contents::Kind::Damaged, std::move(reason)};
}

const std::string kTooLarge = "larger than " + std::to_string(kMaxBytes) + " bytes";

}  // namespace

std::optional<std::filesystem::path> path() {
    auto folder = data_dir::without_fallback();
    if (!folder) {
        return std::nullopt;
    }
    return *folder / "proxy-state.json";
}

bool exists(const std::filesystem::path& file) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

Contents read(const std::filesystem::path& file) {
#ifndef _WIN32
    // Non-blocking, so that a pipe put in its place cannot hold the restore.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            return damaged("a symbolic link");
        }
        return {};
    }
    struct stat info {};
    Contents contents;
    if (::fstat(fd, &info) != 0) {
        contents = {};
    } else if (!S_ISREG(info.st_mode)) {
        contents = damaged("not a regular file");
    } else if (static_cast<std::uintmax_t>(info.st_size) > kMaxBytes) {
        contents = damaged(kTooLarge);
    } else {
        contents.kind = Contents::Kind::Read;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                contents = {};
                break;
            }
            if (n == 0) {
                break;
            }
            contents.text.append(buffer, static_cast<std::size_t>(n));
            if (contents.text.size() > kMaxBytes) {
                contents = damaged(kTooLarge);
                break;
            }
        }
    }
    ::close(fd);
    return contents;
#else
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    if (error || status.type() == std::filesystem::file_type::not_found) {
        return {};
    }
    if (std::filesystem::is_symlink(status)) {
        return damaged("a symbolic link");
    }
    if (!std::filesystem::is_regular_file(status)) {
        return damaged("not a regular file");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    Contents contents{Contents::Kind::Read, {}};
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        contents.text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (contents.text.size() > kMaxBytes) {
            return damaged(kTooLarge);
        }
    }
    if (in.bad()) {
        return {};
    }
    return contents;
#endif
}

std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view content) {
    if (auto error = data_dir::create_private_folders(file.parent_path())) {
        return std::unexpected(error.message());
    }
    if (auto error = secure_storage::write_private_file_atomic(file, content)) {
        return std::unexpected(error.message());
    }
    return {};
}

std::expected<void, std::string> remove(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::remove(file, error) && !error) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) {
        return std::unexpected(error.message());
    }
    return {};
}

std::expected<void, std::string> set_aside(const std::filesystem::path& file,
                                           std::string_view reason) {
    const auto kept = file.parent_path() / kDamagedName;
    std::error_code error;
    // A rename moves a link itself, never what it points at.
    std::filesystem::rename(file, kept, error);
    if (error) {
        return std::unexpected(error.message());
    }
    std::fprintf(stderr,
                 "ZILVO VPN proxy backup: %s cannot be restored from (%.*s); kept as %s, and the "
                 "proxy switched off only where it still pointed at the client\n",
                 file.filename().string().c_str(), static_cast<int>(reason.size()), reason.data(),
                 kept.filename().string().c_str());
    std::fflush(stderr);
    return {};
}

}  // namespace zilvo::platform::proxy_backup
