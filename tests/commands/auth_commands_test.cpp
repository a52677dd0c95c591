/*
 * Drives the desktop sign-in commands from end to end against a substitute service and checks what
 * a sign-in leaves behind. Each test starts an AppFixture first, because its state and commands
 * exist only after start, then prepares login codes or scripted answers at the service and posts
 * steps through call. The outcome is read from the reply and from the places that hold a sign-in:
 * the token in the settings, the profile in memory, the stored secret and, in some tests, the
 * profile cache on disk. The last two tests run a sign-in and a sign-out on separate threads and
 * use stalled answers to fix their order.
 */
#include <algorithm>
#include <fstream>
#include <future>

#include "command_fixture.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo::commands::testing {
namespace {

// Both values are pasted into the JSON unescaped, so they must hold no quotes or backslashes. With
// "a" and "111111" the result is {"input":{"action":"code","attempt":"a","code":"111111"}}.
std::string code_step(const std::string& attempt, const std::string& code) {
    return R"({"input":{"action":"code","attempt":")" + attempt + R"(","code":")" + code + R"("}})";
}

// False both when the store holds no such secret and when reading it fails, so a false result
// alone does not tell the two apart.
bool session_stored() {
    auto secret = secure_storage::get_secret("desktop-session");
    return secret && secret->has_value();
}

TEST(DesktopAuth, CodeSignInEndToEnd) {
    AppFixture f;
    f.start();
    const auto token = f.service.add_login_code("123456");
    EXPECT_EQ(f.call("account_has_session"), nlohmann::ordered_json(false));

    auto reply = f.call("desktop_auth", code_step("attempt-1", "123456"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["status"], "authenticated");
    EXPECT_TRUE((*reply)["profile"].is_object());
    // The page must not get the credential. The check after this one searches the whole reply
    // text, which also catches the token under another key or inside a longer string.
    EXPECT_EQ(reply->find("credential"), reply->end());
    EXPECT_EQ(reply->dump().find(token), std::string::npos);
    EXPECT_EQ(f.state().settings_copy().profile_token, token);
    ASSERT_TRUE(f.state().profile->read()->has_value());
    // The profile kept in memory must not carry the device credential either.
    EXPECT_EQ((*f.state().profile->read())->device_credential, std::nullopt);
    EXPECT_TRUE(session_stored());
    EXPECT_EQ(f.call("account_has_session"), nlohmann::ordered_json(true));
    // Waits for the session request to reach the service before asking about the token, so the
    // next check does not run ahead of it.
    EXPECT_TRUE(f.service.wait_for_requests("POST", "/api/app/auth/desktop/session"));
    EXPECT_TRUE(f.service.token_finalized(token));

    // A second sign-in takes the place of the first, whose flow then names nothing stored.
    const auto second = f.service.add_login_code("654321");
    auto replaced = f.call("desktop_auth", code_step("attempt-2", "654321"));
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ((*replaced)["status"], "authenticated");
    EXPECT_EQ(f.state().settings_copy().profile_token, second);
    EXPECT_FALSE(f.service.token_active(token));
    // Cancelling a replaced attempt still gets a successful reply, but it must leave the second
    // sign-in alone, both in the settings and in the secret store.
    ASSERT_TRUE(
        f.call("desktop_auth", R"({"input":{"action":"cancel_code","attempt":"attempt-1"}})"));
    EXPECT_EQ(f.state().settings_copy().profile_token, second);
    EXPECT_TRUE(session_stored());

    // Cancelling the flow that signed in removes the local sign-in.
    auto cancelled =
        f.call("desktop_auth", R"({"input":{"action":"cancel_code","attempt":"attempt-2"}})");
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(f.state().settings_copy().profile_token, std::nullopt);
    EXPECT_FALSE(f.state().profile->read()->has_value());
    EXPECT_FALSE(session_stored());
}

TEST(DesktopAuth, StartStatusAndCancel) {
    AppFixture f;
    f.start();
    auto started = f.call("desktop_auth", R"({"input":{"action":"start"}})");
    ASSERT_TRUE(started) << started.error();
    const std::string selector = (*started)["selector"];
    const std::string secret = (*started)["secret"];
    // The selector and secret from the start step identify this flow; the same status step is sent
    // again after the cancel.
    const std::string status_step = R"({"input":{"action":"status","selector":")" + selector +
                                    R"(","secret":")" + secret + R"("}})";
    EXPECT_EQ((*f.call("desktop_auth", status_step))["status"], "pending");

    // Cancelled first: the credential that arrives later is dropped and the cancel repeated.
    ASSERT_TRUE(f.call("desktop_auth", R"({"input":{"action":"cancel","selector":")" + selector +
                                           R"(","secret":")" + secret + R"("}})"));
    // A real account of the service, so the credential arriving late is one that could have signed
    // in.
    const auto account = f.service.add_account();
    f.service.enqueue(
        "POST", "/api/app/auth/desktop",
        test_service::Answer::json(
            200, {{"login", {{"status", "authenticated"}, {"credential", account}}}}));
    // Counted after the start, status and cancel steps, so their requests to the same endpoint are
    // left out. The next status step must add exactly two: its own poll, and the repeated cancel
    // once the poll brings a credential.
    const auto cancels_before = f.service.requests_to("POST", "/api/app/auth/desktop").size();
    auto answer = f.call("desktop_auth", status_step);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["status"], "cancelled");
    EXPECT_TRUE((*answer)["profile"].is_null());
    EXPECT_EQ(f.service.requests_to("POST", "/api/app/auth/desktop").size(), cancels_before + 2);
    EXPECT_EQ(f.state().settings_copy().profile_token, std::nullopt);
    // No profile request at all shows that the late credential was dropped before being used.
    EXPECT_TRUE(f.service.requests_to("GET", "/api/app/profile/session").empty());

    // A step whose input lacks a member is refused before it runs.
    EXPECT_TRUE(f.call("desktop_auth", R"({"input":{"action":"status","selector":"s"}})")
                    .error()
                    .starts_with("invalid_arguments: input: "));
}

