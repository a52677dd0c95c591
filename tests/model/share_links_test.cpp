/*
 * Checks how share links are turned into server records for profiles that carry only links. Each
 * link passes through the same steps: its scheme decides whether it is used, its query gives the
 * transport, and its fragment or host gives a name from which a country code is found. Links with
 * the same code then become transports of one server. A link's position in the input runs through
 * all of this, as it feeds the sort order, the priority and the transport id.
 */
#include "model/share_links.hpp"

#include <gtest/gtest.h>

namespace zilvo::profile_service {
namespace {

// Follows one link through every derived field. The fragment Germany gives the title and both
// labels, and the code de found in it also fills country and flag. The transport id joins code,
// mode and position, hence de-ws-0. What a link cannot tell, such as city or load, stays unset.
TEST(ShareLinks, SingleVlessWebSocketLink) {
    const std::string link =
        "vless://11111111-2222-4333-8444-555555555555@de1.example.net:443"
        "?type=ws&security=tls&path=%2Fws#Germany";
    auto servers = servers_from_links({link});
    ASSERT_EQ(servers.size(), 1u);
    const ZilvoServer& server = servers[0];
    EXPECT_EQ(server.code, "de");
    EXPECT_EQ(server.country, "de");
    EXPECT_EQ(server.flag, "de");
    EXPECT_EQ(server.title, "Germany");
    EXPECT_EQ(server.server_label, "Germany");
    EXPECT_EQ(server.label, "Germany");
    EXPECT_EQ(server.health, "online");
    EXPECT_EQ(server.sort_order, 0);
    EXPECT_FALSE(server.city || server.load || server.latency_ms || server.capacity);
    ASSERT_EQ(server.transports.size(), 1u);
    const ZilvoTransport& t = server.transports[0];
    EXPECT_EQ(t.id, "de-ws-0");
    EXPECT_EQ(t.mode, "ws");
    EXPECT_EQ(t.protocol, "vless");
    EXPECT_EQ(t.network, "ws");
    EXPECT_EQ(t.security, "tls");
    EXPECT_EQ(t.priority, 0);
    EXPECT_EQ(t.enabled, true);
    EXPECT_EQ(t.health, "online");
    EXPECT_FALSE(t.label);
    EXPECT_TRUE(t.capabilities.empty());
    EXPECT_EQ(t.uri, link) << "the link is kept verbatim";
}

struct TransportCase {
    const char* link;
    const char* mode;
    const char* network;
    const char* security;
};

// The mode is picked from the decoded type: ws, grpc and xhttp are recognised in lower case only,
// and anything else gives reality. The network keeps the text as sent, so WS stays WS while its
// mode is reality, and is tcp if type is missing. Security defaults to reality. Parameter names
// are case-sensitive, the scheme is not, and the first of two type values wins. For hysteria2 the
// query is ignored in favour of udp and tls.
TEST(ShareLinks, TransportValuesFromQuery) {
    const TransportCase cases[] = {
        {"vless://u@h.example:443#x", "reality", "tcp", "reality"},
        {"vless://u@h.example:443?type=grpc&serviceName=g#x", "grpc", "grpc", "reality"},
        {"vless://u@h.example:443?type=xhttp&mode=auto#x", "xhttp", "xhttp", "reality"},
        {"vless://u@h.example:443?type=tcp&security=tls#x", "reality", "tcp", "tls"},
        {"vless://u@h.example:443?type=WS#x", "reality", "WS", "reality"},
        {"vless://u@h.example:443?type=grpc&type=ws#x", "grpc", "grpc", "reality"},
        {"vless://u@h.example:443?Type=ws#x", "reality", "tcp", "reality"},
        {"vless://u@h.example:443?type=%78%68ttp#x", "xhttp", "xhttp", "reality"},
        {"vless://u@[2001:db8::1]:443?type=ws&security=none#x", "ws", "ws", "none"},
        {"VLESS://u@h.example:443#x", "reality", "tcp", "reality"},
        {"hysteria2://pass@h.example:443?type=ws&security=none#x", "hysteria2", "udp", "tls"},
    };
    for (const TransportCase& c : cases) {
        auto servers = servers_from_links({c.link});
        ASSERT_EQ(servers.size(), 1u) << c.link;
        const ZilvoTransport& t = servers[0].transports.at(0);
        EXPECT_EQ(t.mode, c.mode) << c.link;
        EXPECT_EQ(t.network, c.network) << c.link;
        EXPECT_EQ(t.security, c.security) << c.link;
        EXPECT_EQ(t.protocol, std::string(c.mode) == "hysteria2" ? "hysteria2" : "vless");
    }
}

// Unusable entries are passed over without an error, so one bad link does not spoil the list. The
// short scheme hy2 is skipped as well; only the full hysteria2 is taken.
TEST(ShareLinks, SkipsOtherSchemesAndNonUrls) {
    EXPECT_TRUE(servers_from_links({}).empty());
    EXPECT_TRUE(servers_from_links({"hy2://p@h:1#x", "trojan://p@h:1#x", "not a url", ""}).empty());
}

struct NameCase {
    const char* link;
    const char* name;
    const char* code;
};

// The name is the decoded fragment, or the host if that is blank, or ZILVO if the link has no host
// at all. Surrounding spaces stay in the title. The country is looked up in the chosen name, so
// nl-1.example gives nl, and with two countries in one name de wins here. A flag emoji alone does
// not identify a country, and a name without a match gets the code zilvo. Bytes that are not valid
// UTF-8 become the replacement character.
TEST(ShareLinks, NamesAndCountries) {
    const NameCase cases[] = {
        {"vless://u@h.example:1#%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F+1", "Германия 1",
         "de"},
        {"vless://u@h.example:1#50%", "50%", "zilvo"},
        {"vless://u@h.example:1#a%4", "a%4", "zilvo"},
        {"vless://u@h.example:1#a%zz", "a%zz", "zilvo"},
        {"vless://u@h.example:1#a%2B%25", "a+%", "zilvo"},
        {"vless://u@nl-1.example:1#%20%20", "nl-1.example", "nl"},
        {"vless://u@h.example:1#%20Swiss%20", " Swiss ", "ch"},
        {"vless:opaque", "ZILVO", "zilvo"},
        // An empty host is a host: its text, the empty one, is the name.
        {"vless:///x", "", "zilvo"},
        {"hysteria2://#%20", "", "zilvo"},
        {"vless://u@h.example:1#Germany%20Netherlands", "Germany Netherlands", "de"},
        {"vless://u@fi.example:1", "fi.example", "fi"},
        {"vless://u@h.example:1#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt", "🇩🇪 Frankfurt", "zilvo"},
        {"vless://u@h.example:1#%FF", "\xEF\xBF\xBD", "zilvo"},
        {"vless://u@h.example:1#United%20Kingdom", "United Kingdom", "gb"},
        {"vless://u@H.Example:1#%D0%9E%D0%90%D0%AD", "ОАЭ", "ae"},
    };
    for (const NameCase& c : cases) {
        auto servers = servers_from_links({c.link});
        ASSERT_EQ(servers.size(), 1u) << c.link;
        EXPECT_EQ(servers[0].title, c.name) << c.link;
        EXPECT_EQ(servers[0].code, c.code) << c.link;
    }
}

// Entries named as automatic choice, in Russian or English and in any case tried here, yield no
// server. Positions are counted before they are dropped, so Finland, second in the input, keeps
// sort order 1 and the id fi-ws-1.
TEST(ShareLinks, AutoEntriesAreDroppedButKeepTheirPosition) {
    auto servers = servers_from_links({
        "vless://u@h.example:1#%D0%90%D0%B2%D1%82%D0%BE%D0%B2%D1%8B%D0%B1%D0%BE%D1%80",
        "vless://u@h.example:1?type=ws#Finland",
        "vless://u@h.example:1#AUTOMATIC",
    });
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].code, "fi");
    EXPECT_EQ(servers[0].sort_order, 1);
    EXPECT_EQ(servers[0].transports.at(0).id, "fi-ws-1");
    EXPECT_EQ(servers[0].transports.at(0).priority, 1);
}

