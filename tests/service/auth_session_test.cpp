/*
 * Drives sign-in, session requests and local sign-out against a test service that records what it
 * receives. Queued answers let a test choose the reply, and the recorded requests show what was
 * really sent. Failures come down to two words: "network_error" when no usable reply arrived, and
 * "server_error" when one arrived but was not acceptable. Local sign-out is tested apart from
 * this, on stored secrets, the cache and shared state, and must make no request.
 */
#include "service/auth_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/device_identity_service.hpp"
#include "service/service_fixture.hpp"
#include "storage/profile_cache.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo::auth_commands {
namespace {

using device_identity_service::DeviceIdentityService;
using nlohmann::json;
using test_service::Answer;

constexpr const char* kDesktop = "/api/app/auth/desktop";
constexpr const char* kSession = "/api/app/auth/desktop/session";

class SignInTest : public testing_support::ServiceTest {};

TEST(AuthUrl, OnlyHttpsOrTheLocalMachine) {
    // The first argument has no effect on the result: the address is built from the fixed host and
    // the given path.
    EXPECT_EQ(auth_url("anything", "/api/app/auth/desktop")->href(),
              "https://app.zilvo.example/api/app/auth/desktop");
    for (const char* address : {"http://localhost:8080/x", "http://127.0.0.1/x", "https://a.b/"}) {
        EXPECT_TRUE(check_auth_address(*url::Url::parse(address))) << address;
    }
    for (const char* address :
         {"http://example.com/x", "http://127.0.0.2/x", "ftp://localhost.x/"}) {
        auto checked = check_auth_address(*url::Url::parse(address));
        ASSERT_FALSE(checked) << address;
        EXPECT_EQ(checked.error(), "invalid_backend_url");
    }
}

TEST_F(SignInTest, StartAndStatusCarryTheServiceAnswer) {
    // The address passed here points elsewhere, yet the request must still show up at the test
    // service.
    auto started = request({{"action", "start"}}, "https://elsewhere.example");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->status, "pending");
    // These are asserted together because the lines below dereference them.
    ASSERT_TRUE(started->selector && started->secret && started->telegram_url &&
                started->website_url && started->expires_at);
    EXPECT_TRUE(started->telegram_url->starts_with("https://t.me/zilvo_vpn_bot"));
    EXPECT_EQ(started->poll_after_ms, 2000u);

    const auto sent = service.requests_to("POST", kDesktop).at(0);
    // Before sign-in there is no token and no device to name, so the request carries neither an
    // authorization header nor identity headers.
    EXPECT_EQ(sent.body, R"({"action":"start"})");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header("user-agent"), "ZILVO VPN Desktop/2.5.1");
    EXPECT_FALSE(sent.header("authorization"));
    EXPECT_TRUE(sent.headers_with_prefix("x-zilvo-").empty());

    const json status = {
        {"action", "status"}, {"secret", *started->secret}, {"selector", *started->selector}};
    auto pending = request(status, "");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, "pending");
    EXPECT_FALSE(pending->credential);

    // Approval happens on the service side. The same status request, sent again unchanged, then
    // brings the credential.
    const std::string token = service.approve_login(*started->selector);
    auto done = request(status, "");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, "authenticated");
    EXPECT_EQ(done->credential, token);
}

TEST_F(SignInTest, OutcomesOtherThanAnAnswer) {
    struct Case {
        Answer answer;
        // The expected type doubles as a switch: a value means an answer with that status, an
        // error means the call must fail with that text.
        std::expected<std::string, std::string> status;  // status word, or the error text
        std::optional<std::uint64_t> retry_after;
    };
    // A 429 counts as an answer and not as a failure. Its status is set to "rate_limited" whatever
    // the body says, and an unreadable delay such as "soon" is dropped without failing the call.
    // The other statuses outside success give "server_error", even when a 500 carries a
    // well-formed login body.
    const Case cases[] = {
        {Answer::json(429, {{"login", {{"status", "x"}}}}).with_header("retry-after", "120"),
         "rate_limited", 120},
        {Answer::empty(429).with_header("retry-after", "+5"), "rate_limited", 5},
        {Answer::empty(429).with_header("Retry-After", "soon"), "rate_limited", std::nullopt},
        {Answer::empty(429), "rate_limited", std::nullopt},
        {Answer::json(200, {{"status", "pending"}}), std::unexpected("server_error"), {}},
        {Answer::redirect(302, "https://elsewhere.example/"), std::unexpected("server_error"), {}},
        {Answer::json(500, {{"login", {{"status", "pending"}}}}),
         std::unexpected("server_error"),
         {}},
        {Answer::json(401, json::object()), std::unexpected("server_error"), {}},
        {Answer::json(404, json::object()), std::unexpected("server_error"), {}},
        {Answer::html(200), std::unexpected("server_error"), {}},
        {Answer::dropped(), std::unexpected("network_error"), {}},
    };
    for (const Case& c : cases) {
        service.enqueue("POST", kDesktop, c.answer);
        auto answer = request({{"action", "start"}}, "");
        if (c.status) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->status, *c.status);
            EXPECT_EQ(answer->retry_after, c.retry_after);
            // The rate-limited rows must bring nothing but the status and the delay.
            EXPECT_FALSE(answer->selector);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.status.error());
        }
    }
    // The redirect was not followed.
    EXPECT_EQ(service.requests().size(), std::size(cases));

    // Refusing the connection and presenting an unknown certificate authority both fail before an
    // HTTP answer exists, so they share one error word.
    service.stop_listening();
    EXPECT_EQ(request({{"action", "start"}}, "").error(), "network_error");
    service.resume_listening();
    service.set_tls_mode(test_service::TlsMode::UnknownCa);
    EXPECT_EQ(request({{"action", "start"}}, "").error(), "network_error");
}

