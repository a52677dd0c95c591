// Every document the builders produce must pass the core's own configuration test, here the fake
// core's, which checks what the real core checks while loading.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/singbox_config_builder.hpp"
#include "config/xray_config_builder.hpp"
#include "fake_core_path.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace zilvo::xray_config_builder {
namespace {

using Json = nlohmann::json;
using settings_store::DesktopSettings;
using singbox_config_builder::SingBoxConfigBuilder;
using testing_support::TempEnv;

// Has to be a well-formed UUID: the core's test refuses anything else, as the first fault in
// BrokenDocumentsFail shows.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPbk = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";

// A default verdict is a failure. The output holds either the reason why the core was not run to
// its end or its exit status followed by both output streams.
struct CoreVerdict {
    bool ok = false;
    std::string output;
};

// Writes the document where the engine writes it and lets the core test it.
CoreVerdict core_test(const Json& document) {
    // Each call replaces the same runtime file, so calls must follow one another, and the caller
    // must keep a TempEnv alive to hold the folder.
    auto path = XrayConfigBuilder{}.write_config(document);
    if (!path) {
        return {false, "write failed: " + path.error()};
    }
    // The time limit keeps a hanging core from blocking the whole test run.
    auto run =
        process::run_and_capture({ZILVO_FAKE_CORE_PATH, "run", "-test", "-config", path->string()},
                                 {}, std::chrono::seconds(20));
    if (!run) {
        return {false, run.error().display()};
    }
    // Only exit status 0 counts as a pass. The status text is put in front of the output because
    // BrokenDocumentsFail looks for the exit code in it.
    return {run->status == process::ExitStatus::exited(0),
            run->status.to_string() + "\n" + run->stdout_text + run->stderr_text};
}

// The split lists mix forms a user may type: a full URL, a Cyrillic domain, a host with a port,
// and program names with and without .exe. With split off, the defaults stay.
DesktopSettings settings_for(const char* mode, bool split) {
    DesktopSettings settings;
    settings.connection_mode = mode;
    if (split) {
        settings.split_tunneling = true;
        settings.split_mode = "exclude";
        settings.split_sites = {"https://www.example.com/", "банк.рф", "intranet.local:8443"};
        settings.split_apps = {"Telegram.exe", "steam"};
    }
    return settings;
}

// The whole road of a route attempt: normalisation, the Xray document, the statistics keys.
std::expected<Json, std::string> engine_document(Json config, const DesktopSettings& settings) {
    auto normalised = SingBoxConfigBuilder::prepare(std::move(config), settings);
    if (!normalised) {
        // The two steps report errors of different types; both are reduced to text so that a
        // caller has one kind to print.
        return std::unexpected(normalised.error().message());
    }
    auto document = XrayConfigBuilder{}.prepare(std::move(*normalised), settings);
    if (!document) {
        return std::unexpected(document.error());
    }
    // Without a free port the document is returned as it is, without the statistics keys, and
    // still counts as a success.
    if (auto port = free_loopback_port()) {
        add_statistics(*document, *port);
    }
    return document;
}

// The tail starts at the @ sign, directly after the user part. The first operand must be a
// std::string, because two character pointers cannot be added.
std::string link(const std::string& tail) {
    return std::string("vless://") + kUuid + tail;
}

// Built once on the first call, and the reference stays valid until the program ends. The first
// entry must remain a VLESS link with Reality, because BrokenDocumentsFail takes index 0 and
// changes its user id and publicKey.
const std::vector<std::string>& offline_links() {
    // Edge cases among them: a path that decodes to /ws?ed=2048, a WebSocket link without sni or
    // host, an empty sid, IPv6 addresses in brackets, and a hysteria2 link without port or sni.
    static const std::vector<std::string> links = {
        link("@203.0.113.10:443?encryption=none&flow=xtls-rprx-vision&security=reality"
             "&sni=www.microsoft.com&fp=chrome&pbk=" +
             std::string(kPbk) + "&sid=6ba85179e30d4fc2&spx=%2F&type=tcp#DE"),
        link("@de1.example.net:443?security=tls&sni=de1.example.net&fp=randomized&type=ws"
             "&host=cdn.example.net&path=%2Fws%3Fed%3D2048#WS"),
        link("@10-1-2-3.sslip.io:8443?security=tls&type=ws#WS-sslip"),
        link("@nl.example.net:2053?type=grpc&serviceName=grpc-svc&security=reality&pbk=" +
             std::string(kPbk) + "&sid=ab12&sni=www.google.com&fp=firefox#GRPC"),
        link("@fi.example.net:443?type=xhttp&mode=auto&path=%2Fxh&host=fi.example.net"
             "&security=reality&pbk=" +
             std::string(kPbk) + "&sid=&sni=yahoo.com#XHTTP"),
        link("@[2001:db8::10]:443?security=reality&pbk=" + std::string(kPbk) + "#v6"),
        "hysteria2://dGVzdC1wYXNz@hy.example.net:8443/?insecure=0&sni=hy.example.net#HY2",
        "hysteria2://secret@[2001:db8::20]?obfs=salamander&obfs-password=x#HY2-v6",
    };
    return links;
}

TEST(XrayConfigFakeCore, OfflineConfigurationsPassInEveryMode) {
    // Declared outside the loops, so all runs share one temporary folder and write over the same
    // file.
    TempEnv env;
    for (const std::string& uri : offline_links()) {
        auto offline = SingBoxConfigBuilder::build_from_transport_uri(uri);
        ASSERT_TRUE(offline) << uri << ": " << offline.error().message();
        for (const char* mode : {"tun", "proxy"}) {
            // Eight links in two modes, with and without split tunnelling, make 32 runs of the
            // core.
            for (bool split : {false, true}) {
                SCOPED_TRACE(uri + " in " + mode + (split ? " with split tunnelling" : ""));
                auto document = engine_document(*offline, settings_for(mode, split));
                ASSERT_TRUE(document) << document.error();
                CoreVerdict verdict = core_test(*document);
                EXPECT_TRUE(verdict.ok) << verdict.output;
                // The exit status alone is not enough; the core must also say that it accepted the
                // configuration.
                EXPECT_NE(verdict.output.find("Configuration OK."), std::string::npos);
            }
        }
    }
}

TEST(XrayConfigFakeCore, ManagedConfigurationsPass) {
    TempEnv env;
    const std::string reality =
        std::string(R"({"enabled":true,"server_name":"www.microsoft.com",)") +
        R"("reality":{"enabled":true,"public_key":")" + kPbk +
        R"(","short_id":"0123456789abcdef"}})";
    // The host comes in three shapes, an array for http, a header for ws and a plain string for
    // xhttp, and each has to be turned into something the core accepts.
    const std::string proxies[] = {
        R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":443,"uuid":")" +
            std::string(kUuid) + R"(","flow":"xtls-rprx-vision","tls":)" + reality + "}",
        R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":443,"uuid":")" +
            std::string(kUuid) + R"(","tls":)" + reality +
            R"(,"transport":{"type":"grpc","service_name":"svc"}})",
        R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":443,"uuid":")" +
            std::string(kUuid) + R"(","tls":)" + reality +
            R"(,"transport":{"type":"http","host":["a.example","b.example"],"path":"/h"}})",
        R"({"type":"vless","tag":"proxy","server":"198.51.100.7","server_port":443,"uuid":")" +
            std::string(kUuid) +
            R"(","tls":{"enabled":true,"server_name":"cdn.example.net","utls":{"fingerprint":)"
            R"("chrome"}},"transport":{"type":"ws","path":"/ws","headers":{"Host":"cdn.example.net"}}})",
        R"({"type":"vless","tag":"proxy","server":"198.51.100.7","server_port":443,"uuid":")" +
            std::string(kUuid) +
            R"(","tls":{"enabled":true},"transport":{"type":"xhttp","host":"x.example"}})",
        R"({"type":"hysteria2","tag":"proxy","server":"203.0.113.20","server_port":8443,)"
        R"("password":"p","tls":{"enabled":true,"server_name":"hy.example.net"}})",
    };
    // Mixes rules that have an Xray counterpart with ones that have none, and one rule with both a
    // domain and a process, which is split in two.
    const Json rules = Json::parse(R"([
        {"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},
        {"domain_suffix":["ads.example"],"action":"reject"},
        {"domain":["direct.example"],"process_name":["updater.exe"],"outbound":"direct"},
        {"ip_cidr":["10.0.0.0/8"],"outbound":"direct"}])");
    for (const std::string& proxy : proxies) {
        Json managed = {{"outbounds", Json::array({Json::parse(proxy)})},
                        {"route", {{"rules", rules}}}};
        for (const char* mode : {"tun", "proxy"}) {
            SCOPED_TRACE(proxy + " in " + mode);
            // Split tunnelling is always on here, so the user's split rules and the service's
            // rules meet in one document.
            auto document = engine_document(managed, settings_for(mode, true));
            ASSERT_TRUE(document) << document.error();
            CoreVerdict verdict = core_test(*document);
            EXPECT_TRUE(verdict.ok) << verdict.output;
        }
    }
}

