#pragma once

// Route configurations in the sing-box schema: the shape checks of a managed configuration with
// the user's split-tunnelling rules put in front of its route rules, and the offline
// configuration built from one share link when the service has none to give.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "storage/settings_store.hpp"

namespace zilvo::singbox_config_builder {

struct SingBoxConfigError {
    enum class Kind { InvalidConfig };
    Kind kind = Kind::InvalidConfig;
    std::string detail;

    static SingBoxConfigError invalid_config(std::string detail) {
        return {Kind::InvalidConfig, std::move(detail)};
    }
    // "invalid sing-box config: " and the detail.
    std::string message() const;
    bool operator==(const SingBoxConfigError&) const = default;
};

struct Ipv4Address {
    std::array<std::uint8_t, 4> octets{};

    // Dotted decimal: "10.0.0.1".
    std::string to_string() const;
    bool operator==(const Ipv4Address&) const = default;
};

// A share link's query, form-decoded; a repeated key keeps its last value.
using QueryMap = std::map<std::string, std::string, std::less<>>;

struct SingBoxConfigBuilder {
    // Checks the top-level shape and, with split tunnelling in "exclude" mode, puts the sites
    // rule and the applications rule (both to "direct") in front of `route`.`rules`.
    static std::expected<nlohmann::json, SingBoxConfigError> prepare(
        nlohmann::json config, const settings_store::DesktopSettings& settings);

    // A configuration holding one proxy outbound built from a "vless" or "hysteria2" link.
    static std::expected<nlohmann::json, SingBoxConfigError> build_from_transport_uri(
        std::string_view uri);
};

// One `splitSites` entry as the host it names ("https://www.Example.com/x" -> "example.com"),
// or none when it names no dotted host.
std::optional<std::string> normalize_split_site(std::string_view site);

// The address in a wildcard-DNS host name ("10-0-0-1.sslip.io", "a.1-2-3-4.nip.io.").
std::optional<Ipv4Address> parse_sslip_ipv4(std::string_view host);

// The document around the proxy outbound: {"outbounds": [outbound]}.
nlohmann::json base_transport_config(nlohmann::json outbound);

// VLESS over WebSocket with TLS; never fails.
std::expected<nlohmann::json, SingBoxConfigError> build_vless_ws_tls_from_parts(
    const QueryMap& query, std::string_view host, std::uint16_t port, std::string_view user);

// VLESS with REALITY over plain TCP with a flow, over gRPC or over XHTTP; fails without `pbk`.
std::expected<nlohmann::json, SingBoxConfigError> build_vless_reality_from_parts(
    const QueryMap& query, std::string_view host, std::uint16_t port, std::string_view user,
    std::string_view transport_type);

}  // namespace zilvo::singbox_config_builder
