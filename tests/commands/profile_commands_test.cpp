/*
 * Drives the profile refresh and cached-profile commands against a test service that can be told
 * to fail. A first refresh stores a profile, then a failing one shows which faults end the sign-in
 * and which fall back to the stored profile. The lifecycle intent counter serves as the sign that
 * the VPN was stopped, and the event log shows what the page was told.
 */
#include "command_fixture.hpp"

namespace zilvo::commands::testing {
namespace {

// A failed refresh after a successful one: whether the VPN is stopped, what the page is told and
// whether the held profile is announced again.
TEST(ProfileCommands, RefreshFailures) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        test_service::Answer answer;
        dispatcher::Reply reply;  // an object stands for "the held profile"
        bool disconnects;
    };
    // Just a marker: the loop tests whether a row's reply holds a value and then compares with the
    // first refresh, not with this empty object.
    const auto held = dispatcher::Reply(nlohmann::ordered_json::object());
    // The last row carries the words of a 401 in the body of a 500. It must count as a server
    // fault, so the held profile is answered and the VPN stays up.
    const Case cases[] = {
        {"sign-in refused", "GET", "/api/app/profile/session",
         test_service::Answer::json(401, {{"error", "unauthorized"}}),
         std::unexpected(std::string("auth_session_invalid")), true},
        {"account gone", "GET", "/api/app/profile/session",
         test_service::Answer::json(404, {{"error", "not_found"}}),
         std::unexpected(std::string("auth_session_invalid")), true},
        {"forbidden", "GET", "/api/app/profile/session",
         test_service::Answer::json(403, {{"error", "forbidden"}}),
         std::unexpected(
             std::string("backend profile error: profile request failed: HTTP 403 Forbidden")),
         true},
        {"passing fault", "GET", "/api/app/profile/session", test_service::Answer::dropped(), held,
         false},
        {"server fault", "GET", "/api/app/profile/session",
         test_service::Answer::text(500, "HTTP 401 Unauthorized"), held, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture f;
        f.start();
        f.sign_in();
        auto first = f.call("profile_refresh");
        ASSERT_TRUE(first) << first.error();
        // The device credential must not reach the page.
        EXPECT_EQ(first->find("deviceCredential"), first->end());
        EXPECT_EQ(f.call("profile_cached"), first);
        // Drops the first refresh's events and takes the counter afterwards, so the checks below
        // see the second refresh alone.
        f.events.clear();
        const auto intent = f.state().lifecycle_intent();

        f.service.set_answer(c.method, c.path, c.answer);
        auto reply = f.call("profile_refresh");
        if (c.reply) {
            // A passing fault is hidden from the page: it gets the same profile again and one
            // event announcing it.
            EXPECT_EQ(reply, first);
            EXPECT_EQ(f.events.texts().size(), 1u);
        } else {
            EXPECT_EQ(reply, c.reply) << (reply ? reply->dump().substr(0, 80) : reply.error());
            EXPECT_TRUE(f.events.texts().empty());
        }
        // Stopping the VPN takes one new intent, so the counter moves by exactly one for a refusal
        // and stays put for a fault.
        EXPECT_EQ(f.state().lifecycle_intent(), intent + (c.disconnects ? 1 : 0));
        // Even a refused sign-in leaves the cached profile readable; this command does not clear
        // it.
        EXPECT_EQ(f.call("profile_cached"), first);
        // One request from each of the two refreshes, so a failure is not retried within the
        // command.
        EXPECT_EQ(f.service.requests_to(c.method, c.path).size(), 2u);
    }
}

// Texts quoted from the service: a refusal is judged by the status received, while the service's
// own word for a dead sign-in counts wherever it appears.
TEST(ProfileCommands, QuotedServiceTexts) {
    {
        AppFixture f;
        f.start();
        f.sign_in();
        // Here the device registration fails, not the profile request. No profile is held yet, so
        // there is nothing to fall back to and the error reaches the caller.
        f.service.set_answer("POST", "/api/v2/devices/register",
                             test_service::Answer::text(500, "HTTP 401 Unauthorized"));
        auto reply = f.call("profile_refresh");
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().starts_with("backend profile error: device register failed: "))
            << reply.error();
        EXPECT_NE(reply.error().find("HTTP 401 Unauthorized"), std::string::npos);
        // The quoted 401 in the error text must not be taken for a refused sign-in, which would
        // have raised the counter.
        EXPECT_EQ(f.state().lifecycle_intent(), 0u);
    }
    {
        AppFixture f;
        f.start();
        f.sign_in();
        f.service.set_answer("POST", "/api/v2/devices/register",
                             test_service::Answer::json(500, {{"error", "invalid_fleet_token"}}));
        // The status is 500 again, but the error code in the body turns the reply into a dead
        // sign-in. The VPN is still left alone, as the counter below shows.
        EXPECT_EQ(f.call("profile_refresh"), std::unexpected(std::string("auth_session_invalid")));
        EXPECT_EQ(f.state().lifecycle_intent(), 0u);
    }
}

TEST(ProfileCommands, CachedIsNullBeforeAnyProfile) {
    AppFixture f;
    f.start();
    EXPECT_EQ(f.call("profile_cached"), nlohmann::ordered_json(nullptr));
    // Reading the cache must not trigger a fetch; with nothing stored the answer is null.
    EXPECT_TRUE(f.service.requests().empty());
}

}  // namespace
}  // namespace zilvo::commands::testing