// The first link of a country creates the server and fixes its title and order; later ones only
// add transports. Germany is seen at positions 0, 2 and 3, so its ids end in those numbers. The
// last two links are identical and both are kept, told apart only by that position.
TEST(ShareLinks, GroupsByCountryInOrderOfFirstAppearance) {
    auto servers = servers_from_links({
        "vless://u@a.example:1#Germany%20A",
        "hysteria2://p@b.example:1#Netherlands",
        "vless://u@c.example:1?type=grpc#Germany%20B",
        "vless://u@c.example:1?type=grpc#Germany%20B",
    });
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].code, "de");
    EXPECT_EQ(servers[0].title, "Germany A");
    EXPECT_EQ(servers[0].sort_order, 0);
    ASSERT_EQ(servers[0].transports.size(), 3u);
    EXPECT_EQ(servers[0].transports[0].id, "de-reality-0");
    EXPECT_EQ(servers[0].transports[1].id, "de-grpc-2");
    EXPECT_EQ(servers[0].transports[2].id, "de-grpc-3");
    EXPECT_EQ(servers[1].code, "nl");
    EXPECT_EQ(servers[1].transports.at(0).id, "nl-hysteria2-1");
}

// The name here starts with a flag emoji followed by the Russian word for the Netherlands, and it
// is the word that gives nl. Parameters such as flow or sni do not disturb the derived values.
TEST(ShareLinks, RealWorldRealityLink) {
    const std::string link =
        "vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9@203.0.113.7:443?encryption=none"
        "&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome"
        "&pbk=Q0VxL1dIZ2VkR2xLWnB3Y0Ftc3lQbjVqZ0pJdWd4b2E&sid=6ba85179e30d4fc2&spx=%2F"
        "&type=tcp&headerType=none#%F0%9F%87%B3%F0%9F%87%B1%20%D0%9D%D0%B8%D0%B4%D0%B5%D1%80"
        "%D0%BB%D0%B0%D0%BD%D0%B4%D1%8B";
    auto servers = servers_from_links({link});
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].code, "nl");
    EXPECT_EQ(servers[0].transports.at(0).mode, "reality");
    EXPECT_EQ(servers[0].transports.at(0).security, "reality");
}

