/*
 * Exercises the choice of a route from a profile parsed out of JSON text, in two forms: an ordered
 * list of attempts and a single route. The table tests turn a result into text, "server/transport"
 * on success and "error: " plus the message on failure, so one expected string covers both the
 * order and the outcome. Scores are pinned down on their own, and the attempt tests build on those
 * sums, where the lower one wins. The helpers share no state, so the tests can run in any order.
 */
#include "profiles/route_selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zilvo::route_selector {
namespace {

using profile_service::read_profile;

// Bad JSON is reported with its text but does not stop the test: ASSERT_TRUE cannot be used in a
// function that returns a value, so EXPECT_TRUE is followed by a fallback to an empty profile.
ProfileV2 profile_from(const std::string& json) {
    auto profile = read_profile(json);
    EXPECT_TRUE(profile) << json;
    return profile ? *profile : ProfileV2{};
}

// With the defaults, neither the mode filter nor the pin narrows the choice, so a test spells out
// just what it varies.
ConnectRequest request(std::string server, std::string mode = "auto",
                       std::optional<std::string> transport = std::nullopt) {
    return ConnectRequest{std::move(server), std::move(mode), std::move(transport)};
}

DesktopSettings settings(std::string mode = "auto") {
    DesktopSettings s;
    s.selected_transport_mode = std::move(mode);
    return s;
}

std::vector<std::string> ids(const std::vector<SelectedRoute>& routes) {
    std::vector<std::string> out;
    for (const auto& r : routes) {
        out.push_back(r.server_code + "/" + r.transport_id);
    }
    return out;
}

// Joins the routes with single spaces in attempt order. The separator is left out while the text
// is still empty, so expected strings carry no leading blank.
std::string attempts(const ProfileV2& profile, const ConnectRequest& req,
                     const DesktopSettings& s) {
    auto result = RouteSelector{}.build_attempts(profile, req, s);
    if (!result) {
        return "error: " + result.error().message;
    }
    std::string joined;
    for (const auto& id : ids(*result)) {
        joined += (joined.empty() ? "" : " ") + id;
    }
    return joined;
}

// Takes an optional profile, unlike attempts(), because select() is also tested with no profile
// loaded.
std::string selected(const std::optional<ProfileV2>& profile, const ConnectRequest& req,
                     const DesktopSettings& s) {
    auto result = RouteSelector{}.select(profile, req, s);
    if (!result) {
        return "error: " + result.error().message;
    }
    return result->server_code + "/" + result->transport_id;
}

TEST(RouteSelectorScores, ServerAndTransportTable) {
    struct ServerCase {
        const char* json;
        std::int32_t score;
    };
    // The score adds load, latency, sort order and a health penalty. The first row is 10 + 40 + 1,
    // plus 50 for degraded, = 101. A missing load counts as 50 and a missing sort order as 999, so
    // the second row is 30 + 50 + 999 = 1079; the third shows 250 for a missing latency, -2000 +
    // 50 + 250 = -1700. Large figures are cut to 32 bits: 4294967306 is 2^32 + 10 and counts as
    // 10, and the largest 64-bit sort order becomes -1.
    const ServerCase servers[] = {
        {R"({"health":"degraded","load":10,"latencyMs":40,"sortOrder":1})", 101},
        {R"({"latencyMs":30})", 1079},
        {R"({"sortOrder":-2000})", -1700},
        {R"({"latencyMs":4294967306,"load":0,"sortOrder":0,"health":"online"})", 10},
        {R"({"health":"Maintenance","load":0,"latencyMs":0,"sortOrder":0})", 500},
        {R"({"sortOrder":9223372036854775807,"load":0,"latencyMs":0})", -1},
    };
    for (const ServerCase& c : servers) {
        auto profile = profile_from(std::string(R"({"servers":[)") + c.json + "]}");
        EXPECT_EQ(server_score(profile.servers.at(0)), c.score) << c.json;
    }

    struct TransportCase {
        const char* json;
        std::int32_t score;
    };
    // The last row wraps round: xhttp and the unknown health add 530, and 2147483647 + 530 passes
    // the top of the 32-bit range to give 0x80000211, a negative score. The cast is needed because
    // a braced initialiser rejects an unsigned constant that does not fit std::int32_t.
    const TransportCase transports[] = {
        {R"({"mode":"reality"})", 100},
        {R"({"mode":"hysteria2"})", 180},
        {R"({"mode":"ws","priority":0})", 20},
        {R"({"mode":"WS"})", 220},
        {R"({"mode":"grpc","health":"degraded","priority":-10})", 180},
        {R"({"mode":"xhttp","health":"weird","priority":2147483647})",
         static_cast<std::int32_t>(0x80000211u)},
    };
    for (const TransportCase& c : transports) {
        auto profile =
            profile_from(std::string(R"({"servers":[{"transports":[)") + c.json + "]}]}");
        EXPECT_EQ(transport_score(profile.servers.at(0).transports.at(0)), c.score) << c.json;
    }
}

TEST(RouteSelectorPredicates, ServingAndLive) {
    // Server a has one disabled and one offline transport, and b is down as a whole although its
    // transport is fine. Server c passes on three counts: "Offline" with a capital is not the word
    // that takes a server down, a null "enabled" does not disable, and a degraded transport still
    // counts as live.
    auto profile = profile_from(R"({"servers":[
      {"code":"a","transports":[{"id":"1","enabled":false},{"id":"2","health":"offline"}]},
      {"code":"b","health":"maintenance","transports":[{"id":"1"}]},
      {"code":"c","health":"Offline","transports":[{"id":"1","enabled":null,"health":"degraded"}]}
    ]})");
    EXPECT_FALSE(has_live_transport(profile.servers[0]));
    EXPECT_FALSE(has_live_transport(profile.servers[1]));
    EXPECT_TRUE(has_live_transport(profile.servers[2]));
}

