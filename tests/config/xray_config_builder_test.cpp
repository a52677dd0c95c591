/*
 * Checks how a managed configuration and the desktop settings become an Xray document, how
 * counters are added to it, and how it is stored and removed on disk. The two golden tests first
 * pass their input through the sing-box builder's prepare and hand the result to the Xray builder,
 * while the others give hand-made JSON to the Xray builder directly. Statistics are a separate
 * step applied to a finished document. The file tests share a fixture that owns a temporary
 * environment, and the builder takes its folder from that environment, so it has to exist before
 * anything is written.
 */
#include "config/xray_config_builder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/singbox_config_builder.hpp"
#include "support/private_mount.hpp"
#include "support/set_aside_copies.hpp"
#include "support/temp_env.hpp"

namespace zilvo::xray_config_builder {
namespace {

using Json = nlohmann::json;
using settings_store::DesktopSettings;
using testing_support::TempEnv;

// Spliced into the managed JSON below and written out again as publicKey in kTunnelGolden, so a
// change here must be made in both places.
constexpr const char* kPublicKey = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";

// A managed configuration as the service sends it: more than the builder reads.
Json managed_reality_config() {
    return Json::parse(std::string(R"({
      "log": {"level": "info"},
      "dns": {"servers": [{"tag": "google", "address": "8.8.8.8"}]},
      "inbounds": [{"type": "tun", "tag": "tun-in"}],
      "outbounds": [
        {"type": "direct", "tag": "direct"},
        {"type": "vless", "tag": "proxy", "server": "203.0.113.10", "server_port": 443,
         "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision",
         "tls": {"enabled": true, "server_name": "www.microsoft.com",
                 "utls": {"enabled": true, "fingerprint": "chrome"},
                 "reality": {"enabled": true, "public_key": ")") +
                       kPublicKey + R"(", "short_id": "6ba85179e30d4fc2"}}},
        {"type": "vless", "tag": "proxy", "server": "198.51.100.1", "server_port": 1, "uuid": "x"}
      ],
      "route": {"rules": [
        {"action": "sniff"},
        {"protocol": "dns", "action": "hijack-dns"},
        {"ip_is_private": true, "outbound": "direct"},
        {"domain_suffix": ["ads.example"], "action": "reject"}
      ]}
    })");
}

// All settings other than the mode keep their defaults, so a test that uses this varies the mode
// alone.
DesktopSettings settings_with_mode(std::string mode) {
    DesktopSettings settings;
    settings.connection_mode = std::move(mode);
    return settings;
}

// The whole file for tunnel mode with split tunnelling: the split rules stand before the
// service's own rules.
constexpr const char* kTunnelGolden = R"({
  "dns": {
    "queryStrategy": "UseIPv4",
    "servers": [
      {
        "address": "https://1.1.1.1/dns-query",
        "tag": "remote-dns"
      },
      {
        "address": "https://8.8.8.8/dns-query",
        "tag": "remote-dns"
      }
    ]
  },
  "inbounds": [
    {
      "protocol": "tun",
      "settings": {
        "autoOutboundsInterface": "auto",
        "autoSystemRoutingTable": [
          "0.0.0.0/1",
          "128.0.0.0/1"
        ],
        "autoSystemWfpBlockLeak": [
          "dns",
          "misconfigtun"
        ],
        "desc": "ZILVO VPN",
        "dns": [
          "198.18.77.2"
        ],
        "gateway": [
          "198.18.77.1/30"
        ],
        "mtu": 1380,
        "name": "zilvo-tun0"
      },
      "sniffing": {
        "destOverride": [
          "http",
          "tls",
          "quic"
        ],
        "enabled": true,
        "routeOnly": true
      },
      "tag": "zilvo-in"
    }
  ],
  "log": {
    "loglevel": "warning"
  },
  "outbounds": [
    {
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "203.0.113.10",
            "port": 443,
            "users": [
              {
                "encryption": "none",
                "flow": "xtls-rprx-vision",
                "id": "b831381d-6324-4d53-ad4f-8cda48b30811"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "raw",
        "realitySettings": {
          "fingerprint": "chrome",
          "publicKey": "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc",
          "serverName": "www.microsoft.com",
          "shortId": "6ba85179e30d4fc2"
        },
        "security": "reality"
      },
      "tag": "proxy"
    },
    {
      "protocol": "freedom",
      "tag": "direct"
    },
    {
      "protocol": "blackhole",
      "tag": "block"
    },
    {
      "protocol": "dns",
      "tag": "dns-out"
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "inboundTag": [
          "remote-dns"
        ],
        "outboundTag": "proxy",
        "type": "field"
      },
      {
        "inboundTag": [
          "zilvo-in"
        ],
        "outboundTag": "dns-out",
        "port": "53",
        "type": "field"
      },
      {
        "domain": [
          "domain:example.com",
          "domain:банк.рф"
        ],
        "outboundTag": "direct",
        "type": "field"
      },
      {
        "outboundTag": "direct",
        "process": [
          "Telegram.exe"
        ],
        "type": "field"
      },
      {
        "domain": [
          "domain:ads.example"
        ],
        "outboundTag": "block",
        "type": "field"
      }
    ]
  }
})";

