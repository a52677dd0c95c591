// The installer file on POSIX systems: a 0700 folder, a 0600 file made with O_EXCL (which never
// follows a link), and the descriptor kept open.

#ifndef _WIN32

#include "update/installer_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zilvo::installer_file {

namespace {

// open never returns a negative descriptor on success, so -1 can mark a closed or moved-from
// object.
constexpr NativeHandle kClosed = -1;

std::string os_text(int error) {
    return std::system_category().message(error);
}

// Handles are stored pointer-wide to suit both platforms; here the value began as an int, so
// narrowing it loses nothing.
int fd_of(NativeHandle handle) {
    return static_cast<int>(handle);
}

}  // namespace

std::expected<void, std::string> create_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return std::unexpected(os_text(errno));
    }
    return {};
}

std::expected<InstallerFile, std::string> InstallerFile::create(const std::filesystem::path& path,
                                                                std::string_view bytes) {
    // Read access is requested along with write because read_back uses this same descriptor later.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(os_text(errno));
    }
    // From here the object owns the descriptor, so every early return below closes it through the
    // destructor while the file stays on disk.
    InstallerFile file(path, fd);
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes would repeat forever, so it ends as EIO; errno is meaningful only
        // after a negative result.
        if (written <= 0) {
            return std::unexpected(os_text(written < 0 ? errno : EIO));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // The error text is built before the destructor's close can change errno.
    if (::fsync(fd) != 0) {
        return std::unexpected(os_text(errno));
    }
    return file;
}

// The source is left holding kClosed, so its destructor does not close the descriptor that now
// belongs here.
InstallerFile::InstallerFile(InstallerFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kClosed)) {}

InstallerFile& InstallerFile::operator=(InstallerFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
}

InstallerFile::~InstallerFile() {
    close();
}

bool InstallerFile::is_open() const {
    return handle_ != kClosed;
}

void InstallerFile::close() {
    if (is_open()) {
        ::close(fd_of(handle_));
        handle_ = kClosed;
    }
}

std::expected<std::string, std::string> InstallerFile::read_back() const {
    if (!is_open()) {
        return std::unexpected(os_text(EBADF));
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        // The explicit offset ignores the file position, which the writes left at the end. After a
        // first full read of 65536 bytes the next starts at 65536, and repeated calls start again
        // from zero.
        const ssize_t got =
            ::pread(fd_of(handle_), buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(os_text(errno));
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

// lstat examines the name itself, so a link placed there fails the regular-file test. Equal device
// and inode numbers then identify the same file, as an inode is not reused while the descriptor
// holds it.
bool InstallerFile::still_at_path() const {
    struct stat held {};
    struct stat named {};
    return is_open() && ::fstat(fd_of(handle_), &held) == 0 &&
           ::lstat(path_.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The file goes first because rmdir refuses a folder that still has entries.
void remove_quietly(const std::filesystem::path& file, const std::filesystem::path& folder) {
    ::unlink(file.c_str());
    ::rmdir(folder.c_str());
}

}  // namespace zilvo::installer_file

#endif
