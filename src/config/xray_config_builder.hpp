#pragma once

// The Xray core's configuration: the document for one route attempt (inbound by connection mode,
// DNS, the proxy outbound converted from the sing-box schema, routing with the managed and
// split-tunnelling rules), the statistics keys, and the file the core runs.
//
// Documents are untyped `nlohmann::json` values, so every object writes its keys in byte order.
// Error texts carry no prefix: the engine wraps them in its own route-selection error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "storage/settings_store.hpp"

namespace zilvo::xray_config_builder {

inline constexpr std::string_view kConfigFileName = "desktop-next-xray.json";
// Written by older releases; only ever deleted now.
inline constexpr std::string_view kLeftoverFileName = "desktop-next-sing-box.json";

inline constexpr std::string_view kInboundTag = "zilvo-in";
inline constexpr std::string_view kTunName = "zilvo-tun0";
inline constexpr std::uint16_t kProxyPort = 2080;

// Exactly "proxy" selects proxy mode; anything else ("tun", "", "Proxy") the tunnel.
bool is_proxy_mode(const settings_store::DesktopSettings& settings);

// The Xray outbound (tag "proxy") for one sing-box proxy outbound, or the reason it has none.
std::expected<nlohmann::json, std::string> convert_outbound(const nlohmann::json& outbound);

// APPDATA joined with "ZILVO VPN"; none without APPDATA (no fall-back for the runtime files).
std::optional<std::filesystem::path> dirs_data();

// The statistics endpoint: a port the system picks for 127.0.0.1, released at once so the core
// can bind it; none when no listener can be opened.
std::optional<std::uint16_t> free_loopback_port();
// Switches the outbound counters on and serves them on 127.0.0.1:`port` (replacing any `stats`,
// `policy` or `metrics` the document had).
void add_statistics(nlohmann::json& config, std::uint16_t port);

// The document as the file holds it: two spaces, keys in byte order, no final line break.
std::string serialize(const nlohmann::json& config);

struct XrayConfigBuilder {
    // The core configuration from a normalised managed configuration. Only the first outbound
    // tagged "proxy" and `route`.`rules` of `managed` are read.
    std::expected<nlohmann::json, std::string> prepare(
        nlohmann::json managed, const settings_store::DesktopSettings& settings) const;

    // "desktop-next-xray.json" in the runtime folder; none without APPDATA.
    static std::optional<std::filesystem::path> runtime_config_path();
    // Writes the document as a private file (it holds the proxy's credentials); the path, or
    // "desktop data directory unavailable" / the system's error text.
    std::expected<std::filesystem::path, std::string> write_config(
        const nlohmann::json& config) const;
    // Deletes the core configuration file, when there is one; errors are ignored.
    static void remove_config();
    // Deletes the core configuration and the leftover sing-box file when present; without
    // APPDATA there is nothing to do.
    static std::expected<void, std::string> cleanup_runtime_files();
};

}  // namespace zilvo::xray_config_builder
