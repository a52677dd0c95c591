// The route's configuration: from the service, its cache or the share link, and the proxy server
// pinned to one IPv4 address.

#include <gtest/gtest.h>

#include <thread>

#include "engine/vpn_engine.hpp"
#include "vpn_engine_fixture.hpp"

namespace zilvo::vpn_engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::EngineFixture;

json document_with(json proxy) {
    return {{"outbounds", {{{"tag", "direct"}, {"type", "direct"}}, std::move(proxy)}}};
}

// Gives the same list for any host and port. The list is captured by value because the resolver
// outlives this call.
HostResolver answers(std::vector<ResolvedAddress> addresses) {
    return [addresses](const std::string&, std::uint16_t) { return addresses; };
}

TEST(PinProxyEndpoint, ShapesAndLookUps) {
    const json named = {{"tag", "proxy"}, {"server", "nl1.zilvo.example"}, {"server_port", 443}};
    // The IPv6 address comes first, so a pin that simply took the first answer would fail the
    // first row.
    const auto v4_after_v6 = answers({{false, "2001:db8::1"}, {true, "198.51.100.7"}});
    const auto only_v6 = answers({{false, "2001:db8::1"}});
    // Also serves the rows that must be settled without a look-up: had one been made, their result
    // would be the "DNS failed" text instead of the expected one.
    const HostResolver refusing = [](const std::string&, std::uint16_t) {
        return std::expected<std::vector<ResolvedAddress>, std::string>(
            std::unexpect, "Name or service not known");
    };
    // A row with a server expects success and its error text is not read; a row without one
    // expects exactly that error. Port 65536 is one past the largest 16-bit value, 65535, and is
    // reported like the negative port, as missing.
    const struct {
        const char* name;
        json document;
        HostResolver resolver;
        std::optional<std::string> server;  // the pinned server, or
        const char* error;                  // the failure text
    } cases[] = {
        {"IPv4 after IPv6", document_with(named), v4_after_v6, "198.51.100.7", ""},
        {"only IPv6", document_with(named), only_v6, std::nullopt,
         "no IPv4 address for nl1.zilvo.example"},
        {"look-up fails", document_with(named), refusing, std::nullopt,
         "DNS failed for nl1.zilvo.example: Name or service not known"},
        {"IPv4 literal without port", document_with({{"tag", "proxy"}, {"server", "10.0.0.1"}}),
         refusing, "10.0.0.1", ""},
        {"IPv6 literal", document_with({{"tag", "proxy"}, {"server", "2001:db8::5"}}), refusing,
         "2001:db8::5", ""},
        {"no outbounds", json{{"outbounds", "proxy"}}, refusing, std::nullopt,
         "managed config has no outbounds"},
        {"proxy tag differs in case", document_with({{"tag", "Proxy"}, {"server", "x"}}), refusing,
         std::nullopt, "managed config has no proxy"},
        {"server not text", document_with({{"tag", "proxy"}, {"server", 7}}), refusing,
         std::nullopt, "proxy address missing"},
        {"port out of range",
         document_with({{"tag", "proxy"}, {"server", "a.example"}, {"server_port", 65536}}),
         refusing, std::nullopt, "proxy port missing"},
        {"negative port",
         document_with({{"tag", "proxy"}, {"server", "a.example"}, {"server_port", -1}}), refusing,
         std::nullopt, "proxy port missing"},
    };
    for (const auto& c : cases) {
        auto pinned = pin_proxy_endpoint(c.document, c.resolver, 3s, {});
        if (c.server) {
            ASSERT_TRUE(pinned) << c.name << ": " << pinned.error().display();
            // document_with puts the direct outbound at index 0, so the proxy is at index 1.
            EXPECT_EQ(pinned->at("outbounds").at(1).at("server"), *c.server) << c.name;
        } else {
            ASSERT_FALSE(pinned) << c.name;
            EXPECT_EQ(pinned.error().display(), std::string("route selection failed: ") + c.error)
                << c.name;
        }
    }
}

// The expected document is the input with one field changed, so comparing the whole catches any
// other difference: a lost uuid, a changed port or a second proxy that was pinned too.
TEST(PinProxyEndpoint, OnlyTheFirstProxyIsPinnedAndTheRestStays) {
    json document = {
        {"outbounds",
         {{{"tag", "proxy"}, {"server", "a.example"}, {"server_port", 443}, {"uuid", "u"}},
          {{"tag", "proxy"}, {"server", "b.example"}, {"server_port", 8443}}}}};
    auto pinned = pin_proxy_endpoint(document, answers({{true, "192.0.2.9"}}), 3s, {});
    ASSERT_TRUE(pinned);
    document["outbounds"][0]["server"] = "192.0.2.9";
    EXPECT_EQ(*pinned, document);
}

// The resolver needs 2 s. With a limit of 50 ms the call must report a time-out; with a limit of
// 60 s and a cancel after 50 ms it must report the cancel, which shows that the two endings stay
// distinct.
TEST(PinProxyEndpoint, ASlowLookUpEndsAtItsLimitAndACancelAtOnce) {
    const HostResolver hangs = [](const std::string&, std::uint16_t) {
        std::this_thread::sleep_for(2s);
        return std::expected<std::vector<ResolvedAddress>, std::string>(
            std::vector<ResolvedAddress>{});
    };
    const json document =
        document_with({{"tag", "proxy"}, {"server", "slow.example"}, {"server_port", 443}});
    auto timed_out = pin_proxy_endpoint(document, hangs, 50ms, {});
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().display(), "route selection failed: DNS timeout for slow.example");

    cancel::CancelToken token;
    // The thread cancels its own copy of the token, and the call below must notice, so copies have
    // to share one state.
    std::thread canceller([token] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    auto cancelled = pin_proxy_endpoint(document, hangs, 60s, token);
    // Joined before the assertions, because an ASSERT that returned with the thread still joinable
    // would terminate the program.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled());
}

