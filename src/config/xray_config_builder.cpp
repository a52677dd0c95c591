// The core's configuration document and its file. Logging, DNS, the inbound, the auxiliary
// outbounds and the fixed routing rules are the builder's own; of the managed configuration only
// the proxy outbound and the route rules count.

#include "config/xray_config_builder.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"
#include "support/json.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zilvo::xray_config_builder {
namespace {

using Json = nlohmann::json;

// Two independent public DNS-over-HTTPS resolvers, reached by address so that resolving them
// needs no DNS of its own.
constexpr std::string_view kDnsServers[] = {
    "https://1.1.1.1/dns-query",
    "https://8.8.8.8/dns-query",
};

Json dns_section() {
    Json servers = Json::array();
    for (std::string_view address : kDnsServers) {
        servers.push_back({{"address", address}, {"tag", "remote-dns"}});
    }
    return {{"queryStrategy", "UseIPv4"}, {"servers", std::move(servers)}};
}

Json proxy_inbound() {
    return {
        {"listen", "127.0.0.1"},         {"port", kProxyPort}, {"protocol", "http"},
        {"settings", {{"timeout", 30}}}, {"tag", kInboundTag},
    };
}

Json tun_inbound() {
    Json settings = {
        {"autoOutboundsInterface", "auto"},
        {"autoSystemRoutingTable", {"0.0.0.0/1", "128.0.0.0/1"}},
        {"autoSystemWfpBlockLeak", {"dns", "misconfigtun"}},
        {"desc", "ZILVO VPN"},
        {"dns", Json::array({"198.18.77.2"})},
        {"gateway", Json::array({"198.18.77.1/30"})},
        {"mtu", 1380},
        {"name", kTunName},
    };
    return {
        {"protocol", "tun"},
        {"settings", std::move(settings)},
        {"sniffing",
         {{"destOverride", {"http", "tls", "quic"}}, {"enabled", true}, {"routeOnly", true}}},
        {"tag", kInboundTag},
    };
}

// Every string element of `key`'s array, with `prefix` in front.
std::vector<std::string> prefixed_strings(const Json& rule, const char* key,
                                          std::string_view prefix) {
    std::vector<std::string> out;
    auto it = rule.find(key);
    if (it == rule.end() || !it->is_array()) {
        return out;
    }
    for (const Json& element : *it) {
        if (element.is_string()) {
            out.push_back(std::string(prefix) + element.get<std::string>());
        }
    }
    return out;
}

// The Xray rules for one managed rule: its domain rule, then its process rule. Rules that send
// traffic anywhere but the proxy, direct or block, and keys Xray is not given, yield nothing.
void convert_rule(const Json& rule, Json& rules) {
    if (!rule.is_object()) {
        return;
    }
    std::string tag;
    auto action = rule.find("action");
    auto outbound = rule.find("outbound");
    if (action != rule.end() && action->is_string() && *action == "reject") {
        tag = "block";
    } else if (outbound != rule.end() && outbound->is_string() &&
               (*outbound == "proxy" || *outbound == "direct")) {
        tag = outbound->get<std::string>();
    } else {
        return;
    }
    auto domains = prefixed_strings(rule, "domain_suffix", "domain:");
    if (domains.empty()) {
        domains = prefixed_strings(rule, "domain", "full:");
    }
    if (!domains.empty()) {
        rules.push_back({{"domain", std::move(domains)}, {"outboundTag", tag}, {"type", "field"}});
    }
    auto processes = prefixed_strings(rule, "process_name", "");
    if (!processes.empty()) {
        rules.push_back(
            {{"outboundTag", tag}, {"process", std::move(processes)}, {"type", "field"}});
    }
}

// Deletes `path` when its metadata can be read; an unreadable one counts as absent.
std::expected<void, std::string> remove_if_present(const std::filesystem::path& path) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    if (error || status.type() == std::filesystem::file_type::not_found) {
        return {};
    }
    if (!std::filesystem::remove(path, error) && error) {
        // A folder with something in it is nothing of ours to delete, but it must not keep the
        // name from the next write.
        if (secure_storage::set_aside_folder_in_the_way(path)) {
            return {};
        }
        return std::unexpected(error.message());
    }
    return {};
}

}  // namespace

bool is_proxy_mode(const settings_store::DesktopSettings& settings) {
    return settings.connection_mode == "proxy";
}