// The code itself is accepted in each case; what fails is a later request, either the profile
// fetch or the device registration. A refusal comes back as a successful reply with a status and a
// null profile, a fault as an error. Both must leave nothing stored.
TEST(DesktopAuth, RefusalsClearEveryLocalTrace) {
    struct Case {
        const char* name;
        std::function<void(AppFixture&, const std::string& account)> arrange;
        // A value is the expected "status" of the reply; an error is compared with the reply as a
        // whole.
        dispatcher::Reply expected;
    };
    const Case cases[] = {
        {"account refused",
         [](AppFixture& f, const std::string&) {
             f.service.set_answer("GET", "/api/app/profile/session",
                                  test_service::Answer::json(403, {{"error", "forbidden"}}));
         },
         nlohmann::ordered_json("access_denied")},
        {"device limit",
         [](AppFixture& f, const std::string&) {
             f.service.set_answer("POST", "/api/v2/devices/register",
                                  test_service::Answer::json(409, {{"error", "device_limit"}}));
         },
         nlohmann::ordered_json("device_limit")},
        {"profile gone",
         [](AppFixture& f, const std::string&) {
             f.service.set_answer("GET", "/api/app/profile/session",
                                  test_service::Answer::json(410, {{"error", "gone"}}));
         },
         nlohmann::ordered_json("access_denied")},
        // Judged by the status: a fault whose text quotes a refusal is no refusal.
        {"server fault quoting a refusal",
         [](AppFixture& f, const std::string&) {
             f.service.set_answer("POST", "/api/v2/devices/register",
                                  test_service::Answer::text(500, "HTTP 403 Forbidden"));
         },
         std::unexpected(std::string("network_error"))},
        {"no answer",
         [](AppFixture& f, const std::string&) {
             f.service.set_answer("GET", "/api/app/profile/session",
                                  test_service::Answer::dropped());
         },
         std::unexpected(std::string("network_error"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so scripted answers and stored state do not carry over to
        // the next.
        AppFixture f;
        f.start();
        const auto account = f.service.add_login_code("111111");
        c.arrange(f, account);
        auto reply = f.call("desktop_auth", code_step("a", "111111"));
        if (c.expected) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ((*reply)["status"], *c.expected);
            EXPECT_TRUE((*reply)["profile"].is_null());
        } else {
            EXPECT_EQ(reply, c.expected);
        }
        // Checked after refusals and faults alike, since either may come when the sign-in is
        // already partly done.
        EXPECT_EQ(f.state().settings_copy().profile_token, std::nullopt);
        EXPECT_FALSE(f.state().profile->read()->has_value());
        EXPECT_FALSE(session_stored());
        EXPECT_FALSE(
            std::filesystem::exists(f.env.data_folder() / "desktop-next-profile-cache.json"));
    }
}

// A sign-in held from an earlier start that the page could not restore (no network then, no
// cached profile): the user's new sign-in ends it, revoking it where the service answers, and
// signs in to the account just confirmed.
TEST(DesktopAuth, ANewSignInEndsTheHeldOne) {
    struct Case {
        const char* name;
        // Sets the held sign-in's fate at the service.
        std::function<void(AppFixture&, const std::string& held)> arrange;
        // Whether the service's own record of the held token can be checked; with the answer
        // dropped, only the local outcome and the request are.
        bool revoke_answered;
    };
    const Case cases[] = {
        {"another account, still known", [](AppFixture&, const std::string&) {}, true},
        {"stale: revoked meanwhile",
         [](AppFixture& f, const std::string& held) { f.service.revoke_token(held); }, true},
        {"the revoke gets no answer",
         [](AppFixture& f, const std::string&) {
             // This endpoint also takes the session request of a new sign-in, so the sign-in has
             // to succeed with both going unanswered.
             f.service.set_answer("POST", "/api/app/auth/desktop/session",
                                  test_service::Answer::dropped());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture f;
        f.start();
        test_service::AccountSetup a;
        a.display_name = "Аккаунт А";
        const auto held = f.service.add_account(a);
        // The token goes into the settings and the secret store while the profile stays empty,
        // which is the state of a sign-in that was never restored.
        f.state().settings->write()->profile_token = held;
        ASSERT_TRUE(secure_storage::save_secret("desktop-session", held));
        c.arrange(f, held);
        test_service::AccountSetup b;
        b.display_name = "Аккаунт Б";
        const auto fresh = f.service.add_account(b);
        // Ties the code to account B, so the token expected afterwards is known beforehand.
        f.service.add_login_code("424242", fresh);

        auto reply = f.call("desktop_auth", code_step("fresh", "424242"));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["status"], "authenticated");
        EXPECT_EQ((*reply)["profile"]["user"]["displayName"], "Аккаунт Б");
        EXPECT_EQ(f.state().settings_copy().profile_token, fresh);
        ASSERT_TRUE(f.state().profile->read()->has_value());
        EXPECT_EQ((*f.state().profile->read())->user.display_name.value_or(""), "Аккаунт Б");
        const auto stored = secure_storage::get_secret("desktop-session");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->value_or(""), fresh);

        // The held credential was sent to be revoked, before the new one was used anywhere.
        const auto requests = f.service.requests();
        // Other requests go to the same target, so the body tells the revoke apart.
        auto revoke = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
            return r.target == "/api/app/auth/desktop/session" &&
                   r.body.find("revoke") != std::string::npos;
        });
        ASSERT_NE(revoke, requests.end());
        EXPECT_EQ(revoke->header("authorization").value_or(""), "Bearer " + held);
        auto first_use = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
            return r.header("authorization").value_or("").find(fresh) != std::string::npos;
        });
        // Both positions index the same copy of the request list: a revoke at 1 and a first use at
        // 2 pass, the reverse fails.
        EXPECT_LT(revoke - requests.begin(), first_use - requests.begin());
        if (c.revoke_answered) {
            EXPECT_FALSE(f.service.token_active(held));
        }
    }
}

