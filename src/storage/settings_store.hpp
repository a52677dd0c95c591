#pragma once

// The user's settings: one record, one two-space JSON file "desktop-next-settings.json" in the
// data folder. `profileToken` lives in memory only (it comes from the secret store).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "model/backend_endpoint.hpp"
#include "support/json.hpp"

namespace zilvo::settings_store {

inline constexpr std::string_view kSettingsFileName = "desktop-next-settings.json";
// The largest settings file that is read: a larger one counts as damaged, and no save writes one.
inline constexpr std::size_t kSettingsFileLimit = 1024 * 1024;

struct LastGoodRoute {
    std::string server_code;
    std::string transport_id;
    std::string transport_mode;
    // Whole seconds since 1970 in decimal.
    std::string last_connected_at;

    static constexpr auto json_fields = std::tuple{
        json::field("serverCode", &LastGoodRoute::server_code, json::required),
        json::field("transportId", &LastGoodRoute::transport_id, json::required),
        json::field("transportMode", &LastGoodRoute::transport_mode, json::required),
        json::field("lastConnectedAt", &LastGoodRoute::last_connected_at, json::required),
    };
    static constexpr json::ArrayForm json_array_form{4, 4};

    bool operator==(const LastGoodRoute&) const = default;
};

struct DesktopSettings {
    std::string backend_base_url = std::string(backend_endpoint::kApiBase);
    std::optional<std::string> profile_token;
    std::string selected_server_code = "auto";
    std::string selected_transport_mode = "auto";
    std::optional<std::string> selected_transport_id;
    std::string routing_mode = "smart";
    std::string routing_profile = "auto";
    std::string connection_mode = "tun";
    std::string language = "ru";
    bool auto_connect = false;
    bool launch_on_boot = false;
    bool reconnect_on_server_select = true;
    bool show_diagnostics = true;
    bool minimize_to_tray = true;
    bool start_minimized = false;
    bool split_tunneling = false;
    std::string split_mode = "off";
    std::vector<std::string> split_apps;
    std::vector<std::string> split_sites;
    bool ru_bypass_enabled = true;
    std::vector<std::string> favorite_servers;
    std::vector<std::string> recent_servers;
    bool show_public_ip = false;
    bool compact_server_list = false;
    bool reduced_performance_mode = false;
    bool diagnostics_enabled = true;
    bool operational_telemetry = false;
    bool beta_features_enabled = false;
    std::optional<LastGoodRoute> last_good_route;

    using S = DesktopSettings;
    static constexpr auto json_fields = std::tuple{
        json::field("backendBaseUrl", &S::backend_base_url),
        json::field("profileToken", &S::profile_token, json::skip_write),
        json::field("selectedServerCode", &S::selected_server_code),
        json::field("selectedTransportMode", &S::selected_transport_mode),
        json::field("selectedTransportId", &S::selected_transport_id),
        json::field("routingMode", &S::routing_mode),
        json::field("routingProfile", &S::routing_profile),
        json::field("connectionMode", &S::connection_mode),
        json::field("language", &S::language),
        json::field("autoConnect", &S::auto_connect),
        json::field("launchOnBoot", &S::launch_on_boot),
        json::field("reconnectOnServerSelect", &S::reconnect_on_server_select),
        json::field("showDiagnostics", &S::show_diagnostics),
        json::field("minimizeToTray", &S::minimize_to_tray),
        json::field("startMinimized", &S::start_minimized),
        json::field("splitTunneling", &S::split_tunneling),
        json::field("splitMode", &S::split_mode),
        json::field("splitApps", &S::split_apps),
        json::field("splitSites", &S::split_sites),
        json::field("ruBypassEnabled", &S::ru_bypass_enabled),
        json::field("favoriteServers", &S::favorite_servers),
        json::field("recentServers", &S::recent_servers),
        json::field("showPublicIp", &S::show_public_ip),
        json::field("compactServerList", &S::compact_server_list),
        json::field("reducedPerformanceMode", &S::reduced_performance_mode),
        json::field("diagnosticsEnabled", &S::diagnostics_enabled),
        json::field("operationalTelemetry", &S::operational_telemetry),
        json::field("betaFeaturesEnabled", &S::beta_features_enabled),
        json::field("lastGoodRoute", &S::last_good_route),
    };
    // An array lists the members in order, profileToken second; missing tail values keep defaults.
    static constexpr json::ArrayForm json_array_form{0, 29};

    bool operator==(const DesktopSettings&) const = default;
};

struct SettingsStoreError {
    enum class Kind { Io, Json };
    Kind kind;
    std::string detail;

    std::string message() const;
};

std::filesystem::path settings_path();

// The reply of the settings commands: the file's object, compact, never with the token.
std::string settings_reply(const DesktopSettings& settings);

struct SettingsStore {
    // Never fails: a missing or damaged file gives the defaults. The token always comes from the
    // secret store.
    static DesktopSettings load_or_default();
    // Through a temporary sibling and a rename, so a full disk or a read-only folder leaves the
    // earlier file whole; concurrent saves are serialised so the file holds one copy.
    static std::expected<void, SettingsStoreError> save(const DesktopSettings& settings);
};

}  // namespace zilvo::settings_store
