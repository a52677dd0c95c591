/*
 * Runs profile refreshes against a test HTTP service and checks the requests sent, the error
 * reported and what is left in storage. A refresh asks for a lease if a device is bound and
 * registers one if not, then fetches the profile, stores the binding and credential, and writes
 * the cache last. Many tests therefore refresh once to bind a device, clear the request log and
 * examine the next refresh. To act in the middle of a request, the fixture holds back one answer
 * while a second thread signs out or makes a folder unwritable. Whether an error means a refused
 * sign-in is checked separately from its text.
 */
#include "profiles/profile_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "service/auth_session.hpp"
#include "service/service_fixture.hpp"
#include "storage/profile_cache.hpp"
#include "storage/secure_storage.hpp"
#include "support/file_shapes.hpp"
#include "support/runtime.hpp"

namespace zilvo::profile_service {
namespace {

using backend_client::BackendClientError;
using device_identity_service::DeviceIdentityService;
using nlohmann::ordered_json;
using profile_cache::ProfileCache;
using secure_storage::SecureStorage;
using test_service::Answer;

constexpr const char* kProfile = "/api/app/profile/session";
constexpr const char* kRegister = "/api/v2/devices/register";
constexpr const char* kLease = "/api/v2/devices/lease";

// A file that cannot be opened reads as an empty string; no error is raised here.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test an account of its own and small readers for the stored state, plus the helper
// thread that acts while an answer is held back.
class RefreshTest : public testing_support::ServiceTest {
  protected:
    // The base class is built first, so `service` already exists when this initializer runs.
    std::string token = service.add_account();

    // The address here is deliberately not that of the test service. A refresh that took its
    // address from the settings and not from `client` would leave no trace in the request log.
    settings_store::DesktopSettings settings(std::optional<std::string> profile_token) {
        settings_store::DesktopSettings value;
        value.backend_base_url = "https://elsewhere.example";
        value.profile_token = std::move(profile_token);
        return value;
    }
    // The default scope is built anew at each call, so it stands for a sign-in copied just as the
    // refresh starts. Passing an older scope lets a test put a sign-out between the two.
    std::expected<ProfileV2, ProfileError> refresh(const auth_gate::SignInScope& scope = {}) {
        return ProfileService::refresh_profile(client, settings(token), scope);
    }
    std::expected<ProfileV2, ProfileError> impatient_refresh() {
        return ProfileService::refresh_profile(impatient, settings(token));
    }
    // Lists the logged requests as "METHOD path" in the order the service recorded them, counting
    // from the last clear_requests().
    std::vector<std::string> routes() {
        std::vector<std::string> out;
        for (const auto& request : service.requests()) {
            out.push_back(request.method + " " + request.path);
        }
        return out;
    }
    // Gives nullopt when no device is bound. The load result is dereferenced directly, so call
    // this where the identity can be loaded.
    std::optional<std::string> bound_id() {
        return DeviceIdentityService::load_or_create()->device_id;
    }
    // An absent credential and a failed read both come back as nullopt.
    std::optional<std::string> stored_credential() {
        auto credential = SecureStorage::get_device_credential();
        return credential ? *credential : std::nullopt;
    }
    // Runs `during` while the next answer on that route is held back, then lets it go on.
    void while_held(const char* method, const char* path, std::function<void()> during) {
        // `held_body` is read here, on the calling thread, so a test has to set it before this
        // call; without it the held answer is an empty 204.
        Answer held =
            held_body ? Answer::text(200, *held_body, "application/json") : Answer::empty(204);
        service.enqueue(method, path, held.delayed(test_service::kForever));
        // Counted before the refresh starts, so the thread waits for the next request and not for
        // an earlier one: with one profile request already logged, it waits until there are two.
        const std::size_t count = service.requests_to(method, path).size() + 1;
        // The stalled answer is released after `during` has returned, so its effect is complete
        // before the refresh sees the reply. Assigning over a thread that is still joinable would
        // end the process, so join() has to come before a second use in the same test.
        helper_ = std::thread([this, method, path, count, during = std::move(during)] {
            service.wait_for_requests(method, path, count);
            during();
            service.release_stalls();
        });
    }
    void join() {
        if (helper_.joinable()) {
            helper_.join();
        }
    }
    // Destroying a joinable std::thread calls std::terminate, which a failed assertion could
    // otherwise lead to by leaving the test early. Joining here also ends the thread while the
    // base class and its `service` still exist.
    ~RefreshTest() override { join(); }
    // A refresh during which `folder` becomes unwritable while the profile is on its way; root's
    // override is dropped so the bits count.
    std::expected<ProfileV2, ProfileError> refresh_while_unwritable(
        const std::filesystem::path& folder) {
        // Mode 0500 takes away the write bit and keeps the folder readable and searchable. It is
        // set once the profile request has arrived, so whatever the refresh stored before that
        // step is unaffected.
        while_held("GET", kProfile, [&] { ::chmod(folder.c_str(), 0500); });
        std::expected<ProfileV2, ProfileError> profile;
        {
            testing_support::WithoutFileOverride without_override;
            EXPECT_TRUE(without_override.active()) << "root's file override cannot be dropped";
            profile = refresh();
        }
        // The join has to precede the restoring chmod; otherwise the helper's 0500 could land last
        // and leave the folder unwritable for cleanup.
        join();
        ::chmod(folder.c_str(), 0700);
        return profile;
    }

