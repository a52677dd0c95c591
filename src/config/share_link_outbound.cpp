// The offline configuration: one proxy outbound in the sing-box schema, read from a "vless" or
// "hysteria2" share link when neither the service nor the cache has a configuration. The link is
// read here on its own terms (WHATWG URL, form-decoded query, last repeated key wins).

#include <fmt/format.h>

#include <utility>

#include "config/singbox_config_builder.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace zilvo::singbox_config_builder {
namespace {

using Json = nlohmann::json;

constexpr std::uint16_t kDefaultPort = 443;

// The returned `std::unexpected` converts to the result type of the functions here, so a failed
// check can return it directly. The detail carries no prefix, because `message()` adds it.
std::unexpected<SingBoxConfigError> invalid(std::string detail) {
    return std::unexpected(SingBoxConfigError::invalid_config(std::move(detail)));
}

// Present with a non-empty value.
std::optional<std::string> set_value(const QueryMap& query, std::string_view key) {
    auto it = query.find(key);
    // An empty value counts as absent, so that the callers' `value_or` defaults apply: "sni="
    // falls back to the host instead of giving an empty server name.
    if (it == query.end() || it->second.empty()) {
        return std::nullopt;
    }
    return it->second;
}

// Unlike `set_value`, this keeps an empty value. "security=" therefore yields "" and not the
// caller's default, and `vless_config` then refuses it.
std::optional<std::string> present_value(const QueryMap& query, std::string_view key) {
    auto it = query.find(key);
    return it == query.end() ? std::nullopt : std::optional(it->second);
}

// "true" in any letter case, or exactly "1".
bool flag(const QueryMap& query, std::string_view key) {
    // A missing key, an empty value and words such as "yes" all read as false.
    auto value = present_value(query, key);
    return value && (text::ascii_lower(*value) == "true" || *value == "1");
}

QueryMap query_map(const url::Url& link) {
    QueryMap query;
    for (auto& [key, value] : link.query_pairs()) {
        // Assignment is what lets a later pair win: "sni=a&sni=b" ends as "b", where a plain
        // insert would keep "a".
        query.insert_or_assign(std::move(key), std::move(value));
    }
    return query;
}

std::expected<Json, SingBoxConfigError> hysteria2_config(const url::Url& link) {
    const QueryMap query = query_map(link);
    const std::string& host = link.hostname();
    if (host.empty()) {
        return invalid("hysteria2 host is missing");
    }
    if (link.username().empty()) {
        return invalid("hysteria2 password is missing");
    }
    Json tls = {
        {"enabled", true},
        // As the link gives it: the server's operator decides about certificate checks.
        {"insecure", flag(query, "insecure")},
        {"server_name", set_value(query, "sni").value_or(host)},
    };
    // `XrayConfigBuilder::prepare` finds the outbound by the tag "proxy", and `convert_outbound`
    // reads type, server, port and password under these key names.
    return base_transport_config({
        {"password", link.username()},
        {"server", host},
        {"server_port", link.port().value_or(kDefaultPort)},
        {"tag", "proxy"},
        {"tls", std::move(tls)},
        {"type", "hysteria2"},
    });
}

// Two combinations lead to a builder: "tls" with "ws", and "reality" with whatever transport the
// link names. The host and user are checked here because neither builder checks them again.
std::expected<Json, SingBoxConfigError> vless_config(const url::Url& link) {
    const QueryMap query = query_map(link);
    // Lower-cased once here, since the comparisons below and in the REALITY builder are exact. The
    // defaults apply only when the key is absent.
    const std::string transport = text::ascii_lower(present_value(query, "type").value_or("tcp"));
    const std::string security =
        text::ascii_lower(present_value(query, "security").value_or("reality"));
    const std::string& host = link.hostname();
    if (host.empty()) {
        return invalid("transport host is missing");
    }
    const std::string& user = link.username();
    if (user.empty()) {
        return invalid("transport uuid is missing");
    }
    const std::uint16_t port = link.port().value_or(kDefaultPort);
    if (security == "tls" && transport == "ws") {
        return build_vless_ws_tls_from_parts(query, host, port, user);
    }
    if (security == "reality") {
        return build_vless_reality_from_parts(query, host, port, user, transport);
    }
    // Also reached by TLS over another transport: "security=TLS&type=grpc" fails both tests above
    // and reports "tls".
    return invalid("unsupported vless security fallback: " + security);
}

}  // namespace

// `Json::array` forces a list of one, where a bare brace list would leave the choice between array
// and object to the library. No route is written; `SingBoxConfigBuilder::prepare` adds an empty
// one when it is missing.
Json base_transport_config(Json outbound) {
    return {{"outbounds", Json::array({std::move(outbound)})}};
}