// Proxy mode over WebSocket, without split tunnelling or managed rules.
constexpr const char* kProxyGolden = R"({
  "dns": {
    "queryStrategy": "UseIPv4",
    "servers": [
      {
        "address": "https://1.1.1.1/dns-query",
        "tag": "remote-dns"
      },
      {
        "address": "https://8.8.8.8/dns-query",
        "tag": "remote-dns"
      }
    ]
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 2080,
      "protocol": "http",
      "settings": {
        "timeout": 30
      },
      "tag": "zilvo-in"
    }
  ],
  "log": {
    "loglevel": "warning"
  },
  "outbounds": [
    {
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "198.51.100.7",
            "port": 443,
            "users": [
              {
                "encryption": "none",
                "flow": "",
                "id": "0f8e2a52-9c5b-4b0e-8a61-1c2d3e4f5a6b"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "websocket",
        "security": "tls",
        "tlsSettings": {
          "allowInsecure": false,
          "fingerprint": "chrome",
          "serverName": "cdn.example.net"
        },
        "wsSettings": {
          "host": "cdn.example.net",
          "path": "/ws"
        }
      },
      "tag": "proxy"
    },
    {
      "protocol": "freedom",
      "tag": "direct"
    },
    {
      "protocol": "blackhole",
      "tag": "block"
    },
    {
      "protocol": "dns",
      "tag": "dns-out"
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "inboundTag": [
          "remote-dns"
        ],
        "outboundTag": "proxy",
        "type": "field"
      }
    ]
  }
})";

TEST(XrayConfigDocument, TunnelModeGoldenWithSplitTunnelling) {
    DesktopSettings settings;
    settings.split_tunneling = true;
    // In this mode the listed sites and apps are the ones that leave the tunnel, which is why both
    // split rules in the golden text point to direct.
    settings.split_mode = "exclude";
    settings.split_sites = {" https://www.Example.com/path ", "intranet", "БАНК.РФ"};
    settings.split_apps = {"  Telegram.exe\t", "   "};
    auto normalised =
        singbox_config_builder::SingBoxConfigBuilder::prepare(managed_reality_config(), settings);
    ASSERT_TRUE(normalised) << normalised.error().message();
    // The normalised value is moved from here and must not be read afterwards. Both steps get the
    // same settings object.
    auto document = XrayConfigBuilder{}.prepare(std::move(*normalised), settings);
    ASSERT_TRUE(document) << document.error();
    // Comparing text rather than JSON values also fixes the two-space indentation, the sorted
    // keys, the unescaped Cyrillic domain and the missing newline at the end.
    EXPECT_EQ(serialize(*document), kTunnelGolden);
}

