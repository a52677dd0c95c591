/*
 * Parses a JSON configuration and checks it section by section, then either fills a CoreConfig or
 * returns the text of the first fault. load_config runs the log, DNS, inbound, outbound, routing
 * and statistics checks in that order over one CoreConfig, then looks for repeated tags. A failing
 * check throws a Reject through reject(). The DNS, inbound, outbound and routing checks catch it,
 * put their own context in front and throw again, and load_config turns it into the error value.
 * Many reader calls drop their result: they are there because a value of the wrong type makes them
 * throw.
 */
#include "core_config.hpp"

#include <fmt/format.h>

#include <array>
#include <regex>

#include "config_values.hpp"

namespace zilvo::fake_core {
namespace {

// Shared by the TLS and REALITY checks. Entries are lower case because one_of compares exactly and
// the callers lower the configured name first.
constexpr std::array<std::string_view, 12> kFingerprints = {
    "chrome", "firefox", "safari", "ios",    "android",    "edge",
    "360",    "qq",      "random", "unsafe", "randomized", "randomizednoalpn"};

// Without a log section, out keeps the defaults that CoreConfig gives its log fields.
void check_log(const Json& root, CoreConfig& out) {
    const Json* log = object_member(root, "log");
    if (log == nullptr) {
        return;
    }
    // "warning", given or assumed, matches no branch below, and neither does an unknown level. In
    // these cases out.log_level is left as it was, and no error is raised.
    const std::string level = lower(string_member(*log, "loglevel").value_or("warning"));
    if (level == "debug") {
        out.log_level = LogLevel::Debug;
    } else if (level == "info") {
        out.log_level = LogLevel::Info;
    } else if (level == "error") {
        out.log_level = LogLevel::Error;
    } else if (level == "none") {
        out.log_level = LogLevel::None;
    }
    // Only "none", in any letter case, turns the access log off. A missing "access" reads as an
    // empty string and so leaves it on.
    out.access_log = lower(string_member(*log, "access").value_or("")) != "none";
    bool_member(*log, "dnsLog");
}

// Accepts a bare address, a host with a port, or a URL with one of the listed schemes. "localhost"
// must match exactly, while "fakedns" matches in any letter case.
void check_dns_address(std::string_view address) {
    if (address == "localhost" || iequals(address, "fakedns")) {
        return;
    }
    const std::size_t scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos) {
        if (!is_address(address) && !split_host_port(address)) {
            reject(fmt::format("invalid DNS server address: {}", address));
        }
        return;
    }
    constexpr std::array<std::string_view, 8> kSchemes = {
        "https", "https+local", "h2c", "tcp", "tcp+local", "quic", "quic+local", "udp"};
    if (!one_of(lower(address.substr(0, scheme_end)), kSchemes)) {
        reject(fmt::format("unsupported DNS server scheme: {}", address));
    }
    std::string_view rest = address.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (!is_address(rest) && !split_host_port(rest)) {
        reject(fmt::format("invalid DNS server address: {}", address));
    }
}

// A missing dns section is valid. Faults found inside gain the "failed to build DNS configuration"
// prefix before they travel on to load_config.
void check_dns(const Json& root) {
    const Json* dns = object_member(root, "dns");
    if (dns == nullptr) {
        return;
    }
    try {
        if (const Json* servers = array_member(*dns, "servers")) {
            for (const Json& server : *servers) {
                if (server.is_string()) {
                    check_dns_address(server.get<std::string>());
                } else if (server.is_object()) {
                    // A missing address becomes an empty string and goes through the same check as
                    // a given one, so an object server gets no exemption for leaving it out.
                    check_dns_address(string_member(server, "address").value_or(""));
                    if (const Json* port = member(server, "port")) {
                        port_value(*port, "DNS server");
                    }
                    string_member(server, "tag");
                    string_list_member(server, "domains");
                } else {
                    reject("a DNS server must be a string or an object");
                }
            }
        }
        // The empty entry lets an absent strategy through. The comparison uses the lowered text,
        // so "UseIPv4" matches "useipv4", while the error message quotes the original spelling.
        constexpr std::array<std::string_view, 5> kStrategies = {"", "useip", "useipv4", "useipv6",
                                                                 "usesystem"};
        const std::string strategy = string_member(*dns, "queryStrategy").value_or("");
        if (!one_of(lower(strategy), kStrategies)) {
            reject(fmt::format("unknown query strategy: {}", strategy));
        }
        string_member(*dns, "tag");
    } catch (const Reject& fault) {
        reject("failed to build DNS configuration > " + fault.reason);
    }
}

// Nothing is stored from sniffing. The section can only cause a rejection, through a wrong type or
// an unknown destOverride entry.
void check_sniffing(const Json& inbound) {
    const Json* sniffing = object_member(inbound, "sniffing");
    if (sniffing == nullptr) {
        return;
    }
    bool_member(*sniffing, "enabled");
    bool_member(*sniffing, "routeOnly");
    bool_member(*sniffing, "metadataOnly");
    constexpr std::array<std::string_view, 5> kProtocols = {"http", "tls", "quic", "fakedns",
                                                            "fakedns+others"};
    for (const std::string& protocol : string_list_member(*sniffing, "destOverride")) {
        if (!one_of(lower(protocol), kProtocols)) {
            reject(fmt::format("unknown protocol: {}", protocol));
        }
    }
}

// Used for both http and socks inbounds. Missing accounts are fine, and so are accounts without a
// user or a pass.
void check_accounts(const Json& settings) {
    if (const Json* accounts = array_member(settings, "accounts")) {
        for (const Json& account : *accounts) {
            if (!account.is_object()) {
                reject("an account must be an object");
            }
            string_member(account, "user");
            string_member(account, "pass");
        }
    }
}

// Fills the tun fields of in while checking them. A fault leaves in half filled, which does no
// harm because check_inbound adds it to the configuration only after this returns.
void check_tun(const Json& settings, Inbound& in) {
    in.tun_name = string_member(settings, "name").value_or("xray0");
    // The name may have 1 to 15 bytes and no slash. The default "xray0" applies only when the name
    // is absent, so an explicit empty string is rejected here.
    if (in.tun_name.empty() || in.tun_name.size() > 15 ||
        in.tun_name.find('/') != std::string::npos) {
        reject(fmt::format("tun: invalid adapter name: \"{}\"", in.tun_name));
    }
    in.mtu = static_cast<int>(int_member(settings, "mtu", 576, 65535).value_or(1500));
    string_member(settings, "desc");
    string_member(settings, "autoOutboundsInterface");
    strings_member(settings, "autoSystemWfpBlockLeak");
    in.gateway = strings_member(settings, "gateway");
    in.routes = strings_member(settings, "autoSystemRoutingTable");
    // Gateway and route entries share one rule, so both lists go through one loop. Taking pointers
    // avoids copying the vectors.
    for (const auto* list : {&in.gateway, &in.routes}) {
        for (const std::string& cidr : *list) {
            if (!is_cidr(cidr)) {
                reject(fmt::format("tun: invalid CIDR: {}", cidr));
            }
        }
    }
    // DNS entries must be plain IP addresses, unlike the two lists above, which take CIDR blocks.
    for (const std::string& address : strings_member(settings, "dns")) {
        if (!is_ip_address(address)) {
            reject(fmt::format("tun: invalid DNS address: {}", address));
        }
    }
}

void check_inbound(const Json& inbound, CoreConfig& out) {
    if (!inbound.is_object()) {
        reject("an inbound must be an object");
    }
    Inbound in;
    // Read before the try block so that the handler below can name the inbound in its message. A
    // tag of the wrong type therefore fails without that prefix.
    in.tag = string_member(inbound, "tag").value_or("");
    try {
        in.protocol = lower(string_member(inbound, "protocol").value_or(""));
        // Keep the array size equal to the number of entries. A larger size would add empty
        // strings at the end, and an inbound without a protocol would then match one of them.
        constexpr std::array<std::string_view, 12> kProtocols = {
            "http",  "socks", "mixed",  "tun",         "dokodemo-door", "tunnel",
            "vless", "vmess", "trojan", "shadowsocks", "wireguard",     "hysteria"};
        if (!one_of(in.protocol, kProtocols)) {
            reject(fmt::format("unknown config id: {}", in.protocol));
        }
        in.listen = string_member(inbound, "listen").value_or("");
        // Besides IP addresses, a value starting with "/" or "@" is accepted. A domain name such
        // as "example.com" is rejected. The empty test has to come first because front() on an
        // empty string is undefined.
        if (!in.listen.empty() && !is_ip_address(in.listen) && in.listen.front() != '/' &&
            in.listen.front() != '@') {
            reject(fmt::format("unable to listen on domain address: {}", in.listen));
        }
        if (const Json* port = member(inbound, "port")) {
            in.port = port_value(*port, "inbound");
        }
        // Only tun may go without a port. The test runs after the port is read, so an explicit 0
        // is refused for the other protocols as well.
        if (in.protocol != "tun" && in.port == 0) {
            reject("a listening port is required");
        }
        check_sniffing(inbound);
        // Stands in for missing settings, so the protocol checks can read members without testing
        // for null. It must live as long as the settings reference, which may be bound to it.
        const Json empty = Json::object();
        const Json* found = object_member(inbound, "settings");
        const Json& settings = found != nullptr ? *found : empty;
        // Only these protocols have their settings looked into. For the others, such as vmess or
        // wireguard, settings merely has to be an object when present.
        if (in.protocol == "http") {
            in.timeout_s =
                static_cast<int>(int_member(settings, "timeout", 0, 4294967295).value_or(300));
            check_accounts(settings);
            bool_member(settings, "allowTransparent");
        } else if (in.protocol == "socks" || in.protocol == "mixed") {
            // The auth method is compared without lowering, so "Password" is rejected, in contrast
            // to the protocol name above.
            const std::string auth = string_member(settings, "auth").value_or("noauth");
            if (auth != "noauth" && auth != "password") {
                reject(fmt::format("unknown socks auth method: {}", auth));
            }
            check_accounts(settings);
            bool_member(settings, "udp");
            if (const auto ip = string_member(settings, "ip"); ip && !is_ip_address(*ip)) {
                reject(fmt::format("invalid socks UDP address: {}", *ip));
            }
        } else if (in.protocol == "tun") {
            check_tun(settings, in);
        } else if (in.protocol == "dokodemo-door" || in.protocol == "tunnel") {
            if (const auto address = string_member(settings, "address");
                address && !is_address(*address)) {
                reject(fmt::format("invalid address: {}", *address));
            }
        }
    } catch (const Reject& fault) {
        // Builds a chain that reads from the outside in, for example "failed to build inbound
        // config with tag in-1 > a listening port is required".
        reject(
            fmt::format("failed to build inbound config with tag {} > {}", in.tag, fault.reason));
    }
    // Reached only when no check threw, so out.inbounds holds accepted entries in document order.
    out.inbounds.push_back(std::move(in));
}

// What check_stream hands back to check_outbound: the transport under one fixed name per alias
// group, and the security type. The defaults describe an outbound without streamSettings.
struct StreamFacts {
    std::string network = "raw";
    std::string security = "none";
};

// The pointer may be null, and that is a fault here: REALITY cannot do without its settings,
// whereas check_tls accepts their absence.
void check_reality(const Json* reality) {
    if (reality == nullptr) {
        reject("REALITY: empty \"realitySettings\"");
    }
    // The key may come under either name. "publicKey" wins when it is not empty, and an empty one
    // falls back to "password" just as a missing one does. The messages speak of "password" in
    // both cases.
    std::string key = string_member(*reality, "publicKey").value_or("");
    if (key.empty()) {
        key = string_member(*reality, "password").value_or("");
    }
    if (key.empty()) {
        reject("REALITY: empty \"password\"");
    }
    if (!is_raw_base64url_32(key)) {
        reject(fmt::format("REALITY: invalid \"password\": {}", key));
    }
    const std::string short_id = string_member(*reality, "shortId").value_or("");
    // Length is tested first so that an overlong value gets its own message. After that the digits
    // must pair up: "ab12" passes, while "abc" fails because its length of 3 is odd.
    if (short_id.size() > 16) {
        reject(fmt::format("REALITY: too long \"shortId\": {}", short_id));
    }
    if (short_id.size() % 2 != 0 || !is_hex(short_id)) {
        reject(fmt::format("REALITY: invalid \"shortId\": {}", short_id));
    }
    if (const auto spider = string_member(*reality, "spiderX");
        spider && !spider->empty() && spider->front() != '/') {
        reject(fmt::format("REALITY: invalid \"spiderX\": {}", *spider));
    }
    const std::string fingerprint = lower(string_member(*reality, "fingerprint").value_or(""));
    if (!fingerprint.empty() && !one_of(fingerprint, kFingerprints)) {
        reject(fmt::format("REALITY: unknown fingerprint: {}", fingerprint));
    }
    string_member(*reality, "serverName");
    bool_member(*reality, "show");
}

void check_tls(const Json* tls) {
    if (tls == nullptr) {
        return;
    }
    string_member(*tls, "serverName");
    string_list_member(*tls, "alpn");
    const std::string fingerprint = lower(string_member(*tls, "fingerprint").value_or(""));
    // TLS takes one name more than REALITY does: "hellogolang" is accepted here but is not in the
    // shared list.
    if (!fingerprint.empty() && fingerprint != "hellogolang" &&
        !one_of(fingerprint, kFingerprints)) {
        reject(fmt::format("TLS: unknown fingerprint: {}", fingerprint));
    }
    // Only true is refused. An explicit false passes like an absent member.
    if (bool_member(*tls, "allowInsecure").value_or(false)) {
        reject(
            "TLS: \"allowInsecure\" is no longer supported, use \"pinnedPeerCertSha256\" instead");
    }
    string_member(*tls, "pinnedPeerCertSha256");
    bool_member(*tls, "disableSystemRoot");
}

// Common to the WebSocket, HTTPUpgrade and XHTTP settings, which share host, path and headers.
void check_http_like(const Json& settings) {
    string_member(settings, "host");
    string_member(settings, "path");
    if (const Json* headers = object_member(settings, "headers")) {
        for (const auto& [name, value] : headers->items()) {
            // A null header value is rejected too, because the loop looks at the raw value and not
            // through the readers that treat null as absent.
            if (!value.is_string()) {
                reject(fmt::format("header \"{}\" must be a string", name));
            }
        }
    }
}

// Checks streamSettings and reduces them to the two facts that later rules depend on. The settings
// blocks are checked whenever they are present, even when they belong to a transport other than
// the chosen one.
StreamFacts check_stream(const Json& outbound) {
    StreamFacts facts;
    const Json* stream = object_member(outbound, "streamSettings");
    if (stream == nullptr) {
        return facts;
    }
    // "method" takes precedence over "network", which is read only when "method" is absent or
    // null. An empty "method" still counts as given and ends as an unknown transport.
    std::optional<std::string> network = string_member(*stream, "method");
    if (!network) {
        network = string_member(*stream, "network");
    }
    const std::string net = lower(network.value_or("raw"));
    // Aliases collapse to one name, so later comparisons need a single spelling: "TCP" is lowered
    // to "tcp" and stored as "raw".
    if (net == "raw" || net == "tcp") {
        facts.network = "raw";
    } else if (net == "xhttp" || net == "splithttp") {
        facts.network = "xhttp";
    } else if (net == "kcp" || net == "mkcp") {
        facts.network = "kcp";
    } else if (net == "ws" || net == "websocket") {
        facts.network = "ws";
    } else if (net == "grpc" || net == "httpupgrade" || net == "hysteria") {
        facts.network = net;
    } else if (net == "h2" || net == "http" || net == "quic") {
        // Removed transports get a message of their own, so the user can tell them from a
        // misspelled name.
        reject(fmt::format("transport \"{}\" has been removed", net));
    } else {
        reject(fmt::format("unknown transport protocol: {}", net));
    }

    const std::string security = lower(string_member(*stream, "security").value_or("none"));
    if (security == "" || security == "none") {
        facts.security = "none";
    } else if (security == "tls" || security == "reality") {
        facts.security = security;
    } else if (security == "xtls") {
        reject("\"xtls\" has been removed, use \"tls\" or \"reality\" with a flow");
    } else {
        reject(fmt::format("unknown security type: {}", security));
    }
    if (facts.security == "tls") {
        check_tls(object_member(*stream, "tlsSettings"));
    } else if (facts.security == "reality") {
        // Relies on facts.network already holding the collapsed name. With the raw alias "tcp"
        // kept as written, this test would refuse a valid combination.
        if (facts.network != "raw" && facts.network != "xhttp" && facts.network != "grpc") {
            reject("REALITY only supports RAW, XHTTP and gRPC for now");
        }
        check_reality(object_member(*stream, "realitySettings"));
    }

    for (std::string_view key : {"wsSettings", "httpupgradeSettings"}) {
        if (const Json* settings = object_member(*stream, key)) {
            check_http_like(*settings);
        }
    }
    // Both spellings of the XHTTP block follow the same rules. The mode is compared exactly, so
    // "Auto" is rejected, while a missing mode matches the empty entry.
    for (std::string_view key : {"xhttpSettings", "splithttpSettings"}) {
        if (const Json* settings = object_member(*stream, key)) {
            check_http_like(*settings);
            constexpr std::array<std::string_view, 5> kModes = {"", "auto", "packet-up",
                                                                "stream-up", "stream-one"};
            const std::string mode = string_member(*settings, "mode").value_or("");
            if (!one_of(mode, kModes)) {
                reject(fmt::format("XHTTP: unsupported mode: {}", mode));
            }
            object_member(*settings, "extra");
        }
    }
    if (const Json* grpc = object_member(*stream, "grpcSettings")) {
        string_member(*grpc, "serviceName");
        string_member(*grpc, "authority");
        bool_member(*grpc, "multiMode");
    }
    for (std::string_view key : {"rawSettings", "tcpSettings"}) {
        if (const Json* raw = object_member(*stream, key)) {
            if (const Json* header = object_member(*raw, "header")) {
                const std::string type = lower(string_member(*header, "type").value_or("none"));
                if (type != "none" && type != "http") {
                    reject(fmt::format("unknown header type: {}", type));
                }
            }
        }
    }
    object_member(*stream, "kcpSettings");
    object_member(*stream, "sockopt");
    const Json* hysteria = object_member(*stream, "hysteriaSettings");
    // The hysteria transport needs its settings block, and a block that is present must be valid
    // even under another transport. A missing version reads as 0 and so fails the comparison with
    // 2.
    if (hysteria != nullptr || facts.network == "hysteria") {
        if (hysteria == nullptr || int_member(*hysteria, "version", 0, 255).value_or(0) != 2) {
            reject("hysteria: version != 2");
        }
        string_member(*hysteria, "auth");
    }
    // Compares the two facts with each other, so it has to come after both have been settled.
    if (facts.network == "hysteria" && facts.security != "tls") {
        reject("hysteria requires TLS");
    }
    return facts;
}

// Checks the address and port of a remote server. The what text opens each message and tells which
// settings the server came from.
void check_server(const Json& server, std::string_view what) {
    const std::string address = string_member(server, "address").value_or("");
    if (address.empty()) {
        reject(fmt::format("{}: address is not set", what));
    }
    if (!is_address(address)) {
        reject(fmt::format("{}: invalid address: {}", what, address));
    }
    const Json* port = member(server, "port");
    if (port == nullptr) {
        reject(fmt::format("{}: port is not set", what));
    }
    // Stricter than port_value: the port must be a JSON number, so "443" in quotes is rejected, as
    // are -1 and 443.0. The type test comes first, and the 64-bit read keeps a value such as 65979
    // from wrapping round to 443 before the range test.
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
        port->get<std::uint64_t>() > 65535) {
        reject(fmt::format("{}: invalid port: {}", what, port->dump()));
    }
}