// Shared by three tests, so a changed figure here moves several expected strings. Within de, d-w
// scores 20, d-r 100 and d-h 180, with d-x ranking third.
const char* kTwoServers = R"({"servers":[
  {"code":"de","latencyMs":100,"transports":[
     {"id":"d-r","mode":"reality","protocol":"vless"},
     {"id":"d-w","mode":"ws","protocol":"vless","priority":0},
     {"id":"d-g","mode":"grpc","protocol":"vless"},
     {"id":"d-x","mode":"xhttp","protocol":"vless"},
     {"id":"d-h","mode":"hysteria2","protocol":"hysteria2"}]},
  {"code":"nl","health":"degraded","load":10,"latencyMs":40,"sortOrder":1,"transports":[
     {"id":"n-r","mode":"reality","protocol":"vless"}]}
]})";

TEST(RouteSelectorAttempts, Table) {
    const ProfileV2 two = profile_from(kTwoServers);
    const ProfileV2 empty;
    DesktopSettings xhttp_good = settings();
    // The transport id "gone" does not exist in de, so this route can take effect through its mode
    // alone.
    xhttp_good.last_good_route = settings_store::LastGoodRoute{"de", "gone", "xhttp", "1"};
    DesktopSettings grpc_pref = settings("grpc");

    struct Case {
        const char* name;
        const ProfileV2* profile;
        ConnectRequest req;
        DesktopSettings s;
        std::string expected;
    };
    // With the transport added, nl/n-r comes to 101 + 100 = 201, de/d-w to 1149 + 20 = 1169 and
    // de/d-r to 1149 + 100 = 1249; the list stops at three. Here a pin and a mode filter must both
    // match: d-w is a ws transport, so pinning it under a grpc filter leaves nothing. "Auto" with
    // a capital is taken as a server code, and no server has it.
    const Case cases[] = {
        {"empty_auto", &empty, request("auto"), settings(),
         "error: no available server or transport in profile"},
        {"empty_fixed", &empty, request("de"), settings(),
         "error: no available server or transport in profile"},
        // de scores 50+100+999 = 1149, nl 101: nl's route and then de's by transport score.
        {"auto_ranks_by_sum", &two, request("auto"), settings(), "nl/n-r de/d-w de/d-r"},
        {"fixed_best_three", &two, request("de"), settings(), "de/d-w de/d-r de/d-x"},
        {"fixed_last_good_mode_first", &two, request("de"), xhttp_good, "de/d-x de/d-w de/d-r"},
        {"auto_ignores_last_good", &two, request("auto"), xhttp_good, "nl/n-r de/d-w de/d-r"},
        {"fixed_mode_filter", &two, request("de", "grpc"), settings(), "de/d-g"},
        {"settings_mode_for_fixed", &two, request("de"), grpc_pref, "de/d-g"},
        {"settings_mode_ignored_for_auto", &two, request("auto"), grpc_pref,
         "nl/n-r de/d-w de/d-r"},
        {"pinned_trimmed", &two, request("de", "auto", " \u00a0d-h\t"), settings(), "de/d-h"},
        {"pinned_blank_pins_nothing", &two, request("de", "auto", "  "), settings(),
         "de/d-w de/d-r de/d-x"},
        {"pinned_unknown", &two, request("de", "auto", "nope"), settings(),
         "error: no available server or transport in profile"},
        {"pinned_and_filter_together", &two, request("de", "grpc", "d-w"), settings(),
         "error: no available server or transport in profile"},
        {"auto_code_case_is_fixed", &two, request("Auto"), settings(),
         "error: no available server or transport in profile"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attempts(*c.profile, c.req, c.s), c.expected) << c.name;
    }
}