// Conversion runs only while servers is empty, which makes it harmless to call again and protects
// servers that came with the profile. The price is that a link added later, like Finland here,
// gets no server.
TEST(ShareLinks, NormalizeFillsServersOnlyWhenEmpty) {
    ProfileV2 profile;
    profile.links = {"vless://u@h.example:1#Germany"};
    profile.normalize_legacy_links();
    ASSERT_EQ(profile.servers.size(), 1u);
    EXPECT_EQ(profile.links.size(), 1u) << "links stay in the profile";

    profile.links.push_back("vless://u@h.example:1#Finland");
    profile.normalize_legacy_links();
    EXPECT_EQ(profile.servers.size(), 1u) << "existing servers are not replaced";
}

// Each escape is decoded once, and a plus sign becomes a space, so a literal plus must be sent as
// %2B. A broken escape is copied as it stands and decoding carries on after it: %4g%41 gives %4gA.
// Hex digits may be in either case.
TEST(ShareLinks, FragmentDecoding) {
    EXPECT_EQ(decode_link_fragment("%2B"), "+");
    EXPECT_EQ(decode_link_fragment("%25"), "%");
    EXPECT_EQ(decode_link_fragment("a+b"), "a b");
    EXPECT_EQ(decode_link_fragment("%"), "%");
    EXPECT_EQ(decode_link_fragment("%4"), "%4");
    EXPECT_EQ(decode_link_fragment("%4g%41"), "%4gA");
    EXPECT_EQ(decode_link_fragment("%c3%a9"), "é");
}

}  // namespace
}  // namespace zilvo::profile_service
