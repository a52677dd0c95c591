/*
 * Creates folders and replaces files whole: the bytes go to a randomly named sibling, which is
 * then renamed over the target, so a failed write leaves the old content in place. The POSIX
 * branch also gives what it creates owner-only modes and flushes the data to disk before the
 * rename.
 */
#include "platform/private_file.hpp"

#include <array>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fstream>
#include <random>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace zilvo::platform::private_file {

std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::uint64_t number) {
    // Sixteen hex digits and the terminating zero. With number 255, "proxy-state.json" becomes
    // "proxy-state.tmp-00000000000000ff", in the same folder so that the rename stays on one file
    // system.
    std::array<char, 17> digits{};
    std::snprintf(digits.data(), digits.size(), "%016llx", static_cast<unsigned long long>(number));
    std::filesystem::path sibling = target;
    sibling.replace_extension(std::string("tmp-") + digits.data());
    return sibling;
}

#ifdef _WIN32

std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return std::unexpected(error);
    }
    return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::string_view bytes) {
    std::random_device device;
    const std::uint64_t number = (static_cast<std::uint64_t>(device()) << 32) | device();
    const auto temporary = temporary_sibling(target, number);
    std::error_code error;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        // A failed open, write or flush all leave the stream in a failed state, so one test covers
        // them. The block then closes the file before it is renamed or removed.
        if (!out) {
            error = std::make_error_code(std::errc::io_error);
        }
    }
    if (!error) {
        std::filesystem::rename(temporary, target, error);
    }
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(error);
    }
    return {};
}

#else

namespace {

// Call it right after the failing call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

}  // namespace

std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (partial == partial.root_path()) {
            continue;
        }
        // Folders already there keep their mode; only new ones get 0700. EEXIST also comes back
        // for a plain file, which is why the finished path is checked with stat below.
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(last_error());
        }
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::string_view bytes) {
    std::uint64_t number = 0;
    if (getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) {
        return std::unexpected(last_error());
    }
    const auto temporary = temporary_sibling(target, number);
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    std::error_code error;
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at
        // offset 4 with 6 left.
        const ssize_t got = write(fd, bytes.data() + written, bytes.size() - written);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = last_error();
            break;
        }
        written += static_cast<std::size_t>(got);
    }
    // Without this, a crash soon after the rename could leave the target's name on incomplete
    // data.
    if (!error && fsync(fd) != 0) {
        error = last_error();
    }
    // The descriptor is closed on every path, but an earlier error is the one reported.
    if (close(fd) != 0 && !error) {
        error = last_error();
    }
    if (!error && rename(temporary.c_str(), target.c_str()) != 0) {
        error = last_error();
    }
    if (error) {
        unlink(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

#endif

}  // namespace zilvo::platform::private_file
