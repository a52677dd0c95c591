/*
 * Turns vless and hysteria2 share links into sing-box documents with build_from_transport_uri and
 * pins the resulting outbound or the exact error. Most tests go through outbound(), which calls
 * build() and unwraps the single outbound, and then compare either the whole object or the few
 * keys a rule touches. The error test calls the builder itself, because build() treats a refusal
 * as a failure. The tests share no state apart from two constants, and the last one skips the link
 * parsing and calls the part builders directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/singbox_config_builder.hpp"

namespace zilvo::singbox_config_builder {
namespace {

using Json = nlohmann::json;

// Both constants go into the links and into the expected documents, so the two sides change
// together.
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPbk = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";

Json build(const std::string& uri) {
    auto result = SingBoxConfigBuilder::build_from_transport_uri(uri);
    // An EXPECT, since an ASSERT cannot be used in a function that returns a value. The streamed
    // error is read only when the check fails, that is, when there is an error to read.
    EXPECT_TRUE(result) << uri << ": " << result.error().message();
    return result ? *result : Json{};
}

// The one outbound of an offline document.
Json outbound(const std::string& uri) {
    // The document may hold nothing beside its outbounds, so a log, inbounds or route section
    // added by the builder would fail here.
    Json document = build(uri);
    EXPECT_EQ(document.size(), 1u) << document.dump();
    EXPECT_EQ(document.value("outbounds", Json::array()).size(), 1u) << document.dump();
    return document.contains("outbounds") ? document["outbounds"][0] : Json{};
}

// The tail starts at the @ that ends the user part of the link.
std::string with_uuid(const std::string& tail) {
    return std::string("vless://") + kUuid + tail;
}

struct LinkCase {
    const char* name;
    std::string link;
    std::string expected;  // the outbound
};

// Links as subscription panels hand them out.
TEST(ShareLinkOutbound, RealWorldLinks) {
    // Some values change on the way. The host [2001:DB8:0:0::10] is written as [2001:db8::10],
    // gets port 443 and also serves as the server name, since the link has neither port nor sni.
    // The path %2Fvless-ws%3Fed%3D2048 becomes /vless-ws?ed=2048. The gRPC link carries a flow,
    // but its outbound has none. In the last link the password stays p%40ss with its escape, and
    // the part after the colon is dropped.
    const LinkCase cases[] = {
        {"REALITY over TCP with flow, sid, spx and fingerprint",
         with_uuid("@203.0.113.10:443?encryption=none&flow=xtls-rprx-vision&security=reality"
                   "&sni=www.microsoft.com&fp=chrome&pbk=" +
                   std::string(kPbk) +
                   "&sid=6ba85179e30d4fc2&spx=%2F&type=tcp&headerType=none"
                   "#%F0%9F%87%A9%F0%9F%87%AA%20Germany"),
         R"({"flow":"xtls-rprx-vision","server":"203.0.113.10","server_port":443,"tag":"proxy",
             "tls":{"enabled":true,"reality":{"enabled":true,"public_key":")" +
             std::string(kPbk) + R"(","short_id":"6ba85179e30d4fc2"},
                    "server_name":"www.microsoft.com","utls":{"fingerprint":"chrome"}},
             "type":"vless","uuid":")" +
             kUuid + R"("})"},
        {"WebSocket with TLS, path and host",
         with_uuid("@de1.example.net:443?encryption=none&security=tls&sni=de1-sni.example.net"
                   "&fp=randomized&type=ws&host=cdn.example.net&path=%2Fvless-ws%3Fed%3D2048"
                   "#DE-WS"),
         R"({"server":"de1.example.net","server_port":443,"tag":"proxy",
             "tls":{"enabled":true,"insecure":false,"server_name":"de1-sni.example.net",
                    "utls":{"fingerprint":"randomized"}},
             "transport":{"headers":{"Host":"cdn.example.net"},"path":"/vless-ws?ed=2048",
                          "type":"ws"},
             "type":"vless","uuid":")" +
             std::string(kUuid) + R"("})"},
        {"gRPC with REALITY and serviceName",
         with_uuid("@nl.example.net:2053?type=grpc&serviceName=grpc-svc&mode=gun"
                   "&security=reality&pbk=" +
                   std::string(kPbk) +
                   "&sid=ab12&sni=www.google.com&fp=firefox&flow=xtls-rprx-vision#NL"),
         R"({"server":"nl.example.net","server_port":2053,"tag":"proxy",
             "tls":{"enabled":true,"reality":{"enabled":true,"public_key":")" +
             std::string(kPbk) + R"(","short_id":"ab12"},
                    "server_name":"www.google.com","utls":{"fingerprint":"firefox"}},
             "transport":{"service_name":"grpc-svc","type":"grpc"},
             "type":"vless","uuid":")" +
             kUuid + R"("})"},
        {"XHTTP with mode, path and host",
         with_uuid("@fi.example.net:443?type=xhttp&mode=auto&path=%2Fxh&host=fi.example.net"
                   "&security=reality&pbk=" +
                   std::string(kPbk) + "&sid=&sni=yahoo.com&fp=chrome#FI"),
         R"({"server":"fi.example.net","server_port":443,"tag":"proxy",
             "tls":{"enabled":true,"reality":{"enabled":true,"public_key":")" +
             std::string(kPbk) + R"(","short_id":""},
                    "server_name":"yahoo.com","utls":{"fingerprint":"chrome"}},
             "transport":{"host":"fi.example.net","path":"/xh","type":"xhttp"},
             "type":"vless","uuid":")" +
             kUuid + R"("})"},
        {"REALITY to an IPv6 host without port or sni",
         with_uuid("@[2001:DB8:0:0::10]?security=reality&pbk=" + std::string(kPbk) + "#v6"),
         R"({"flow":"xtls-rprx-vision","server":"[2001:db8::10]","server_port":443,"tag":"proxy",
             "tls":{"enabled":true,"reality":{"enabled":true,"public_key":")" +
             std::string(kPbk) + R"(","short_id":""},
                    "server_name":"[2001:db8::10]","utls":{"fingerprint":"chrome"}},
             "type":"vless","uuid":")" +
             kUuid + R"("})"},
        {"Hysteria2 with obfuscation, sni and certificate checks on",
         "hysteria2://dGVzdC1wYXNz@hy.example.net:8443/?insecure=0&sni=hy-sni.example.net"
         "&obfs=salamander&obfs-password=xyz#HY2",
         R"({"password":"dGVzdC1wYXNz","server":"hy.example.net","server_port":8443,"tag":"proxy",
             "tls":{"enabled":true,"insecure":false,"server_name":"hy-sni.example.net"},
             "type":"hysteria2"})"},
        {"Hysteria2 to an IPv6 host with insecure=1 kept as given",
         "HYSTERIA2://p%40ss:ignored@[2001:db8::20]:443?insecure=1&sni=#v6",
         R"({"password":"p%40ss","server":"[2001:db8::20]","server_port":443,"tag":"proxy",
             "tls":{"enabled":true,"insecure":true,"server_name":"[2001:db8::20]"},
             "type":"hysteria2"})"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json built = outbound(c.link);
        // Compared as parsed values, so the spacing and key order of the expected text do not
        // matter; the dump is there for the failure message.
        EXPECT_EQ(built, Json::parse(c.expected)) << built.dump();
    }
}

TEST(ShareLinkOutbound, Errors) {
    const struct {
        std::string link;
        const char* message;
    } cases[] = {
        {"vless://u@h.example:70000", "invalid transport uri: invalid port number"},
        {"vless://u@h.example:12a", "invalid transport uri: invalid port number"},
        {"not a link", "invalid transport uri: relative URL without a base"},
        {"vless://u@:443", "invalid transport uri: empty host"},
        {"vless://u@[2001:db8::1", "invalid transport uri: invalid IPv6 address"},
        {"hy2://pass@h.example:443", "only vless and hysteria2 transport fallbacks are supported"},
        {"trojan://pass@h.example:443",
         "only vless and hysteria2 transport fallbacks are supported"},
        {"hysteria2:pass@h.example", "hysteria2 host is missing"},
        {"hysteria2:///x", "hysteria2 host is missing"},
        {"hysteria2://h.example:443", "hysteria2 password is missing"},
        {"hysteria2://:secret@h.example", "hysteria2 password is missing"},
        {"vless:", "transport host is missing"},
        {"vless:///x?pbk=k", "transport host is missing"},
        {"vless://h.example?pbk=k", "transport uuid is missing"},
        {"vless://u@h.example?security=tls&type=grpc", "unsupported vless security fallback: tls"},
        {"vless://u@h.example?security=tls", "unsupported vless security fallback: tls"},
        {"vless://u@h.example?security=NONE&type=ws", "unsupported vless security fallback: none"},
        {"vless://u@h.example?security=&type=ws", "unsupported vless security fallback: "},
        {"vless://u@h.example", "reality public key is missing"},
        {"vless://u@h.example?pbk=", "reality public key is missing"},
        {"vless://u@h.example?type=grpc&PBK=k", "reality public key is missing"},
    };
    for (const auto& c : cases) {
        auto result = SingBoxConfigBuilder::build_from_transport_uri(c.link);
        // Has to stop the test here, because the lines below read an error that a built document
        // does not have.
        ASSERT_FALSE(result) << c.link << " built " << result->dump();
        EXPECT_EQ(result.error().kind, SingBoxConfigError::Kind::InvalidConfig);
        EXPECT_EQ(result.error().detail, c.message) << c.link;
        // The detail is the bare text and message() puts the prefix before it, so one table entry
        // serves both checks.
        EXPECT_EQ(result.error().message(), std::string("invalid sing-box config: ") + c.message);
    }
}

TEST(ShareLinkOutbound, PortsAndQueryDecoding) {
    EXPECT_EQ(outbound("vless://u@h.example?pbk=k").at("server_port"), 443);
    // An explicit 0 is kept and not taken for a missing port, which would give 443.
    EXPECT_EQ(outbound("vless://u@h.example:0?pbk=k").at("server_port"), 0);
    EXPECT_EQ(outbound("vless://u@h.example:65535?pbk=k").at("server_port"), 65535);
    // Query values are form-decoded, the user keeps its escapes, the last repeated key counts.
    Json ws = outbound(
        "Vless://us%20er@h.example?security=TLS&type=WS&path=%2Fa+b%3F&path=%2Flast&host=x+y");
    // Scheme, security and type are matched without regard to case, or this link would not give a
    // WebSocket outbound at all.
    EXPECT_EQ(ws.at("uuid"), "us%20er");
    EXPECT_EQ(ws.at("transport").at("path"), "/last");
    EXPECT_EQ(ws.at("transport").at("headers").at("Host"), "x y");
    // With no sni in the link the server name comes from the decoded host parameter, not from
    // h.example.
    EXPECT_EQ(ws.at("tls").at("server_name"), "x y");
}

TEST(ShareLinkOutbound, InsecureFlagsAreReadAsGiven) {
    // Only 1 and true, in whatever case, switch the certificate checks off. The value is neither
    // trimmed nor read as a number: true%20 decodes to true with a space behind it and 01 is not
    // 1, so both leave the checks on.
    const struct {
        const char* value;
        bool insecure;
    } cases[] = {{"TRUE", true}, {"True", true}, {"1", true},        {"yes", false},
                 {"0", false},   {"", false},    {"true%20", false}, {"01", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(outbound(std::string("hysteria2://p@h.example?insecure=") + c.value)
                      .at("tls")
                      .at("insecure"),
                  c.insecure);
        // The vless link needs security=tls and type=ws, because the REALITY outbounds have no
        // insecure key to look at.
        EXPECT_EQ(outbound(std::string("vless://u@h.example?security=tls&type=ws&allowInsecure=") +
                           c.value)
                      .at("tls")
                      .at("insecure"),
                  c.insecure);
    }
    // A link without the key keeps the certificate checks on.
    EXPECT_EQ(outbound("hysteria2://p@h.example").at("tls").at("insecure"), false);
    // Each scheme reads only its own key.
    EXPECT_EQ(outbound("hysteria2://p@h.example?allowInsecure=1").at("tls").at("insecure"), false);
    EXPECT_EQ(
        outbound("vless://u@h.example?security=tls&type=ws&insecure=1").at("tls").at("insecure"),
        false);
}

TEST(ShareLinkOutbound, WebSocketNamesAndServerAddress) {
    const struct {
        const char* link;
        const char* server;
        const char* server_name;
        const char* host_header;
    } cases[] = {
        {"vless://u@h.example?security=tls&type=ws&sni=s.example&host=w.example", "h.example",
         "s.example", "w.example"},
        {"vless://u@h.example?security=tls&type=ws&host=w.example", "h.example", "w.example",
         "w.example"},
        {"vless://u@h.example?security=tls&type=ws&sni=s.example", "h.example", "s.example",
         "s.example"},
        {"vless://u@h.example?security=tls&type=ws&sni=&host=", "h.example", "h.example",
         "h.example"},
        {"vless://u@10-1-2-3.sslip.io?security=tls&type=ws", "10.1.2.3", "10-1-2-3.sslip.io",
         "10-1-2-3.sslip.io"},
        {"vless://u@edge.203-0-113-9.NIP.IO:8443?security=tls&type=ws&sni=s.example", "203.0.113.9",
         "s.example", "s.example"},
        {"vless://u@203.0.113.9?security=tls&type=ws", "203.0.113.9", "203.0.113.9", "203.0.113.9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Json ws = outbound(c.link);
        EXPECT_EQ(ws.at("server"), c.server);
        EXPECT_EQ(ws.at("tls").at("server_name"), c.server_name);
        // The whole headers object is compared, so an extra header would fail too.
        EXPECT_EQ(ws.at("transport").at("headers"), Json({{"Host", c.host_header}}));
    }
    // Empty path and fp get the same defaults as if they were left out.
    Json defaults = outbound("vless://u@h.example?security=tls&type=ws&path=&fp=");
    EXPECT_EQ(defaults.at("transport").at("path"), "/");
    EXPECT_EQ(defaults.at("tls").at("utls").at("fingerprint"), "chrome");
    // The default vision flow belongs to REALITY over plain TCP and must not turn up on a
    // WebSocket outbound.
    EXPECT_FALSE(defaults.contains("flow"));
}

TEST(ShareLinkOutbound, RealityTransportsAndDefaults) {
    // A link with neither security nor type is REALITY over plain TCP with the vision flow.
    Json tcp = outbound("vless://u@h.example?pbk=k&flow=&sid=");
    // An empty flow is replaced by the default, whereas an empty sid is kept as an empty short_id.
    EXPECT_EQ(tcp.at("flow"), "xtls-rprx-vision");
    EXPECT_EQ(tcp.at("tls").at("reality").at("short_id"), "");
    EXPECT_EQ(tcp.at("tls").at("server_name"), "h.example");
    EXPECT_FALSE(tcp.contains("transport"));
    // The short_id key is present even when the link has no sid.
    EXPECT_EQ(outbound("vless://u@h.example?pbk=k").at("tls").at("reality").at("short_id"), "");

    // Transports REALITY cannot carry fall back to plain TCP with the flow.
    for (const char* type : {"ws", "WS", "", "httpupgrade"}) {
        SCOPED_TRACE(type);
        // Without security=tls even type=ws is handled as REALITY, so the path is lost together
        // with the transport. The flow is passed on as the link gives it, not reset to the
        // default.
        Json other = outbound(std::string("vless://u@h.example?pbk=k&flow=xtls-rprx-vision-udp443"
                                          "&path=/p&type=") +
                              type);
        EXPECT_EQ(other.at("flow"), "xtls-rprx-vision-udp443");
        EXPECT_FALSE(other.contains("transport"));
    }

    // The type matches in upper case, but the key servicename does not count as serviceName, so
    // its x is ignored and the default name zilvo-grpc is used.
    Json grpc = outbound("vless://u@h.example?pbk=k&type=GRPC&flow=xtls-rprx-vision&servicename=x");
    EXPECT_FALSE(grpc.contains("flow"));
    EXPECT_EQ(grpc.at("transport"), Json::parse(R"({"service_name":"zilvo-grpc","type":"grpc"})"));

    // An empty host leaves the key out of the transport instead of falling back to the server
    // address as the WebSocket header does. The path still gets its default.
    Json xhttp = outbound("vless://u@h.example?pbk=k&type=xhttp&flow=xtls-rprx-vision&host=");
    EXPECT_FALSE(xhttp.contains("flow"));
    EXPECT_EQ(xhttp.at("transport"), Json::parse(R"({"path":"/","type":"xhttp"})"));
}

TEST(ShareLinkOutbound, TheSameLinkAlwaysGivesTheSameDocument) {
    const std::string link = with_uuid("@h.example:443?type=grpc&pbk=k&sid=01");
    EXPECT_EQ(build(link), build(link));
    // Pins the text itself. nlohmann::json keeps object keys sorted, so the order here is
    // alphabetical and does not depend on the order in which the builder sets them.
    EXPECT_EQ(build(link).dump(),
              R"({"outbounds":[{"server":"h.example","server_port":443,)"
              R"("tag":"proxy","tls":{"enabled":true,"reality":{"enabled":true,)"
              R"("public_key":"k","short_id":"01"},"server_name":"h.example",)"
              R"("utls":{"fingerprint":"chrome"}},"transport":{"service_name":)"
              R"("zilvo-grpc","type":"grpc"},"type":"vless","uuid":")" +
                  std::string(kUuid) + R"("}]})");
}

TEST(ShareLinkOutbound, PartBuildersCanBeCalledDirectly) {
    QueryMap query{{"sni", "s.example"}};
    // The port arrives as a number here and is used as given; parsing and the default of 443
    // belong to the link step.
    auto ws = build_vless_ws_tls_from_parts(query, "h.example", 8443, "u");
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->at("outbounds")[0].at("server_port"), 8443);
    // The query is empty, so the builder itself must refuse the missing key with the same detail a
    // link would give.
    auto reality = build_vless_reality_from_parts({}, "h.example", 443, "u", "tcp");
    ASSERT_FALSE(reality);
    EXPECT_EQ(reality.error().detail, "reality public key is missing");
    // Wraps a finished outbound in a document and adds nothing to it.
    EXPECT_EQ(base_transport_config(Json{{"tag", "proxy"}}),
              Json::parse(R"({"outbounds":[{"tag":"proxy"}]})"));
}

}  // namespace
}  // namespace zilvo::singbox_config_builder
