/*
 * Models a partial settings update as a struct of optionals, so that "not sent" stays distinct
 * from "set to false" or "set to an empty list". The json_fields table ties the page's keys to the
 * members, with TransportIdCodec for the one key whose null has a meaning of its own. apply_patch
 * then moves the carried values into the settings. A new setting needs a member, a table entry, a
 * higher count in json_array_form and a line in apply_patch.
 */
#pragma once

// The settings commands: `settings_get` and `settings_update` with its partial update.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storage/settings_store.hpp"
#include "support/json.hpp"

namespace zilvo::settings_commands {

// `selectedTransportId`: a missing key keeps the setting, null clears it, a text replaces it.
struct TransportIdCodec {
    using Value = std::optional<std::optional<std::string>>;
    // Fails for anything but a string or null, such as a number. An empty string counts as a text
    // and replaces the setting.
    static std::expected<Value, std::string> read(const nlohmann::json& value);
    static nlohmann::ordered_json write(const Value& value);
};

// A partial update of the settings from the page; every member optional, absent ones (missing or
// null) change nothing.
struct SettingsPatch {
    std::optional<std::string> selected_server_code;
    std::optional<std::string> selected_transport_mode;
    // The outer level says whether the key was sent, the inner one holds the new value. An engaged
    // outer with an empty inner clears the setting.
    std::optional<std::optional<std::string>> selected_transport_id;
    std::optional<std::string> routing_mode;
    std::optional<std::string> routing_profile;
    std::optional<std::string> connection_mode;
    std::optional<std::string> language;
    std::optional<bool> auto_connect;
    // Besides being stored, a carried value switches the system's autostart, and a failure there
    // rejects the whole update.
    std::optional<bool> launch_on_boot;
    std::optional<bool> reconnect_on_server_select;
    std::optional<bool> show_diagnostics;
    std::optional<bool> minimize_to_tray;
    std::optional<bool> start_minimized;
    std::optional<bool> split_tunneling;
    std::optional<std::string> split_mode;
    // A list replaces the stored one and is not merged: sending ["a"] over ["a", "b"] leaves
    // ["a"], and [] empties it.
    std::optional<std::vector<std::string>> split_apps;
    std::optional<std::vector<std::string>> split_sites;
    std::optional<bool> ru_bypass_enabled;
    std::optional<std::vector<std::string>> favorite_servers;
    std::optional<std::vector<std::string>> recent_servers;
    std::optional<bool> show_public_ip;
    std::optional<bool> compact_server_list;
    std::optional<bool> reduced_performance_mode;
    std::optional<bool> diagnostics_enabled;
    // An explicit false also clears the metrics gathered so far.
    std::optional<bool> operational_telemetry;
    std::optional<bool> beta_features_enabled;

    using P = SettingsPatch;
    // A member without an entry here is not filled from the page's JSON, so its line in
    // apply_patch would have no effect.
    static constexpr auto json_fields = std::tuple{
        json::field("selectedServerCode", &P::selected_server_code),
        json::field("selectedTransportMode", &P::selected_transport_mode),
        json::field("selectedTransportId", &P::selected_transport_id, TransportIdCodec{}),
        json::field("routingMode", &P::routing_mode),
        json::field("routingProfile", &P::routing_profile),
        json::field("connectionMode", &P::connection_mode),
        json::field("language", &P::language),
        json::field("autoConnect", &P::auto_connect),
        json::field("launchOnBoot", &P::launch_on_boot),
        json::field("reconnectOnServerSelect", &P::reconnect_on_server_select),
        json::field("showDiagnostics", &P::show_diagnostics),
        json::field("minimizeToTray", &P::minimize_to_tray),
        json::field("startMinimized", &P::start_minimized),
        json::field("splitTunneling", &P::split_tunneling),
        json::field("splitMode", &P::split_mode),
        json::field("splitApps", &P::split_apps),
        json::field("splitSites", &P::split_sites),
        json::field("ruBypassEnabled", &P::ru_bypass_enabled),
        json::field("favoriteServers", &P::favorite_servers),
        json::field("recentServers", &P::recent_servers),
        json::field("showPublicIp", &P::show_public_ip),
        json::field("compactServerList", &P::compact_server_list),
        json::field("reducedPerformanceMode", &P::reduced_performance_mode),
        json::field("diagnosticsEnabled", &P::diagnostics_enabled),
        json::field("operationalTelemetry", &P::operational_telemetry),
        json::field("betaFeaturesEnabled", &P::beta_features_enabled),
    };
    // Both numbers equal the count of entries in json_fields and change together with it.
    static constexpr json::ArrayForm json_array_form{26, 26};
};

// Replaces every setting the patch carries; lists as a whole. Never fails.
void apply_patch(settings_store::DesktopSettings& settings, SettingsPatch patch);

}  // namespace zilvo::settings_commands