// A sign-out while the sign-in's profile is fetched: the sign-in stores nothing afterwards.
TEST(DesktopAuth, SignOutDuringTheRefreshWins) {
    AppFixture f;
    f.start();
    f.service.add_login_code("222222");
    f.service.enqueue("GET", "/api/app/profile/session",
                      test_service::Answer::empty(200).delayed(test_service::kForever));
    // call blocks until its answer comes, so the sign-in needs a thread of its own while this one
    // signs out.
    auto signing_in = std::async(std::launch::async,
                                 [&] { return f.call("desktop_auth", code_step("b", "222222")); });
    // Without this wait the sign-out could finish before the sign-in had reached its profile
    // fetch, and the overlap would not be tested.
    ASSERT_TRUE(f.service.wait_for_requests("GET", "/api/app/profile/session"));
    EXPECT_EQ(f.call("account_logout"), nlohmann::ordered_json("completed"));
    f.service.clear_answers();
    f.service.release_stalls();
    auto reply = signing_in.get();
    // The interrupted sign-in may end with a reply or with a network error; the stores checked
    // below decide the test.
    ASSERT_TRUE(reply || reply.error() == "network_error") << reply.error();
    EXPECT_EQ(f.state().settings_copy().profile_token, std::nullopt);
    EXPECT_FALSE(f.state().profile->read()->has_value());
    EXPECT_FALSE(session_stored());
    EXPECT_FALSE(std::filesystem::exists(f.env.data_folder() / "desktop-next-profile-cache.json"));
}

