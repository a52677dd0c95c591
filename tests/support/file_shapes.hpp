#pragma once

// Things that are not a plain, readable file of a sensible size, planted where a reader of the
// client expects one: readers must answer nothing or defaults for each, at once, and never throw.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace zilvo::testing_support {

enum class FileShape { Directory, Fifo, Link, Unreadable, Oversized, Short };

inline const char* shape_name(FileShape shape) {
    switch (shape) {
        case FileShape::Directory:
            return "directory";
        case FileShape::Fifo:
            return "fifo";
        case FileShape::Link:
            return "link";
        case FileShape::Unreadable:
            return "unreadable";
        case FileShape::Oversized:
            return "oversized";
        case FileShape::Short:
            return "short";
    }
    return "?";
}

// Plants `shape` at `path`, its parent made first. A directory holds a file (so it cannot simply
// be removed); a link points at `link_target` (made when missing) whose content a reader must not
// see; an oversized file is sparse, `oversize` bytes long; a short file holds a few bytes.
inline void plant_shape(FileShape shape, const std::filesystem::path& path, std::size_t oversize,
                        const std::filesystem::path& link_target) {
    std::filesystem::create_directories(path.parent_path());
    switch (shape) {
        case FileShape::Directory:
            std::filesystem::create_directories(path);
            std::ofstream(path / "inside") << "x";
            break;
        case FileShape::Fifo:
            ::mkfifo(path.c_str(), 0600);
            break;
        case FileShape::Link:
            if (!std::filesystem::exists(link_target)) {
                std::filesystem::create_directories(link_target.parent_path());
                std::ofstream(link_target) << "{}";
            }
            std::filesystem::create_symlink(link_target, path);
            break;
        case FileShape::Unreadable:
            std::ofstream(path) << "{}";
            ::chmod(path.c_str(), 0);
            break;
        case FileShape::Oversized: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                // A JSON opening, then zeros: cheap to make, and read whole it is slow.
                [[maybe_unused]] auto written = ::write(fd, "{\"a\":\"", 6);
                [[maybe_unused]] auto sized = ::ftruncate(fd, static_cast<off_t>(oversize));
                ::close(fd);
            }
            break;
        }
        case FileShape::Short:
            std::ofstream(path) << "{\"a\"";
            break;
    }
}

// While alive, the calling thread works without the capabilities that let root read any file,
// so a file without read permission is unreadable even in a test run as root. active() is false
// where the capabilities could not be dropped and the process bypasses permissions.
class WithoutFileOverride {
  public:
    WithoutFileOverride() {
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            active_ = ::geteuid() != 0;
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        constexpr unsigned kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        reduced[0].effective &= ~kOverrides;
        dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
        active_ = dropped_ || ::geteuid() != 0;
    }
    ~WithoutFileOverride() {
        if (dropped_) {
            header_.pid = 0;
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

    bool active() const { return active_; }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
    bool active_ = false;
};

}  // namespace zilvo::testing_support
