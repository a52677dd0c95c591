// Shape checks of a route configuration and the split-tunnelling rules in front of its route
// rules. Everything but `route`.`rules` passes through untouched.

#include "config/singbox_config_builder.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "support/digits.hpp"
#include "support/text.hpp"

namespace zilvo::singbox_config_builder {
namespace {

using Json = nlohmann::json;

// Public wildcard-DNS services whose names carry an IPv4 address as "a-b-c-d" in the label
// before the suffix.
constexpr std::string_view kWildcardDnsSuffixes[] = {".sslip.io", ".nip.io"};

// An absent key passes, but one that is present as null does not: {"log": null} is refused.
// `prepare` makes sure that `config` is an object before calling this.
bool present_and_not(const Json& config, const char* key, bool (Json::*is_type)() const noexcept) {
    auto it = config.find(key);
    return it != config.end() && !((*it).*is_type)();
}

std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) {
        text.remove_prefix(prefix.size());
    }
    return text;
}

// One octet as an unsigned decimal parse takes it: an optional "+", then digits only.
std::optional<std::uint8_t> parse_octet(std::string_view part) {
    if (auto value = digits::parse_decimal(part, 255)) {
        return static_cast<std::uint8_t>(*value);
    }
    return std::nullopt;
}

// The split-tunnelling rules for the settings; none unless split tunnelling excludes something.
std::vector<Json> split_rules(const settings_store::DesktopSettings& settings) {
    std::vector<Json> rules;
    // The mode must be exactly "exclude". An empty result tells `prepare` to leave the existing
    // rules as they are.
    if (!settings.split_tunneling || settings.split_mode != "exclude") {
        return rules;
    }
    std::vector<std::string> sites;
    for (const std::string& entry : settings.split_sites) {
        // Entries without a usable host, such as "localhost", are dropped without an error.
        if (auto site = normalize_split_site(entry)) {
            sites.push_back(std::move(*site));
        }
    }
    std::vector<std::string> apps;
    for (const std::string& entry : settings.split_apps) {
        // Application names are trimmed but keep their letter case, unlike sites.
        std::string_view app = text::trim(entry);
        if (!app.empty()) {
            apps.emplace_back(app);
        }
    }
    // `sites` is copied into both keys, since moving it into one could leave the other empty. When
    // the rule is converted for Xray, `domain_suffix` is preferred, so subdomains go direct as
    // well.
    if (!sites.empty()) {
        rules.push_back({{"domain", sites}, {"domain_suffix", sites}, {"outbound", "direct"}});
    }
    if (!apps.empty()) {
        rules.push_back({{"outbound", "direct"}, {"process_name", std::move(apps)}});
    }
    return rules;
}

}  // namespace

std::string SingBoxConfigError::message() const {
    return fmt::format("invalid sing-box config: {}", detail);
}

std::string Ipv4Address::to_string() const {
    // fmt prints a `uint8_t` as a number, where a stream would print a character.
    return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

// Works on its own `config` value and returns it. `log`, `outbounds` and `inbounds` may be missing
// but not of another type, and the first failed check decides the error. On success `route` is an
// object with a `rules` key.
std::expected<Json, SingBoxConfigError> SingBoxConfigBuilder::prepare(
    Json config, const settings_store::DesktopSettings& settings) {
    auto fail = [](const char* detail) {
        return std::unexpected(SingBoxConfigError::invalid_config(detail));
    };
    if (!config.is_object()) {
        return fail("sing-box config must be a JSON object");
    }
    if (present_and_not(config, "log", &Json::is_object)) {
        return fail("log must be an object");
    }
    if (present_and_not(config, "outbounds", &Json::is_array)) {
        return fail("outbounds must be an array");
    }
    if (present_and_not(config, "inbounds", &Json::is_array)) {
        return fail("inbounds must be an array");
    }
    // Only a missing `route` is created; one that is present as null reaches the type check below
    // and is refused.
    if (!config.contains("route")) {
        config["route"] = Json::object();
    }
    Json& route = config["route"];
    if (!route.is_object()) {
        return fail("route must be an object");
    }
    if (!route.contains("rules")) {
        route["rules"] = Json::array();
    }
    Json& rules = route["rules"];
    // `rules` of another type is passed on unchanged, and the Xray builder then takes no managed
    // rules from it.
    if (rules.is_array()) {
        std::vector<Json> front = split_rules(settings);
        if (!front.empty()) {
            // Routing takes the first rule that matches, so the user's exclusions must come before
            // the managed ones: sites, apps, then r1, r2. Nothing looks for rules added earlier,
            // so a second run on the result would add them again.
            for (Json& rule : rules) {
                front.push_back(std::move(rule));
            }
            rules = Json(std::move(front));
        }
    }
    return config;
}

std::optional<std::string> normalize_split_site(std::string_view site) {
    std::string_view text = text::trim(site);
    text = strip_repeated(text, "http://");
    text = strip_repeated(text, "https://");
    text = strip_repeated(text, "www.");
    // Leading slashes must go before the cut below: in "//example.com/x" the first slash would
    // otherwise leave an empty host.
    while (text.starts_with('/')) {
        text.remove_prefix(1);
    }
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    std::string host = text::to_lower(text);
    // Cuts off the path: "example.com/x" becomes "example.com".
    if (auto slash = host.find('/'); slash != std::string::npos) {
        host.resize(slash);
    }
    if (host.empty() || host.find('.') == std::string::npos) {
        return std::nullopt;
    }
    return host;
}

std::optional<Ipv4Address> parse_sslip_ipv4(std::string_view host) {
    // A fully qualified name ends in a dot, which would keep the suffixes below from matching.
    while (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    // `name` is a view into this string, so `lower` has to live until parsing ends.
    const std::string lower = text::ascii_lower(host);
    std::string_view name = lower;
    bool matched = false;
    for (std::string_view suffix : kWildcardDnsSuffixes) {
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            matched = true;
            break;
        }
    }
    if (!matched) {
        return std::nullopt;
    }
    // Keeps just the label next to the suffix: "a.1-2-3-4" becomes "1-2-3-4".
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        name.remove_prefix(dot + 1);
    }
    Ipv4Address address;
    std::size_t index = 0;
    // Takes one part per round. For "1-2-3-4" three parts end at a dash; the fourth finds none,
    // takes the rest and leaves the loop.
    while (true) {
        const std::size_t dash = name.find('-');
        std::string_view part = name.substr(0, dash);
        // Stops a fifth part, as in "1-2-3-4-5", before it is written past the end of the array.
        if (index == address.octets.size()) {
            return std::nullopt;
        }
        auto octet = parse_octet(part);
        // One bad part refuses the whole name, so "app-10-0-0-1" gives no address.
        if (!octet) {
            return std::nullopt;
        }
        address.octets[index++] = *octet;
        if (dash == std::string_view::npos) {
            break;
        }
        name.remove_prefix(dash + 1);
    }
    // Too few parts, as in "1-2-3", end the loop early and are refused here.
    if (index != address.octets.size()) {
        return std::nullopt;
    }
    return address;
}

}  // namespace zilvo::singbox_config_builder
