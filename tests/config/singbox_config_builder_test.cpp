/*
 * Checks how SingBoxConfigBuilder::prepare completes a managed config before use, and the two
 * parsers for split sites and wildcard DNS names. The prepare tests build their settings with
 * split(), run the config through prepared() and compare the resulting JSON; the shape errors call
 * prepare directly. Together they pin that a config of the wrong shape is refused, that split
 * rules go in front of the managed ones, and that the rest of the config is left as it was.
 */
#include "config/singbox_config_builder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace zilvo::singbox_config_builder {
namespace {

using Json = nlohmann::json;
using settings_store::DesktopSettings;

// Gives settings with split tunnelling fully on. Tests that need it off change one field of the
// result.
DesktopSettings split(std::vector<std::string> sites, std::vector<std::string> apps) {
    DesktopSettings settings;
    settings.split_tunneling = true;
    settings.split_mode = "exclude";
    settings.split_sites = std::move(sites);
    settings.split_apps = std::move(apps);
    return settings;
}

Json prepared(const char* config, const DesktopSettings& settings) {
    auto result = SingBoxConfigBuilder::prepare(Json::parse(config), settings);
    // On a refusal the failure is recorded here and null JSON is returned, so the caller's
    // comparison fails as well instead of reading a value that is not there.
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : Json{};
}

TEST(SingBoxConfigPrepare, ShapeErrorsInCheckOrder) {
    // Configs with two faults fix the order of the checks: log comes before outbounds, outbounds
    // before inbounds, and inbounds before route. A section that is present but null is refused,
    // unlike one that is left out.
    const struct {
        const char* config;
        const char* message;
    } cases[] = {
        {"[]", "invalid sing-box config: sing-box config must be a JSON object"},
        {"\"text\"", "invalid sing-box config: sing-box config must be a JSON object"},
        {"null", "invalid sing-box config: sing-box config must be a JSON object"},
        {R"({"log": "debug", "outbounds": {}})", "invalid sing-box config: log must be an object"},
        {R"({"log": null})", "invalid sing-box config: log must be an object"},
        {R"({"outbounds": {}, "inbounds": 1})",
         "invalid sing-box config: outbounds must be an array"},
        {R"({"inbounds": {}, "route": 1})", "invalid sing-box config: inbounds must be an array"},
        {R"({"route": []})", "invalid sing-box config: route must be an object"},
        {R"({"route": null})", "invalid sing-box config: route must be an object"},
    };
    for (const auto& c : cases) {
        auto result = SingBoxConfigBuilder::prepare(Json::parse(c.config), split({"a.ru"}, {}));
        ASSERT_FALSE(result) << c.config;
        EXPECT_EQ(result.error().kind, SingBoxConfigError::Kind::InvalidConfig);
        EXPECT_EQ(result.error().message(), c.message);
    }
}

TEST(SingBoxConfigPrepare, WithoutSplitTunnellingOnlyTheRouteIsCompleted) {
    // An empty config gains just a route with an empty rules array. The managed config below
    // already has both and must come back unchanged.
    EXPECT_EQ(prepared("{}", DesktopSettings{}), Json::parse(R"({"route":{"rules":[]}})"));
    const char* managed = R"({"log":{"level":"warn"},"outbounds":[{"tag":"proxy"}],"inbounds":[],
        "dns":{"x":1},"route":{"final":"proxy","rules":[{"outbound":"direct","ip_is_private":true}]}})";
    EXPECT_EQ(prepared(managed, DesktopSettings{}), Json::parse(managed));

    // Split tunnelling needs both switches exactly.
    DesktopSettings off = split({"a.ru"}, {"a.exe"});
    // Each of the three variants keeps usable entries and changes one field, so only that field
    // can explain why no rule is added. The mode is compared with its case.
    off.split_tunneling = false;
    DesktopSettings capital = split({"a.ru"}, {"a.exe"});
    capital.split_mode = "Exclude";
    DesktopSettings include = split({"a.ru"}, {"a.exe"});
    include.split_mode = "include";
    for (const DesktopSettings& settings : {off, capital, include}) {
        EXPECT_EQ(prepared(managed, settings), Json::parse(managed));
    }
}

TEST(SingBoxConfigPrepare, SplitRulesStandBeforeTheManagedRules) {
    Json config = prepared(
        R"({"route":{"rules":[{"outbound":"proxy","domain":["one"]},{"action":"reject"}]}})",
        split({"https://www.YouTube.com/watch", "intranet", "vk.com", "vk.com"},
              {" Steam.exe ", "", "\u3000", "steam.exe"}));
    EXPECT_EQ(config.at("route").at("rules"), Json::parse(R"([
        {"domain":["youtube.com","vk.com","vk.com"],"domain_suffix":["youtube.com","vk.com","vk.com"],
         "outbound":"direct"},
        {"outbound":"direct","process_name":["Steam.exe","steam.exe"]},
        {"outbound":"proxy","domain":["one"]},
        {"action":"reject"}])"));
}