    // JSON sent as the held answer; when unset, while_held answers 204 with no body.
    std::optional<std::string> held_body;

  private:
    std::thread helper_;
};

TEST_F(RefreshTest, FirstRefreshRegistersFetchesBindsAndCaches) {
    auto profile = refresh();
    ASSERT_TRUE(profile) << profile.error().display();
    // With no device bound there is no lease request: registration takes two posts, and the
    // profile is fetched afterwards.
    EXPECT_EQ(routes(), (std::vector<std::string>{"POST /api/v2/devices/register",
                                                  "POST /api/v2/devices/register",
                                                  "GET /api/app/profile/session"}));
    const auto devices = service.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(bound_id(), devices[0].id);
    EXPECT_EQ(stored_credential(), devices[0].credential);
    EXPECT_EQ(profile->device_credential, devices[0].credential);
    ASSERT_TRUE(profile->current_device);
    EXPECT_EQ(profile->current_device->id, devices[0].id);

    auto cached = ProfileCache::load_for_token(token);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->servers, profile->servers);
    // The credential belongs in secure storage and not in the cache. The raw file is searched as
    // well, because the loader alone could hide a field that had been written.
    EXPECT_FALSE(cached->device_credential);
    EXPECT_EQ(read_text(profile_cache::profile_cache_path()).find(devices[0].credential),
              std::string::npos);

    // The usual case afterwards: the lease check and the profile request, nothing else.
    service.clear_requests();
    ASSERT_TRUE(refresh());
    EXPECT_EQ(routes(), (std::vector<std::string>{"POST /api/v2/devices/lease",
                                                  "GET /api/app/profile/session"}));
}

// A missing token and one made of whitespace both fail before a request is sent, and neither
// counts as a refused sign-in. Surrounding whitespace is stripped from a real token before it is
// used in headers and as the cache key.
TEST_F(RefreshTest, TokenIsTrimmedAndABlankOneSendsNothing) {
    for (std::optional<std::string> blank :
         {std::optional<std::string>(), std::optional<std::string>(" \t\n")}) {
        auto profile = ProfileService::refresh_profile(client, settings(blank));
        ASSERT_FALSE(profile);
        EXPECT_EQ(profile.error().display(), "profile token is not connected yet");
        EXPECT_FALSE(profile.error().is_access_rejected());
    }
    EXPECT_TRUE(service.requests().empty());

    ASSERT_TRUE(ProfileService::refresh_profile(client, settings("  " + token + "\n")));
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.header("authorization"), "Bearer " + token) << request.path;
    }
    EXPECT_TRUE(ProfileCache::load_for_token(token));
}