TEST(RouteSelectorAttempts, FixedCodeSkipsDownServerAndDeduplicatesPairs) {
    // The first "de" is in maintenance, so the search goes on to the second. That one lists the id
    // x twice, and the pair de and x is kept once.
    auto profile = profile_from(R"({"servers":[
      {"code":"de","health":"maintenance","transports":[{"id":"m","mode":"reality"}]},
      {"code":"de","transports":[{"id":"x","mode":"ws","priority":5},{"id":"x","mode":"ws"}]}
    ]})");
    EXPECT_EQ(attempts(profile, request("de"), settings()), "de/x");
}

TEST(RouteSelectorAttempts, PairsThatJoinToTheSameTextStayApart) {
    // Joined with a colon, both pairs would read "a:b:c". Duplicates must therefore be detected on
    // the two parts separately, or the second route would be lost.
    auto profile = profile_from(R"({"servers":[
      {"code":"a:b","transports":[{"id":"c","mode":"reality"}]},
      {"code":"a","transports":[{"id":"b:c","mode":"reality"}]}
    ]})");
    EXPECT_EQ(attempts(profile, request("auto"), settings()), "a:b/c a/b:c");
}

TEST(RouteSelectorAttempts, AutoScoresRouteWithFirstServerOfItsCode) {
    // The second "x" server's route is scored with the first one's figures and 5000 for a
    // transport id that the first server lacks.
    auto profile = profile_from(R"({"servers":[
      {"code":"x","sortOrder":0,"load":0,"latencyMs":0,"transports":[{"id":"a","mode":"reality"}]},
      {"code":"x","sortOrder":0,"load":0,"latencyMs":0,"transports":[{"id":"b","mode":"ws","priority":0}]},
      {"code":"y","sortOrder":0,"load":0,"latencyMs":4000,"transports":[{"id":"c","mode":"reality"}]}
    ]})");
    // x/a scores 0 + 100, y/c 4000 + 100 and x/b 0 + 5000, which puts x/b last. Scored with its
    // own transport it would have 20 and come first.
    EXPECT_EQ(attempts(profile, request("auto"), settings()), "x/a y/c x/b");
}

TEST(RouteSelectorSelect, Table) {
    const ProfileV2 two = profile_from(kTwoServers);
    const ProfileV2 disabled =
        profile_from(R"({"servers":[{"code":"de","transports":[{"id":"1","enabled":false}]}]})");
    const ProfileV2 equal = profile_from(R"({"servers":[
      {"code":"a","transports":[{"id":"1"}]},{"code":"b","transports":[{"id":"2"}]}]})");

    struct Case {
        const char* name;
        std::optional<ProfileV2> profile;
        ConnectRequest req;
        std::string expected;
    };
    // select() has its own error texts, and a server without a usable transport is named in the
    // message. A pin here overrides the mode filter, so d-w is returned under grpc, whereas
    // build_attempts() finds nothing for the same request.
    const Case cases[] = {
        {"no_profile", std::nullopt, request("auto"),
         "error: profile is not loaded; refresh profile before connect"},
        {"empty", ProfileV2{}, request("auto"), "error: no available server in profile"},
        {"auto_lowest_server_score", two, request("auto"), "nl/n-r"},
        {"auto_equal_scores_earliest", equal, request("auto"), "a/1"},
        {"fixed", two, request("de"), "de/d-w"},
        {"fixed_unknown", two, request("fr"), "error: no available server in profile"},
        {"fixed_no_transport", disabled, request("de"), "error: no supported transport for de"},
        {"pinned_ignores_mode_filter", two, request("de", "grpc", "d-w"), "de/d-w"},
        {"mode_filter", two, request("de", "hysteria2"), "de/d-h"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selected(c.profile, c.req, settings()), c.expected) << c.name;
    }
}

TEST(RouteSelectorSelect, RouteCarriesTransportModeAndProtocol) {
    auto route =
        RouteSelector{}.select(profile_from(kTwoServers), request("de", "hysteria2"), settings());
    // Stops the test on failure, since the lines below dereference the route.
    ASSERT_TRUE(route);
    EXPECT_EQ(route->server_code, "de");
    EXPECT_EQ(route->transport_id, "d-h");
    EXPECT_EQ(route->transport_mode, "hysteria2");
    EXPECT_EQ(route->protocol, "hysteria2");
}

}  // namespace
}  // namespace zilvo::route_selector
