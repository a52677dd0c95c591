// The proxy outbound of a managed configuration (sing-box schema) as an Xray outbound. A value of
// another JSON type than expected counts as absent; comparisons are exact. The order of the
// checks decides which error a faulty outbound reports.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "config/xray_config_builder.hpp"

namespace zilvo::xray_config_builder {
namespace {

using Json = nlohmann::json;

// The pointer leads into `object` and is valid only while that value lives unchanged. A JSON null
// gives a non-null pointer, so callers still have to test the type.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Lets lookups be nested without null checks: a missing `tls` reads as an object with no keys. The
// empty object is static, so the returned reference stays valid after the call.
const Json& object_or_empty(const Json* value) {
    static const Json empty = Json::object();
    return value != nullptr && value->is_object() ? *value : empty;
}

// An empty string counts as present, so a `value_or` default does not replace it: a path of ""
// stays "".
std::optional<std::string> string_at(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// Only the JSON boolean counts; "true" and 1 read as false.
bool is_true(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::uint64_t> port_at(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Tested first because `is_number_integer` is also true for unsigned values, and a very large
    // one would turn negative when read as signed.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    // Parsed text stores 443 as unsigned, but a document built in code from an `int` holds it as
    // signed. Negative numbers, fractions and strings such as "443" count as no port.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

// The XHTTP host: a string, or the first element of an array when that is a string.
std::string xhttp_host(const Json& transport) {
    const Json* host = member(transport, "host");
    if (host == nullptr) {
        return "";
    }
    if (host->is_string()) {
        return host->get<std::string>();
    }
    // The check for an empty array must come before `front()`, which is undefined on one.
    if (host->is_array() && !host->empty() && host->front().is_string()) {
        return host->front().get<std::string>();
    }
    return "";
}

// Adds the transport's `network` and settings; fails for a transport the core is not given.
std::expected<void, std::string> add_transport(const Json& outbound, Json& stream) {
    // A missing transport reads as "tcp" with path "/", which is how the REALITY links with a flow
    // arrive here. An unsupported type leaves `stream` unchanged.
    const Json& transport = object_or_empty(member(outbound, "transport"));
    const std::string type = string_at(transport, "type").value_or("tcp");
    const std::string path = string_at(transport, "path").value_or("/");
    if (type == "tcp") {
        stream["network"] = "raw";
    } else if (type == "ws") {
        // The "Host" header wins over the transport's own `host`, even when it is empty; with
        // neither, the host is "".
        std::string host = string_at(object_or_empty(member(transport, "headers")), "Host")
                               .value_or(string_at(transport, "host").value_or(""));
        stream["network"] = "websocket";
        // "http" and "xhttp" share one result. Their host may be a list, hence `xhttp_host` in
        // place of `string_at`.
        stream["wsSettings"] = {{"path", path}, {"host", std::move(host)}};
    } else if (type == "http" || type == "xhttp") {
        stream["network"] = "xhttp";
        stream["xhttpSettings"] = {{"path", path}, {"host", xhttp_host(transport)}};
    } else if (type == "grpc") {
        stream["network"] = "grpc";
        stream["grpcSettings"] = {
            {"serviceName", string_at(transport, "service_name").value_or("")}};
    } else {
        return std::unexpected(fmt::format("unsupported transport: {}", type));
    }
    return {};
}

// TLS or REALITY when `tls`.`enabled` is true; otherwise no security at all.
std::expected<void, std::string> add_security(const Json& outbound, const std::string& server,
                                              Json& stream) {
    // REALITY is looked at only with TLS enabled, and then takes precedence over plain TLS. A
    // missing public key is the one failure.
    const Json& tls = object_or_empty(member(outbound, "tls"));
    if (!is_true(tls, "enabled")) {
        stream["security"] = "none";
        return {};
    }
    // Without a `server_name` the address itself is used, even if it is an IP. The "firefox"
    // default reaches hysteria2 links, which carry no `utls`, while VLESS links bring their own
    // fingerprint.
    const std::string server_name = string_at(tls, "server_name").value_or(server);
    const std::string fingerprint =
        string_at(object_or_empty(member(tls, "utls")), "fingerprint").value_or("firefox");
    const Json& reality = object_or_empty(member(tls, "reality"));
    if (is_true(reality, "enabled")) {
        auto public_key = string_at(reality, "public_key");
        if (!public_key) {
            return std::unexpected("REALITY public key missing");
        }
        stream["security"] = "reality";
        stream["realitySettings"] = {
            {"serverName", server_name},
            {"fingerprint", fingerprint},
            {"publicKey", std::move(*public_key)},
            {"shortId", string_at(reality, "short_id").value_or("")},
        };
        return {};
    }
    // Kept exactly as the service gives it: the service decides about certificate checks.
    const Json* insecure = member(tls, "insecure");
    stream["security"] = "tls";
    stream["tlsSettings"] = {
        {"serverName", server_name},
        {"allowInsecure", insecure != nullptr && insecure->is_boolean() && insecure->get<bool>()},
        {"fingerprint", fingerprint},
    };
    return {};
}

}  // namespace

// Address, port, transport and security are checked before the type is compared, so an unknown
// type with a bad transport reports the transport.
std::expected<Json, std::string> convert_outbound(const Json& outbound) {
    auto type = string_at(outbound, "type");
    if (!type) {
        return std::unexpected("proxy type missing");
    }
    auto server = string_at(outbound, "server");
    if (!server) {
        return std::unexpected("proxy address missing");
    }
    auto port = port_at(outbound, "server_port");
    if (!port) {
        return std::unexpected("proxy port missing");
    }

    // Both helpers fill this one object, each with its own keys, and it ends up as
    // `streamSettings` for either protocol.
    Json stream = Json::object();
    if (auto done = add_transport(outbound, stream); !done) {
        return std::unexpected(std::move(done.error()));
    }
    if (auto done = add_security(outbound, *server, stream); !done) {
        return std::unexpected(std::move(done.error()));
    }

    if (*type == "hysteria2") {
        // Hysteria carries its own transport; settings a transport wrote stay as they are.
        auto password = string_at(outbound, "password");
        if (!password) {
            return std::unexpected("Hysteria password missing");
        }
        // Replaces the network that `add_transport` wrote, such as "raw"; the security settings
        // stay and apply to Hysteria.
        stream["network"] = "hysteria";
        stream["hysteriaSettings"] = {{"version", 2}, {"auth", std::move(*password)}};
        return Json{
            {"tag", "proxy"},
            {"protocol", "hysteria"},
            {"settings", {{"version", 2}, {"address", *server}, {"port", *port}}},
            {"streamSettings", std::move(stream)},
        };
    }
    if (*type == "vless") {
        auto uuid = string_at(outbound, "uuid");
        if (!uuid) {
            return std::unexpected("VLESS UUID missing");
        }
        // Xray wants "none" spelled out as the VLESS encryption. The flow is "" unless the
        // outbound has one; links give it only for plain TCP.
        Json user = {
            {"id", std::move(*uuid)},
            {"encryption", "none"},
            {"flow", string_at(outbound, "flow").value_or("")},
        };
        // VLESS nests the address and its users in a `vnext` list, while Hysteria above has the
        // address directly in `settings`.
        Json server_entry = {
            {"address", *server},
            {"port", *port},
            {"users", Json::array({std::move(user)})},
        };
        // The tag is fixed, whatever the input was called, because the routing rules in
        // `XrayConfigBuilder::prepare` refer to "proxy".
        return Json{
            {"tag", "proxy"},
            {"protocol", "vless"},
            {"settings", {{"vnext", Json::array({std::move(server_entry)})}}},
            {"streamSettings", std::move(stream)},
        };
    }
    return std::unexpected(fmt::format("unsupported proxy type: {}", *type));
}

}  // namespace zilvo::xray_config_builder
