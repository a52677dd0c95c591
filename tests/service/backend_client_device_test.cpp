/*
 * Covers device registration and the lease check against a test service that records requests and
 * can be given queued answers. A device without a binding registers, signs the challenge it gets
 * back and stores the returned id and credential. A bound device asks for its lease first and
 * registers again just when the answer says so. The remaining tests fix what each failure looks
 * like, since its kind, status and text are what callers see, and that a refusal leaves the stored
 * binding alone.
 */
#include <gtest/gtest.h>

#include "service/backend_client.hpp"
#include "service/service_fixture.hpp"
#include "storage/secure_storage.hpp"
#include "support/crypto.hpp"

namespace zilvo::backend_client {
namespace {

using device_identity_service::DeviceIdentityService;
using nlohmann::json;
using secure_storage::SecureStorage;
using test_service::Answer;

constexpr const char* kRegister = "/api/v2/devices/register";
constexpr const char* kLease = "/api/v2/devices/lease";

class DeviceRegistrationTest : public testing_support::ServiceTest {
  protected:
    // Base classes are constructed before members, so the service already exists when this
    // initialiser runs.
    std::string token = service.add_account();

    // Folds a failed read and a missing credential into the same empty result.
    std::optional<std::string> stored_credential() {
        auto credential = SecureStorage::get_device_credential();
        return credential ? *credential : std::nullopt;
    }
    // Loading creates an identity when there is none, so calling this is not a pure read. It
    // dereferences the result and therefore needs an identity that can be loaded.
    std::optional<std::string> bound_id() {
        return DeviceIdentityService::load_or_create()->device_id;
    }
};

TEST_F(DeviceRegistrationTest, NewDeviceAnswersTheChallengeWithARealSignature) {
    auto registered = client.ensure_device_registered("", token);
    ASSERT_TRUE(registered) << registered.error().display();

    // With nothing bound there is no lease to check, so registration starts straight away.
    EXPECT_TRUE(service.requests_to("POST", kLease).empty());
    const auto posts = service.requests_to("POST", kRegister);
    ASSERT_EQ(posts.size(), 2u);
    for (const auto& post : posts) {
        EXPECT_EQ(post.refusal, "") << post.body;
        EXPECT_EQ(post.header("authorization"), "Bearer " + token);
        EXPECT_EQ(post.header("content-type"), "application/json");
    }
    const json first = *posts[0].json_body();
    // The id is sent as an explicit null, while the credential and the challenge are left out
    // altogether.
    EXPECT_TRUE(first["deviceId"].is_null());
    EXPECT_FALSE(first.contains("deviceCredential"));
    EXPECT_FALSE(first.contains("challengeId"));
    EXPECT_EQ(first["fingerprintVersion"], 2);
    EXPECT_EQ(first["platform"], "windows");
    // A name outside ASCII must survive the trip through JSON unchanged.
    EXPECT_EQ(first["deviceName"], "Рабочий ПК");
    EXPECT_EQ(first["osVersion"], "Windows");
    // Checked on the raw text because a parsed object would no longer show the order of the
    // members.
    EXPECT_TRUE(
        posts[0].body.starts_with(R"({"clientApp":"zilvo-desktop","clientVersion":"2.5.1",)"))
        << posts[0].body;

    // The proof: challenge id first, signature last, and the signature verifies.
    EXPECT_TRUE(posts[1].body.starts_with(R"({"challengeId":"ch_)")) << posts[1].body;
    const json second = *posts[1].json_body();
    const std::string signature = second["signature"];
    EXPECT_TRUE(posts[1].body.ends_with(R"("signature":")" + signature + "\"}"));
    // A signature of 64 bytes written in hex gives 128 characters.
    EXPECT_EQ(signature.size(), 128u);

    const auto devices = service.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].public_key, second["devicePublicKey"]);
    // What the service holds and what was stored locally must agree, or the next lease check would
    // be made with the wrong identity.
    EXPECT_EQ(bound_id(), devices[0].id);
    EXPECT_EQ(stored_credential(), devices[0].credential);
}

