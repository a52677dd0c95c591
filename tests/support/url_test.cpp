#include "support/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/text.hpp"

namespace zilvo::url {
namespace {

// ---- The web-platform-tests conformance file ------------------------------------------------

// The file holds lone UTF-16 surrogate escapes, which a JSON reader refuses and which a browser
// turns into U+FFFD on the way into the parser; the same is done here before reading.
std::string replace_lone_surrogates(const std::string& in) {
    auto escape_at = [&](std::size_t i) -> std::optional<unsigned> {
        if (i + 6 > in.size() || in[i] != '\\' || in[i + 1] != 'u') {
            return std::nullopt;
        }
        return static_cast<unsigned>(std::stoul(in.substr(i + 2, 4), nullptr, 16));
    };
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out.push_back(in[i]);
            continue;
        }
        const auto unit = escape_at(i);
        if (!unit) {
            out.append(in, i, 2);  // some other escape, including "\\"
            ++i;
            continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        if (high) {
            const auto next = escape_at(i + 6);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                out.append(in, i, 12);
                i += 11;
                continue;
            }
        }
        out.append((high || low) ? std::string("\\uFFFD") : in.substr(i, 6));
        i += 5;
    }
    return out;
}

// "<source>/../shared"; a git work tree sits one level deeper, so the folders above are tried too.
std::filesystem::path conformance_file() {
    const std::filesystem::path relative = "testdata/urltestdata.json";
    const std::filesystem::path primary = std::filesystem::path(ZILVO_SHARED_DIR) / relative;
    if (std::filesystem::exists(primary)) {
        return primary;
    }
    for (auto dir = std::filesystem::path(ZILVO_SOURCE_DIR).parent_path(); dir.has_relative_path();
         dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "shared" / relative)) {
            return dir / "shared" / relative;
        }
    }
    return primary;
}

std::vector<nlohmann::json> load_conformance_cases() {
    std::ifstream file(conformance_file(), std::ios::binary);
    if (!file) {
        return {};
    }
    std::stringstream raw;
    raw << file.rdbuf();
    const auto document = nlohmann::json::parse(replace_lone_surrogates(raw.str()), nullptr,
                                                /*allow_exceptions=*/false);
    std::vector<nlohmann::json> cases;
    if (document.is_array()) {
        for (const auto& entry : document) {
            if (entry.is_object()) {
                cases.push_back(entry);
            }
        }
    }
    return cases;
}

void check_conformance_case(const nlohmann::json& c) {
    const std::string input = c["input"].get<std::string>();
    std::optional<Url> base;
    if (!c["base"].is_null()) {
        auto parsed_base = Url::parse(c["base"].get<std::string>());
        ASSERT_TRUE(parsed_base.has_value()) << "base " << c["base"];
        base = std::move(*parsed_base);
    }
    const auto url = base ? Url::parse(input, *base) : Url::parse(input);
    if (c.value("failure", false)) {
        EXPECT_FALSE(url.has_value()) << "parsed as " << (url ? url->href() : "");
        return;
    }
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->href(), c["href"].get<std::string>());
    EXPECT_EQ(url->protocol(), c["protocol"].get<std::string>());
    EXPECT_EQ(url->username(), c["username"].get<std::string>());
    EXPECT_EQ(url->password(), c["password"].get<std::string>());
    EXPECT_EQ(url->host(), c["host"].get<std::string>());
    EXPECT_EQ(url->hostname(), c["hostname"].get<std::string>());
    EXPECT_EQ(url->port_string(), c["port"].get<std::string>());
    EXPECT_EQ(url->pathname(), c["pathname"].get<std::string>());
    EXPECT_EQ(url->search(), c["search"].get<std::string>());
    EXPECT_EQ(url->hash(), c["hash"].get<std::string>());
    if (c.contains("origin")) {
        EXPECT_EQ(url->origin(), c["origin"].get<std::string>());
    }
    if (c.contains("searchParams")) {
        EXPECT_EQ(text::form_encode_pairs(url->query_pairs()),
                  c["searchParams"].get<std::string>());
    }
    // The serialisation is a fixed point of the parser.
    const auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << url->href();
    EXPECT_EQ(again->href(), url->href());
}

// One table over every case of the file; each failure names the case it came from.
TEST(UrlConformance, WebPlatformTestsCases) {
    const auto cases = load_conformance_cases();
    ASSERT_EQ(cases.size(), 601u) << conformance_file();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].dump());
        check_conformance_case(cases[i]);
    }
}

// ---- The client's own uses ------------------------------------------------------------------

Url must_parse(std::string_view text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text << ": " << (url ? "" : url.error().message());
    return url ? *url : *Url::parse("invalid:");
}