// The test really reads the document: a fault the builders must never produce fails it.
TEST(XrayConfigFakeCore, BrokenDocumentsFail) {
    TempEnv env;
    auto offline = SingBoxConfigBuilder::build_from_transport_uri(offline_links()[0]);
    ASSERT_TRUE(offline);
    // Tunnel mode is needed because the last fault changes the gateway, which the HTTP inbound
    // does not have.
    auto good = engine_document(*offline, settings_for("tun", false));
    ASSERT_TRUE(good);
    // The unchanged document must pass first; only then can a failure below be put down to the one
    // value that was changed.
    ASSERT_TRUE(core_test(*good).ok);

    // Each fault keeps the JSON type and spoils only the value. The gateway, for example, gets
    // prefix length 33, while an IPv4 address has 32 bits.
    const struct {
        const char* pointer;
        Json value;
    } faults[] = {
        {"/outbounds/0/settings/vnext/0/users/0/id", "not-a-uuid"},
        {"/outbounds/0/streamSettings/realitySettings/publicKey", "short"},
        {"/outbounds/0/streamSettings/network", "quic"},
        {"/inbounds/0/settings/gateway/0", "198.18.77.1/33"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.pointer);
        Json broken = *good;
        // On a document that can be changed, a JSON pointer creates what it does not find. If the
        // layout of the document moves, these paths must follow, or a fault would add a stray key
        // instead of replacing the value.
        broken[Json::json_pointer(fault.pointer)] = fault.value;
        CoreVerdict verdict = core_test(broken);
        EXPECT_FALSE(verdict.ok);
        // This exit code tells a refused configuration from a core that did not start or ended in
        // another way.
        EXPECT_NE(verdict.output.find("exit code: 23"), std::string::npos) << verdict.output;
    }
}

// Certificate checks stay as the link or the service gives them; a core that no longer accepts
// switching them off says so in its test.
TEST(XrayConfigFakeCore, InsecureLinksAreKeptAndTheCoreDecides) {
    TempEnv env;
    auto offline = SingBoxConfigBuilder::build_from_transport_uri(
        "hysteria2://secret@hy.example.net:443?insecure=1#HY2");
    ASSERT_TRUE(offline);
    auto document = engine_document(*offline, settings_for("proxy", false));
    ASSERT_TRUE(document);
    // insecure=1 from the link arrives unchanged as a true value, and neither builder step reports
    // an error for it.
    EXPECT_EQ(
        document->at("outbounds")[0].at("streamSettings").at("tlsSettings").at("allowInsecure"),
        true);
    CoreVerdict verdict = core_test(*document);
    EXPECT_FALSE(verdict.ok);
    // Ties the failure to this setting, so a refusal for some other reason does not satisfy the
    // test.
    EXPECT_NE(verdict.output.find("allowInsecure"), std::string::npos) << verdict.output;
}

}  // namespace
}  // namespace zilvo::xray_config_builder
