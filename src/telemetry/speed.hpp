#pragma once

// The speed commands' service side: the live traffic figures of the runtime record in one
// reply, and a TCP connect time to every server of the held profile (six probes at a time,
// 4 s each), sorted by server code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/profile_records.hpp"
#include "model/runtime_state.hpp"
#include "support/cancel.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "telemetry/latency_service.hpp"

namespace zilvo::speed_commands {

inline constexpr std::string_view kSnapshotMessage =
    "Live runtime metrics snapshot; active upload/download benchmark is not implemented";
inline constexpr std::size_t kConcurrentProbes = 6;
inline constexpr auto kProbeLimit = std::chrono::seconds(4);

struct SpeedSnapshot {
    runtime_state::ConnectionStatus status = runtime_state::ConnectionStatus::Disconnected;
    std::optional<runtime_state::SelectedRoute> selected_route;
    std::optional<std::uint32_t> latency_ms;
    std::uint64_t upload_bps = 0;
    std::uint64_t download_bps = 0;
    std::uint64_t session_upload_bytes = 0;
    std::uint64_t session_download_bytes = 0;
    bool benchmark_running = false;
    std::string message = std::string(kSnapshotMessage);

    static constexpr auto json_fields = std::tuple{
        json::field("status", &SpeedSnapshot::status, runtime_state::StatusName{}),
        json::field("selectedRoute", &SpeedSnapshot::selected_route),
        json::field("latencyMs", &SpeedSnapshot::latency_ms),
        json::field("uploadBps", &SpeedSnapshot::upload_bps),
        json::field("downloadBps", &SpeedSnapshot::download_bps),
        json::field("sessionUploadBytes", &SpeedSnapshot::session_upload_bytes),
        json::field("sessionDownloadBytes", &SpeedSnapshot::session_download_bytes),
        json::field("benchmarkRunning", &SpeedSnapshot::benchmark_running),
        json::field("message", &SpeedSnapshot::message),
    };
};

struct ServerTcpLatency {
    std::string code;
    std::optional<std::uint32_t> latency_ms;  // none: not probed, or no connect in time

    static constexpr auto json_fields = std::tuple{
        json::field("code", &ServerTcpLatency::code),
        json::field("latencyMs", &ServerTcpLatency::latency_ms),
    };
    bool operator==(const ServerTcpLatency&) const = default;
};

struct Endpoint {
    std::string host;  // the URL's host text (an IPv6 host keeps its brackets)
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

using SharedRuntime = latency_service::SharedRuntime;
using SharedProfile = std::shared_ptr<runtime::RwLock<std::optional<profile_service::ProfileV2>>>;

// The record's figures, copied under its read lock.
SpeedSnapshot speed_snapshot(const runtime::RwLock<runtime_state::CoreRuntimeState>& runtime);

// The endpoint of the server's first transport that is not disabled, not "udp", not
// Hysteria2, and has a share link that parses as a URL with a host and an explicit port.
std::optional<Endpoint> tcp_endpoint(const profile_service::ZilvoServer& server);

struct MeasureOptions {
    latency_service::Probe probe = [](const std::string& host, std::uint16_t port,
                                      const cancel::CancelToken& token) {
        return latency_service::probe_tcp_latency(host, port, token);
    };
    std::chrono::milliseconds probe_limit = kProbeLimit;
    // Firing it abandons the probes still outstanding.
    cancel::CancelToken cancel;
};

// One row per server (a probe that broke leaves its server out), sorted by code byte by byte;
// equal codes keep their order (unprobed servers in profile order, then measured ones as they
// finished). No profile: no rows. The profile's lock is held only while endpoints are chosen.
std::vector<ServerTcpLatency> vpn_measure_servers_tcp(
    const runtime::RwLock<std::optional<profile_service::ProfileV2>>& profile,
    const MeasureOptions& options = {});

// The reply as the page reads it: an array of {code, latencyMs}.
nlohmann::ordered_json to_ordered(const std::vector<ServerTcpLatency>& rows);

}  // namespace zilvo::speed_commands