TEST_F(DeviceRegistrationTest, BoundDeviceWithValidLeaseDoesNotRegister) {
    ASSERT_TRUE(client.ensure_device_registered("", token));
    // Forgets the registration traffic, so the counts below belong to the second call alone.
    service.clear_requests();
    ASSERT_TRUE(client.ensure_device_registered("", token));
    EXPECT_EQ(service.requests_to("POST", kLease).size(), 1u);
    EXPECT_TRUE(service.requests_to("POST", kRegister).empty());
    EXPECT_EQ(service.requests_to("POST", kLease)[0].refusal, "");
}

TEST_F(DeviceRegistrationTest, ExpiredCredentialRegistersAgainWithTheBoundId) {
    ASSERT_TRUE(client.ensure_device_registered("", token));
    const std::string device_id = *bound_id();
    const std::string old_credential = *stored_credential();
    // The service no longer accepts the credential while the client still holds it, so the client
    // learns of it through the lease answer.
    service.expire_device_credential(device_id);
    service.clear_requests();

    ASSERT_TRUE(client.ensure_device_registered("", token));
    ASSERT_EQ(service.requests_to("POST", kLease).size(), 1u);
    const auto posts = service.requests_to("POST", kRegister);
    ASSERT_EQ(posts.size(), 2u);
    const json body = *posts[0].json_body();
    // The known id is sent so that the device is renewed and not added as a new one. The expired
    // credential must be in neither the body nor the headers.
    EXPECT_EQ(body["deviceId"], device_id);
    EXPECT_FALSE(body.contains("deviceCredential"));
    EXPECT_FALSE(posts[0].header("x-zilvo-device-credential"));
    EXPECT_EQ(bound_id(), device_id);
    // Asserted before the next line dereferences it.
    ASSERT_TRUE(stored_credential());
    EXPECT_NE(*stored_credential(), old_credential);
}

TEST_F(DeviceRegistrationTest, LeaseAnswers) {
    // The binding gives the lease request a credential to send, which the header check after the
    // table looks for.
    ASSERT_TRUE(DeviceIdentityService::save_backend_binding("dev-1", "cred-1"));
    struct Case {
        Answer answer;
        std::expected<DeviceLeaseState, std::string> expected;
    };
    // Builds the 403 that carries a device status. Taking JSON and not a string allows the row
    // with the number 5.
    const auto access = [](json status) {
        return Answer::json(403, {{"deviceAccess", {{"status", status}}}});
    };
    // Just a 403 has its device status read; the same "unknown" under a 401 is a rejection. The
    // words are matched by case, so "Unknown" is rejected where "unknown" leads to registration.
    // For other statuses the body is quoted as it came: after "; " the two leading blanks of "
    // upstream down" remain, and an empty 503 body leaves the text ending in "; ".
    const Case cases[] = {
        {Answer::empty(204), DeviceLeaseState::Valid},
        {Answer::json(200, {{"ok", true}}), DeviceLeaseState::Valid},
        {access("credential_expired"), DeviceLeaseState::NeedsRegistration},
        {access("unknown"), DeviceLeaseState::NeedsRegistration},
        {access("subscription_disabled"), DeviceLeaseState::SubscriptionDisabled},
        {access("Unknown"),
         std::unexpected("desktop profile authorization rejected: HTTP 403 Forbidden")},
        {access("revoked"),
         std::unexpected("desktop profile authorization rejected: HTTP 403 Forbidden")},
        {access(5), std::unexpected("desktop profile authorization rejected: HTTP 403 Forbidden")},
        {Answer::text(403, "credential_expired"),
         std::unexpected("desktop profile authorization rejected: HTTP 403 Forbidden")},
        {Answer::json(401, {{"deviceAccess", {{"status", "unknown"}}}}),
         std::unexpected("desktop profile authorization rejected: HTTP 401 Unauthorized")},
        {Answer::text(500, "  upstream down"),
         std::unexpected("device lease failed: HTTP 500 Internal Server Error;   upstream down")},
        {Answer::redirect(302, "https://elsewhere.example/"),
         std::unexpected("device lease failed: HTTP 302 Found; <html><body>Moved</body></html>")},
        {Answer::empty(503),
         std::unexpected("device lease failed: HTTP 503 Service Unavailable; ")},
        {Answer::json(404, {{"error", "not_found"}}),
         std::unexpected(R"(device lease failed: HTTP 404 Not Found; {"error":"not_found"})")},
    };
    for (const Case& c : cases) {
        service.enqueue("POST", kLease, c.answer);
        auto lease = client.validate_device_lease("", token);
        if (c.expected) {
            ASSERT_TRUE(lease) << lease.error().display();
            EXPECT_EQ(*lease, *c.expected);
        } else {
            ASSERT_FALSE(lease);
            EXPECT_EQ(lease.error().display(), c.expected.error());
        }
    }
    // The first request stands for the rest, as the rows differ in their answers and not in what
    // is sent.
    const auto sent = service.requests_to("POST", kLease).at(0);
    EXPECT_EQ(sent.header("authorization"), "Bearer " + token);
    EXPECT_EQ(sent.header("x-zilvo-device-credential"), "cred-1");
    EXPECT_EQ(sent.body, "");
}