// For ".../connect/<token>" the registration header carries just the last segment, while the
// profile request carries the whole link. The service does not know the link as a token, so a 401
// is the expected end of this refresh.
TEST_F(RefreshTest, ProfileLinkSendsItsSegmentToTheDeviceStepsAndItselfToTheProfile) {
    const std::string link = "https://app.zilvo.example/connect/" + token;
    auto profile = ProfileService::refresh_profile(client, settings(link));
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().display(),
              "backend profile error: profile request failed: HTTP 401 Unauthorized");
    EXPECT_TRUE(profile.error().is_access_rejected());
    for (const auto& request : service.requests_to("POST", kRegister)) {
        EXPECT_EQ(request.header("authorization"), "Bearer " + token);
    }
    EXPECT_EQ(service.requests_to("GET", kProfile).at(0).header("authorization"), "Bearer " + link);
}

// An expired lease is not reported as an error: the refresh recovers within the same call by
// registering from the start.
TEST_F(RefreshTest, ExpiredLeaseDeletesTheCredentialAndRegistersAgain) {
    ASSERT_TRUE(refresh());
    service.expire_device_credential(*bound_id());
    service.clear_requests();
    ASSERT_TRUE(refresh());
    EXPECT_EQ(routes(), (std::vector<std::string>{
                            "POST /api/v2/devices/lease", "POST /api/v2/devices/register",
                            "POST /api/v2/devices/register", "GET /api/app/profile/session"}));
    // The log was cleared, so index 0 is the first registration after the lease was turned down.
    // Its body must not offer the expired credential again.
    EXPECT_FALSE(
        service.requests_to("POST", kRegister)[0].json_body()->contains("deviceCredential"));
}

// A disabled subscription is a state to show and not a failure, so the refresh goes on and the
// status reaches the caller in `device_access`.
TEST_F(RefreshTest, SubscriptionDisabledLeaseStillFetchesTheProfile) {
    ASSERT_TRUE(refresh());
    service.set_subscription_disabled(token, true);
    service.clear_requests();
    auto profile = refresh();
    ASSERT_TRUE(profile);
    EXPECT_EQ(routes(), (std::vector<std::string>{"POST /api/v2/devices/lease",
                                                  "GET /api/app/profile/session"}));
    EXPECT_EQ(profile->device_access->status, "subscription_disabled");
}

TEST_F(RefreshTest, ShareLinksBecomeServersBeforeTheCacheIsWritten) {
    ordered_json document = service.default_profile(token);
    // With the server list empty, the two servers expected below can come only from the share
    // links.
    document["servers"] = ordered_json::array();
    document["links"] = {
        "vless://11111111-2222-4333-8444-555555555555@de1.example.net:443?type=ws&security=tls"
        "&path=%2Fws#Germany",
        "vless://11111111-2222-4333-8444-555555555555@nl1.example.net:443#Netherlands"};
    service.set_profile_body(token, document.dump());
    auto profile = refresh();
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_EQ(profile->servers.size(), 2u);
    EXPECT_EQ(profile->links.size(), 2u);
    // Equality with the cached copy shows that the links were converted before saving; a cache
    // written earlier would hold no servers.
    EXPECT_EQ(ProfileCache::load_for_token(token)->servers, profile->servers);

    // An empty profile is a valid success and replaces the cached servers, so the two from the
    // first half must not linger.
    document["servers"] = ordered_json::array();
    document["links"] = ordered_json::array();
    service.set_profile_body(token, document.dump());
    auto empty = refresh();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->servers.empty());
    EXPECT_TRUE(ProfileCache::load_for_token(token)->servers.empty());
}

