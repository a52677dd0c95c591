#pragma once

// The fake core's reading of an Xray configuration document: the checks the real core makes
// while loading, and the few facts the running fake needs (inbounds, outbounds, rules, stats).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zilvo::fake_core {

enum class LogLevel { Debug, Info, Warning, Error, None };

struct Inbound {
    std::string tag;
    std::string protocol;  // lower case: "http", "socks", "mixed", "tun", ...
    std::string listen;    // empty: every address
    int port = 0;
    int timeout_s = 300;
    // tun only
    std::string tun_name;
    int mtu = 1500;
    std::vector<std::string> gateway;
    std::vector<std::string> routes;
};

struct Outbound {
    std::string tag;
    std::string protocol;  // lower case
};

struct PortRange {
    int from = 0;
    int to = 0;
};

// A routing rule as far as the fake can match it; conditions it cannot observe (process, user,
// source, ...) make the rule never match.
struct Rule {
    std::string outbound_tag;
    std::vector<std::string> inbound_tags;
    std::vector<std::string> domains;  // with their prefixes ("domain:", "full:", ...)
    std::vector<std::string> ips;      // CIDRs, plain addresses or "geoip:" names
    std::vector<PortRange> ports;
    std::vector<std::string> networks;
    bool unobservable = false;
};

struct CoreConfig {
    LogLevel log_level = LogLevel::Warning;
    bool access_log = true;
    std::vector<Inbound> inbounds;
    std::vector<Outbound> outbounds;
    std::vector<Rule> rules;
    bool stats = false;
    bool stats_inbound_uplink = false;
    bool stats_inbound_downlink = false;
    bool stats_outbound_uplink = false;
    bool stats_outbound_downlink = false;
    std::optional<std::string> metrics_listen;  // "host:port"
};

// Parses and checks a document as the core does while loading it: keys match in any letter
// case, unknown keys are ignored, comments are allowed. The error is the core's reason text.
std::expected<CoreConfig, std::string> load_config(std::string_view text);

}  // namespace zilvo::fake_core