// Shows which gaps in a link are filled. The link has no fp, flow or host, yet the golden text has
// fingerprint chrome, an empty flow, and cdn.example.net, the sni value, as the WebSocket host.
// The path %2Fws is decoded to /ws, and type ws becomes the network name websocket.
TEST(XrayConfigDocument, ProxyModeGoldenFromAnOfflineLink) {
    auto offline = singbox_config_builder::SingBoxConfigBuilder::build_from_transport_uri(
        "vless://0f8e2a52-9c5b-4b0e-8a61-1c2d3e4f5a6b@198.51.100.7:443"
        "?type=ws&security=tls&sni=cdn.example.net&path=%2Fws#DE");
    ASSERT_TRUE(offline) << offline.error().message();
    // The same mode is given to both steps below; it is what selects the local HTTP inbound on
    // port 2080 in place of the tunnel.
    const DesktopSettings settings = settings_with_mode("proxy");
    auto normalised = singbox_config_builder::SingBoxConfigBuilder::prepare(*offline, settings);
    ASSERT_TRUE(normalised);
    auto document = XrayConfigBuilder{}.prepare(std::move(*normalised), settings);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(serialize(*document), kProxyGolden);
}

// The comparison is exact: a change of case, a trailing space or an empty mode selects the tunnel.
// A caller that misspells the mode therefore gets no error, just the other kind of inbound.
TEST(XrayConfigDocument, OnlyExactlyProxySelectsProxyMode) {
    for (const char* mode : {"tun", "", "Proxy", "PROXY", "proxy "}) {
        // Names the mode in a failure message, as the same assertions run for each of the five
        // values.
        SCOPED_TRACE(mode);
        auto document =
            XrayConfigBuilder{}.prepare(managed_reality_config(), settings_with_mode(mode));
        ASSERT_TRUE(document) << document.error();
        EXPECT_EQ(document->at("inbounds").size(), 1u);
        EXPECT_EQ(document->at("inbounds")[0].at("protocol"), "tun");
        EXPECT_EQ(document->at("inbounds")[0].at("settings").at("name"), "zilvo-tun0");
        // Index 0 is the rule for the remote-dns tag, present in both modes. Index 1 is the
        // tunnel's own rule that sends port 53 to dns-out.
        EXPECT_EQ(document->at("routing").at("rules")[1].at("outboundTag"), "dns-out");
    }
    auto proxy = XrayConfigBuilder{}.prepare(managed_reality_config(), settings_with_mode("proxy"));
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->at("inbounds")[0].at("protocol"), "http");
    // Sniffing belongs to the tunnel inbound; the HTTP inbound is written without that key.
    EXPECT_FALSE(proxy->at("inbounds")[0].contains("sniffing"));
    // One fixed rule, then the service's reject rule.
    ASSERT_EQ(proxy->at("routing").at("rules").size(), 2u);
    // The position depends on the mode. With one fixed rule the managed reject rule lands at index
    // 1; in tunnel mode, without split rules, two fixed rules push it to index 2.
    EXPECT_EQ(proxy->at("routing").at("rules")[1].at("outboundTag"), "block");
}

// The tag is matched with its case, and the first match wins. Here the entry tagged "Proxy" is
// passed over, the bare string is skipped without an error, and server b is taken before c.
TEST(XrayConfigDocument, FirstOutboundTaggedProxyIsConverted) {
    Json managed = Json::parse(R"({"outbounds": [
        {"type": "vless", "tag": "Proxy", "server": "a", "server_port": 1, "uuid": "a"},
        "not an object",
        {"type": "vless", "tag": "proxy", "server": "b", "server_port": 2, "uuid": "b"},
        {"type": "vless", "tag": "proxy", "server": "c", "server_port": 3, "uuid": "c"}]})");
    auto document = XrayConfigBuilder{}.prepare(managed, settings_with_mode("proxy"));
    ASSERT_TRUE(document) << document.error();
    const Json& outbounds = document->at("outbounds");
    // The size comes from the fixed layout of proxy, direct, block and dns-out, not from the four
    // managed entries. Outbounds that were not chosen are not carried over.
    ASSERT_EQ(outbounds.size(), 4u);
    EXPECT_EQ(outbounds[0].at("settings").at("vnext")[0].at("address"), "b");
    EXPECT_EQ(outbounds[1], Json::parse(R"({"protocol":"freedom","tag":"direct"})"));
    // The order of the outbounds is part of what is checked, so inserting one in the middle would
    // move dns-out away from index 3.
    EXPECT_EQ(outbounds[3], Json::parse(R"({"protocol":"dns","tag":"dns-out"})"));
}