TEST_F(SignInTest, SilenceBeforeTheAnswerIsANetworkError) {
    // Held in a named variable so that it lives until the end of the test; a temporary would be
    // gone before the request is made.
    http::ScopedTestHooks exact{exact_limits()};
    service.enqueue("POST", kDesktop, Answer::empty(204).delayed(test_service::kForever));
    EXPECT_EQ(request({{"action", "start"}}, "").error(), "network_error");
}

TEST_F(SignInTest, BodyCutShortAfterTheStatusIsAServerError) {
    // The 200 has already arrived when the connection breaks, so the failure is put down to the
    // server and not to the network.
    service.enqueue("POST", kDesktop,
                    Answer::json(200, {{"login", {{"status", "pending"}}}}).cut_after(5));
    EXPECT_EQ(request({{"action", "start"}}, "").error(), "server_error");
}

// Only a successful answer's body is read: the others are judged by their head the moment it
// is in, even when their body never comes.
TEST_F(SignInTest, BodiesOfOtherAnswersAreNotWaitedFor) {
    // Stalls after zero bytes of body, so the head arrives and nothing follows it.
    const auto stalled = [](Answer answer) {
        return answer.stalled_mid_body(0, test_service::kForever);
    };
    service.enqueue(
        "POST", kDesktop,
        stalled(
            Answer::json(429, {{"login", {{"status", "x"}}}}).with_header("retry-after", "30")));
    auto limited = before_stalls_end([] { return request({{"action", "start"}}, ""); });
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(limited->status, "rate_limited");
    EXPECT_EQ(limited->retry_after, 30u);

    for (int status : {401, 500}) {
        service.enqueue("POST", kDesktop, stalled(Answer::json(status, {{"error", "x"}})));
        auto refused = before_stalls_end([] { return request({{"action", "start"}}, ""); });
        EXPECT_EQ(refused, std::unexpected("server_error")) << status;
    }
    // A session request does not need the body even on success, so a stalled 200 is good enough.
    service.enqueue("POST", kSession, stalled(Answer::json(200, {{"ok", true}})));
    EXPECT_TRUE(before_stalls_end([] { return session_request("", "tok", "finalize"); }));
}

// ---- session requests -------------------------------------------------------------------------

TEST_F(SignInTest, SessionRequestSendsBearerIdentityAndAction) {
    const std::string token = service.add_account();
    // Finalize has to come first, because the revoke that follows leaves the token inactive.
    ASSERT_TRUE(session_request("https://elsewhere.example", token, "finalize"));
    EXPECT_TRUE(service.token_finalized(token));
    ASSERT_TRUE(session_request("", token, "revoke"));
    EXPECT_FALSE(service.token_active(token));

    const auto sent = service.requests_to("POST", kSession);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"action":"finalize"})");
    EXPECT_EQ(sent[1].body, R"({"action":"revoke"})");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer " + token);
    // Here the identity headers are present, unlike in the sign-in request, which goes out before
    // a token exists.
    EXPECT_EQ(sent[1].headers_with_prefix("x-zilvo-").size(), 11u);
    EXPECT_EQ(sent[1].refusal, "");
}

TEST_F(SignInTest, SessionRequestOutcomes) {
    // An empty pair of braces stands for success. A redirect counts as success here, while the
    // same 302 during sign-in is a "server_error".
    const std::pair<Answer, std::expected<void, std::string>> cases[] = {
        {Answer::empty(204), {}},
        {Answer::redirect(302, "https://elsewhere.example/"), {}},
        {Answer::json(401, json::object()), std::unexpected("server_error")},
        {Answer::json(404, json::object()), std::unexpected("server_error")},
        {Answer::json(500, json::object()), std::unexpected("server_error")},
        {Answer::dropped(), std::unexpected("network_error")},
    };
    for (const auto& [answer, expected] : cases) {
        service.enqueue("POST", kSession, answer);
        EXPECT_EQ(session_request("", "tok", "revoke"), expected);
    }
    // One request per row shows that the redirect was not followed and that the dropped connection
    // was not retried. The count is taken before the timeout case below adds another request.
    EXPECT_EQ(service.requests_to("POST", kSession).size(), std::size(cases));

    http::ScopedTestHooks exact{exact_limits()};
    service.enqueue("POST", kSession, Answer::empty(204).delayed(test_service::kForever));
    EXPECT_EQ(session_request("", "tok", "revoke"), std::unexpected("network_error"));
}

