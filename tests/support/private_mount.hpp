#pragma once

// Tests that need file systems of their own (a tiny tmpfs that fills up, one made read-only): the
// test runs itself again inside a private user and mount namespace (`unshare -rm`, mapped to
// root there), where its mounts are invisible to the machine and vanish with the run; the outer
// run takes the inner verdict. Where namespaces are unavailable the test is skipped.
//
//   TEST(Suite, Name) {
//       if (!zilvo::private_mount::enter()) return;  // the outer run ends here
//       zilvo::private_mount::Obstructed folder(data_folder, Obstacle::NoRoom);
//       ... write the files the save will find ...
//       folder.engage(target.parent_path(), bytes_of_the_save);
//       ... the save must fail and leave everything as it was ...
//   }

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "support/namespace_rerun.hpp"

namespace zilvo::private_mount {

inline constexpr const char* kInsideVariable = "ZILVO_TEST_PRIVATE_MOUNT";

// True inside the namespace. Outside it runs the current test in one and returns false, having
// recorded the inner run's failure, or a skip.
inline bool enter() {
    const std::string ours = std::filesystem::read_symlink("/proc/self/ns/mnt").string();
    if (const char* outer = std::getenv(kInsideVariable); outer != nullptr) {
        // The variable holds the mount namespace of the run that started this one.
        EXPECT_NE(ours, outer) << "not in a private mount namespace";
        return ours != outer;
    }
    namespace_rerun::run_current_test("-rm", kInsideVariable, ours, "user and mount");
    return false;
}

// Everything under a folder: each file's path relative to it and its bytes, or for a long file
// its size and a hash of them, so that a difference reads well (folders as "/").
inline std::map<std::string, std::string> contents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_directory()) {
            found[name] = "/";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            found[name] = bytes.size() <= 200 ? bytes
                                              : std::to_string(bytes.size()) + " bytes, hash " +
                                                    std::to_string(std::hash<std::string>{}(bytes));
        }
    }
    return found;
}

// What a save finds in its folder. The first three fill the folder's own small tmpfs.
enum class Obstacle {
    NoRoom,              // not a page left
    OnePageShort,        // room for all of the write but its last page
    NoInode,             // pages to spare, but no file can be created
    FolderMode0500,      // the file's folder is r-x for its owner, with no override of that
    ReadOnlyFileSystem,  // the tmpfs remounted read-only, which binds root too
};

inline constexpr Obstacle kObstacles[] = {Obstacle::NoRoom, Obstacle::OnePageShort,
                                          Obstacle::NoInode, Obstacle::FolderMode0500,
                                          Obstacle::ReadOnlyFileSystem};

inline const char* name(Obstacle obstacle) {
    switch (obstacle) {
        case Obstacle::NoRoom:
            return "no room";
        case Obstacle::OnePageShort:
            return "one page short";
        case Obstacle::NoInode:
            return "no inode";
        case Obstacle::FolderMode0500:
            return "folder mode 0500";
        case Obstacle::ReadOnlyFileSystem:
            return "read-only file system";
    }
    return "?";
}

// The operating system's text that a save under the obstacle must pass on.
inline std::string error_text(Obstacle obstacle) {
    switch (obstacle) {
        case Obstacle::FolderMode0500:
            return std::strerror(EACCES);
        case Obstacle::ReadOnlyFileSystem:
            return std::strerror(EROFS);
        default:
            return std::strerror(ENOSPC);
    }
}

// Raises or lowers the overrides of file permissions in this process's effective set (it keeps
// them permitted, so they can come back).
inline bool set_permission_overrides(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective =
        on ? data[0].effective | (data[0].permitted & mask) : data[0].effective & ~mask;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A tmpfs of its own at a folder, with an obstacle for the save; everything is undone, the mount
// last, when it goes out of scope. Failures to set up are test failures.
class Obstructed {
  public:
    static constexpr std::size_t kPages = 64;
    static constexpr std::size_t kInodes = 64;

    Obstructed(std::filesystem::path folder, Obstacle obstacle)
        : folder_(std::move(folder)), obstacle_(obstacle) {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + std::to_string(kPages * page_size()) +
                                    ",nr_inodes=" + std::to_string(kInodes) + ",mode=0700";
        mounted_ = ::mount("zilvo-test", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           options.c_str()) == 0;
        EXPECT_TRUE(mounted_) << "tmpfs at " << folder_ << ": " << std::strerror(errno);
    }
    ~Obstructed() {
        if (!locked_.empty()) {
            std::error_code error;
            std::filesystem::permissions(locked_, std::filesystem::perms::owner_all, error);
            EXPECT_FALSE(error) << error.message();
        }
        if (overrides_lowered_) {
            EXPECT_TRUE(set_permission_overrides(true));
        }
        if (mounted_) {
            EXPECT_EQ(::umount2(folder_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }
    Obstructed(const Obstructed&) = delete;
    Obstructed& operator=(const Obstructed&) = delete;

    static std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

    // Puts the obstacle in place for a write of `bytes` into `file_folder` (inside the tmpfs).
    void engage(const std::filesystem::path& file_folder, std::size_t bytes) {
        // Never fill or lock a file system that is not the test's own.
        ASSERT_TRUE(mounted_);
        switch (obstacle_) {
            case Obstacle::NoRoom:
                fill_pages(0);
                break;
            case Obstacle::OnePageShort: {
                const std::size_t pages = (bytes + page_size() - 1) / page_size();
                fill_pages(pages > 0 ? pages - 1 : 0);
                break;
            }
            case Obstacle::NoInode:
                use_up_inodes();
                break;
            case Obstacle::FolderMode0500:
                std::filesystem::permissions(file_folder, std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_exec);
                locked_ = file_folder;
                overrides_lowered_ = set_permission_overrides(false);
                ASSERT_TRUE(overrides_lowered_) << std::strerror(errno);
                break;
            case Obstacle::ReadOnlyFileSystem:
                ASSERT_EQ(::mount(nullptr, folder_.c_str(), nullptr,
                                  MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
                          0)
                    << std::strerror(errno);
                break;
        }
    }

  private:
    // Fills the tmpfs with one file, then gives `pages` pages back.
    void fill_pages(std::size_t pages) {
        const auto filler = folder_ / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string page(page_size(), 'f');
        std::size_t written = 0;
        errno = 0;
        while (written <= kPages * page_size() &&
               ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
            written += page.size();
        }
        const int full = errno;
        ::close(fd);
        ASSERT_EQ(full, ENOSPC) << std::strerror(full);
        std::error_code error;
        std::filesystem::resize_file(filler, written - std::min(written, pages * page_size()),
                                     error);
        ASSERT_FALSE(error) << error.message();
        struct statvfs info {};
        ASSERT_EQ(::statvfs(folder_.c_str(), &info), 0);
        ASSERT_EQ(info.f_bavail, pages) << "the tmpfs does not hold the room it should";
    }

    void use_up_inodes() {
        for (std::size_t i = 0; i <= kInodes; ++i) {
            const auto name = folder_ / ("inode-" + std::to_string(i));
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
                return;
            }
            ::close(fd);
        }
        ADD_FAILURE() << "the tmpfs never ran out of inodes";
    }

    std::filesystem::path folder_;
    Obstacle obstacle_;
    bool mounted_ = false;
    bool overrides_lowered_ = false;
    std::filesystem::path locked_;
};

}  // namespace zilvo::private_mount