// Malformed input has to come back as an error value and not as a JSON exception. A missing list,
// an empty one, an object in place of the list, a tag in the wrong case and an array at the root
// all give the same message.
TEST(XrayConfigDocument, DocumentErrors) {
    // The last case lacks both the port and the uuid, and the expected message names the port, so
    // the order in which the builder looks at missing fields shows here.
    const struct {
        const char* managed;
        const char* error;
    } cases[] = {
        {R"({})", "managed config has no proxy outbound"},
        {R"({"outbounds": []})", "managed config has no proxy outbound"},
        {R"({"outbounds": {"tag": "proxy"}})", "managed config has no proxy outbound"},
        {R"({"outbounds": [{"tag": "Proxy", "type": "vless"}]})",
         "managed config has no proxy outbound"},
        {R"([{"tag": "proxy"}])", "managed config has no proxy outbound"},
        {R"({"outbounds": [{"tag": "proxy", "type": "vless", "server": "s"}]})",
         "proxy port missing"},
    };
    for (const auto& c : cases) {
        auto document = XrayConfigBuilder{}.prepare(Json::parse(c.managed), DesktopSettings{});
        // Ends the test at the first input that is wrongly accepted and prints it; reading error()
        // from a successful result would be undefined.
        ASSERT_FALSE(document) << c.managed;
        EXPECT_EQ(document.error(), c.error);
    }
}

// Managed rules and the Xray rules they become, after the two fixed tunnel-mode rules.
TEST(XrayConfigDocument, ConvertsManagedRouteRules) {
    // Traces of the less obvious cases: one rule with two domains and a.exe becomes two Xray
    // rules, domains first. A suffix list of [1,null] holds no strings, so the full names are
    // used, and from ["f.example",2] only f.example survives. A suffix is written with the domain:
    // prefix, which also matches subdomains, and a full name with full:, which does not. An
    // outbound spelled "Direct" yields nothing.
    const struct {
        const char* name;
        const char* rules;
        const char* expected;
    } cases[] = {
        {"reject becomes block",
         R"([{"action":"reject","domain_suffix":["a.example","b.example"]}])",
         R"([{"domain":["domain:a.example","domain:b.example"],"outboundTag":"block",
              "type":"field"}])"},
        {"domains then processes",
         R"([{"outbound":"direct","domain":["x.example","y.example"],"process_name":["a.exe"]}])",
         R"([{"domain":["full:x.example","full:y.example"],"outboundTag":"direct","type":"field"},
             {"outboundTag":"direct","process":["a.exe"],"type":"field"}])"},
        {"suffixes win over full names",
         R"([{"outbound":"proxy","domain_suffix":["s.example"],"domain":["f.example"]}])",
         R"([{"domain":["domain:s.example"],"outboundTag":"proxy","type":"field"}])"},
        {"suffixes holding no strings fall back to full names",
         R"([{"outbound":"proxy","domain_suffix":[1,null],"domain":["f.example",2]}])",
         R"([{"domain":["full:f.example"],"outboundTag":"proxy","type":"field"}])"},
        {"other outbounds, actions and address-only rules yield nothing",
         R"([{"outbound":"select","domain":["a.example"]},{"action":"hijack-dns"},
             {"action":"sniff","domain":["a.example"]},{"outbound":"direct","ip_cidr":["10.0.0.0/8"]},
             {"domain":["no.outbound"]},"text",{"outbound":"Direct","domain":["a.example"]}])",
         R"([])"},
        {"order of the managed rules is kept",
         R"([{"outbound":"proxy","process_name":["p.exe"]},{"outbound":"direct","domain":["d"]}])",
         R"([{"outboundTag":"proxy","process":["p.exe"],"type":"field"},
             {"domain":["full:d"],"outboundTag":"direct","type":"field"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so the rules of one case cannot reach the next.
        Json managed = managed_reality_config();
        // Replaces the whole list, so the four rules that managed_reality_config brings play no
        // part in the expected results.
        managed["route"]["rules"] = Json::parse(c.rules);
        auto document = XrayConfigBuilder{}.prepare(managed, DesktopSettings{});
        ASSERT_TRUE(document) << document.error();
        Json rules = document->at("routing").at("rules");
        // Guards the erase below: with fewer than two rules, begin() + 2 would lie past the end
        // and the call would be undefined.
        ASSERT_GE(rules.size(), 2u);
        // Default settings give the tunnel layout without split rules, so exactly two fixed rules
        // stand in front. A new fixed rule would make this number wrong in every case.
        rules.erase(rules.begin(), rules.begin() + 2);
        // As JSON values the key order inside a rule is ignored, but the order of the rules in the
        // array counts.
        EXPECT_EQ(rules, Json::parse(c.expected)) << rules.dump();
    }
}

