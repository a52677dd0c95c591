/*
 * Brings up a TUN adapter for an inbound, first through the tun device and then by running `ip`
 * once per setting. The namespace check comes before any of this; when it fails, the plan is only
 * logged and the call still succeeds, so the core's start goes on.
 */
#include "tunnel.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern char** environ;

namespace zilvo::fake_core {

namespace {

std::string read_link(const char* path) {
    char buffer[256];
    const ssize_t got = ::readlink(path, buffer, sizeof buffer - 1);
    // readlink adds no terminator, so the length it returns sets the string's end; a failure gives
    // an empty string.
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// The initial user namespace maps every id to itself; a test's `unshare -r` maps one.
bool in_child_user_namespace() {
    std::ifstream file("/proc/self/uid_map");
    const std::string map((std::istreambuf_iterator<char>(file)), {});
    // The initial map reads "0 0 4294967295", while a one-id map such as "0 1000 1" lacks that
    // length. An unreadable file gives an empty map and counts as not being in a child namespace.
    return !map.empty() && map.find("4294967295") == std::string::npos;
}

// Runs "ip" with `args`; the error names the command and its exit.
std::expected<void, std::string> ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    // The pointers refer into `args`, so they are taken only after the insert, which may move the
    // strings.
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) {
        return std::unexpected("cannot run ip");
    }
    int status = 0;
    // Waiting here makes the steps strictly sequential; a signal only restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(fmt::format("{} failed", fmt::join(args, " ")));
    }
    return {};
}

}  // namespace

bool in_private_network() {
    const char* named = std::getenv("ZILVO_FAKE_CORE_PRIVATE_NETWORK");
    // The variable alone is not enough: it must name the namespace this process is in now, so a
    // value inherited from elsewhere does not match.
    return named != nullptr && *named != '\0' && read_link("/proc/self/ns/net") == named &&
           in_child_user_namespace();
}

std::expected<void, std::string> open_tunnel(const Inbound& in, const TunnelScript& script,
                                             Log& log) {
    if (!in_private_network()) {
        log.write(LogLevel::Warning,
                  fmt::format("proxy/tun: fake core: would create adapter \"{}\" (mtu {}, "
                              "gateway {}, routes {}); the host network is left unchanged",
                              in.tun_name, in.mtu, fmt::join(in.gateway, " "),
                              fmt::join(in.routes, " ")));
        return {};
    }
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(
            fmt::format("proxy/tun: open /dev/net/tun: {}", std::strerror(errno)));
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed request keeps the name terminated.
    std::strncpy(request.ifr_name, in.tun_name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0 ||
        (script.persist && ::ioctl(fd, TUNSETPERSIST, 1) != 0)) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(
            fmt::format("proxy/tun: create adapter {}: {}", in.tun_name, std::strerror(error)));
    }
    // The descriptor stays open for the life of the process: closing it removes the adapter.
    std::vector<std::vector<std::string>> steps;
    // Order matters: the kernel refuses a route through a device that is down, so routes follow
    // the "up" step.
    steps.push_back({"link", "set", "dev", in.tun_name, "mtu", std::to_string(in.mtu)});
    for (const auto& address : in.gateway) {
        if (address.find(':') == std::string::npos) {
            steps.push_back({"addr", "add", address, "dev", in.tun_name});
        }
    }
    steps.push_back({"link", "set", "dev", in.tun_name, "up"});
    if (script.routes) {
        for (const auto& route : in.routes) {
            if (route.find(':') == std::string::npos) {
                steps.push_back({"-4", "route", "add", route, "dev", in.tun_name});
            }
        }
    }
    // The first failure ends the setup without undoing earlier steps; the serving loop then exits
    // the process, which closes the descriptor and removes an adapter that is not persistent.
    for (const auto& step : steps) {
        if (auto done = ip(step); !done) {
            return std::unexpected("proxy/tun: " + done.error());
        }
    }
    log.write(LogLevel::Warning,
              fmt::format("proxy/tun: adapter \"{}\" is up{}", in.tun_name,
                          script.routes ? fmt::format(" with routes {}", fmt::join(in.routes, " "))
                                        : std::string(" without routes (scripted)")));
    return {};
}

}  // namespace zilvo::fake_core