TEST_F(RefreshTest, BindingComesFromCurrentDeviceElseTheFirstCurrentEntry) {
    ASSERT_TRUE(refresh());
    ordered_json document = service.default_profile(token);
    // Both sources name a device here, and `currentDevice` wins over the list. The null credential
    // must leave the stored one as it was.
    document["currentDevice"] = {{"id", "dev-current"}};
    document["devices"] = {{{"id", "dev-listed"}, {"isCurrent", true}}};
    document["deviceCredential"] = nullptr;
    const std::string credential = *stored_credential();
    service.set_profile_body(token, document.dump());
    // Fixed for the rest of the test, since the second refresh asks for a lease as `dev-current`,
    // an id that came from the profile body and not from a registration.
    service.set_answer("POST", kLease, Answer::empty(204));
    ASSERT_TRUE(refresh());
    EXPECT_EQ(bound_id(), "dev-current");
    EXPECT_EQ(stored_credential(), credential);

    document["currentDevice"] = nullptr;
    // The first current entry has no id, and the search does not move on to the next one, so the
    // binding stays `dev-current` and does not become `dev-second`. The credential is handled
    // apart from the id: it is trimmed and stored even though no new id was found.
    document["devices"] = {{{"isCurrent", true}}, {{"id", "dev-second"}, {"isCurrent", true}}};
    document["deviceCredential"] = " cred-from-profile ";
    service.set_profile_body(token, document.dump());
    ASSERT_TRUE(refresh());
    EXPECT_EQ(bound_id(), "dev-current");
    EXPECT_EQ(stored_credential(), "cred-from-profile");
}

// ---- errors -----------------------------------------------------------------------------------

TEST_F(RefreshTest, EveryErrorTextAndWhetherItRefusesTheSignIn) {
    ASSERT_TRUE(refresh());  // bound, so the lease is asked first
    struct Case {
        const char* method;
        const char* path;
        Answer answer;
        std::string text;  // the display text, or its beginning when it ends with "…"
        bool rejected;
    };
    // The status received decides the refusal: 401, 403, 404, 409 and 410 refuse, while 500, 503
    // and a malformed 200 do not. Several bodies name a different status on purpose, such as a 409
    // whose body says HTTP 500 and still refuses. Lease errors other than 401 and 403 quote the
    // body, whereas profile request errors leave it out.
    const Case cases[] = {
        {"POST", kLease, Answer::json(401, {}),
         "backend profile error: desktop profile authorization rejected: HTTP 401 Unauthorized",
         true},
        {"POST", kLease, Answer::text(403, "no"),
         "backend profile error: desktop profile authorization rejected: HTTP 403 Forbidden", true},
        {"POST", kLease, Answer::text(500, "upstream said HTTP 401 Unauthorized"),
         "backend profile error: device lease failed: HTTP 500 Internal Server Error; upstream "
         "said HTTP 401 Unauthorized",
         false},
        {"POST", kLease, Answer::text(409, "HTTP 500"),
         "backend profile error: device lease failed: HTTP 409 Conflict; HTTP 500", true},
        {"GET", kProfile, Answer::text(404, "gone"),
         "backend profile error: profile request failed: HTTP 404 Not Found", true},
        {"GET", kProfile, Answer::text(410, ""),
         "backend profile error: profile request failed: HTTP 410 Gone", true},
        {"GET", kProfile, Answer::text(503, "HTTP 403"),
         "backend profile error: profile request failed: HTTP 503 Service Unavailable", false},
        {"GET", kProfile, Answer::html(200),
         "backend profile error: profile json failed: json error: …", false},
        // The reader's error quotes what it read: a malformed success is still no refusal.
        {"GET", kProfile, Answer::text(200, "\"HTTP 401 Unauthorized\n", "application/json"),
         "backend profile error: profile json failed: json error: …", false},
    };
    for (const Case& c : cases) {
        // The queued answer serves one request, and the other steps get the service's usual
        // replies. A refusal has to leave the binding in place, or the next case would register
        // and its lease answer would stay in the queue.
        service.enqueue(c.method, c.path, c.answer);
        auto profile = refresh();
        ASSERT_FALSE(profile) << c.text;
        const std::string shown = profile.error().display();
        if (c.text.ends_with("…")) {
            // The ellipsis takes three bytes in UTF-8, so removing three leaves the fixed
            // beginning of the text.
            EXPECT_TRUE(shown.starts_with(c.text.substr(0, c.text.size() - 3))) << shown;
        } else {
            EXPECT_EQ(shown, c.text);
        }
        EXPECT_EQ(profile.error().kind, ProfileError::Kind::Backend);
        EXPECT_EQ(profile.error().is_access_rejected(), c.rejected) << shown;
    }
}