// Builds two inputs that differ in everything except the proxy outbound and asks for equal
// documents, so a key that starts to leak from the managed configuration shows up as a difference.
TEST(XrayConfigDocument, OnlyTheProxyOutboundAndRulesOfTheManagedConfigCount) {
    Json bare = Json::parse(R"({"outbounds": [{"type": "vless", "tag": "proxy",
        "server": "s", "server_port": 443, "uuid": "u"}]})");
    Json rich = bare;
    // A braced list of pairs that start with a string becomes a JSON object. Where a list is
    // meant, as for inbounds below, Json::array has to say so.
    rich["dns"] = {{"servers", Json::array()}};
    rich["log"] = {{"level", "trace"}};
    rich["inbounds"] = Json::array({{{"type", "mixed"}}});
    // Appended after the proxy entry and tagged block like one of the fixed outbounds; it must
    // neither replace that one nor appear twice.
    rich["outbounds"].push_back({{"type", "block"}, {"tag", "block"}});
    // Rules that are not an array count as no rules at all, and the managed final choice is
    // ignored. If the string were treated as an error, the second prepare below would fail.
    rich["route"] = {{"rules", "not an array"}, {"final", "direct"}};
    for (const char* mode : {"tun", "proxy"}) {
        auto a = XrayConfigBuilder{}.prepare(bare, settings_with_mode(mode));
        auto b = XrayConfigBuilder{}.prepare(rich, settings_with_mode(mode));
        // Both results must hold a value before they are dereferenced in the comparison.
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b);
    }
}

// Adding statistics overwrites what is there: stats is first set to a string and has to come back
// as an empty object, neither kept nor merged.
TEST(XrayConfigStatistics, AddsCountersAndMetricsEndpoint) {
    auto document =
        XrayConfigBuilder{}.prepare(managed_reality_config(), settings_with_mode("proxy"));
    ASSERT_TRUE(document);
    (*document)["stats"] = "replaced";
    add_statistics(*document, 41234);
    EXPECT_EQ(document->at("stats"), Json::object());
    EXPECT_EQ(document->at("policy"), Json::parse(R"({"system":{"statsOutboundDownlink":true,
                                                      "statsOutboundUplink":true}})"));
    EXPECT_EQ(document->at("metrics"), Json::parse(R"({"listen":"127.0.0.1:41234"})"));
    const std::string text = serialize(*document);
    // A newline and two spaces occur only before top-level keys, so a nested key of the same name
    // cannot match. An absent second key would give npos, the largest value, and pass the
    // comparison; the at() calls above have already shown that these keys exist.
    EXPECT_LT(text.find("\n  \"log\""), text.find("\n  \"metrics\""));
    EXPECT_LT(text.find("\n  \"outbounds\""), text.find("\n  \"policy\""));
    EXPECT_LT(text.find("\n  \"routing\""), text.find("\n  \"stats\": {}"));
}

TEST(XrayConfigStatistics, FreeLoopbackPortCanBeBoundAgain) {
    auto port = free_loopback_port();
    ASSERT_TRUE(port);
    // Port 0 asks the system to choose one when binding, so it would be useless in the address
    // that add_statistics writes.
    EXPECT_NE(*port, 0);
}