// Expects exactly one server with exactly one user. The size tests also make the front() calls
// below valid, since front() on an empty array is undefined.
void check_vless(const Json& settings) {
    const Json* vnext = array_member(settings, "vnext");
    if (vnext == nullptr || vnext->size() != 1) {
        reject("VLESS settings: \"vnext\" should have one and only one member");
    }
    const Json& server = vnext->front();
    if (!server.is_object()) {
        reject("VLESS settings: a \"vnext\" member must be an object");
    }
    check_server(server, "VLESS vnext");
    const Json* users = array_member(server, "users");
    if (users == nullptr || users->size() != 1) {
        reject("VLESS vnext: \"users\" should have one and only one member");
    }
    const Json& user = users->front();
    if (!user.is_object()) {
        reject("VLESS vnext: a user must be an object");
    }
    const std::string id = string_member(user, "id").value_or("");
    if (!is_uuid(id)) {
        reject(fmt::format("VLESS users: invalid \"id\": {}", id));
    }
    // Kept as an optional because leaving encryption out is itself a fault. The prefix is 19
    // characters long, so the size test demands at least one character after it.
    const auto encryption = string_member(user, "encryption");
    if (!encryption || (*encryption != "none" && !(encryption->starts_with("mlkem768x25519plus.") &&
                                                   encryption->size() > 19))) {
        reject("VLESS users: please add/set \"encryption\":\"none\" for every user");
    }
    const std::string flow = string_member(user, "flow").value_or("");
    // An absent flow reads as empty and is accepted. The values are case-sensitive.
    if (flow != "" && flow != "xtls-rprx-vision" && flow != "xtls-rprx-vision-udp443") {
        reject(fmt::format("VLESS users: \"flow\" doesn't support \"{}\" in this version", flow));
    }
    int_member(user, "level", 0, 4294967295);
    string_member(user, "email");
}

