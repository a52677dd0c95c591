#pragma once

// Plain blocking sockets for the fake core: loopback listeners, loopback dials, whole writes and
// bounded reads of a request head.

#include <sys/socket.h>
#include <unistd.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zilvo::fake_core {

// Owns a descriptor and closes it.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

bool send_all(int fd, const char* data, std::size_t size);
bool send_all(int fd, std::string_view text);
// Reads up to the blank line that ends a request head (at most 16 KiB, each read within
// timeout_ms); what follows the head stays in `rest`.
std::optional<std::string> read_head(int fd, int timeout_ms, std::string& rest);
// Loopback listeners only: the fake must never offer a proxy to the network.
std::string loopback_listen_host(const std::string& host);
std::expected<int, std::string> open_listener(const std::string& host, int port);
// Targets the fake may reach: loopback literals and "localhost", nothing that needs DNS.
std::optional<std::string> loopback_target(const std::string& host);
int dial(const std::string& host, int port);
std::string peer_text(const sockaddr_storage& peer);
// An errno text as Go prints it ("address already in use").
std::string go_error_text(int error);

}  // namespace zilvo::fake_core
