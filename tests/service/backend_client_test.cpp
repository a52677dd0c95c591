/*
 * Checks the backend client from its text helpers up to whole profile requests. The first group
 * calls the pure functions for tokens, transports, error texts, addresses and headers, with no
 * service involved. The second stores or breaks a device identity, fetches a profile and inspects
 * the headers and query that arrived. The third covers the profile fetch itself: its result, its
 * error for each stage of failure, and cancellation. The identity tests change stored state or the
 * environment before the fetch, because the request must pick that state up.
 */
#include "service/backend_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/service_fixture.hpp"
#include "support/text.hpp"

namespace zilvo::backend_client {
namespace {

using device_identity_service::DeviceIdentityService;
using test_service::Answer;
using testing_support::ServiceTest;

constexpr const char* kProfilePath = "/api/app/profile/session";

// Order matters, because whole lists are compared. Names are in lower case to match what names()
// returns. Tests that expect more or fewer headers work on a copy.
const std::vector<std::string> kElevenHeaders = {
    "x-zilvo-client-app",       "x-zilvo-client-capabilities", "x-zilvo-client-version",
    "x-zilvo-os-version",       "x-zilvo-device-name",         "x-zilvo-platform",
    "x-zilvo-installation-id",  "x-zilvo-legacy-device-id",    "x-zilvo-fingerprint-version",
    "x-zilvo-fingerprint-hash", "x-zilvo-device-public-key",
};

// HTTP header names ignore case, so they are lowered before comparison. Order and duplicates are
// kept, so a header sent twice would show.
std::vector<std::string> names(const test_service::HeaderList& headers) {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers) {
        out.push_back(text::ascii_lower(name));
    }
    return out;
}

// Query keys are compared exactly as sent, without changing case, and keep their order and
// duplicates.
std::vector<std::string> keys(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    for (const auto& [key, value] : pairs) {
        out.push_back(key);
    }
    return out;
}

// ---- texts ------------------------------------------------------------------------------------

TEST(BackendClientText, ProfileTokenOfLinksAndBareTokens) {
    struct Case {
        std::string link;
        std::expected<std::string, std::string> expected;
    };
    // Only a lower-case https scheme marks a link; the upper-case one comes back whole as a bare
    // token. Query and fragment are dropped, but percent escapes stay: "a%20b" is not decoded.
    // Empty input succeeds with an empty token, so a caller that needs a token has to check for
    // that itself.
    const Case cases[] = {
        {"  tok-1 \n", "tok-1"},
        {"", ""},
        {"HTTPS://app.zilvo.example/p/abc", "HTTPS://app.zilvo.example/p/abc"},
        {"https://app.zilvo.example/p/abc", "abc"},
        {"https://other.example/p/a%20b?x=1#frag", "a%20b"},
        {"https://app.zilvo.example/p/", std::unexpected("profile token is missing in link")},
        {"https://app.zilvo.example", std::unexpected("profile token is missing in link")},
        {"https://exa mple.com/x",
         std::unexpected("invalid profile link: invalid domain character")},
    };
    for (const Case& c : cases) {
        // Comparing two expected values checks success or failure together with the content, so a
        // right text on the wrong side still fails.
        EXPECT_EQ(profile_token(c.link), c.expected) << c.link;
    }
}

TEST(BackendClientText, TransportQueryValues) {
    // Matching respects case: "WS" falls to "auto" while "ws" does not. Plain "vless" means
    // reality, yet longer names that contain it, such as "vless-ws-tls" and "vless-grpc", follow
    // their more specific part.
    const std::pair<const char*, const char*> cases[] = {
        {"ws", "ws"},
        {"vless-ws-tls", "ws"},
        {"websocket", "ws"},
        {"hysteria2", "hy2"},
        {"hy2", "hy2"},
        {"vless-grpc", "grpc"},
        {"xhttp", "xhttp"},
        {"vless-reality-vision", "reality"},
        {"vless", "reality"},
        {"finalmask", "vless-encryption"},
        {"vless-encryption-finalmask", "vless-encryption"},
        {"WS", "auto"},
        {"auto", "auto"},
        {"", "auto"},
        {"trojan", "auto"},
    };
    for (const auto& [mode, value] : cases) {
        EXPECT_EQ(transport_query(mode), value) << mode;
    }
}

TEST(BackendClientText, ErrorBodySummaryAndExcerpt) {
    EXPECT_EQ(summarize_http_error_body(" \n\t "), "empty response");
    EXPECT_EQ(summarize_http_error_body(""), "empty response");
    // Leading blanks are skipped before the page is recognised. The doctype marker matches in
    // upper case only, so the lower-case form below is returned as ordinary text.
    EXPECT_EQ(summarize_http_error_body("  <!DOCTYPE html><p>x"),
              "server returned an HTML error page");
    EXPECT_EQ(summarize_http_error_body("<html><body>"), "server returned an HTML error page");
    EXPECT_EQ(summarize_http_error_body("<!doctype html>"), "<!doctype html>");
    EXPECT_EQ(summarize_http_error_body("  busy  "), "busy");

    // Each letter takes two bytes in UTF-8, so 500 letters are 1000 bytes. The limit counts
    // characters: 400 letters, or 800 bytes, remain. A limit of 400 bytes would leave just 200
    // letters.
    std::string long_body;
    for (int i = 0; i < 500; ++i) {
        long_body += "ж";
    }
    EXPECT_EQ(text::char_count(summarize_http_error_body(long_body)), 400u);
    EXPECT_EQ(text::char_count(body_excerpt(" " + long_body)), 400u);
    // The excerpt keeps the leading space, so its 400 characters are that space and 399 letters.
    // The summary trims first.
    EXPECT_TRUE(body_excerpt(" " + long_body).starts_with(" "));

    // Error texts may be shown or logged, so the credential's value must be removed whether the
    // body is excerpted or summarised.
    const std::string secret = R"({"error":"x","deviceCredential":"s3cr3t-value-123"})";
    EXPECT_EQ(body_excerpt(secret).find("s3cr3t-value-123"), std::string::npos);
    EXPECT_EQ(summarize_http_error_body(secret).find("s3cr3t-value-123"), std::string::npos);
}

TEST(BackendClientText, DeviceAddressesStayOnTheFixedBase) {
    // Neither the base argument nor the link's host may change the address, and registering needs
    // no token, as the empty link shows.
    for (const char* link :
         {"bare-token", "", "HTTPS://evil.example/x", "https://evil.example/p/token"}) {
        auto address = device_register_url("https://evil.example", link);
        ASSERT_TRUE(address) << link;
        EXPECT_EQ(address->href(), "https://app.zilvo.example/api/v2/devices/register");
    }
    EXPECT_EQ(device_lease_url("", "t")->href(), "https://app.zilvo.example/api/v2/devices/lease");
    EXPECT_EQ(profile_url("x")->href(), "https://app.zilvo.example/api/app/profile/session");
    // The host of a link is not used for the address, but a malformed link is still an error
    // rather than being ignored.
    EXPECT_EQ(device_lease_url("", "https://exa mple.com/t").error(),
              "invalid profile link: invalid domain character");
    EXPECT_EQ(desktop_diagnostics_url("", std::nullopt)->href(),
              "https://app.zilvo.example/api/app/diagnostics/preauth");
    // An empty sign-in counts as none, the same as a missing one.
    EXPECT_EQ(desktop_diagnostics_url("", "")->href(),
              "https://app.zilvo.example/api/app/diagnostics/preauth");
    EXPECT_EQ(desktop_diagnostics_url("", "tok")->href(),
              "https://app.zilvo.example/api/app/diagnostics");
}

TEST(BackendClientText, InsertHeaderRefusesControlBytes) {
    // A tab and UTF-8 bytes are allowed in a value; line feed, carriage return and DEL are not. A
    // refused header is simply left out, and the others stay.
    http::Headers headers;
    insert_header(headers, "x-a", "one\ttab");
    insert_header(headers, "x-b", "line\nfeed");
    insert_header(headers, "x-c", "carriage\rreturn");
    insert_header(headers, "x-d", "del\x7f");
    insert_header(headers, "x-e", "Рабочий ПК");
    // A repeated name overwrites the value in place. Of six calls three are refused and one
    // replaces, which leaves two entries with "x-a" still first.
    insert_header(headers, "x-a", "replaced");
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].name, "x-a");
    EXPECT_EQ(headers[0].value, "replaced");
    EXPECT_EQ(headers[1].value, "Рабочий ПК");
}