TEST(SingBoxConfigPrepare, SplitRulesOnlyForWhatYieldsEntries) {
    EXPECT_EQ(prepared("{}", split({"sites.example"}, {})).at("route").at("rules"),
              Json::parse(R"([{"domain":["sites.example"],"domain_suffix":["sites.example"],
                               "outbound":"direct"}])"));
    // The site without a dot yields nothing, so no domain rule with empty lists is written and the
    // process rule stands alone before the managed one.
    EXPECT_EQ(
        prepared(R"({"route":{"rules":[{"outbound":"proxy"}]}})", split({"nodot"}, {"a.exe"}))
            .at("route")
            .at("rules"),
        Json::parse(R"([{"outbound":"direct","process_name":["a.exe"]},{"outbound":"proxy"}])"));
    // Nothing usable: the rules stay as they were.
    EXPECT_EQ(prepared(R"({"route":{"rules":[{"outbound":"proxy"}]}})", split({"x", "/"}, {" "}))
                  .at("route")
                  .at("rules"),
              Json::parse(R"([{"outbound":"proxy"}])"));
    // Rules that are not an array are left alone, without split rules and without an error.
    EXPECT_EQ(prepared(R"({"route":{"rules":"none"}})", split({"a.ru"}, {})),
              Json::parse(R"({"route":{"rules":"none"}})"));
}

// The table is the settings screen's too: it refuses every entry dropped here.
TEST(SingBoxConfigPrepare, NormalisesSplitSites) {
    std::ifstream in(std::string(ZILVO_SOURCE_DIR) + "/tests/config/split_sites.json");
    // With exceptions off, a missing or broken table gives a discarded value, which the next check
    // reports.
    const auto table = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(table.is_discarded());
    // An empty table would let the loop pass without checking a single entry.
    ASSERT_FALSE(table.at("cases").empty());
    for (const auto& c : table.at("cases")) {
        const std::string site = c.at("entry");
        SCOPED_TRACE(site);
        auto host = normalize_split_site(site);
        // A null host in the table marks an entry that must be refused.
        if (c.at("host").is_null()) {
            EXPECT_EQ(host, std::nullopt) << *host;
        } else {
            EXPECT_EQ(host, std::optional<std::string>(c.at("host").get<std::string>()));
        }
    }
}

TEST(SingBoxConfigWildcardDns, ReadsTheAddressBeforeTheSuffix) {
    // The address must be the whole label right before the suffix, as exactly four numbers up to
    // 255 joined by hyphens. So cdn.203-0-113-7.nip.io is read, but app-1-2-3-4 and 1-2-3-4-5 are
    // not, and 10.0.0.1.sslip.io has only 1 in that place. Leading zeros are decimal:
    // 010-000-000-001 is 10.0.0.1. Trailing dots and the case of the suffix do not matter. A plus
    // before digits is accepted, a lone plus is not.
    const struct {
        const char* host;
        const char* address;  // nullptr: none
    } cases[] = {
        {"10-0-0-1.sslip.io", "10.0.0.1"},
        {"cdn.203-0-113-7.nip.io", "203.0.113.7"},
        {"203-0-113-7.SSLIP.IO..", "203.0.113.7"},
        {"+10-0-0-1.sslip.io", "10.0.0.1"},
        {"010-000-000-001.nip.io", "10.0.0.1"},
        {"255-255-255-255.sslip.io", "255.255.255.255"},
        {"10.0.0.1.sslip.io", nullptr},
        {"1-2-3-4-5.sslip.io", nullptr},
        {"app-1-2-3-4.nip.io", nullptr},
        {"10-0-0-256.sslip.io", nullptr},
        {"10-0--1.sslip.io", nullptr},
        {"10-0-0-+.sslip.io", nullptr},
        {"10-0-0-1.example.com", nullptr},
        {"10-0-0-1sslip.io", nullptr},
        {"sslip.io", nullptr},
        {"...", nullptr},
        {"203.0.113.7", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto address = parse_sslip_ipv4(c.host);
        if (c.address == nullptr) {
            EXPECT_EQ(address, std::nullopt) << address->to_string();
        } else {
            // Stops the test on a missing address, since the next line dereferences it.
            ASSERT_TRUE(address);
            EXPECT_EQ(address->to_string(), c.address);
        }
    }
}

}  // namespace
}  // namespace zilvo::singbox_config_builder
