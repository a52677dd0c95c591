#include "platform/single_instance.hpp"

#include <utility>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>
#endif

namespace zilvo::platform {

std::string SingleInstanceError::display() const {
    if (kind == Kind::AlreadyRunning) {
        return "ZILVO VPN is already running";
    }
    return "single instance failed: " + text;
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
}

SingleInstance::~SingleInstance() {
    release();
}

#ifndef _WIN32

std::expected<SingleInstance, SingleInstanceError> SingleInstance::acquire(std::string_view name) {
    // An abstract socket name lives in the kernel, not the file system: nothing is left behind
    // after a crash, and only one socket can be bound to it at a time (also within one process).
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof address.sun_path) {
        return std::unexpected(SingleInstanceError::os("instance name must be 1 to " +
                                                       std::to_string(sizeof address.sun_path - 1) +
                                                       " bytes"));
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    // Close-on-exec, so that a child (the core) never keeps the name alive after we are gone.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(
            SingleInstanceError::os("socket failed: " + std::system_category().message(errno)));
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) {
            return std::unexpected(SingleInstanceError::already_running());
        }
        return std::unexpected(
            SingleInstanceError::os("bind failed: " + std::system_category().message(error)));
    }
    return SingleInstance(fd);
}

void SingleInstance::release() {
    if (handle_ != kNone) {
        ::close(static_cast<int>(handle_));
        handle_ = kNone;
    }
}

#endif

}  // namespace zilvo::platform