TEST(BackendClientText, ErrorDisplayTexts) {
    EXPECT_EQ(BackendClientError::rejected(401).display(),
              "desktop profile authorization rejected: HTTP 401 Unauthorized");
    // A status without a known reason phrase gets a placeholder, so the text keeps its shape.
    EXPECT_EQ(BackendClientError::rejected(499).display(),
              "desktop profile authorization rejected: HTTP 499 <unknown status code>");
    EXPECT_EQ(BackendClientError::not_connected().display(), "profile token is not connected");
    // The quoted part names a different status on purpose: the display joins both, but own_text()
    // must show just the 500, so a search in it cannot be misled by the service's words.
    auto quoted = BackendClientError::quoting("device lease failed: HTTP 500; ", "HTTP 401");
    EXPECT_EQ(quoted.display(), "device lease failed: HTTP 500; HTTP 401");
    EXPECT_EQ(quoted.own_text(), "device lease failed: HTTP 500; ");
    EXPECT_EQ(user_agent(), "ZILVO VPN Desktop/2.5.1");
}

// ---- the device identity on the wire ----------------------------------------------------------

class DeviceWireTest : public ServiceTest {};

TEST_F(DeviceWireTest, UnboundDeviceSendsElevenHeadersAndTheLegacyIdAsDeviceId) {
    const std::string token = service.add_account();
    ASSERT_TRUE(client.fetch_profile("", token));
    // Loading after the fetch returns the identity the request used, so the values sent can be
    // compared with the stored ones.
    auto identity = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(identity);
    const auto sent = service.requests_to("GET", kProfilePath).at(0);
    EXPECT_EQ(sent.refusal, "");
    EXPECT_EQ(names(sent.headers_with_prefix("x-zilvo-")), kElevenHeaders);
    EXPECT_EQ(sent.header("x-zilvo-device-name"), "Рабочий ПК");
    EXPECT_EQ(sent.header("x-zilvo-client-capabilities"),
              "managed-sing-box-config-v1,offline-uri-fallback-v1,transport-capabilities-v1");
    EXPECT_EQ(sent.header("x-zilvo-platform"), "windows");
    EXPECT_EQ(sent.header("x-zilvo-os-version"), "Windows");
    EXPECT_EQ(sent.header("x-zilvo-fingerprint-version"), "2");
    EXPECT_EQ(sent.header("x-zilvo-fingerprint-hash"), identity->fingerprint_hash);
    EXPECT_TRUE(identity->fingerprint_hash.starts_with("fp_v2:"));

    EXPECT_EQ(
        keys(sent.query),
        (std::vector<std::string>{"device_id", "legacy_device_id", "installation_id", "device_name",
                                  "device_os", "platform", "client_app", "client_version",
                                  "fingerprint_version", "fingerprint_hash", "device_public_key"}));
    // Without a backend binding there is no assigned id, so the legacy id fills device_id too.
    EXPECT_EQ(sent.query_value("device_id"), identity->legacy_device_id);
    EXPECT_EQ(sent.query_value("device_os"), "windows");
    // The query is form encoded: the space becomes "+" and each letter its UTF-8 bytes, so the
    // first letter is %D0%A0. The header above carries the same name unencoded.
    EXPECT_NE(
        sent.raw_query.find("device_name=%D0%A0%D0%B0%D0%B1%D0%BE%D1%87%D0%B8%D0%B9+%D0%9F%D0%9A"),
        std::string::npos)
        << sent.raw_query;
    EXPECT_NE(sent.raw_query.find("fingerprint_hash=fp_v2%3A"), std::string::npos);
    // The system version goes out as a header but must not appear in the query.
    EXPECT_EQ(sent.raw_query.find("os_version"), std::string::npos);
}

