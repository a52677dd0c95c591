/*
 * Feeds sing-box outbounds, written as JSON text, to convert_outbound and compares what comes back
 * with Xray JSON spelled out in full, or with the exact error text. Two tables carry most of the
 * checks: one of inputs that must convert and one of inputs that must be refused. Two shorter
 * tests look at a single field each, the XHTTP host and the port. The cases share no state, since
 * each parses its own input, so rows can be added or moved freely.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/xray_config_builder.hpp"

namespace zilvo::xray_config_builder {
namespace {

using Json = nlohmann::json;

// Malformed text makes Json::parse throw, so a slip in a row's literal ends the test with an
// exception instead of showing up as a wrong conversion.
Json parse(const char* text) {
    return Json::parse(text);
}

// Folds both outcomes into one string so that a row needs a single comparison. An input that
// converts when it should be refused yields "converted: " and the JSON, which matches none of the
// expected error texts, and the failure message then shows what was produced.
std::string convert_error(const char* outbound) {
    auto result = convert_outbound(parse(outbound));
    return result ? "converted: " + result->dump() : result.error();
}

// The name is used only to label failures. The expected text is the whole outbound, not an
// excerpt: a key too many or too few fails the row, which is why defaults such as an empty flow
// and "encryption":"none" are written out.
struct ShapeCase {
    const char* name;
    const char* outbound;  // sing-box
    const char* expected;  // Xray
};

// One case per transport and security shape the service hands out.
TEST(XrayOutbound, ConvertsEveryTransportShape) {
    const ShapeCase cases[] = {
        {"reality over raw TCP, defaults",
         R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":443,
             "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811",
             "tls":{"enabled":true,"reality":{"enabled":true,"public_key":"pk"}}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"203.0.113.10","port":443,"users":[
               {"encryption":"none","flow":"","id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},
             "streamSettings":{"network":"raw","security":"reality","realitySettings":{
               "fingerprint":"firefox","publicKey":"pk","serverName":"203.0.113.10","shortId":""}}})"},
        {"reality with flow, name, fingerprint and short id",
         R"({"type":"vless","tag":"proxy","server":"203.0.113.10","server_port":8443,
             "uuid":"u","flow":"xtls-rprx-vision","multiplex":{"enabled":true},
             "tls":{"enabled":true,"server_name":"www.microsoft.com","insecure":true,
                    "utls":{"enabled":true,"fingerprint":"chrome"},
                    "reality":{"enabled":true,"public_key":"pk","short_id":"6ba8"}}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"203.0.113.10","port":8443,"users":[
               {"encryption":"none","flow":"xtls-rprx-vision","id":"u"}]}]},
             "streamSettings":{"network":"raw","security":"reality","realitySettings":{
               "fingerprint":"chrome","publicKey":"pk","serverName":"www.microsoft.com",
               "shortId":"6ba8"}}})"},
        {"WebSocket with TLS, header host wins",
         R"({"type":"vless","tag":"proxy","server":"198.51.100.7","server_port":443,"uuid":"u",
             "tls":{"enabled":true,"server_name":"cdn.example.net","insecure":false},
             "transport":{"type":"ws","path":"/ws?ed=2048","headers":{"Host":"h.example.net"},
                          "host":"other.example.net","early_data_header_name":"x"}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"198.51.100.7","port":443,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"websocket","security":"tls",
               "wsSettings":{"host":"h.example.net","path":"/ws?ed=2048"},
               "tlsSettings":{"allowInsecure":false,"fingerprint":"firefox",
                              "serverName":"cdn.example.net"}}})"},
        {"WebSocket without host or path, certificate checks off as the service says",
         R"({"type":"vless","tag":"proxy","server":"s.example","server_port":80,"uuid":"u",
             "tls":{"enabled":true,"insecure":true},"transport":{"type":"ws"}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"s.example","port":80,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"websocket","security":"tls",
               "wsSettings":{"host":"","path":"/"},
               "tlsSettings":{"allowInsecure":true,"fingerprint":"firefox",
                              "serverName":"s.example"}}})"},
        {"WebSocket host from the transport when no header",
         R"({"type":"vless","server":"s","server_port":1,"uuid":"u",
             "transport":{"type":"ws","host":"t.example","headers":{"Host":7}}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"s","port":1,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"websocket","security":"none",
               "wsSettings":{"host":"t.example","path":"/"}}})"},
        {"gRPC with reality",
         R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
             "tls":{"enabled":true,"reality":{"enabled":true,"public_key":"pk","short_id":"ab"}},
             "transport":{"type":"grpc","service_name":"zilvo-grpc","idle_timeout":"15s"}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"s","port":443,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"zilvo-grpc"},
               "security":"reality","realitySettings":{"fingerprint":"firefox","publicKey":"pk",
               "serverName":"s","shortId":"ab"}}})"},
        {"gRPC without a service name",
         R"({"type":"vless","server":"s","server_port":443,"uuid":"u","transport":{"type":"grpc"}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"s","port":443,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"grpc","grpcSettings":{"serviceName":""},
               "security":"none"}})"},
        {"XHTTP, host as a string",
         R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
             "transport":{"type":"xhttp","path":"/x","host":"x.example"}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"s","port":443,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"xhttp","security":"none",
               "xhttpSettings":{"host":"x.example","path":"/x"}}})"},
        {"sing-box HTTP transport becomes XHTTP, host from an array",
         R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
             "transport":{"type":"http","host":["alpha","beta"]}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"s","port":443,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"xhttp","security":"none",
               "xhttpSettings":{"host":"alpha","path":"/"}}})"},
        {"transport without a type is raw TCP",
         R"({"type":"vless","server":"s","server_port":0,"uuid":"u","transport":{"path":"/p"}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"s","port":0,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"raw","security":"none"}})"},
        {"reality switched on without TLS has no security",
         R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
             "tls":{"enabled":false,"reality":{"enabled":true,"public_key":"pk"}}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"s","port":443,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"raw","security":"none"}})"},
        {"TLS enabled as a string is not enabled",
         R"({"type":"vless","server":"s","server_port":443,"uuid":"u","tls":{"enabled":"true"}})",
         R"({"protocol":"vless","tag":"proxy",
             "settings":{"vnext":[{"address":"s","port":443,"users":[
               {"encryption":"none","flow":"","id":"u"}]}]},
             "streamSettings":{"network":"raw","security":"none"}})"},
        {"Hysteria2 with TLS",
         R"({"type":"hysteria2","tag":"proxy","server":"203.0.113.20","server_port":8443,
             "password":"p@ss","up_mbps":100,"obfs":{"type":"salamander","password":"x"},
             "tls":{"enabled":true,"server_name":"hy.example.net","insecure":false,
                    "alpn":["h3"]}})",
         R"({"protocol":"hysteria","tag":"proxy",
             "settings":{"address":"203.0.113.20","port":8443,"version":2},
             "streamSettings":{"network":"hysteria","security":"tls",
               "hysteriaSettings":{"auth":"p@ss","version":2},
               "tlsSettings":{"allowInsecure":false,"fingerprint":"firefox",
                              "serverName":"hy.example.net"}}})"},
        {"Hysteria2 keeps the settings its transport wrote",
         R"({"type":"hysteria2","server":"h","server_port":443,"password":"p",
             "transport":{"type":"ws","path":"/w"}})",
         R"({"protocol":"hysteria","tag":"proxy",
             "settings":{"address":"h","port":443,"version":2},
             "streamSettings":{"network":"hysteria","security":"none",
               "hysteriaSettings":{"auth":"p","version":2},
               "wsSettings":{"host":"","path":"/w"}}})"},
    };
    for (const ShapeCase& c : cases) {
        // Lives for one pass of the loop, so a failure below carries the name of its own row.
        SCOPED_TRACE(c.name);
        auto converted = convert_outbound(parse(c.outbound));
        // Must be an ASSERT, because the next line dereferences the result and a refused
        // conversion holds no value. It also ends the test there, so the rows after a refused one
        // are not run. The error text is read only when the check fails.
        ASSERT_TRUE(converted) << converted.error();
        // Compares parsed values, so key order and spacing in the literals do not matter, while
        // the order of array elements does. A mismatch here lets the remaining rows run.
        EXPECT_EQ(*converted, parse(c.expected)) << converted->dump();
    }
}

// Only the first element of a host array counts: ["alpha","beta"] gives "alpha" in the table
// above, but [7,"beta"] gives an empty host although a string follows. An empty array and an
// object end the same way, and none of the three is an error.
TEST(XrayOutbound, XhttpHostArrayWithoutALeadingStringIsEmpty) {
    for (const char* host : {"[]", "[7,\"beta\"]", "{\"a\":\"b\"}"}) {
        SCOPED_TRACE(host);
        Json outbound = parse(R"({"type":"vless","server":"s","server_port":1,"uuid":"u"})");
        // The host text has to be parsed first. Assigned as it stands, "[]" would become a JSON
        // string and take the path for a plain string host.
        outbound["transport"] = {{"type", "xhttp"}, {"host", Json::parse(host)}};
        auto converted = convert_outbound(outbound);
        ASSERT_TRUE(converted) << converted.error();
        // The key must be present and empty: at() throws when it is missing.
        EXPECT_EQ(converted->at("streamSettings").at("xhttpSettings").at("host"), "");
    }
}

// Has no name field, since the input itself labels a failure.
struct ErrorCase {
    const char* outbound;
    const char* error;
};

// The first failing check decides the text.
TEST(XrayOutbound, ConversionErrors) {
    // The rows fix the order of the checks: type, server, port, transport, then proxy type, with
    // REALITY's key ahead of the password. A trojan outbound with a quic transport therefore
    // reports the transport, and only without one reports trojan. A wrong type reads as missing,
    // so "443", 443.5 and -1 all give "proxy port missing", while port 0 converts in the table
    // above. Type names are case-sensitive, and the refused name is repeated as it was given.
    const ErrorCase cases[] = {
        {R"({})", "proxy type missing"},
        {R"({"type":7,"server":"s","server_port":1})", "proxy type missing"},
        {R"({"type":"vless"})", "proxy address missing"},
        {R"({"type":"vless","server":["s"],"server_port":1})", "proxy address missing"},
        {R"({"type":"vless","server":"s"})", "proxy port missing"},
        {R"({"type":"vless","server":"s","server_port":"443"})", "proxy port missing"},
        {R"({"type":"vless","server":"s","server_port":-1})", "proxy port missing"},
        {R"({"type":"vless","server":"s","server_port":443.5})", "proxy port missing"},
        {R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
             "transport":{"type":"quic"}})",
         "unsupported transport: quic"},
        {R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
             "transport":{"type":"WS"}})",
         "unsupported transport: WS"},
        {R"({"type":"trojan","server":"s","server_port":443,"transport":{"type":"quic"}})",
         "unsupported transport: quic"},
        {R"({"type":"trojan","server":"s","server_port":443})", "unsupported proxy type: trojan"},
        {R"({"type":"VLESS","server":"s","server_port":443,"uuid":"u"})",
         "unsupported proxy type: VLESS"},
        {R"({"type":"vless","server":"s","server_port":443,"uuid":"u",
             "tls":{"enabled":true,"reality":{"enabled":true}}})",
         "REALITY public key missing"},
        {R"({"type":"hysteria2","server":"s","server_port":443,
             "tls":{"enabled":true,"reality":{"enabled":true,"public_key":1}}})",
         "REALITY public key missing"},
        {R"({"type":"hysteria2","server":"s","server_port":443,"tls":{"enabled":true}})",
         "Hysteria password missing"},
        {R"({"type":"vless","server":"s","server_port":443,"uuid":null})", "VLESS UUID missing"},
    };
    for (const ErrorCase& c : cases) {
        // EXPECT, not ASSERT, so one run reports every row whose text has changed.
        EXPECT_EQ(convert_error(c.outbound), c.error) << c.outbound;
    }
}

// The conversion sets no upper limit on the port. 70000 does not fit in 16 bits and would come out
// as 4464 if the value were narrowed on the way.
TEST(XrayOutbound, LargePortsAreWrittenUnchanged) {
    auto converted = convert_outbound(
        parse(R"({"type":"hysteria2","server":"s","server_port":70000,"password":"p"})"));
    ASSERT_TRUE(converted) << converted.error();
    // Hysteria2 keeps the port directly under settings, whereas VLESS has it inside the vnext
    // entry.
    EXPECT_EQ(converted->at("settings").at("port"), 70000);
}

}  // namespace
}  // namespace zilvo::xray_config_builder