TEST_F(DeviceRegistrationTest, LeaseTransportFailureAndTimeOut) {
    {
        // The braces end the hooks' life before the connection is refused below, so they affect
        // the timeout case alone.
        http::ScopedTestHooks exact{exact_limits()};
        service.enqueue("POST", kLease, Answer::empty(204).delayed(test_service::kForever));
        auto slow = impatient.validate_device_lease("", token);
        ASSERT_FALSE(slow);
        EXPECT_TRUE(slow.error().display().starts_with("device lease failed: http timeout: "))
            << slow.error().display();
    }
    service.stop_listening();
    auto refused = client.validate_device_lease("", token);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("device lease failed: http connect error: "))
        << refused.error().display();
    // The service is still not listening, yet the error is about the link: the token is checked
    // before a connection is tried.
    auto bad_link = client.validate_device_lease("", "https://app.zilvo.example/");
    ASSERT_FALSE(bad_link);
    EXPECT_EQ(bad_link.error().display(), "profile token is missing in link");
}

TEST_F(DeviceRegistrationTest, TokenWithLineBreakFailsLeaseAndRegistration) {
    const std::string bad = token + "\r\nx-zilvo-device-id: forged";
    // Runs before a binding is saved, so the call goes directly to registration. With a binding in
    // place it would fail at the lease, and the expected text would differ.
    auto registered = client.ensure_device_registered("", bad);
    ASSERT_FALSE(registered);
    EXPECT_TRUE(
        registered.error().display().starts_with("device register failed: http invalid header"))
        << registered.error().display();
    ASSERT_TRUE(DeviceIdentityService::save_backend_binding("dev-1", "cred-1"));
    auto lease = client.validate_device_lease("", bad);
    ASSERT_FALSE(lease);
    EXPECT_TRUE(lease.error().display().starts_with("device lease failed: http invalid header"))
        << lease.error().display();
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DeviceRegistrationTest, RefusedLeaseKeepsTheBinding) {
    ASSERT_TRUE(DeviceIdentityService::save_backend_binding("dev-1", "cred-1"));
    // The second answer is a 403 whose device status is missing, which is a rejection just like
    // the 401.
    for (Answer answer : {Answer::json(401, json::object()),
                          Answer::json(403, {{"deviceAccess", json::object()}})}) {
        service.enqueue("POST", kLease, answer);
        auto registered = client.ensure_device_registered("", token);
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().kind, BackendClientError::Kind::Rejected);
        // Keeping the binding matters because a rejected token says nothing against the device; a
        // later sign-in can go on with the same id.
        EXPECT_EQ(bound_id(), "dev-1");
        EXPECT_EQ(stored_credential(), "cred-1");
    }
    service.enqueue("POST", kLease,
                    Answer::json(403, {{"deviceAccess", {{"status", "subscription_disabled"}}}}));
    // A disabled subscription is not a failure of the device, so the call succeeds without
    // registering.
    EXPECT_TRUE(client.ensure_device_registered("", token));
    EXPECT_TRUE(service.requests_to("POST", kRegister).empty());
}