TEST_F(SignInTest, SessionRequestWithoutIdentityIsStillSent) {
    // A file stream does not create missing directories, so they are made first.
    std::filesystem::create_directories(
        device_identity_service::binding_store_path().parent_path());
    // The array is valid JSON but not a usable binding, so the identity cannot be loaded. The
    // stream is a temporary and closes at the end of the statement, so the text is on disk before
    // the request. Revoking must still work: losing the identity headers is better than leaving
    // the token active.
    std::ofstream(device_identity_service::binding_store_path()) << "[1]";
    const std::string token = service.add_account();
    ASSERT_TRUE(session_request("", token, "revoke"));
    const auto sent = service.requests_to("POST", kSession).at(0);
    EXPECT_TRUE(sent.headers_with_prefix("x-zilvo-").empty());
    EXPECT_FALSE(service.token_active(token));
}

TEST_F(SignInTest, CredentialWithLineBreakNeverReachesAHeader) {
    const std::string token = service.add_account();
    // Line breaks would let the token add header lines of its own. The request is given up before
    // it is sent, which is why the service sees nothing and the token stays active, although the
    // result reads "network_error".
    for (const std::string& bad : {token + "\r\nx-zilvo-device-id: forged", "\n" + token}) {
        EXPECT_EQ(session_request("", bad, "revoke"), std::unexpected("network_error"));
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(service.token_active(token));
}

// ---- local sign-out ---------------------------------------------------------------------------

class LocalSignOutTest : public testing_support::ServiceTest {
  protected:
    runtime::RwLock<settings_store::DesktopSettings> settings;
    runtime::RwLock<std::optional<profile_service::ProfileV2>> profile;
    int telemetry_cleared = 0;

    // The callback captures this fixture, so the state must not outlive the test. The tests look
    // at the fixture's own members afterwards to see what was cleared.
    LocalLoginState state() {
        return LocalLoginState{settings, [this] { ++telemetry_cleared; }, profile};
    }
};

TEST_F(LocalSignOutTest, RemovesEveryTraceButTheIdentity) {
    // Fills each place that sign-out has to deal with, so that an empty one afterwards proves it
    // was cleared.
    settings.write()->profile_token = "tok";
    *profile.write() = profile_service::ProfileV2{};
    ASSERT_TRUE(secure_storage::save_secret(secure_storage::kSessionEntry, "tok"));
    ASSERT_TRUE(secure_storage::save_secret(secure_storage::kProfileTokenEntry, "legacy"));
    ASSERT_TRUE(DeviceIdentityService::save_backend_binding("dev-1", "cred-1"));
    ASSERT_TRUE(profile_cache::ProfileCache::save(profile_service::ProfileV2{}, "tok"));
    // A copy taken before sign-out, to compare the parts of the identity that must survive.
    const auto before = *DeviceIdentityService::load_or_create();

    clear_local_login(state());

    EXPECT_FALSE(settings.read()->profile_token);
    EXPECT_FALSE(*profile.read());
    EXPECT_EQ(telemetry_cleared, 1);
    // Two layers: the star unwraps the read itself, and the check then asks whether a secret was
    // found.
    EXPECT_FALSE(*secure_storage::get_secret(secure_storage::kSessionEntry));
    // This path leaves the legacy token in place; deleting it takes LegacyToken::Delete, tested
    // below.
    EXPECT_EQ(*secure_storage::get_secret(secure_storage::kProfileTokenEntry), "legacy");
    const auto after = *DeviceIdentityService::load_or_create();
    // The binding to the account goes, but the installation id and the key pair's public half
    // stay, so a later sign-in comes from the same installation.
    EXPECT_FALSE(after.device_id);
    EXPECT_FALSE(after.has_device_credential);
    EXPECT_EQ(after.installation_id, before.installation_id);
    EXPECT_EQ(after.device_public_key, before.device_public_key);
    EXPECT_FALSE(std::filesystem::exists(profile_cache::profile_cache_path()));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(LocalSignOutTest, WithNothingStoredLeavesAFreshBinding) {
    clear_local_login(state());
    auto stored = device_identity_service::load_store();
    // Tells a failed read from a store that does not exist; both must be ruled out before the
    // store is used.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->installation_id.size(), 32u);
    EXPECT_FALSE((*stored)->canonical_device_id);
}

TEST_F(LocalSignOutTest, FullSignOutAlsoDeletesTheLegacyToken) {
    ASSERT_TRUE(secure_storage::save_secret(secure_storage::kProfileTokenEntry, "legacy"));
    clear_stored_login(LegacyToken::Delete);
    EXPECT_FALSE(*secure_storage::get_secret(secure_storage::kProfileTokenEntry));
}

}  // namespace
}  // namespace zilvo::auth_commands