// GoogleTest makes a new fixture object for each test, so each starts with its own environment and
// no test sees files left by another.
class XrayConfigFiles : public ::testing::Test {
  protected:
    // The ASSERT macros need a function that returns void, so this one records a failure with
    // EXPECT and hands back a null document. The calling test then goes on instead of
    // dereferencing an empty result.
    Json document() const {
        auto built = XrayConfigBuilder{}.prepare(managed_reality_config(), DesktopSettings{});
        EXPECT_TRUE(built);
        return built ? *built : Json{};
    }
    // Binary mode keeps the bytes as they are, which the exact comparisons below rely on. A file
    // that cannot be opened reads as an empty string.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    // Has to outlive each call that looks up the data folder; a test changes the lookup by
    // changing this object, as the one without APPDATA does.
    TempEnv env;
};

TEST_F(XrayConfigFiles, WritesAPrivateFileCreatingTheFolder) {
    // Shows that the folder is absent beforehand, so a successful write proves that write_config
    // made it.
    ASSERT_FALSE(std::filesystem::exists(env.data_folder()));
    auto path = XrayConfigBuilder{}.write_config(document());
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, env.data_folder() / "desktop-next-xray.json");
    EXPECT_EQ(XrayConfigBuilder::runtime_config_path(), *path);
    const std::string text = read(*path);
    // Builds the document a second time. That works because the same managed input and settings
    // give the same text.
    EXPECT_EQ(text, serialize(document()));
    EXPECT_TRUE(text.starts_with("{\n  \"dns\": {\n"));
    EXPECT_NE(text.find("\n  \"inbounds\": [\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n}"));
    // It holds the proxy's credentials.
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions; 0600 is read and
    // write for the owner and nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(XrayConfigFiles, ASecondWriteReplacesTheWholeFile) {
    ASSERT_TRUE(XrayConfigBuilder{}.write_config(document()));
    const auto path = env.data_folder() / "desktop-next-xray.json";
    // An older file with wider permissions becomes private too.
    std::filesystem::permissions(path, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    // The new document is far shorter than the first, so any remainder of the old text would show
    // in the comparison below.
    ASSERT_TRUE(XrayConfigBuilder{}.write_config(Json{{"log", Json::object()}}));
    EXPECT_EQ(read(path), "{\n  \"log\": {}\n}");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // After the change above the mode was 0604. It must be 0600 again, so setting the mode only
    // when a file is first created would not be enough.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each entry point treats the missing variable in its own way: the path lookups return an empty
// optional, writing returns an error, and clean-up succeeds because there is nothing to remove.
TEST_F(XrayConfigFiles, WithoutAppdataThereIsNoRuntimeFolder) {
    env.unset("APPDATA");
    EXPECT_EQ(dirs_data(), std::nullopt);
    EXPECT_EQ(XrayConfigBuilder::runtime_config_path(), std::nullopt);
    auto written = XrayConfigBuilder{}.write_config(document());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "desktop data directory unavailable");
    EXPECT_TRUE(XrayConfigBuilder::cleanup_runtime_files());
    // No other folder is made up in its place under the temporary home.
    EXPECT_FALSE(std::filesystem::exists(env.root() / "home"));
}

TEST_F(XrayConfigFiles, WriteFailureReportsTheSystemError) {
    // A plain file where the folder should be.
    std::filesystem::create_directories(env.appdata());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the write is tried. The parent folder has to exist first, or the stream would fail silently.
    std::ofstream(env.data_folder()) << "x";
    auto written = XrayConfigBuilder{}.write_config(document());
    ASSERT_FALSE(written);
    // Checks that there is a message, not how it reads, so the test does not depend on the
    // wording.
    EXPECT_FALSE(written.error().empty());
}

