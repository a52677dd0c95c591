#pragma once

// The live record of the connection, as the page sees it in every "runtime.snapshot".
// Plain values only: writers change fields directly under AppState's write lock.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/json.hpp"

namespace zilvo::runtime_state {

enum class ConnectionStatus : std::uint8_t {
    Disconnected = 0,
    Preparing = 1,
    Connecting = 2,
    Connected = 3,
    Reconnecting = 4,
    Disconnecting = 5,
    WaitingForNetwork = 6,  // not set by the back end; part of the page's vocabulary
    Repairing = 7,
    Error = 8,
};

// The variant's name, as written to JSON ("WaitingForNetwork").
std::string_view status_name(ConnectionStatus status);

struct StatusName {
    static nlohmann::ordered_json write(ConnectionStatus status) {
        return std::string(status_name(status));
    }
};

// The route in use.
struct SelectedRoute {
    std::string server_code;
    std::string transport_id;
    std::string transport_mode;
    std::string protocol;

    SelectedRoute clone() const { return *this; }

    static constexpr auto json_fields = std::tuple{
        json::field("serverCode", &SelectedRoute::server_code),
        json::field("transportId", &SelectedRoute::transport_id),
        json::field("transportMode", &SelectedRoute::transport_mode),
        json::field("protocol", &SelectedRoute::protocol),
    };
};

// The core's traffic counters at one instant.
struct TrafficCounters {
    std::uint64_t uplink_bytes = 0;
    std::uint64_t downlink_bytes = 0;
};

// What the traffic sampler needs about the running connection; never written to JSON.
struct TrafficSession {
    std::optional<TrafficCounters> baseline;  // absent when the counters could not be read
    std::chrono::steady_clock::time_point started_at{};
    std::optional<std::uint16_t> metrics_port;  // loopback port of the core's statistics
};

struct CoreRuntimeState {
    ConnectionStatus status = ConnectionStatus::Disconnected;
    std::optional<SelectedRoute> selected_route;
    std::optional<std::uint32_t> latency_ms;
    std::uint64_t upload_bps = 0;
    std::uint64_t download_bps = 0;
    std::uint64_t session_upload_bytes = 0;
    std::uint64_t session_download_bytes = 0;
    std::optional<std::string> connected_at;  // whole seconds since 1970 in decimal
    std::optional<std::uint64_t> session_elapsed_seconds;
    bool traffic_available = false;
    std::optional<std::string> last_error;
    std::optional<TrafficSession> traffic_session;  // not in json_fields: never written
    // When this copy was taken from the shared record (0: never): `clone` runs under the
    // record's lock, so a copy with a larger number never holds an older state. Snapshots that
    // race to the page are put in order by it. Not in json_fields.
    std::uint64_t copy_order = 0;

    // A copy numbered after every copy taken before it.
    CoreRuntimeState clone() const;

    static constexpr auto json_fields = std::tuple{
        json::field("status", &CoreRuntimeState::status, StatusName{}),
        json::field("selectedRoute", &CoreRuntimeState::selected_route),
        json::field("latencyMs", &CoreRuntimeState::latency_ms),
        json::field("uploadBps", &CoreRuntimeState::upload_bps),
        json::field("downloadBps", &CoreRuntimeState::download_bps),
        json::field("sessionUploadBytes", &CoreRuntimeState::session_upload_bytes),
        json::field("sessionDownloadBytes", &CoreRuntimeState::session_download_bytes),
        json::field("connectedAt", &CoreRuntimeState::connected_at),
        json::field("sessionElapsedSeconds", &CoreRuntimeState::session_elapsed_seconds),
        json::field("trafficAvailable", &CoreRuntimeState::traffic_available),
        json::field("lastError", &CoreRuntimeState::last_error),
    };
};

// Writers: compact or two-space text, an ordered value (keys in the order above) for embedding,
// and an untyped value (keys sorted) for the diagnostics upload.
std::string write(const CoreRuntimeState& state, json::Style style = json::Style::Compact);
std::string write(const SelectedRoute& route, json::Style style = json::Style::Compact);
nlohmann::ordered_json to_ordered(const CoreRuntimeState& state);
nlohmann::ordered_json to_ordered(const SelectedRoute& route);
nlohmann::json to_untyped(const CoreRuntimeState& state);
nlohmann::json to_untyped(const SelectedRoute& route);

}  // namespace zilvo::runtime_state