TEST_F(RefreshTest, QuotedRegistrationBodyNeverSignsOut) {
    // A fresh device registers first.
    service.enqueue("POST", kRegister,
                    Answer::text(502, "proxy: upstream answered HTTP 401 Unauthorized"));
    auto relayed = refresh();
    ASSERT_FALSE(relayed);
    EXPECT_EQ(relayed.error().display(),
              "backend profile error: device register failed: HTTP 502 Bad Gateway; proxy: "
              "upstream answered HTTP 401 Unauthorized");
    // The status received was 502; the 401 is part of the quoted body and must not sign the user
    // out.
    EXPECT_FALSE(relayed.error().is_access_rejected());

    service.enqueue("POST", kRegister, Answer::json(409, {{"error", "device_limit"}}));
    auto conflict = refresh();
    ASSERT_FALSE(conflict);
    // Here the 409 is the service's own status, so it does refuse the sign-in, and the body's
    // reason is still shown.
    EXPECT_TRUE(conflict.error().is_access_rejected());
    EXPECT_NE(conflict.error().display().find("device_limit"), std::string::npos);
}

TEST_F(RefreshTest, TransportFailureAndTimeOutAreNotRefusals) {
    {
        // The hooks last for this block, so the refresh after it runs under the normal limits
        // again.
        http::ScopedTestHooks exact{exact_limits()};
        service.enqueue("GET", kProfile, Answer::empty(200).delayed(test_service::kForever));
        auto slow = impatient_refresh();
        ASSERT_FALSE(slow);
        // Whichever step ran out of time (a loaded machine may be slow before the profile).
        EXPECT_TRUE(slow.error().display().starts_with("backend profile error: "));
        EXPECT_NE(slow.error().display().find(" failed: http timeout: "), std::string::npos)
            << slow.error().display();
        EXPECT_FALSE(slow.error().is_access_rejected());
    }

    service.stop_listening();
    auto down = refresh();
    ASSERT_FALSE(down);
    // The error names the lease and not the registration, because a device bound during the
    // attempt above asks for its lease first.
    EXPECT_TRUE(down.error().display().starts_with(
        "backend profile error: device lease failed: http connect error: "))
        << down.error().display();
    EXPECT_FALSE(down.error().is_access_rejected());
}

TEST_F(RefreshTest, IdentityFailureIsABackendError) {
    // Plants a 33-byte key, a length the identity code rejects. The failure is local, yet it is
    // reported under the backend prefix and is not a refusal.
    ASSERT_TRUE(secure_storage::save_secret(secure_storage::kDeviceKeyEntry, std::string(33, 'k')));
    auto profile = refresh();
    ASSERT_FALSE(profile);
    EXPECT_EQ(
        profile.error().display(),
        "backend profile error: device identity failed: stored device key has invalid length");
    EXPECT_FALSE(profile.error().is_access_rejected());
}

TEST_F(RefreshTest, FailedBindingLeavesThePreviousCache) {
    ASSERT_TRUE(refresh());
    const std::string before = read_text(profile_cache::profile_cache_path());
    const auto binding = device_identity_service::binding_store_path();
    // The held profile names the device already bound, so the refresh has a binding to write when
    // the folder closes.
    held_body = service.default_profile(token, *bound_id()).dump();
    const auto folder = binding.parent_path();
    const auto profile = refresh_while_unwritable(folder);
    ASSERT_FALSE(profile);
    EXPECT_TRUE(
        profile.error().display().starts_with("profile cache error: device identity IO failed: "))
        << profile.error().display();
    // The text speaks of device identity, but the kind is Cache: once the profile has arrived, a
    // failure to store it is a storage error whichever file it concerns.
    EXPECT_EQ(profile.error().kind, ProfileError::Kind::Cache);
    EXPECT_FALSE(profile.error().is_access_rejected());
    // The binding is written before the cache, so a failed binding ends the refresh with the old
    // cache file byte for byte as it was.
    EXPECT_EQ(read_text(profile_cache::profile_cache_path()), before);
}

