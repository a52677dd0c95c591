#pragma once

// The local diagnostics snapshot "latest-diagnostics.json": parts of the runtime record and of the
// settings as one redacted two-space JSON document, replaced whole on every run. Also the
// redaction that every diagnostics file goes through before it is written.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "model/runtime_state.hpp"
#include "storage/settings_store.hpp"
#include "support/json.hpp"

namespace zilvo::diagnostics_service {

inline constexpr std::string_view kSnapshotFileName = "latest-diagnostics.json";

struct DiagnosticsError {
    enum class Kind { Io, Json, Message };
    Kind kind = Kind::Message;
    std::string text;

    static DiagnosticsError io(const std::error_code& error);
    // "diagnostics io error: ", "diagnostics json error: " or "diagnostics error: " and the text.
    std::string display() const;
};

struct DiagnosticsRuntime {
    runtime_state::ConnectionStatus status = runtime_state::ConnectionStatus::Disconnected;
    std::optional<runtime_state::SelectedRoute> selected_route;
    std::optional<std::uint32_t> latency_ms;
    std::uint64_t upload_bps = 0;
    std::uint64_t download_bps = 0;
    std::optional<std::string> last_error;

    using S = DiagnosticsRuntime;
    static constexpr auto json_fields = std::tuple{
        json::field("status", &S::status, runtime_state::StatusName{}),
        json::field("selectedRoute", &S::selected_route),
        json::field("latencyMs", &S::latency_ms),
        json::field("uploadBps", &S::upload_bps),
        json::field("downloadBps", &S::download_bps),
        json::field("lastError", &S::last_error),
    };
};

struct DiagnosticsSettings {
    std::string backend_base_url;
    std::string selected_server_code;
    std::string selected_transport_mode;
    std::optional<std::string> selected_transport_id;
    std::string routing_mode;
    std::string routing_profile;
    std::string connection_mode;
    bool auto_connect = false;
    bool launch_on_boot = false;
    bool reconnect_on_server_select = false;
    bool split_tunneling = false;
    std::string split_mode;
    std::vector<std::string> split_apps;
    std::vector<std::string> split_sites;
    bool diagnostics_enabled = false;
    std::optional<settings_store::LastGoodRoute> last_good_route;
    bool has_profile_token = false;  // the token itself is never copied

    using S = DiagnosticsSettings;
    static constexpr auto json_fields = std::tuple{
        json::field("backendBaseUrl", &S::backend_base_url),
        json::field("selectedServerCode", &S::selected_server_code),
        json::field("selectedTransportMode", &S::selected_transport_mode),
        json::field("selectedTransportId", &S::selected_transport_id),
        json::field("routingMode", &S::routing_mode),
        json::field("routingProfile", &S::routing_profile),
        json::field("connectionMode", &S::connection_mode),
        json::field("autoConnect", &S::auto_connect),
        json::field("launchOnBoot", &S::launch_on_boot),
        json::field("reconnectOnServerSelect", &S::reconnect_on_server_select),
        json::field("splitTunneling", &S::split_tunneling),
        json::field("splitMode", &S::split_mode),
        json::field("splitApps", &S::split_apps),
        json::field("splitSites", &S::split_sites),
        json::field("diagnosticsEnabled", &S::diagnostics_enabled),
        json::field("lastGoodRoute", &S::last_good_route),
        json::field("hasProfileToken", &S::has_profile_token),
    };
};

// Milliseconds since 1970 fit 64 bits for the next 290 million years; the document's number is
// the same on the wire.
struct DiagnosticsPayload {
    std::uint64_t generated_at_unix_ms = 0;
    DiagnosticsRuntime runtime;
    DiagnosticsSettings settings;

    using S = DiagnosticsPayload;
    static constexpr auto json_fields = std::tuple{
        json::field("generatedAtUnixMs", &S::generated_at_unix_ms),
        json::field("runtime", &S::runtime),
        json::field("settings", &S::settings),
    };

    static DiagnosticsPayload from_state(
        const settings_store::DesktopSettings& settings,
        const runtime_state::CoreRuntimeState& runtime,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
};

// Whole milliseconds since 1970; 0 before it.
std::uint64_t unix_ms(std::chrono::system_clock::time_point when);

// APPDATA, else HOME, USERPROFILE or "." with ".config"; then "ZILVO VPN/diagnostics".
std::filesystem::path diagnostics_report_path();

// A diagnostics document as the file holds it: every string value redacted on its own first (so
// a line break or an escaped quote inside a value cannot hide a secret from the patterns), then
// written two-space, then the whole text redacted once more. When that last pass would leave
// text that no longer parses as JSON, the document is written from its values, keys and members
// redacted one by one (a member under a secret field's key loses its whole value).
std::string redacted_document(nlohmann::ordered_json document);
std::string redacted_document(nlohmann::json document);

// Creates the file's folders and replaces the file through a private temporary beside it, so
// overlapping writers never leave a mixture.
std::error_code write_diagnostics_file(const std::filesystem::path& path, std::string_view text);

// The path as text, anything that is not valid Unicode replaced.
std::string path_text(const std::filesystem::path& path);

struct DiagnosticsService {
    // Builds, redacts and writes the snapshot; the written path.
    static std::expected<std::string, DiagnosticsError> run(
        const settings_store::DesktopSettings& settings,
        const runtime_state::CoreRuntimeState& runtime,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
};

}  // namespace zilvo::diagnostics_service
