/*
 * Turns address literals into blocking TCP sockets and moves whole messages or request heads over
 * them. Listening and dialling share one literal parser, so neither does a name lookup. Neither
 * checks for loopback itself: callers first narrow the host with the two loopback functions.
 * Descriptors are held by a closing owner until success, then handed to the caller, who must close
 * them.
 */
#include "sockets.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "config_values.hpp"

namespace zilvo::fake_core {
namespace {

constexpr std::size_t kMaxHead = 16 * 1024;

// Tries IPv4, then IPv6. `length` is written only on success, and the port is narrowed to 16 bits,
// so it must already lie in 0 to 65535.
std::optional<sockaddr_storage> socket_address(const std::string& host, int port,
                                               socklen_t& length) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in);
        return storage;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof(sockaddr_in6);
        return storage;
    }
    return std::nullopt;
}

}  // namespace

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here; otherwise SIGPIPE would end
        // the process. On false, part of the data may already have been sent.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool send_all(int fd, std::string_view text) {
    return send_all(fd, text.data(), text.size());
}

std::optional<std::string> read_head(int fd, int timeout_ms, std::string& rest) {
    std::string buffer;
    char chunk[4096];
    while (buffer.size() < kMaxHead) {
        pollfd p{fd, POLLIN, 0};
        // The timeout restarts with every wait, so a peer that sends slowly can take longer than
        // timeout_ms in total.
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            return std::nullopt;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        // Searching the whole buffer finds a blank line split across two reads. For "GET /
        // HTTP/1.1\r\n\r\nabc" the match is at 14, so the head is 18 bytes and `rest` gets "abc",
        // copied before the resize drops it.
        if (const std::size_t end = buffer.find("\r\n\r\n"); end != std::string::npos) {
            rest = buffer.substr(end + 4);
            buffer.resize(end + 4);
            return buffer;
        }
    }
    return std::nullopt;
}

std::string loopback_listen_host(const std::string& host) {
    if (host == "::1" || (host.starts_with("127.") && is_ip_address(host))) {
        return host;
    }
    return "127.0.0.1";
}

std::string go_error_text(int error) {
    std::string text = std::strerror(error);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::expected<int, std::string> open_listener(const std::string& host, int port) {
    socklen_t length = 0;
    const auto address = socket_address(host, port, length);
    if (!address) {
        return std::unexpected("invalid address " + host);
    }
    Fd fd(::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return std::unexpected("socket: " + go_error_text(errno));
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
        // The message is built before `fd` is destroyed, so closing the socket cannot change the
        // errno reported.
        return std::unexpected("bind: " + go_error_text(errno));
    }
    if (::listen(fd.get(), 128) != 0) {
        return std::unexpected("listen: " + go_error_text(errno));
    }
    return fd.release();
}

std::string peer_text(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return fmt::format("{}:{}", text, ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    // The brackets separate the address's own colons from the port, as in [::1]:8080.
    return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
}

std::optional<std::string> loopback_target(const std::string& host) {
    if (lower(host) == "localhost") {
        return "127.0.0.1";
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
        return host;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
        return host;
    }
    return std::nullopt;
}

// Returns -1 alike for a host that is not a literal, a failed socket and a failed connect.
int dial(const std::string& host, int port) {
    socklen_t length = 0;
    const auto address = socket_address(host, port, length);
    if (!address) {
        return -1;
    }
    Fd fd(::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
        return -1;
    }
    return fd.release();
}

}  // namespace zilvo::fake_core