TEST_F(DeviceRegistrationTest, RegistrationAnswers) {
    // The step is called directly here, so no lease check or second post can blur which answer
    // caused the error.
    const auto address = *device_register_url("", token);
    const auto identity = *DeviceIdentityService::load_or_create();

    service.enqueue("POST", kRegister, Answer::text(200, ""));
    auto empty = client.post_device_register(address, token, identity, std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().display().starts_with("device register json failed: json error: "))
        << empty.error().display();

    // A challenge with an id but no payload gives nothing to sign, so it is treated as unreadable
    // JSON instead of being ignored.
    service.enqueue("POST", kRegister, Answer::json(200, {{"challenge", {{"id", "c1"}}}}));
    auto half_challenge = client.post_device_register(address, token, identity, std::nullopt);
    ASSERT_FALSE(half_challenge);
    EXPECT_TRUE(half_challenge.error().display().starts_with("device register json failed: "));

    // The body mentions "HTTP 401" although the real status is 409. own_text() stops before the
    // quoted body, so words sent by the service cannot be mistaken for the status.
    service.enqueue("POST", kRegister,
                    Answer::json(409, {{"error", "conflict"}, {"message", "HTTP 401"}}));
    auto conflict = client.post_device_register(address, token, identity, std::nullopt);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(
        conflict.error().display(),
        R"(device register failed: HTTP 409 Conflict; {"error":"conflict","message":"HTTP 401"})");
    EXPECT_EQ(conflict.error().own_text(), "device register failed: HTTP 409 Conflict; ");

    service.enqueue("POST", kRegister, Answer::dropped());
    auto dropped = client.post_device_register(address, token, identity, std::nullopt);
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().display().starts_with("device register failed: http "))
        << dropped.error().display();

    // Created just before the last case, so the answers above are handled without it.
    http::ScopedTestHooks exact{exact_limits()};
    service.enqueue("POST", kRegister,
                    Answer::json(200, json::object()).delayed(test_service::kForever));
    auto slow = impatient.post_device_register(address, token, identity, std::nullopt);
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().display().starts_with("device register failed: http timeout: "))
        << slow.error().display();
}

TEST_F(DeviceRegistrationTest, EmptyAnswerStoresNothing) {
    // An empty object is a success with nothing to store. It must not leave half a binding behind,
    // so both the id and the credential are checked.
    service.enqueue("POST", kRegister, Answer::json(200, json::object()));
    ASSERT_TRUE(client.ensure_device_registered("", token));
    EXPECT_EQ(service.requests_to("POST", kRegister).size(), 1u);
    EXPECT_FALSE(bound_id());
    EXPECT_FALSE(stored_credential());
}

TEST_F(DeviceRegistrationTest, SecondChallengeIsNotAnsweredAndTheAnswerIsStored) {
    const json challenge = {{"id", "c1"}, {"payload", "p1"}};
    // Answers are used in the order they were queued: this one asks for the proof, and the next
    // replies to it.
    service.enqueue("POST", kRegister, Answer::json(200, {{"challenge", challenge}}));
    service.enqueue("POST", kRegister,
                    Answer::json(200, {{"currentDevice", {{"id", "dev-x"}}},
                                       {"deviceCredential", " cred-x "},
                                       {"challenge", {{"id", "c2"}, {"payload", "p2"}}}}));
    ASSERT_TRUE(client.ensure_device_registered("", token));
    const auto posts = service.requests_to("POST", kRegister);
    // The reply to the proof holds another challenge, c2. Following it would make a third post,
    // and a service that keeps asking could hold the client in a loop.
    ASSERT_EQ(posts.size(), 2u);
    const json proof = *posts[1].json_body();
    EXPECT_EQ(proof["challengeId"], "c1");
    auto key =
        crypto::public_key_from(*crypto::hex_decode(proof["devicePublicKey"].get<std::string>()));
    auto signature =
        crypto::signature_from(*crypto::hex_decode(proof["signature"].get<std::string>()));
    // The signature covers the payload exactly as it was received, checked with the public key
    // from the same request.
    EXPECT_TRUE(crypto::verify(*key, "p1", *signature));
    EXPECT_EQ(bound_id(), "dev-x");
    // The credential arrived as " cred-x " and is stored without the blanks.
    EXPECT_EQ(stored_credential(), "cred-x");
}