TEST_F(DeviceWireTest, BoundDeviceWithCredentialSendsThirteenHeaders) {
    const std::string token = service.add_account();
    // The fixture's client already exists at this point, so the test also shows that the binding
    // is read after the client was made.
    ASSERT_TRUE(DeviceIdentityService::save_backend_binding("dev-1", "cred-1"));
    ASSERT_TRUE(client.fetch_profile("", token));
    const auto sent = service.requests_to("GET", kProfilePath).at(0);
    auto expected = kElevenHeaders;
    expected.push_back("x-zilvo-device-id");
    expected.push_back("x-zilvo-device-credential");
    EXPECT_EQ(names(sent.headers_with_prefix("x-zilvo-")), expected);
    EXPECT_EQ(sent.header("x-zilvo-device-id"), "dev-1");
    EXPECT_EQ(sent.header("x-zilvo-device-credential"), "cred-1");
    // The assigned id now takes the place of the legacy id in the query.
    EXPECT_EQ(sent.query_value("device_id"), "dev-1");
    // The credential may travel as a header but not in the address, where it could end up in logs.
    EXPECT_EQ(sent.raw_query.find("cred-1"), std::string::npos);
}

TEST_F(DeviceWireTest, DeviceNameWithLineFeedLeavesOutOnlyThatHeader) {
    // The line feed makes the name unfit for a header, so ten of the eleven remain. The query can
    // still carry it, because encoding turns the line feed into an escape.
    env.set("COMPUTERNAME", "Desk\nTop");
    const std::string token = service.add_account();
    (void)client.fetch_profile("", token);
    const auto sent = service.requests_to("GET", kProfilePath).at(0);
    auto expected = kElevenHeaders;
    std::erase(expected, "x-zilvo-device-name");
    EXPECT_EQ(names(sent.headers_with_prefix("x-zilvo-")), expected);
    EXPECT_EQ(sent.query_value("device_name"), "Desk\nTop");
}