// A sign-in step that completes while a sign-out waits for its revoke request: once both have
// ended, the sign-in in memory, in the secret store and in the profile cache agree.
TEST(DesktopAuth, SignInDuringTheSignOutsRevokeAgreesEverywhere) {
    AppFixture f;
    f.start();
    f.sign_in();
    f.service.add_login_code("333333");
    // Holds the sign-out inside its revoke request until the stalls are released.
    f.service.enqueue("POST", "/api/app/auth/desktop/session",
                      test_service::Answer::empty(204).delayed(test_service::kForever));
    auto signing_out = std::async(std::launch::async, [&] { return f.call("account_logout"); });
    ASSERT_TRUE(f.service.wait_for_requests("POST", "/api/app/auth/desktop/session"));
    auto signing_in = std::async(std::launch::async,
                                 [&] { return f.call("desktop_auth", code_step("c", "333333")); });
    // Until the step has either ended or been held back at the gate.
    while (signing_in.wait_for(1ms) != std::future_status::ready &&
           auth_gate::stores_waiting() == 0) {
    }
    f.service.release_stalls();
    EXPECT_EQ(signing_out.get(), nlohmann::ordered_json("completed"));
    auto reply = signing_in.get();
    ASSERT_TRUE(reply) << reply.error();
    // Either order of the two may win, so the test fixes no winner. If the settings hold no token,
    // for example, then the command must answer false and the secret, the profile and the cache
    // file must all be absent.
    const bool in_memory = f.state().settings_copy().profile_token.has_value();
    EXPECT_EQ(f.call("account_has_session"), nlohmann::ordered_json(in_memory));
    EXPECT_EQ(session_stored(), in_memory);
    EXPECT_EQ(f.state().profile->read()->has_value(), in_memory);
    EXPECT_EQ(std::filesystem::exists(f.env.data_folder() / "desktop-next-profile-cache.json"),
              in_memory);
}

}  // namespace
}  // namespace zilvo::commands::testing