// A lease answer that is not a success is read for its status text or excerpt, but only briefly:
// a stalled body leaves the status and whatever arrived.
TEST_F(DeviceRegistrationTest, StalledLeaseBodiesKeepTheirStatus) {
    // A client of its own with short limits for reading excerpts, so the stalled bodies do not
    // hold the test up.
    const auto brief = BackendClient::create(testing_support::brief_excerpt_limits());
    service.enqueue("POST", kLease,
                    Answer::text(500, "upstream").stalled_mid_body(0, test_service::kForever));
    auto failed = before_stalls_end([&] { return brief.validate_device_lease("", token); });
    ASSERT_FALSE(failed);
    // No byte of the body arrived, so the excerpt after "; " is empty, but the status from the
    // head is kept.
    EXPECT_EQ(failed.error().display(), "device lease failed: HTTP 500 Internal Server Error; ");
    EXPECT_EQ(failed.error().status, 500);

    service.enqueue(
        "POST", kLease,
        Answer::json(401, {{"error", "x"}}).stalled_mid_body(0, test_service::kForever));
    auto refused = before_stalls_end([&] { return brief.validate_device_lease("", token); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, BackendClientError::Kind::Rejected);
    EXPECT_EQ(refused.error().status, 401);
}

TEST_F(DeviceRegistrationTest, DeviceLimitRefusalIsQuoted) {
    test_service::AccountSetup setup;
    // A limit of zero refuses even the first device, so no earlier registration is needed.
    setup.device_limit = 0;
    const std::string limited = service.add_account(setup);
    auto registered = client.ensure_device_registered("", limited);
    ASSERT_FALSE(registered);
    const std::string shown = registered.error().display();
    // The opening brace shows that the quoted body follows the status. The rest is searched for
    // one word, so the test does not depend on the exact body.
    EXPECT_TRUE(shown.starts_with("device register failed: HTTP 403 Forbidden; {")) << shown;
    EXPECT_NE(shown.find("device_limit"), std::string::npos);
}

TEST_F(DeviceRegistrationTest, ProfileLinkGivesItsLastSegmentAsBearer) {
    // A whole link may be given in place of the token; its last path segment is then used as the
    // token.
    const std::string link = "https://app.zilvo.example/connect/" + token;
    ASSERT_TRUE(client.ensure_device_registered("", link));
    for (const auto& post : service.requests_to("POST", kRegister)) {
        EXPECT_EQ(post.header("authorization"), "Bearer " + token);
    }
    // Ending in a slash leaves an empty last segment, which counts as a missing token.
    auto missing = client.ensure_device_registered("", "https://app.zilvo.example/connect/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "profile token is missing in link");
}

TEST_F(DeviceRegistrationTest, UnloadableIdentityFailsWithItsText) {
    // A stored key of the wrong length must be reported and not silently replaced, because a new
    // key would make this a different device to the service.
    ASSERT_TRUE(secure_storage::save_secret(secure_storage::kDeviceKeyEntry, "short"));
    auto registered = client.ensure_device_registered("", token);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().display(),
              "device identity failed: stored device key has invalid length");
    // The identity is loaded before anything is sent, so the service sees no request.
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace zilvo::backend_client
