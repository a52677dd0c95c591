#pragma once

// The running side of the fake core: the local HTTP proxy on each proxy inbound, with real
// forwarding and byte counters per outbound, and the statistics endpoint. It listens only on
// loopback addresses and forwards only to loopback targets, so a test never reaches the network.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core_config.hpp"

namespace zilvo::fake_core {

// "2006/01/02 15:04:05.000000" in local time, as the core's log lines begin.
std::string log_timestamp();

// The core's log on standard output: "2006/01/02 15:04:05.000000 [Warning] text".
class Log {
  public:
    Log(LogLevel level, bool access) : level_(level), access_(access) {}
    void write(LogLevel level, std::string_view text);
    void access(std::string_view text);

  private:
    void emit(std::string_view text);

    LogLevel level_;
    bool access_;
    std::mutex mutex_;
};

struct TrafficCounter {
    std::atomic<std::uint64_t> uplink{0};
    std::atomic<std::uint64_t> downlink{0};
};

class CoreServer {
  public:
    CoreServer(CoreConfig config, Log& log, std::vector<std::string> cmdline);
    CoreServer(const CoreServer&) = delete;
    CoreServer& operator=(const CoreServer&) = delete;

    // Binds every listener, then serves each on threads of its own for the life of the process.
    // The error is the core's start-failure text.
    std::expected<void, std::string> start();

    // The body of GET /debug/vars.
    std::string debug_vars() const;

  private:
    struct Target {
        std::string host;
        int port = 0;
    };

    void accept_loop(int listener, const Inbound* inbound);
    void serve_proxy(int client, const Inbound& inbound, const std::string& peer);
    void serve_metrics(int client);
    const Outbound* route(const Inbound& inbound, const Target& target) const;
    TrafficCounter* counter(const std::map<std::string, std::unique_ptr<TrafficCounter>>& map,
                            const std::string& tag) const;

    CoreConfig config_;
    Log& log_;
    std::vector<std::string> cmdline_;
    std::map<std::string, std::unique_ptr<TrafficCounter>> inbound_counters_;
    std::map<std::string, std::unique_ptr<TrafficCounter>> outbound_counters_;
    std::atomic<int> connections_{0};
};

}  // namespace zilvo::fake_core