// Covers no files, one file and both files. An absent file must not count as a failure, or the
// second clean-up would stop at the missing Xray file and leave the sing-box one behind.
TEST_F(XrayConfigFiles, CleanupRemovesBothFilesWhenPresent) {
    EXPECT_TRUE(XrayConfigBuilder::cleanup_runtime_files()) << "nothing there";

    std::filesystem::create_directories(env.data_folder());
    std::ofstream(env.data_folder() / "desktop-next-sing-box.json") << "{}";
    // A bystander in the same folder: clean-up has to pick its files by name, and the last
    // assertion checks that this one survives.
    std::ofstream(env.data_folder() / "desktop-next-settings.json") << "{}";
    ASSERT_TRUE(XrayConfigBuilder::cleanup_runtime_files());
    EXPECT_FALSE(std::filesystem::exists(env.data_folder() / "desktop-next-sing-box.json"));

    ASSERT_TRUE(XrayConfigBuilder{}.write_config(document()));
    std::ofstream(env.data_folder() / "desktop-next-sing-box.json") << "{}";
    ASSERT_TRUE(XrayConfigBuilder::cleanup_runtime_files());
    EXPECT_FALSE(std::filesystem::exists(env.data_folder() / "desktop-next-xray.json"));
    EXPECT_FALSE(std::filesystem::exists(env.data_folder() / "desktop-next-sing-box.json"));
    EXPECT_TRUE(std::filesystem::exists(env.data_folder() / "desktop-next-settings.json"));
}

TEST_F(XrayConfigFiles, CleanupStopsAtTheFirstFileThatCannotBeDeleted) {
    // Without a private mount the test returns early and counts as passed, not as skipped.
    if (!private_mount::enter()) {
        return;
    }
    // A folder that cannot be written: neither file can be deleted or moved, not even by root.
    private_mount::Obstructed folder(env.data_folder(), private_mount::Obstacle::FolderMode0500);
    std::ofstream(env.data_folder() / "desktop-next-xray.json") << "{}";
    std::ofstream(env.data_folder() / "desktop-next-sing-box.json") << "{}";
    // Comes after both files are written, since the folder takes no new files once it is closed to
    // writing.
    folder.engage(env.data_folder(), 0);
    // A fatal failure inside a helper leaves only that helper, so the test has to ask for it here
    // before it goes on.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto cleaned = XrayConfigBuilder::cleanup_runtime_files();
    ASSERT_FALSE(cleaned);
    // The error is the bare system text for a refused operation, without the path or a prefix.
    EXPECT_EQ(cleaned.error(), "Permission denied");
    EXPECT_TRUE(std::filesystem::exists(env.data_folder() / "desktop-next-sing-box.json"));
}

// A folder at the configuration's name, which no delete or rename removes, is kept aside with what
// it holds, and neither the clean-up nor the next write is held by it.
TEST_F(XrayConfigFiles, AFolderAtTheConfigurationsNameIsSetAside) {
    const auto path = env.data_folder() / "desktop-next-xray.json";
    // In the first round clean-up moves the folder away and the write finds the name free; in the
    // second the write has to move it by itself.
    for (const bool cleanup_first : {true, false}) {
        SCOPED_TRACE(cleanup_first ? "clean-up, then write" : "write");
        // The second round starts with the regular file written by the first, which would prevent
        // the folder from being created. In the first round nothing is there, and remove then just
        // returns false.
        std::filesystem::remove(path);
        std::filesystem::create_directories(path / "x");
        std::ofstream(env.data_folder() / "desktop-next-sing-box.json") << "{}";
        if (cleanup_first) {
            const auto cleaned = XrayConfigBuilder::cleanup_runtime_files();
            ASSERT_TRUE(cleaned) << cleaned.error();
            // symlink_status does not follow links, so even a dangling link left at the name would
            // count as present.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
            EXPECT_FALSE(std::filesystem::exists(env.data_folder() / "desktop-next-sing-box.json"));
        }
        const auto written = XrayConfigBuilder{}.write_config(document());
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(read(path), serialize(document()));
        // Exactly one copy is expected in either round, still holding its entry x, so the write
        // after a clean-up must not set anything aside again.
        EXPECT_EQ(set_aside_copies::held_beside(path), std::vector<std::string>{"[x]"});
        for (const auto& copy : set_aside_copies::beside(path)) {
            // Without this the copy from the first round would be counted in the second. The copy
            // is a folder with content, so plain remove would fail.
            std::filesystem::remove_all(env.data_folder() / copy.name);
        }
    }
}

}  // namespace
}  // namespace zilvo::xray_config_builder