// Works like check_inbound: the tag is read first for the error message, and the outbound is
// stored only once it has passed.
void check_outbound(const Json& outbound, CoreConfig& out) {
    if (!outbound.is_object()) {
        reject("an outbound must be an object");
    }
    Outbound ob;
    ob.tag = string_member(outbound, "tag").value_or("");
    try {
        ob.protocol = lower(string_member(outbound, "protocol").value_or(""));
        constexpr std::array<std::string_view, 12> kProtocols = {
            "freedom", "blackhole", "dns",      "vless",       "vmess",     "trojan",
            "socks",   "http",      "loopback", "shadowsocks", "wireguard", "hysteria"};
        if (!one_of(ob.protocol, kProtocols)) {
            reject(fmt::format("unknown config id: {}", ob.protocol));
        }
        const Json empty = Json::object();
        const Json* found = object_member(outbound, "settings");
        const Json& settings = found != nullptr ? *found : empty;
        // Runs for every known protocol, before its own settings are checked, so a stream fault is
        // reported ahead of a settings fault.
        const StreamFacts stream = check_stream(outbound);
        if (ob.protocol == "vless") {
            check_vless(settings);
        } else if (ob.protocol == "hysteria") {
            // The version is required here as well as in hysteriaSettings, which check_stream
            // reads. Together with the network test below and the TLS rule there, a hysteria
            // outbound needs version 2 in both places, the hysteria transport and TLS.
            if (int_member(settings, "version", 0, 255).value_or(0) != 2) {
                reject("hysteria: version != 2");
            }
            // The address and port sit directly in settings here, not in a nested server list as
            // with VLESS.
            check_server(settings, "hysteria");
            if (stream.network != "hysteria") {
                reject("hysteria: the stream \"network\" must be \"hysteria\"");
            }
        } else if (ob.protocol == "blackhole") {
            if (const Json* response = object_member(settings, "response")) {
                const std::string type = lower(string_member(*response, "type").value_or("none"));
                if (type != "none" && type != "http") {
                    reject(fmt::format("unknown response type: {}", type));
                }
            }
        } else if (ob.protocol == "freedom") {
            string_member(settings, "domainStrategy");
        }
    } catch (const Reject& fault) {
        reject(
            fmt::format("failed to build outbound config with tag {} > {}", ob.tag, fault.reason));
    }
    out.outbounds.push_back(std::move(ob));
}