TEST(UrlShareLinks, VlessWithIpv6HostKeepsBracketsAndQueryOrder) {
    const auto url = must_parse(
        "VLESS://0b9e5c8a-1111-4e2f-9a3b-2c6d7e8f9a0b@[2001:DB8:0:0::1]:8443"
        "?type=ws&security=tls&path=%2Fws%3Fed%3D2048&sni=cdn.example.com&type=grpc"
        "#%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F+%F0%9F%87%A9%F0%9F%87%AA");
    EXPECT_EQ(url.scheme(), "vless");
    EXPECT_FALSE(url.is_special());
    EXPECT_EQ(url.username(), "0b9e5c8a-1111-4e2f-9a3b-2c6d7e8f9a0b");
    EXPECT_EQ(url.host_kind(), HostKind::Ipv6);
    EXPECT_EQ(url.hostname(), "[2001:db8::1]");
    EXPECT_EQ(url.port(), 8443);
    const std::vector<text::Pair> pairs{{"type", "ws"},
                                        {"security", "tls"},
                                        {"path", "/ws?ed=2048"},
                                        {"sni", "cdn.example.com"},
                                        {"type", "grpc"}};
    EXPECT_EQ(url.query_pairs(), pairs);
    ASSERT_TRUE(url.fragment().has_value());
    EXPECT_EQ(text::form_decode(*url.fragment()), "Германия 🇩🇪");
}

TEST(UrlShareLinks, RawUnicodeFragmentIsStoredPercentEncoded) {
    const auto url = must_parse("vless://id@Node-1.Example.NET:443?security=reality#Нидерланды 🇳🇱");
    EXPECT_EQ(url.hostname(), "Node-1.Example.NET") << "non-special hosts keep their case";
    EXPECT_EQ(url.host_kind(), HostKind::Opaque);
    EXPECT_EQ(url.fragment(),
              "%D0%9D%D0%B8%D0%B4%D0%B5%D1%80%D0%BB%D0%B0%D0%BD%D0%B4%D1%8B%20%F0%9F%87%B3%F0%9F"
              "%87%B1");
    EXPECT_EQ(text::form_decode(*url.fragment()), "Нидерланды 🇳🇱");
}

TEST(UrlShareLinks, HysteriaLinksAndUserInfo) {
    const auto hy2 =
        must_parse("hy2://p%40ss:word@198.51.100.7:443/?sni=a.example&obfs=salamander");
    EXPECT_EQ(hy2.scheme(), "hy2");
    EXPECT_EQ(hy2.username(), "p%40ss") << "user info stays percent-encoded";
    EXPECT_EQ(hy2.password(), "word");
    EXPECT_EQ(hy2.host_kind(), HostKind::Opaque) << "no IPv4 parsing outside special schemes";
    EXPECT_EQ(hy2.hostname(), "198.51.100.7");
    EXPECT_EQ(hy2.pathname(), "/");

    const auto no_authority = must_parse("hysteria2:secret@host");
    EXPECT_FALSE(no_authority.has_host());
    EXPECT_TRUE(no_authority.has_opaque_path());
    EXPECT_EQ(no_authority.path_segments(), std::nullopt);
}

struct ErrorCase {
    std::string_view input;
    ErrorKind kind;
    std::string_view message;
};

TEST(UrlErrors, NameTheReason) {
    const ErrorCase cases[] = {
        {"vless://id@host:65536", ErrorKind::InvalidPort, "invalid port number"},
        {"vless://id@host:44x3", ErrorKind::InvalidPort, "invalid port number"},
        {"vless://id@[2001:db8::1", ErrorKind::InvalidIpv6Address, "invalid IPv6 address"},
        {"vless://id@[::1::2]:443", ErrorKind::InvalidIpv6Address, "invalid IPv6 address"},
        {"https://", ErrorKind::EmptyHost, "empty host"},
        {"https://user@/x", ErrorKind::EmptyHost, "empty host"},
        {"profile/token", ErrorKind::RelativeUrlWithoutBase, "relative URL without a base"},
        {"https://a b.example/", ErrorKind::InvalidDomainCharacter, "invalid domain character"},
        {"vless://id@a<b/", ErrorKind::InvalidDomainCharacter, "invalid domain character"},
        {"https://1.2.3.256/", ErrorKind::InvalidIpv4Address, "invalid IPv4 address"},
        {"https://xn--a.example/", ErrorKind::IdnaError, "invalid international domain name"},
    };
    for (const auto& c : cases) {
        const auto url = Url::parse(c.input);
        ASSERT_FALSE(url.has_value()) << c.input;
        EXPECT_EQ(url.error().kind, c.kind) << c.input;
        EXPECT_EQ(url.error().message(), c.message) << c.input;
    }
    const auto opaque_base = must_parse("mailto:x@y");
    const auto relative = opaque_base.join("z");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().message(), "relative URL with a cannot-be-a-base base");
}