TEST(PinProxyEndpoint, TheSystemLookUpKnowsLocalhost) {
    auto found = system_resolve("localhost", 443);
    ASSERT_TRUE(found) << found.error();
    bool has_v4 = false;
    for (const auto& address : *found) {
        has_v4 = has_v4 || (address.ipv4 && address.text == "127.0.0.1");
    }
    EXPECT_TRUE(has_v4);
}

// Asks the engine for a route's configuration while the tests take its sources away one by one:
// service_fails spoils the fetch and set_link changes or removes the share link.
class ManagedConfigTest : public ::testing::Test, public EngineFixture {
  protected:
    SelectedRoute route(std::string id = "nl-ams-1-reality", std::string mode = "reality") {
        return {"nl-ams-1", std::move(id), std::move(mode), "vless"};
    }
    Result<json> acquire(const SelectedRoute& r) {
        return engine->local_transport_config(token, *settings->read(), r, {});
    }
    // Changes every transport with this id on any server; nullopt removes the link, and an unknown
    // id changes nothing. The write access lasts until the return, so the engine is asked only
    // afterwards.
    void set_link(const std::string& id, std::optional<std::string> uri) {
        auto p = profile->write();
        for (auto& server : (*p)->servers) {
            for (auto& transport : server.transports) {
                if (transport.id == id) {
                    transport.uri = std::move(uri);
                }
            }
        }
    }
    void service_fails(int status) {
        service.set_answer("GET", "/api/app/profile/session",
                           test_service::Answer::json(status, {{"error", "boom"}}));
    }
};

TEST_F(ManagedConfigTest, AFetchedConfigurationIsCachedAndServesWhenTheServiceFails) {
    auto fetched = acquire(route());
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(fetched->at("outbounds").at(0).at("server"), "198.51.100.10");
    service_fails(503);
    auto cached = acquire(route());
    ASSERT_TRUE(cached) << cached.error().display();
    // The whole document must match, so the cache gives back what was fetched and not one rebuilt
    // from the share link.
    EXPECT_EQ(*cached, *fetched);
}

// The first call fills the cache and the link is still in the profile, so both fallbacks are at
// hand. A 410 must pass over them, where the 503 in the test above falls back to the cache.
TEST_F(ManagedConfigTest, ARefusedSignInNeverFallsBack) {
    ASSERT_TRUE(acquire(route()));
    service_fails(410);
    auto refused = acquire(route());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_sign_in_rejected());
    EXPECT_EQ(refused.error().display(),
              "backend failed: desktop profile authorization rejected: HTTP 410 Gone");
}

TEST_F(ManagedConfigTest, WithoutServiceAndCacheTheShareLinkIsBuiltOffline) {
    // Nothing was fetched before this in the test, so the cache is empty and only the link
    // remains.
    service_fails(500);
    auto offline = acquire(route());
    ASSERT_TRUE(offline) << offline.error().display();
    EXPECT_EQ(offline->at("outbounds").at(0).at("tag"), "proxy");
    EXPECT_EQ(offline->at("outbounds").at(0).at("server"), "198.51.100.10");
    // An unknown transport id still finds the link of a transport of the same mode.
    auto by_mode = acquire(route("nl-ams-1-gone", "ws"));
    ASSERT_TRUE(by_mode) << by_mode.error().display();
    EXPECT_EQ(by_mode->at("outbounds").at(0).at("transport").at("type"), "ws");
}

// With no link there is no offline attempt to report, so the fetch error comes back with its own
// Backend kind. The next test has a link that fails, and there the answer is a route selection
// error holding both texts.
TEST_F(ManagedConfigTest, WithoutALinkTheFetchErrorIsTheAnswer) {
    service_fails(500);
    set_link("nl-ams-1-reality", std::nullopt);
    auto failed = acquire(route());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, VpnEngineError::Kind::Backend);
    EXPECT_TRUE(failed.error().display().starts_with(
        "backend failed: sing-box config failed: HTTP 500 Internal Server Error"))
        << failed.error().display();
}

TEST_F(ManagedConfigTest, ABrokenLinkNamesBothFailures) {
    service_fails(500);
    set_link("nl-ams-1-reality", "vless://nobody@198.51.100.10:443?type=tcp&security=reality");
    auto failed = acquire(route());
    ASSERT_FALSE(failed);
    const std::string text = failed.error().display();
    EXPECT_TRUE(
        text.starts_with("route selection failed: managed config unavailable: sing-box "
                         "config failed: HTTP 500"))
        << text;
    EXPECT_NE(text.find("; offline config unavailable: xray config failed: invalid sing-box "
                        "config: "),
              std::string::npos)
        << text;
}

// Were the key made of the server and transport alone, the second call would find the entry saved
// by the first and succeed.
TEST_F(ManagedConfigTest, TheCacheIsKeyedByTheLinkSoANewLinkMissesIt) {
    ASSERT_TRUE(acquire(route()));
    service_fails(503);
    set_link("nl-ams-1-reality", std::nullopt);
    // Without a link the key ends in "managed-only": the entry saved under the link's digest is
    // not this one, and nothing else is left to try.
    auto missed = acquire(route());
    ASSERT_FALSE(missed);
    EXPECT_EQ(missed.error().kind, VpnEngineError::Kind::Backend);
}

}  // namespace
}  // namespace zilvo::vpn_engine