// Turns one routing rule into a Rule. Conditions of the kinds that Rule stores are copied. Others,
// such as source or user, are only checked, and unobservable records that the rule carries one.
void check_rule(const Json& rule, CoreConfig& out) {
    if (!rule.is_object()) {
        reject("a rule must be an object");
    }
    Rule r;
    r.outbound_tag = string_member(rule, "outboundTag").value_or("");
    const std::string balancer = string_member(rule, "balancerTag").value_or("");
    // One target is enough. With only a balancerTag the rule is accepted and its outbound_tag
    // stays empty.
    if (r.outbound_tag.empty() && balancer.empty()) {
        reject("neither outboundTag nor balancerTag is specified in routing rule");
    }
    // Becomes true once the rule has a stored condition. Lists count only when they are not empty,
    // so "domain": [] adds nothing.
    bool effective = false;
    r.inbound_tags = string_list_member(rule, "inboundTag");
    effective = effective || !r.inbound_tags.empty();
    for (std::string_view key : {"domain", "domains"}) {
        for (const std::string& domain : string_list_member(rule, key)) {
            if (domain.starts_with("regexp:")) {
                try {
                    // Compiled only to find syntax errors, then dropped. substr(7) skips the
                    // "regexp:" prefix, while the stored domain keeps it.
                    std::regex pattern(domain.substr(7));
                } catch (const std::regex_error&) {
                    reject(fmt::format("invalid regular expression: {}", domain));
                }
            }
            r.domains.push_back(domain);
        }
    }
    effective = effective || !r.domains.empty();
    for (const std::string& ip : string_list_member(rule, "ip")) {
        // "geoip:" and "ext:" entries are taken without looking at what follows the prefix.
        // Anything else must be a CIDR block or a single address.
        if (!ip.starts_with("geoip:") && !ip.starts_with("ext:") && !is_cidr(ip) &&
            !is_ip_address(ip)) {
            reject(fmt::format("invalid IP: {}", ip));
        }
        r.ips.push_back(ip);
    }
    effective = effective || !r.ips.empty();
    for (std::string_view key : {"source", "sourceIP"}) {
        for (const std::string& ip : string_list_member(rule, key)) {
            // Source addresses do not accept the "ext:" form that destination addresses do.
            if (!ip.starts_with("geoip:") && !is_cidr(ip) && !is_ip_address(ip)) {
                reject(fmt::format("invalid IP: {}", ip));
            }
            r.unobservable = true;
        }
    }
    if (const Json* port = member(rule, "port")) {
        r.ports = port_list(*port);
        effective = true;
    }
    if (const Json* port = member(rule, "sourcePort")) {
        // The result is dropped: the call makes a malformed port list fail, and the flag below
        // notes the condition.
        port_list(*port);
        r.unobservable = true;
    }
    // Taken by value because the next step edits the text. Removing spaces lets " udp", as written
    // in "tcp, udp", compare equal to "udp".
    for (std::string network : string_list_member(rule, "network")) {
        std::erase(network, ' ');
        if (network != "tcp" && network != "udp") {
            reject(fmt::format("unknown network: {}", network));
        }
        r.networks.push_back(network);
    }
    effective = effective || !r.networks.empty();
    for (std::string_view key : {"process", "user", "protocol"}) {
        if (!string_list_member(rule, key).empty()) {
            r.unobservable = true;
        }
    }
    if (object_member(rule, "attrs") != nullptr) {
        r.unobservable = true;
    }
    // A rule with a target but no condition is refused. One that has only a "user" condition
    // passes, because unobservable is set even though effective stays false.
    if (!effective && !r.unobservable) {
        reject("this rule has no effective fields");
    }
    out.rules.push_back(std::move(r));
}

