// The fake core's configuration test against documents in the client's shapes, valid and
// broken in the ways the real core refuses.

#include "support/fake_core/fake_core_harness.hpp"

namespace {

using namespace zilvo::fake_core_harness;

// A document together with the outcome expected of it. gtest copies these values, so a case holds
// its text itself and refers to nothing outside.
struct ConfigCase {
    // Becomes the last part of the test's name, so it must be unique and use only letters, digits
    // and underscores.
    std::string name;
    std::string text;
    // A fragment to look for, not the whole message, so the text around it may vary.
    std::string reason;  // empty: the document passes
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ConfigCase.
// Without it, a failing test would show the parameter as a dump of raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* out) {
    *out << c.name;
}

// Builds the table, mostly by taking a valid document and changing one spot through a JSON
// pointer, so that a refusal can be put down to that one change. gtest calls this before any test
// runs, so it cannot use the fixture.
std::vector<ConfigCase> config_cases() {
    // Shared by many cases and const, so each case has to work on a changed copy and cannot affect
    // the next.
    const json proxy = proxy_document();
    // Numbers in a pointer are array positions: this names the first user of the first server of
    // the first outbound. An index just past the end, as in "vnext/1", is how a case adds a second
    // element.
    const std::string user = "/outbounds/0/settings/vnext/0/users/0";
    const std::string reality_at = "/outbounds/0/streamSettings/realitySettings";
    // Joins a base pointer and a key, so p(user, "/id") ends in "/users/0/id". The result is a
    // temporary; its c_str() stays valid until the whole return expression has been evaluated, but
    // must not be stored for later.
    auto p = [](const std::string& a, const char* b) { return a + b; };
    // Accepted documents come first, then the refused ones. Several values sit just past a limit:
    // a prefix of 33 where IPv4 has 32 bits, or port 70000 where 65535 is the highest. The short
    // id "abc" fails because three hex digits do not make whole bytes, while the one with 18
    // digits is even and fails on length alone. The 50,000 nested brackets are well-formed JSON,
    // so that case expects a refusal of the outbound's type and not a parse error, and also shows
    // that depth does not crash the program.
    return {
        {"RealityRaw", proxy.dump(), ""},
        {"RealityGrpc",
         document(
             http_inbound(2080),
             vless(with(reality("grpc"), "/grpcSettings", {{"serviceName", "zilvo-grpc"}}), ""))
             .dump(),
         ""},
        {"RealityXhttp",
         document(http_inbound(2080), vless(with(reality("xhttp"), "/xhttpSettings",
                                                 {{"host", "edge.example.com"}, {"path", "/"}}),
                                            ""))
             .dump(),
         ""},
        {"TlsWebsocket", proxy_document(tls_ws_outbound()).dump(), ""},
        {"Hysteria2", proxy_document(hysteria_outbound()).dump(), ""},
        {"HysteriaKeepsTransportSettings",
         proxy_document(
             with(hysteria_outbound(), "/streamSettings/wsSettings", {{"host", ""}, {"path", "/"}}))
             .dump(),
         ""},
        {"TunInbound", document(tun_inbound(), reality_outbound()).dump(), ""},
        {"MixedInbound", with(proxy, "/inbounds/0/protocol", "mixed").dump(), ""},
        {"PasswordAliasOfPublicKey",
         with(without(proxy, p(reality_at, "/publicKey").c_str()),
              p(reality_at, "/password").c_str(), kPublicKey)
             .dump(),
         ""},
        {"MethodKeyAndOldNames",
         with(without(proxy, "/outbounds/0/streamSettings/network"),
              "/outbounds/0/streamSettings/method", "tcp")
             .dump(),
         ""},
        {"KeysInAnyCaseUnknownKeysAndComments",
         R"({ // the core takes comments
             "OutBounds": [{"Protocol": "VLESS", "Tag": "proxy", "misspelt": 1,
               "Settings": {"VNext": [{"Address": "vpn.example.com", "Port": 443,
                 "Users": [{"ID": "5f3c1b2a-8d4e-4f6a-9b0c-1d2e3f405162", "Encryption": "none"}]}]},
               /* block comment */ "StreamSettings": {"Network": "RAW", "Security": "none"}}]})",
         ""},
        {"EmptyShortIdAndIpv6Address",
         with(with(proxy, p(reality_at, "/shortId").c_str(), ""),
              "/outbounds/0/settings/vnext/0/address", "[2001:db8::1]")
             .dump(),
         ""},