TEST_F(RefreshTest, FailedCacheWriteIsACacheError) {
    ASSERT_TRUE(refresh());
    // A profile that names no bound device nor credential leaves the binding alone, so the cache
    // is the first write into the data folder, which becomes unwritable while the profile is on
    // its way.
    auto body = service.default_profile(token, *bound_id());
    body.erase("currentDevice");
    body.erase("devices");
    body.erase("deviceCredential");
    held_body = body.dump();
    const auto folder = profile_cache::profile_cache_path().parent_path();
    const auto profile = refresh_while_unwritable(folder);
    ASSERT_FALSE(profile);
    // The inner text tells the two storage failures apart: "profile cache io error" means the
    // refresh got past the binding and failed at the cache file.
    EXPECT_TRUE(
        profile.error().display().starts_with("profile cache error: profile cache io error: "))
        << profile.error().display();
    EXPECT_FALSE(profile.error().is_access_rejected());
}

// Checks the error type without a service. An error built from text alone carries no status and so
// is never a refusal, whereas the same kind of text with a 404 passed beside it is one.
TEST(ProfileErrorText, DisplayAndClassification) {
    EXPECT_EQ(ProfileError::not_connected().display(), "profile token is not connected yet");
    EXPECT_EQ(ProfileError::cache("x").display(), "profile cache error: x");
    EXPECT_EQ(ProfileError::backend(BackendClientError::not_connected()).display(),
              "backend profile error: profile token is not connected");
    // A 5xx page that mentions a refusal is quoted, not believed.
    auto quoted = ProfileError::backend(BackendClientError::quoting(
        "device register failed: HTTP 500 Internal Server Error; ", "HTTP 410 Gone"));
    EXPECT_FALSE(quoted.is_access_rejected());
    EXPECT_TRUE(ProfileError::backend(BackendClientError::rejected(410)).is_access_rejected());
    EXPECT_TRUE(ProfileError::backend(
                    BackendClientError::message("profile request failed: HTTP 404 Not Found", 404))
                    .is_access_rejected());
    // Only the status received counts, never a text that names one.
    for (const char* text : {"http 401", "profile json failed: last read: '\"HTTP 401'",
                             "profile request failed: HTTP 403 Forbidden"}) {
        EXPECT_FALSE(ProfileError::backend(BackendClientError::message(text)).is_access_rejected())
            << text;
    }
    // A known status is not enough by itself: 500 is a server failure and leaves the sign-in
    // standing.
    EXPECT_FALSE(ProfileError::backend(BackendClientError::message("x", 500)).is_access_rejected());
    EXPECT_FALSE(ProfileError::cache("HTTP 401").is_access_rejected());
}

// ---- sign-out and abandoned refreshes ---------------------------------------------------------

TEST_F(RefreshTest, SignOutDuringTheProfileRequestStoresNothingAfterwards) {
    ASSERT_TRUE(refresh());
    // Drops what the first refresh stored, so the next one starts unbound and has to register
    // before it asks for the profile.
    auth_commands::clear_stored_login();
    held_body = service.default_profile(token).dump();
    // Registration has finished by the time the profile request arrives, so this sign-out has to
    // remove that binding, and the late reply must not write it back.
    while_held("GET", kProfile, [] { auth_commands::clear_stored_login(); });
    auto profile = refresh();
    join();
    // The reply is what the service answered; only the storing was refused.
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_FALSE(bound_id());
    EXPECT_FALSE(stored_credential());
    EXPECT_FALSE(std::filesystem::exists(profile_cache::profile_cache_path()));
}