// Rules are appended in document order. If a later rule fails, the earlier ones stay in out, but
// load_config then returns the error and drops the whole configuration.
void check_routing(const Json& root, CoreConfig& out) {
    const Json* routing = object_member(root, "routing");
    if (routing == nullptr) {
        return;
    }
    try {
        string_member(*routing, "domainStrategy");
        if (const Json* rules = array_member(*routing, "rules")) {
            for (const Json& rule : *rules) {
                check_rule(rule, out);
            }
        }
    } catch (const Reject& fault) {
        reject("failed to build routing configuration > " + fault.reason);
    }
}

void check_statistics(const Json& root, CoreConfig& out) {
    // Presence alone switches statistics on: "stats": {} is enough, while null counts as absent.
    out.stats = object_member(root, "stats") != nullptr;
    if (const Json* policy = object_member(root, "policy")) {
        object_member(*policy, "levels");
        if (const Json* system = object_member(*policy, "system")) {
            // Each counter is off unless the policy sets it to true. These flags are read whether
            // or not the stats section exists.
            out.stats_inbound_uplink = bool_member(*system, "statsInboundUplink").value_or(false);
            out.stats_inbound_downlink =
                bool_member(*system, "statsInboundDownlink").value_or(false);
            out.stats_outbound_uplink = bool_member(*system, "statsOutboundUplink").value_or(false);
            out.stats_outbound_downlink =
                bool_member(*system, "statsOutboundDownlink").value_or(false);
        }
    }
    if (const Json* metrics = object_member(root, "metrics")) {
        string_member(*metrics, "tag");
        if (const auto listen = string_member(*metrics, "listen")) {
            const auto parts = split_host_port(*listen);
            // The host may be empty, "localhost" or an IP address; other names are rejected. The
            // parts serve only for this check, and the address is stored as it was written.
            if (!parts || (!parts->first.empty() && parts->first != "localhost" &&
                           !is_ip_address(parts->first))) {
                reject(fmt::format("metrics: invalid listen address: {}", *listen));
            }
            out.metrics_listen = *listen;
        }
    }
}

}  // namespace

