// The route's configuration in the sing-box schema: from the service, else its cached copy, else
// built from the transport's share link; then the proxy server pinned to one IPv4 address, so the
// core never has to resolve its own server once the tunnel carries all traffic.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

#include "config/singbox_config_builder.hpp"
#include "engine/vpn_engine.hpp"
#include "storage/managed_config_cache.hpp"
#include "support/crypto.hpp"

namespace zilvo::vpn_engine {
namespace {

using managed_config_cache::ManagedConfigCache;
using singbox_config_builder::SingBoxConfigBuilder;

// Gets a usable sing-box configuration for a route and rewrites its proxy address.
// local_transport_config tries the sources in turn, using the lookups below to form the cache key
// and to find the offline link. pin_proxy_endpoint then works on the JSON alone, with a resolver
// passed in by its caller; system_resolve offers the system's lookup in the same shape. The
// lookups return pointers into the profile they are given, so that profile must outlive them.
const profile_service::ZilvoServer* find_server(const ProfileV2& profile, std::string_view code) {
    for (const auto& server : profile.servers) {
        if (server.code == code) {
            return &server;
        }
    }
    return nullptr;
}

// Null when the server has no transport with this id; the first match wins.
const profile_service::ZilvoTransport* find_by_id(const profile_service::ZilvoServer& server,
                                                  std::string_view id) {
    for (const auto& transport : server.transports) {
        if (transport.id == id) {
            return &transport;
        }
    }
    return nullptr;
}

// "<server>:<transport id>:<sha256 of the link>", or "managed-only" in place of the digest.
std::string cache_key(const std::optional<ProfileV2>& profile, const SelectedRoute& route) {
    // Stays in place when the profile, server, transport or link is missing. Server "de" and
    // transport "t1" then give "de:t1:managed-only". With a link, its digest is part of the key,
    // so a changed link no longer finds the copy saved for the old one.
    std::string digest = "managed-only";
    if (profile) {
        if (const auto* server = find_server(*profile, route.server_code)) {
            if (const auto* transport = find_by_id(*server, route.transport_id);
                transport != nullptr && transport->uri) {
                digest = crypto::sha256_hex(*transport->uri);
            }
        }
    }
    return route.server_code + ":" + route.transport_id + ":" + digest;
}

// Only the offline fallback also accepts a transport of the same mode when no id matches.
std::optional<std::string> fallback_link(const std::optional<ProfileV2>& profile,
                                         const SelectedRoute& route) {
    if (!profile) {
        return std::nullopt;
    }
    const auto* server = find_server(*profile, route.server_code);
    if (server == nullptr) {
        return std::nullopt;
    }
    const auto* transport = find_by_id(*server, route.transport_id);
    // The mode is tried only when the id is unknown. A transport found by id but without a link
    // yields nullopt, even if another of the same mode has one.
    if (transport == nullptr) {
        for (const auto& candidate : server->transports) {
            if (candidate.mode == route.transport_mode) {
                transport = &candidate;
                break;
            }
        }
    }
    return transport != nullptr ? transport->uri : std::nullopt;
}

bool is_ip_literal(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

Result<nlohmann::json> VpnEngine::local_transport_config(const std::string& token,
                                                         const DesktopSettings& settings,
                                                         const SelectedRoute& route,
                                                         const CancelToken& cancel) const {
    // Computed once before the request, so that save and load use the same key even if the profile
    // is replaced meanwhile.
    const std::string second_key = cache_key(*profile_->read(), route);
    auto fetched = client_->fetch_singbox_config(settings.backend_base_url, token,
                                                 route.server_code, route.transport_mode, cancel);
    if (fetched) {
        (void)ManagedConfigCache::save(token, second_key, *fetched);
        return std::move(*fetched);
    }
    // Comes before the error is examined, because a cancelled request also arrives here as a
    // failed one and must not lead to the fallbacks.
    if (cancel.is_cancelled()) {
        return std::unexpected(VpnEngineError::of(VpnEngineError::Kind::OperationCancelled));
    }
    const backend_client::BackendClientError fetch_error = std::move(fetched.error());
    // A refusal is final: neither the cached copy nor the link may stand in for a configuration
    // the service denies.
    if (fetch_error.kind == backend_client::BackendClientError::Kind::Rejected) {
        return std::unexpected(VpnEngineError::backend(fetch_error));
    }
    if (auto cached = ManagedConfigCache::load(token, second_key)) {
        return std::move(*cached);
    }
    const std::optional<ProfileV2> profile = *profile_->read();
    const auto link = fallback_link(profile, route);
    // With nothing to build from, the user gets the original request error, which is the actual
    // cause.
    if (!link) {
        return std::unexpected(VpnEngineError::backend(fetch_error));
    }
    auto built = SingBoxConfigBuilder::build_from_transport_uri(*link);
    if (!built) {
        return std::unexpected(VpnEngineError::route_selection(fmt::format(
            "managed config unavailable: {}; offline config unavailable: {}", fetch_error.display(),
            VpnEngineError::xray_config(built.error()).display())));
    }
    return std::move(*built);
}

// Takes the configuration by value and returns that copy with one field changed. The checks run
// from the outside in, and each failure becomes a route selection error, except a cancel, which
// keeps its own kind.
Result<nlohmann::json> pin_proxy_endpoint(nlohmann::json config, const HostResolver& resolver,
                                          Duration limit, const CancelToken& cancel) {
    auto fail = [](std::string text) {
        return std::unexpected(VpnEngineError::route_selection(std::move(text)));
    };
    auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array()) {
        return fail("managed config has no outbounds");
    }
    // Points into config, so the address written through it later lands in the returned document.
    nlohmann::json* proxy = nullptr;
    for (auto& outbound : *outbounds) {
        const auto tag = outbound.find("tag");
        if (outbound.is_object() && tag != outbound.end() && *tag == "proxy") {
            proxy = &outbound;
            break;
        }
    }
    if (proxy == nullptr) {
        return fail("managed config has no proxy");
    }
    const auto server = proxy->find("server");
    if (server == proxy->end() || !server->is_string()) {
        return fail("proxy address missing");
    }
    const std::string host = server->get<std::string>();
    // A numeric address is left as it is, IPv6 included, and the port is not checked because no
    // lookup needs it.
    if (is_ip_literal(host)) {
        return config;
    }
    const auto port = proxy->find("server_port");
    // The range is checked on 64 bits before the narrowing below; 70000 would otherwise turn into
    // port 4464. Zero is let through.
    if (port == proxy->end() || !(port->is_number_unsigned() || port->is_number_integer()) ||
        port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535) {
        return fail("proxy port missing");
    }
    const auto port_number = static_cast<std::uint16_t>(port->get<std::int64_t>());
    // The lambda holds copies of the resolver, host and port, so the lookup refers to nothing
    // local to this call. It ignores the token it receives, so the token does not interrupt a
    // resolver already running.
    auto looked_up = runtime::with_timeout(
        limit, cancel,
        [resolver, host, port_number](const CancelToken&) { return resolver(host, port_number); });
    // Two layers of failure: the outer result tells whether the lookup finished in time, the inner
    // one whether the resolver found the host.
    if (!looked_up) {
        if (looked_up.error().kind == runtime::TimeoutError::Kind::Cancelled) {
            return std::unexpected(VpnEngineError::of(VpnEngineError::Kind::OperationCancelled));
        }
        if (looked_up.error().kind == runtime::TimeoutError::Kind::NoThread) {
            return fail(fmt::format("DNS failed for {}: {}", host, looked_up.error().detail));
        }
        return fail(fmt::format("DNS timeout for {}", host));
    }
    if (!*looked_up) {
        return fail(fmt::format("DNS failed for {}: {}", host, looked_up->error()));
    }
    // The first IPv4 address in the resolver's order is taken. For one IPv6 address followed by
    // two IPv4 ones, that is the second entry; a host with IPv6 alone fails.
    for (const auto& address : **looked_up) {
        if (address.ipv4) {
            *server = address.text;
            return config;
        }
    }
    return fail(fmt::format("no IPv4 address for {}", host));
}

// Returns IPv4 and IPv6 addresses as text in the order the system lists them; entries of another
// family are skipped.
std::expected<std::vector<ResolvedAddress>, std::string> system_resolve(const std::string& host,
                                                                        std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (status != 0) {
        return std::unexpected(std::string(::gai_strerror(status)));
    }
    std::vector<ResolvedAddress> addresses;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // INET6_ADDRSTRLEN is the longer of the two text limits, so the buffer fits both families.
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            addresses.push_back({true, text});
        } else if (entry->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            addresses.push_back({false, text});
        }
    }
    ::freeaddrinfo(list);
    return addresses;
}

}  // namespace zilvo::vpn_engine