std::expected<nlohmann::json, std::string> XrayConfigBuilder::prepare(
    Json managed, const settings_store::DesktopSettings& settings) const {
    const Json* proxy = nullptr;
    if (managed.is_object()) {
        auto outbounds = managed.find("outbounds");
        if (outbounds != managed.end() && outbounds->is_array()) {
            for (const Json& outbound : *outbounds) {
                auto tag = outbound.is_object() ? outbound.find("tag") : outbound.end();
                if (outbound.is_object() && tag != outbound.end() && *tag == "proxy") {
                    proxy = &outbound;
                    break;
                }
            }
        }
    }
    if (proxy == nullptr) {
        return std::unexpected("managed config has no proxy outbound");
    }
    auto converted = convert_outbound(*proxy);
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }

    const bool proxy_mode = is_proxy_mode(settings);
    Json rules = Json::array();
    // The core's own DNS queries go through the proxy.
    rules.push_back(
        {{"inboundTag", Json::array({"remote-dns"})}, {"outboundTag", "proxy"}, {"type", "field"}});
    if (!proxy_mode) {
        // DNS caught by the tunnel goes to the core's DNS outbound.
        rules.push_back({{"inboundTag", Json::array({kInboundTag})},
                         {"outboundTag", "dns-out"},
                         {"port", "53"},
                         {"type", "field"}});
    }
    auto route = managed.find("route");
    if (route != managed.end() && route->is_object()) {
        auto managed_rules = route->find("rules");
        if (managed_rules != route->end() && managed_rules->is_array()) {
            for (const Json& rule : *managed_rules) {
                convert_rule(rule, rules);
            }
        }
    }

    Json outbounds = Json::array({
        std::move(*converted),
        {{"protocol", "freedom"}, {"tag", "direct"}},
        {{"protocol", "blackhole"}, {"tag", "block"}},
        {{"protocol", "dns"}, {"tag", "dns-out"}},
    });
    return Json{
        {"dns", dns_section()},
        {"inbounds", Json::array({proxy_mode ? proxy_inbound() : tun_inbound()})},
        {"log", {{"loglevel", "warning"}}},
        {"outbounds", std::move(outbounds)},
        {"routing", {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}}},
    };
}

std::optional<std::filesystem::path> dirs_data() {
    return data_dir::without_fallback();
}

std::optional<std::filesystem::path> XrayConfigBuilder::runtime_config_path() {
    auto folder = dirs_data();
    if (!folder) {
        return std::nullopt;
    }
    return *folder / kConfigFileName;
}

std::string serialize(const Json& config) {
    return json::dump(config, json::Style::Indented);
}

std::expected<std::filesystem::path, std::string> XrayConfigBuilder::write_config(
    const Json& config) const {
    auto path = runtime_config_path();
    if (!path) {
        return std::unexpected("desktop data directory unavailable");
    }
    if (auto error = data_dir::create_private_folders(path->parent_path())) {
        return std::unexpected(error.message());
    }
    // A new file each time, never the old one rewritten: the supervisor of the previous core
    // deletes the file it started with only while the path still names that same file.
    if (auto error = secure_storage::write_private_file_atomic(*path, serialize(config))) {
        return std::unexpected(error.message());
    }
    return *path;
}

void XrayConfigBuilder::remove_config() {
    if (const auto path = runtime_config_path()) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
}

std::expected<void, std::string> XrayConfigBuilder::cleanup_runtime_files() {
    auto folder = dirs_data();
    if (!folder) {
        return {};
    }
    for (std::string_view name : {kConfigFileName, kLeftoverFileName}) {
        if (auto removed = remove_if_present(*folder / name); !removed) {
            return removed;
        }
    }
    return {};
}

void add_statistics(Json& config, std::uint16_t port) {
    config["stats"] = Json::object();
    config["policy"] = {
        {"system", {{"statsOutboundDownlink", true}, {"statsOutboundUplink", true}}}};
    config["metrics"] = {{"listen", fmt::format("127.0.0.1:{}", port)}};
}

std::optional<std::uint16_t> free_loopback_port() {
#ifdef _WIN32
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return std::nullopt;
    }
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const bool opened = fd != INVALID_SOCKET;
#else
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool opened = fd >= 0;
#endif
    std::optional<std::uint16_t> port;
    if (opened) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
#ifdef _WIN32
    if (opened) {
        ::closesocket(fd);
    }
    ::WSACleanup();
#else
    if (opened) {
        ::close(fd);
    }
#endif
    return port;
}

}  // namespace zilvo::xray_config_builder