TEST(UrlSpecial, NormalisesSchemeHostAndDefaultPort) {
    const auto url = must_parse("  HTTPS://App.Example.COM:443/Account/Path?q=1#top \n");
    EXPECT_EQ(url.href(), "https://app.example.com/Account/Path?q=1#top");
    EXPECT_EQ(url.host_kind(), HostKind::Domain);
    EXPECT_EQ(url.port(), std::nullopt);
    EXPECT_EQ(url.port_or_known_default(), 443);
    EXPECT_EQ(url.origin(), "https://app.example.com");
    EXPECT_EQ(must_parse("https://a.example:8443/").origin(), "https://a.example:8443");
    EXPECT_EQ(must_parse("vless://id@h:1").origin(), "null");
    EXPECT_EQ(must_parse("http://127.1/").hostname(), "127.0.0.1");
    EXPECT_EQ(must_parse("http://127.1/").host_kind(), HostKind::Ipv4);
    EXPECT_EQ(must_parse("http://localhost:5179/").port(), 5179);
    EXPECT_EQ(must_parse("file:///C:/x").host_kind(), HostKind::Empty);
}

TEST(UrlSpecial, MapsInternationalDomainsToAscii) {
    EXPECT_EQ(must_parse("https://Пример.РФ/путь").href(),
              "https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C");
    EXPECT_EQ(must_parse("https://faß.de/").hostname(), "xn--fa-hia.de") << "nontransitional";
    EXPECT_EQ(must_parse("https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.com/").hostname(),
              "xn--e1afmkfd.com");
}

TEST(UrlSpecial, IllFormedInputBytesBecomeReplacementCharacters) {
    EXPECT_EQ(must_parse("https://h.example/a\xFF\tb").pathname(), "/a%EF%BF%BDb");
}

TEST(UrlResolve, JoinsReferencesAgainstABase) {
    const auto base = must_parse("https://api.example.com/v1/");
    EXPECT_EQ(base.join("api/ping")->href(), "https://api.example.com/v1/api/ping");
    EXPECT_EQ(base.join("/api/v2/devices/lease")->href(),
              "https://api.example.com/api/v2/devices/lease");
    EXPECT_EQ(base.join("../x?y#z")->href(), "https://api.example.com/x?y#z");
    EXPECT_EQ(base.join("//other.example/p")->href(), "https://other.example/p");
    EXPECT_EQ(base.join("vless://id@h:1")->href(), "vless://id@h:1");
    EXPECT_EQ(must_parse("https://h/a/b").join("?q")->href(), "https://h/a/b?q");
}

TEST(UrlPath, SegmentsAsWritten) {
    using Segments = std::vector<std::string_view>;
    EXPECT_EQ(must_parse("https://h/p/%D1%82%20ok/tok3n").path_segments(),
              (Segments{"p", "%D1%82%20ok", "tok3n"}));
    EXPECT_EQ(must_parse("https://h/p/").path_segments(), (Segments{"p", ""}));
    EXPECT_EQ(must_parse("https://h").path_segments(), (Segments{""}));
    EXPECT_EQ(must_parse("vless://id@h").path_segments(), Segments{});
}

TEST(UrlQuery, AppendsFormEncodedPairsBeforeTheFragment) {
    auto url = must_parse("https://api.example.com/api/app/profile/session?format=sing-box#f");
    url.append_query_pairs({{"device_name", "Мой ПК"}, {"fingerprint_hash", "fp_v2:ab"}});
    url.append_query_pair("x", "a&b=c");
    EXPECT_EQ(url.href(),
              "https://api.example.com/api/app/profile/session?format=sing-box"
              "&device_name=%D0%9C%D0%BE%D0%B9+%D0%9F%D0%9A&fingerprint_hash=fp_v2%3Aab"
              "&x=a%26b%3Dc#f");
    const std::vector<text::Pair> pairs{{"format", "sing-box"},
                                        {"device_name", "Мой ПК"},
                                        {"fingerprint_hash", "fp_v2:ab"},
                                        {"x", "a&b=c"}};
    EXPECT_EQ(url.query_pairs(), pairs);
    EXPECT_EQ(Url::parse(url.href())->href(), url.href());

    auto bare = must_parse("https://h/p");
    bare.append_query_pair("a", "1");
    EXPECT_EQ(bare.href(), "https://h/p?a=1");
    auto empty_query = must_parse("https://h/p?");
    empty_query.append_query_pair("a", "1");
    EXPECT_EQ(empty_query.href(), "https://h/p?a=1");
}

TEST(UrlQuery, PairsKeepOrderRepeatsAndDecoding) {
    const std::vector<text::Pair> expected{{"b", "2"},   {"a", "1"},  {"b", "3"},
                                           {"flag", ""}, {" x", "+"}, {"k", "v=w"}};
    EXPECT_EQ(must_parse("vless://u@h?b=2&a=1&&b=3&flag&+x=%2B&k=v=w").query_pairs(), expected);
    EXPECT_TRUE(must_parse("vless://u@h").query_pairs().empty());
    EXPECT_EQ(must_parse("vless://u@h").query(), std::nullopt);
    EXPECT_EQ(must_parse("vless://u@h?").query(), "");
}

}  // namespace
}  // namespace zilvo::url