// Returns the configuration or an error text. Parse errors and Reject faults are both caught here
// and turned into the returned error.
std::expected<CoreConfig, std::string> load_config(std::string_view text) {
    Json root;
    try {
        // The last two arguments make the parser throw on bad syntax, which the handler below
        // relies on, and skip comments in the text.
        root = Json::parse(text, nullptr, true, true);
    } catch (const Json::exception& error) {
        return std::unexpected(fmt::format("failed to parse json config: {}", error.what()));
    }
    // Valid JSON such as [] or 5 gets this far, but the section checks look up members by name and
    // need an object.
    if (!root.is_object()) {
        return std::unexpected("failed to parse json config: the document must be an object");
    }
    CoreConfig config;
    try {
        check_log(root, config);
        check_dns(root);
        if (const Json* inbounds = array_member(root, "inbounds")) {
            for (const Json& inbound : *inbounds) {
                check_inbound(inbound, config);
            }
        }
        if (const Json* outbounds = array_member(root, "outbounds")) {
            for (const Json& outbound : *outbounds) {
                check_outbound(outbound, config);
            }
        }
        check_routing(root, config);
        check_statistics(root, config);
        // Tags name handlers; the core refuses to register two under one name.
        for (std::size_t i = 0; i < config.outbounds.size(); ++i) {
            // Compares each tag with the earlier ones only, so no entry meets itself. For the tags
            // "a", "b", "a" the fault appears at i = 2, j = 0. Empty tags may repeat.
            for (std::size_t j = 0; j < i; ++j) {
                if (!config.outbounds[i].tag.empty() &&
                    config.outbounds[i].tag == config.outbounds[j].tag) {
                    reject(fmt::format("existing tag found: {}", config.outbounds[i].tag));
                }
            }
        }
        // Inbounds are compared among themselves, so an inbound and an outbound may share a tag.
        for (std::size_t i = 0; i < config.inbounds.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (!config.inbounds[i].tag.empty() &&
                    config.inbounds[i].tag == config.inbounds[j].tag) {
                    reject(fmt::format("existing tag found: {}", config.inbounds[i].tag));
                }
            }
        }
    } catch (const Reject& fault) {
        return std::unexpected(fault.reason);
    }
    return config;
}

}  // namespace zilvo::fake_core