TEST_F(RefreshTest, SignOutDuringRegistrationStoresNoBinding) {
    // This answer already names a device and a credential, so one registration post is enough,
    // where the usual exchange takes two.
    held_body = R"({"currentDevice":{"id":"dev-held"},"deviceCredential":"cred-held"})";
    while_held("POST", kRegister, [] { auth_commands::clear_stored_login(); });
    auto profile = refresh();
    join();
    // A sign-out does not turn the refresh into an error: the profile is still fetched and
    // returned, and just the storing is skipped.
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_EQ(service.requests_to("POST", kRegister).size(), 1u);
    EXPECT_FALSE(bound_id());
    EXPECT_FALSE(stored_credential());
    EXPECT_FALSE(std::filesystem::exists(profile_cache::profile_cache_path()));
}

// The scope marks the sign-in as it was when the scope was built. A sign-out after that moment
// makes it stale even though the refresh has not begun, so the refresh succeeds and stores
// nothing.
TEST_F(RefreshTest, SignOutBetweenCopyingTheSignInAndTheRefreshCounts) {
    const auth_gate::SignInScope scope;  // taken with the settings copy
    auth_commands::clear_stored_login();
    ASSERT_TRUE(refresh(scope));
    EXPECT_FALSE(bound_id());
    EXPECT_FALSE(stored_credential());
    EXPECT_FALSE(std::filesystem::exists(profile_cache::profile_cache_path()));
    // A refresh begun after the sign-out stores as usual.
    ASSERT_TRUE(refresh());
    EXPECT_TRUE(bound_id());
    EXPECT_TRUE(ProfileCache::load_for_token(token));
}

TEST_F(RefreshTest, AbandonedRefreshStoresNothingAfterwards) {
    ASSERT_TRUE(refresh());
    // With the cache gone and the binding kept, a cache file found at the end could only have been
    // written by the abandoned refresh.
    ASSERT_TRUE(ProfileCache::clear());
    const std::string device = *bound_id();
    ordered_json document = service.default_profile(token, device);
    document["currentDevice"] = {{"id", "dev-late"}};
    document["deviceCredential"] = "cred-late";
    service.set_profile_body(token, document.dump());
    service.enqueue(
        "GET", kProfile,
        Answer::text(200, document.dump(), "application/json").delayed(test_service::kForever));

    // The caller gives up while the profile is on its way.
    cancel::CancelToken caller;
    // Taken before the refresh starts, so the cancel waits for the new profile request and not the
    // one from the first refresh.
    const std::size_t count = service.requests_to("GET", kProfile).size() + 1;
    std::thread give_up([&] {
        service.wait_for_requests("GET", kProfile, count);
        caller.cancel();
    });
    // The promise is shared because the work can outlast the with_timeout call that started it,
    // and both sides need it alive.
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    // The work gets its own copies of the client and settings, so it does not depend on the
    // caller's objects after the caller has given up.
    auto result = runtime::with_timeout(
        std::chrono::seconds(30), caller,
        [client = client, settings = settings(token), finished](cancel::CancelToken cancel) {
            auth_gate::SignInScope scope;
            // Passing the token into the scope lets the refresh learn that its caller is gone and
            // refuse to store.
            scope.cancel = cancel;
            auto profile = ProfileService::refresh_profile(client, settings, scope);
            // Set after refresh_profile has returned, so a ready future means that nothing more
            // will be stored.
            finished->set_value();
            return profile;
        });
    give_up.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, runtime::TimeoutError::Kind::Cancelled);
    // The reply is let go once the caller has its Cancelled result, so it can reach nothing but an
    // abandoned refresh.
    service.release_stalls();
    // Without this wait the checks below could pass merely because the worker had not got as far
    // as storing.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(bound_id(), device);
    EXPECT_NE(stored_credential(), "cred-late");
    EXPECT_FALSE(std::filesystem::exists(profile_cache::profile_cache_path()));
}

}  // namespace
}  // namespace zilvo::profile_service