TEST_F(DeviceWireTest, IdentityThatCannotLoadLeavesHeadersAndQueryOut) {
    // An output stream does not create missing directories; without this step the broken file
    // would silently not be written.
    std::filesystem::create_directories(
        device_identity_service::binding_store_path().parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // fetch reads it.
    std::ofstream(device_identity_service::binding_store_path()) << "{broken";
    const std::string token = service.add_account();
    auto profile = client.fetch_profile("", token);
    ASSERT_FALSE(profile);
    // The failed load is not itself reported. The request goes out without identity, and the error
    // comes from the service's refusal.
    EXPECT_EQ(profile.error().display(), "profile request failed: HTTP 400 Bad Request");
    const auto sent = service.requests_to("GET", kProfilePath).at(0);
    EXPECT_TRUE(sent.headers_with_prefix("x-zilvo-").empty());
    EXPECT_TRUE(sent.query.empty());
}

// ---- the profile request ----------------------------------------------------------------------

class FetchProfileTest : public ServiceTest {
  protected:
    std::string token = service.add_account();
};

TEST_F(FetchProfileTest, FetchesTheDocumentWithBearerAndNoCache) {
    auto profile = client.fetch_profile("https://elsewhere.example", token);
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_EQ(profile->user.display_name, "Тестовый пользователь");
    EXPECT_FALSE(profile->servers.empty());
    const auto sent = service.requests_to("GET", kProfilePath).at(0);
    // The foreign base argument above had no effect: the client still asked for the fixed host.
    EXPECT_EQ(sent.server_name, "app.zilvo.example");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + token);
    EXPECT_EQ(sent.header("cache-control"), "no-cache, no-store");
    EXPECT_EQ(sent.header("user-agent"), "ZILVO VPN Desktop/2.5.1");
}

TEST_F(FetchProfileTest, EveryUnexpectedStatusNamesOnlyTheStatus) {
    // Here 401, 403 and 410 are ordinary message errors, unlike in the managed configuration
    // request, where they count as rejected. The 302 is reported, not followed.
    const std::pair<int, const char*> cases[] = {
        {401, "profile request failed: HTTP 401 Unauthorized"},
        {403, "profile request failed: HTTP 403 Forbidden"},
        {404, "profile request failed: HTTP 404 Not Found"},
        {409, "profile request failed: HTTP 409 Conflict"},
        {410, "profile request failed: HTTP 410 Gone"},
        {500, "profile request failed: HTTP 500 Internal Server Error"},
        {503, "profile request failed: HTTP 503 Service Unavailable"},
        {302, "profile request failed: HTTP 302 Found"},
        {599, "profile request failed: HTTP 599 <unknown status code>"},
    };
    for (const auto& [status, expected] : cases) {
        // The body mentions a 401 of its own, so the exact comparison would fail if any of it got
        // into the error text.
        service.enqueue("GET", kProfilePath, Answer::text(status, "secret body HTTP 401"));
        auto profile = client.fetch_profile("", token);
        ASSERT_FALSE(profile) << status;
        EXPECT_EQ(profile.error().display(), expected);
        EXPECT_EQ(profile.error().kind, BackendClientError::Kind::Message);
    }
}