// The scheme chooses the reader, and that reader makes the remaining checks. The result holds no
// split-tunnelling rules; they come in when `prepare` is run on it.
std::expected<Json, SingBoxConfigError> SingBoxConfigBuilder::build_from_transport_uri(
    std::string_view uri) {
    auto link = url::Url::parse(uri);
    if (!link) {
        return invalid(fmt::format("invalid transport uri: {}", link.error().message()));
    }
    if (link->scheme() == "hysteria2") {
        return hysteria2_config(*link);
    }
    if (link->scheme() == "vless") {
        return vless_config(*link);
    }
    return invalid("only vless and hysteria2 transport fallbacks are supported");
}

// There is no failing path; the `expected` result lets `vless_config` return it just like the
// REALITY one. The caller must already have refused an empty host or user.
std::expected<Json, SingBoxConfigError> build_vless_ws_tls_from_parts(const QueryMap& query,
                                                                      std::string_view host,
                                                                      std::uint16_t port,
                                                                      std::string_view user) {
    const auto sni = set_value(query, "sni");
    const auto host_value = set_value(query, "host");
    const std::string link_host(host);
    // `sni` and `host` stand in for one another before the link's host does. With only sni=a.com
    // both names are a.com; with sni=a.com and host=b.com, TLS gets a.com and the Host header
    // b.com.
    const std::string server_name = sni.value_or(host_value.value_or(link_host));
    const std::string host_header = host_value.value_or(sni.value_or(link_host));
    // A wildcard-DNS name already says the address; the names keep the host for TLS and HTTP.
    const auto embedded = parse_sslip_ipv4(host);
    // VLESS links spell the flag "allowInsecure", while the hysteria2 reader looks for "insecure".
    Json tls = {
        {"enabled", true},
        {"insecure", flag(query, "allowInsecure")},
        {"server_name", server_name},
        {"utls", {{"fingerprint", set_value(query, "fp").value_or("chrome")}}},
    };
    // The name goes under `headers` as "Host", the first place `add_transport` looks for it when
    // it converts a WebSocket outbound.
    Json transport = {
        {"headers", {{"Host", host_header}}},
        {"path", set_value(query, "path").value_or("/")},
        {"type", "ws"},
    };
    return base_transport_config({
        {"server", embedded ? embedded->to_string() : link_host},
        {"server_port", port},
        {"tag", "proxy"},
        {"tls", std::move(tls)},
        {"transport", std::move(transport)},
        {"type", "vless"},
        {"uuid", std::string(user)},
    });
}

std::expected<Json, SingBoxConfigError> build_vless_reality_from_parts(
    const QueryMap& query, std::string_view host, std::uint16_t port, std::string_view user,
    std::string_view transport_type) {
    // "pbk=" with nothing after it fails just like a missing key.
    auto public_key = set_value(query, "pbk");
    if (!public_key) {
        return invalid("reality public key is missing");
    }
    // `short_id` is written even when the link has none: an absent and an empty `sid` both give
    // "".
    Json reality = {
        {"enabled", true},
        {"public_key", std::move(*public_key)},
        {"short_id", present_value(query, "sid").value_or("")},
    };
    // No `insecure` key is written, and the REALITY branch of `add_security` reads none.
    Json tls = {
        {"enabled", true},
        {"reality", std::move(reality)},
        {"server_name", set_value(query, "sni").value_or(std::string(host))},
        {"utls", {{"fingerprint", set_value(query, "fp").value_or("chrome")}}},
    };
    // The part shared by the three variants. Below it gains either a `transport` or a `flow`,
    // never both; `add_transport` reads an outbound without `transport` as plain TCP.
    Json outbound = {
        {"server", std::string(host)}, {"server_port", port}, {"tag", "proxy"},
        {"tls", std::move(tls)},       {"type", "vless"},     {"uuid", std::string(user)},
    };
    // The comparison is exact, so callers must pass the type in lower case. Any type other than
    // "grpc" and "xhttp" takes the plain TCP branch.
    if (transport_type == "grpc") {
        outbound["transport"] = {
            {"service_name", set_value(query, "serviceName").value_or("zilvo-grpc")},
            {"type", "grpc"},
        };
    } else if (transport_type == "xhttp") {
        Json transport = {{"path", set_value(query, "path").value_or("/")}, {"type", "xhttp"}};
        // Without a `host` in the link the key is left out, and the conversion to Xray then writes
        // an empty host.
        if (auto xhttp_host = set_value(query, "host")) {
            transport["host"] = std::move(*xhttp_host);
        }
        outbound["transport"] = std::move(transport);
    } else {
        // Plain TCP: the XTLS flow runs directly over REALITY.
        outbound["flow"] = set_value(query, "flow").value_or("xtls-rprx-vision");
    }
    return base_transport_config(std::move(outbound));
}

}  // namespace zilvo::singbox_config_builder