        {"NotJson", "{\"outbounds\": [", "failed to parse json config"},
        {"NotAnObject", "[1, 2]", "failed to parse json config"},
        {"DeeplyNestedGarbage",
         "{\"outbounds\": " + std::string(50000, '[') + std::string(50000, ']') + "}",
         "an outbound must be an object"},
        {"TwoServers",
         with(proxy, "/outbounds/0/settings/vnext/1",
              proxy["/outbounds/0/settings/vnext/0"_json_pointer])
             .dump(),
         "\"vnext\" should have one and only one member"},
        {"NoVnext", without(proxy, "/outbounds/0/settings/vnext").dump(),
         "\"vnext\" should have one and only one member"},
        {"TwoUsers", with(proxy, "/outbounds/0/settings/vnext/0/users/1", vless_user()).dump(),
         "\"users\" should have one and only one member"},
        {"IdNotUuid", with(proxy, p(user, "/id").c_str(), "not-a-uuid").dump(),
         "invalid \"id\": not-a-uuid"},
        {"EncryptionMissing", without(proxy, p(user, "/encryption").c_str()).dump(),
         "please add/set \"encryption\":\"none\""},
        {"UnknownFlow", with(proxy, p(user, "/flow").c_str(), "xtls-rprx-direct").dump(),
         "\"flow\" doesn't support \"xtls-rprx-direct\""},
        {"PublicKeyPadded",
         with(proxy, p(reality_at, "/publicKey").c_str(), std::string(kPublicKey) + "=").dump(),
         "invalid \"password\""},
        {"PublicKeyStandardAlphabet",
         with(proxy, p(reality_at, "/publicKey").c_str(),
              "Zm9yZ2VkLXB1YmxpYy1rZXktb2YtMzItYnl0ZXMtIS+")
             .dump(),
         "invalid \"password\""},
        {"PublicKeyMissing", without(proxy, p(reality_at, "/publicKey").c_str()).dump(),
         "empty \"password\""},
        {"ShortIdOddLength", with(proxy, p(reality_at, "/shortId").c_str(), "abc").dump(),
         "invalid \"shortId\""},
        {"ShortIdTooLong",
         with(proxy, p(reality_at, "/shortId").c_str(), "0123456789abcdef01").dump(),
         "too long \"shortId\""},
        {"ShortIdNotHex", with(proxy, p(reality_at, "/shortId").c_str(), "zz").dump(),
         "invalid \"shortId\""},
        {"SpiderXWithoutSlash", with(proxy, p(reality_at, "/spiderX").c_str(), "page").dump(),
         "invalid \"spiderX\""},
        {"RealityOverWebsocket", proxy_document(vless(reality("ws"))).dump(),
         "REALITY only supports RAW, XHTTP and gRPC"},
        {"RemovedTransport", proxy_document(vless(reality("h2"))).dump(),
         "transport \"h2\" has been removed"},
        {"RemovedQuic", with(proxy, "/outbounds/0/streamSettings/network", "quic").dump(),
         "transport \"quic\" has been removed"},
        {"UnknownTransport", with(proxy, "/outbounds/0/streamSettings/network", "carrier").dump(),
         "unknown transport protocol: carrier"},
        {"RemovedXtls", with(proxy, "/outbounds/0/streamSettings/security", "xtls").dump(),
         "\"xtls\" has been removed"},
        {"UnknownSecurity", with(proxy, "/outbounds/0/streamSettings/security", "ssl").dump(),
         "unknown security type: ssl"},
        {"HysteriaWithoutTls",
         proxy_document(with(hysteria_outbound(), "/streamSettings/security", "none")).dump(),
         "hysteria requires TLS"},
        {"HysteriaVersionOne",
         proxy_document(with(hysteria_outbound(), "/settings/version", 1)).dump(), "version != 2"},
        {"AllowInsecureRefused",
         proxy_document(with(tls_ws_outbound(), "/streamSettings/tlsSettings/allowInsecure", true))
             .dump(),
         "\"allowInsecure\" is no longer supported"},
        {"ServerAddressInvalid",
         with(proxy, "/outbounds/0/settings/vnext/0/address", "bad host").dump(),
         "invalid address: bad host"},
        {"ServerPortTooLarge", with(proxy, "/outbounds/0/settings/vnext/0/port", 70000).dump(),
         "invalid port: 70000"},
        {"ServerPortAsText", with(proxy, "/outbounds/0/settings/vnext/0/port", "443").dump(),
         "invalid port: \"443\""},
        {"TunGatewayBadPrefix",
         with(document(tun_inbound(), reality_outbound()), "/inbounds/0/settings/gateway/0",
              "198.18.77.1/33")
             .dump(),
         "tun: invalid CIDR: 198.18.77.1/33"},
        {"TunRouteWithoutPrefix",
         with(document(tun_inbound(), reality_outbound()),
              "/inbounds/0/settings/autoSystemRoutingTable/1", "128.0.0.0")
             .dump(),
         "tun: invalid CIDR: 128.0.0.0"},
        {"TunDnsNotAddress",
         with(document(tun_inbound(), reality_outbound()), "/inbounds/0/settings/dns/0",
              "198.18.77.x")
             .dump(),
         "tun: invalid DNS address"},
        {"TunMtuTooSmall",
         with(document(tun_inbound(), reality_outbound()), "/inbounds/0/settings/mtu", 100).dump(),
         "\"mtu\" out of range"},
        {"UnknownSniffingProtocol",
         with(document(tun_inbound(), reality_outbound()), "/inbounds/0/sniffing/destOverride/0",
              "smtp")
             .dump(),
         "unknown protocol: smtp"},
        {"InboundListenOnName", with(proxy, "/inbounds/0/listen", "localhost").dump(),
         "unable to listen on domain address"},
        {"InboundWithoutPort", without(proxy, "/inbounds/0/port").dump(),
         "a listening port is required"},
        {"MetricsListenWithoutPort", with(proxy, "/metrics/listen", "127.0.0.1").dump(),
         "metrics: invalid listen address"},
        {"RuleBadCidr",
         with(proxy, "/routing/rules/1", {{"ip", {"10.0.0.0/40"}}, {"outboundTag", "direct"}})
             .dump(),
         "invalid IP: 10.0.0.0/40"},
        {"RuleWithoutOutbound", with(proxy, "/routing/rules/1", {{"domain", {"full:a.b"}}}).dump(),
         "neither outboundTag nor balancerTag"},
        {"RuleWithoutCondition",
         with(proxy, "/routing/rules/1", {{"outboundTag", "direct"}}).dump(),
         "this rule has no effective fields"},
        {"DnsServerBadHost",
         with(proxy, "/dns/servers/0/address", "https://bad host/dns-query").dump(),
         "invalid DNS server address"},
        {"DuplicateOutboundTag", with(proxy, "/outbounds/1/tag", "proxy").dump(),
         "existing tag found: proxy"},
        {"UnknownOutboundProtocol", with(proxy, "/outbounds/1/protocol", "teleport").dump(),
         "unknown config id: teleport"},
        {"WrongValueType", with(proxy, "/outbounds/0/streamSettings/security", 1).dump(),
         "\"security\" must be a string"},
    };
}