TEST_F(FetchProfileTest, UnreadableDocumentsFailAsJson) {
    // Three ways to fail after a 200: a body that is not JSON, an empty body, and valid JSON with
    // a field of the wrong type.
    for (Answer answer : {Answer::html(200), Answer::text(200, ""),
                          Answer::json(200, {{"profileSchema", "two"}})}) {
        service.enqueue("GET", kProfilePath, answer);
        auto profile = client.fetch_profile("", token);
        ASSERT_FALSE(profile);
        EXPECT_TRUE(profile.error().display().starts_with("profile json failed: json error: "))
            << profile.error().display();
    }
}

TEST_F(FetchProfileTest, TransportFailuresAndTimeOuts) {
    {
        // The hooks end with this block, so the later failures run under the usual settings.
        http::ScopedTestHooks exact{exact_limits()};
        service.enqueue("GET", kProfilePath, Answer::empty(200).delayed(test_service::kForever));
        auto slow = impatient.fetch_profile("", token);
        ASSERT_FALSE(slow);
        EXPECT_TRUE(slow.error().display().starts_with(
            "profile request failed: http timeout: https://app.zilvo.example"))
            << slow.error().display();
    }

    // The 200 arrives but the body ends after 10 bytes. The error therefore names the reading
    // stage with a transport cause, not a parser message about half a document.
    auto document = service.default_profile(token).dump();
    service.enqueue("GET", kProfilePath,
                    Answer::text(200, document, "application/json").cut_after(10));
    auto cut = client.fetch_profile("", token);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().display().starts_with("profile json failed: http request error: "))
        << cut.error().display();

    service.set_tls_mode(test_service::TlsMode::UnknownCa);
    auto untrusted = client.fetch_profile("", token);
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().display().starts_with("profile request failed: http tls error: "))
        << untrusted.error().display();
    // Restored so that the next step differs from a working request in the closed listener alone.
    service.set_tls_mode(test_service::TlsMode::Trusted);

    service.stop_listening();
    auto refused = client.fetch_profile("", token);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().display().starts_with("profile request failed: http connect error: "))
        << refused.error().display();
}

TEST_F(FetchProfileTest, RefusalWithAStalledBodyIsReportedAtOnce) {
    // The status alone decides the outcome, so the call must return although no byte of the body
    // ever comes.
    service.enqueue(
        "GET", kProfilePath,
        Answer::json(401, {{"error", "x"}}).stalled_mid_body(0, test_service::kForever));
    auto refused = before_stalls_end([&] { return client.fetch_profile("", token); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "profile request failed: HTTP 401 Unauthorized");
    EXPECT_EQ(refused.error().status, 401);
}

TEST_F(FetchProfileTest, TokenWithLineBreakNeverReachesAHeader) {
    // Drops anything recorded earlier, so that the final check speaks for these two attempts
    // alone.
    service.clear_requests();
    // One token has a break in the middle, the other just at its end. The trailing one is not
    // trimmed away but refused like the first, before a request is sent.
    for (const std::string& bad : {token + "\r\nX-Injected: 1", token + "\n"}) {
        auto profile = client.fetch_profile("", bad);
        ASSERT_FALSE(profile);
        EXPECT_TRUE(
            profile.error().display().starts_with("profile request failed: http invalid header"))
            << profile.error().display();
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(FetchProfileTest, CancelledRequestStopsAtOnce) {
    service.enqueue("GET", kProfilePath, Answer::empty(200).delayed(test_service::kForever));
    cancel::CancelToken cancel;
    // Waits until the service has seen the request, so the cancel strikes a call in progress and
    // not one that has yet to start.
    std::thread canceller([&] {
        service.wait_for_requests("GET", kProfilePath);
        cancel.cancel();
    });
    auto profile = client.fetch_profile("", token, cancel);
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole program.
    canceller.join();
    ASSERT_FALSE(profile);
    EXPECT_TRUE(
        profile.error().display().starts_with("profile request failed: http request cancelled"))
        << profile.error().display();
}

}  // namespace
}  // namespace zilvo::backend_client