// gtest builds a new fixture for each case, so no case sees files left in the directory by
// another.
class FakeCoreConfigTest : public testing::TestWithParam<ConfigCase> {
  protected:
    TempDir dir_;
};

// Runs the program with -test on the case's document and judges it from outside, by how it ended
// and what it printed on standard output.
TEST_P(FakeCoreConfigTest, ConfigurationTestAsTheCoreDoes) {
    const ConfigCase& c = GetParam();
    const fs::path path = dir_.path() / "config.json";
    write_file(path, c.text);
    const Result result = run_core({"run", "-test", "-config", path.string()}, dir_.path());
    // Has to be an ASSERT, because the next lines dereference exit and would do so on an empty
    // value.
    ASSERT_TRUE(result.exit);
    // Separates a crash from a refusal: when exited is false, code is reported as the signal
    // number. Standard error is added because a crashing program may leave its only explanation
    // there.
    ASSERT_TRUE(result.exit->exited) << "signal " << result.exit->code << "\n" << result.err;
    // The version banner is expected first whether the document passes or not.
    EXPECT_TRUE(result.out.starts_with("Xray ")) << result.out;
    if (c.reason.empty()) {
        EXPECT_EQ(result.exit->code, 0) << result.out;
        // Matching the end of the output makes this the last thing printed, and the leading line
        // break makes it a line of its own.
        EXPECT_TRUE(result.out.ends_with("\nConfiguration OK.\n")) << result.out;
    } else {
        // A refused document must end with exactly this status; any other non-zero status also
        // fails the test, so an unrelated error cannot pass for a refusal.
        EXPECT_EQ(result.exit->code, 23) << result.out;
        const auto failed = result.out.find("Failed to start: ");
        // The position is used in the next search, so the test stops here if the marker is missing
        // and does not go on to report a missing reason as well.
        ASSERT_NE(failed, std::string::npos) << result.out;
        // The search starts at the marker, so the same words printed earlier do not count. This
        // matters for short reasons such as "version != 2".
        EXPECT_NE(result.out.find(c.reason, failed), std::string::npos) << result.out;
        // Catches a program that reports the failure and then still announces success.
        EXPECT_EQ(result.out.find("Configuration OK."), std::string::npos);
    }
}

// Makes one test per table entry, named after it, as in
// "Documents/FakeCoreConfigTest.ConfigurationTestAsTheCoreDoes/NotJson", so a single case can be
// chosen with a gtest filter. Without the naming function the cases would carry only their index,
// which shifts when one is inserted.
INSTANTIATE_TEST_SUITE_P(Documents, FakeCoreConfigTest, testing::ValuesIn(config_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
