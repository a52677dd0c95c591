/*
 * Sends web ticket, managed configuration, diagnostics and telemetry requests to a test service
 * and checks both what arrived there and what the client returned. The usual order is to queue an
 * answer for a method and path, make the call, then compare the value or error text; where nothing
 * is queued, the service answers by itself. The fixture supplies the service, an ordinary client
 * and an impatient one for time-outs. Changes to the service that are not undone, such as closing
 * its listener, come last in their tests.
 */
#include <gtest/gtest.h>

#include "service/backend_client.hpp"
#include "service/service_fixture.hpp"

namespace zilvo::backend_client {
namespace {

using nlohmann::json;
using test_service::Answer;

// These paths serve both to queue answers and to look up recorded requests, so they must match
// what the client sends.
constexpr const char* kTicket = "/api/app/auth/web-ticket";
constexpr const char* kProfile = "/api/app/profile/session";
constexpr const char* kDiagnostics = "/api/app/diagnostics";
constexpr const char* kPreauth = "/api/app/diagnostics/preauth";

class RequestsTest : public testing_support::ServiceTest {
  protected:
    // Runs after the base class is built, so the service already exists. GoogleTest makes a new
    // fixture object per test, which gives each test its own account.
    std::string token = service.add_account();

    // Built afresh on each call with fixed values, so a test can send one copy and compare the
    // received body with another.
    static json notice() {
        return {{"appVersion", "2.5.1"},
                {"event", "error_report"},
                {"eventId", "0b6f4c1e-8f51-4c39-9a3e-2a9f6f3c8d10"},
                {"platform", "windows"}};
    }
};

// ---- web ticket -------------------------------------------------------------------------------

TEST_F(RequestsTest, WebTicketMainPath) {
    // The first argument names a foreign host, yet the request must still reach the test service.
    auto ticket = client.create_web_ticket("https://elsewhere.example", token);
    ASSERT_TRUE(ticket) << ticket.error().display();
    // Comparing with the ticket the service recorded shows that the value came from its answer.
    // The at(0) calls throw when nothing was recorded, which fails the test instead of reading
    // past the end.
    EXPECT_EQ(service.web_tickets().at(0), *ticket);
    const auto sent = service.requests_to("POST", kTicket).at(0);
    EXPECT_EQ(sent.refusal, "");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + token);
    EXPECT_EQ(sent.header("cache-control"), "no-store");
    // Eleven is the count for a device without a backend binding; a bound device with a credential
    // sends two more.
    EXPECT_EQ(sent.headers_with_prefix("x-zilvo-").size(), 11u);
    EXPECT_EQ(sent.body, "");
}

TEST_F(RequestsTest, WebTicketFailures) {
    // A token of blanks counts as no token, and the call fails before anything is sent. This must
    // stay ahead of the other cases, because the check below expects an empty request log.
    auto blank = client.create_web_ticket("", " \t ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().display(), "profile token is not connected");
    EXPECT_TRUE(service.requests().empty());

    // The expected side holds either the ticket or the exact display text of the error.
    struct Case {
        Answer answer;
        std::expected<std::string, std::string> expected;
    };
    // A missing ticket, a number and an array body all give the same error, while an empty string
    // is accepted as a ticket. The 401 body holds a detail that must not show up in the error
    // text.
    const Case cases[] = {
        {Answer::json(401, {{"error", "secret detail"}}),
         std::unexpected("web ticket denied: HTTP 401 Unauthorized")},
        {Answer::json(500, json::object()),
         std::unexpected("web ticket denied: HTTP 500 Internal Server Error")},
        {Answer::json(200, {{"ticket", 5}}), std::unexpected("web ticket missing")},
        {Answer::json(200, json::object()), std::unexpected("web ticket missing")},
        {Answer::json(200, json::array({"ticket"})), std::unexpected("web ticket missing")},
        {Answer::json(200, {{"ticket", ""}}), ""},
        {Answer::json(200, {{"ticket", "wt_1"}, {"other", 1}}), "wt_1"},
    };
    for (const Case& c : cases) {
        // One answer is queued for one call, so no case leaves an answer behind for the next.
        service.enqueue("POST", kTicket, c.answer);
        auto ticket = client.create_web_ticket("", token);
        if (c.expected) {
            ASSERT_TRUE(ticket) << ticket.error().display();
            EXPECT_EQ(*ticket, *c.expected);
        } else {
            ASSERT_FALSE(ticket);
            EXPECT_EQ(ticket.error().display(), c.expected.error());
        }
    }

    // Status 200 passes the status check, so the HTML fails later, when it is read as JSON. Only
    // the start of the text is compared, since the parser's own detail follows it.
    service.enqueue("POST", kTicket, Answer::html(200));
    auto html = client.create_web_ticket("", token);
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().display().starts_with("web ticket response failed: json error: "))
        << html.error().display();

    {
        // The hooks last for this block only, so the connect failure checked below runs without
        // them.
        http::ScopedTestHooks exact{exact_limits()};
        service.enqueue("POST", kTicket,
                        Answer::json(200, {{"ticket", "x"}}).delayed(test_service::kForever));
        auto slow = impatient.create_web_ticket("", token);
        ASSERT_FALSE(slow);
        EXPECT_TRUE(slow.error().display().starts_with("web ticket request failed: http timeout: "))
            << slow.error().display();
    }

    service.stop_listening();
    auto refused = client.create_web_ticket("", token);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().display().starts_with("web ticket request failed: http connect error: "))
        << refused.error().display();
}

// ---- managed configuration --------------------------------------------------------------------

TEST_F(RequestsTest, ManagedConfigurationMainPath) {
    // The blanks around the token must be gone by the time it is put into the authorization
    // header, as checked below.
    auto config =
        client.fetch_singbox_config("", "  " + token + " ", "nl-ams-1", "vless-reality-vision");
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_TRUE(config->is_object());
    const auto sent = service.requests_to("GET", kProfile).at(0);
    EXPECT_EQ(sent.refusal, "");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + token);
    EXPECT_EQ(sent.header("cache-control"), "no-cache, no-store");
    // Collected in the order received, so the comparison fixes the order as well as the set: three
    // keys for the configuration, then eleven for the device, fourteen in all.
    std::vector<std::string> keys;
    for (const auto& [key, value] : sent.query) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "server", "transport", "device_id",
                                              "legacy_device_id", "installation_id", "device_name",
                                              "device_os", "platform", "client_app",
                                              "client_version", "fingerprint_version",
                                              "fingerprint_hash", "device_public_key"}));
    EXPECT_EQ(sent.query_value("format"), "sing-box");
    EXPECT_EQ(sent.query_value("server"), "nl-ams-1");
    // The long mode name is reduced to the short value the query uses.
    EXPECT_EQ(sent.query_value("transport"), "reality");

    (void)client.fetch_singbox_config("", token, "nl-ams-1", "trojan");
    // A mode without a mapping is sent as "auto" rather than refused. Index 1 is the second
    // request to this path.
    EXPECT_EQ(service.requests_to("GET", kProfile).at(1).query_value("transport"), "auto");
}

TEST_F(RequestsTest, ManagedConfigurationFailures) {
    auto blank = client.fetch_singbox_config("", "", "nl-ams-1", "ws");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, BackendClientError::Kind::NotConnected);

    // These three statuses get their own error kind, so a caller can tell a refused sign-in from
    // other failures without reading the text.
    const std::pair<int, const char*> refusals[] = {
        {401, "desktop profile authorization rejected: HTTP 401 Unauthorized"},
        {403, "desktop profile authorization rejected: HTTP 403 Forbidden"},
        {410, "desktop profile authorization rejected: HTTP 410 Gone"},
    };
    for (const auto& [status, expected] : refusals) {
        service.enqueue("GET", kProfile, Answer::json(status, {{"error", "x"}}));
        auto config = client.fetch_singbox_config("", token, "nl-ams-1", "ws");
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().kind, BackendClientError::Kind::Rejected);
        EXPECT_EQ(config.error().display(), expected);
    }

    // The service's own 404 for a server it does not have, quoted.
    auto unknown = client.fetch_singbox_config("", token, "xx-none", "ws");
    ASSERT_FALSE(unknown);
    // Unlike the three refusals above, a 404 quotes the body. The expected prefix stops inside the
    // JSON, leaving the rest of the body open.
    EXPECT_TRUE(unknown.error().display().starts_with(
        R"(sing-box config failed: HTTP 404 Not Found; {"error":"not_available")"))
        << unknown.error().display();
    // The client's own words end right after the separator, so nothing the service wrote is part
    // of them.
    EXPECT_EQ(unknown.error().own_text(), "sing-box config failed: HTTP 404 Not Found; ");

    service.enqueue("GET", kProfile, Answer::html(200));
    auto html = client.fetch_singbox_config("", token, "nl-ams-1", "ws");
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().display().starts_with("sing-box json failed: json error: "));

    {
        http::ScopedTestHooks exact{exact_limits()};
        service.enqueue("GET", kProfile,
                        Answer::json(200, json::object()).delayed(test_service::kForever));
        auto slow = impatient.fetch_singbox_config("", token, "nl-ams-1", "ws");
        ASSERT_FALSE(slow);
        EXPECT_TRUE(slow.error().display().starts_with("sing-box config failed: http timeout: "))
            << slow.error().display();
    }

    // The handshake fails before any HTTP answer, so the error names TLS and no status. The mode
    // is not set back, which is why this step is last.
    service.set_tls_mode(test_service::TlsMode::WrongHost);
    auto wrong_host = client.fetch_singbox_config("", token, "nl-ams-1", "ws");
    ASSERT_FALSE(wrong_host);
    EXPECT_TRUE(
        wrong_host.error().display().starts_with("sing-box config failed: http tls error: "))
        << wrong_host.error().display();
}

// ---- diagnostics ------------------------------------------------------------------------------

TEST_F(RequestsTest, DiagnosticsWithoutSignInCarryNoIdentity) {
    // A missing sign-in and an empty one must behave alike: both reports go to the address for
    // clients that have not signed in.
    for (std::optional<std::string_view> sign_in :
         {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
        ASSERT_TRUE(client.send_desktop_diagnostics("", sign_in, notice()));
    }
    for (const auto& sent : service.requests_to("POST", kPreauth)) {
        EXPECT_EQ(sent.refusal, "");
        EXPECT_TRUE(sent.headers_with_prefix("x-zilvo-").empty());
        EXPECT_FALSE(sent.header("authorization"));
        EXPECT_EQ(sent.header("content-type"), "application/json");
        EXPECT_EQ(*sent.json_body(), notice());
    }
    // The loop above would also pass with no requests at all; this count proves that both calls
    // arrived.
    EXPECT_EQ(service.requests_to("POST", kPreauth).size(), 2u);
    EXPECT_EQ(service.diagnostics_notices().size(), 2u);
}

TEST_F(RequestsTest, DiagnosticsWithSignInCarryBearerAndIdentity) {
    // With a token the report goes to the other diagnostics path and carries the identity that the
    // reports without sign-in leave out.
    ASSERT_TRUE(client.send_desktop_diagnostics("", token, notice()));
    const auto sent = service.requests_to("POST", kDiagnostics).at(0);
    EXPECT_EQ(sent.refusal, "");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + token);
    EXPECT_EQ(sent.headers_with_prefix("x-zilvo-").size(), 11u);

    // A sign-in may also be a link. This one has nothing after the host's slash, so no token can
    // be taken from it and the call fails.
    auto bad_link = client.send_desktop_diagnostics("", "https://app.zilvo.example/", notice());
    ASSERT_FALSE(bad_link);
    EXPECT_EQ(bad_link.error().display(), "profile token is missing in link");
}

TEST_F(RequestsTest, DiagnosticsFailures) {
    // The three bodies cover the three summaries: an HTML page becomes a fixed sentence, blanks
    // become "empty response", and other text is quoted with its outer blanks removed.
    const std::pair<Answer, const char*> cases[] = {
        {Answer::html(502),
         "diagnostics upload failed: HTTP 502 Bad Gateway; "
         "server returned an HTML error page"},
        {Answer::text(500, " \n"),
         "diagnostics upload failed: HTTP 500 Internal Server Error; empty response"},
        {Answer::text(429, "  slow down  "),
         "diagnostics upload failed: HTTP 429 Too Many Requests; slow down"},
    };
    for (const auto& [answer, expected] : cases) {
        service.enqueue("POST", kPreauth, answer);
        auto sent = client.send_desktop_diagnostics("", std::nullopt, notice());
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().display(), expected);
    }
    // The service's own refusal of a malformed report.
    auto refused = client.send_desktop_diagnostics("", std::nullopt, json::object());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with(
        R"(diagnostics upload failed: HTTP 400 Bad Request; {"error":"invalid_notice")"));

    {
        http::ScopedTestHooks exact{exact_limits()};
        // The delayed answer is a success status, so only the time limit can make this call fail.
        service.enqueue("POST", kPreauth, Answer::empty(204).delayed(test_service::kForever));
        auto slow = impatient.send_desktop_diagnostics("", std::nullopt, notice());
        ASSERT_FALSE(slow);
        EXPECT_TRUE(slow.error().display().starts_with("diagnostics upload failed: http timeout: "))
            << slow.error().display();
    }

    service.stop_listening();
    auto down = client.send_desktop_diagnostics("", std::nullopt, notice());
    ASSERT_FALSE(down);
    EXPECT_TRUE(
        down.error().display().starts_with("diagnostics upload failed: http connect error: "))
        << down.error().display();
}

// Bodies that are not read are not waited for; error bodies quoted in a text are given up on
// soon, keeping the status.
TEST_F(RequestsTest, StalledBodiesAreNotWaitedFor) {
    // The stall begins at body byte 0: status and headers arrive, but none of the body does.
    const auto stalled = [](Answer answer) {
        return answer.stalled_mid_body(0, test_service::kForever);
    };
    service.enqueue("POST", kTicket, stalled(Answer::json(401, {{"error", "x"}})));
    // The 401 text needs nothing from the body, so the call must return while the body is still
    // held back.
    auto denied = before_stalls_end([&] { return client.create_web_ticket("", token); });
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().display(), "web ticket denied: HTTP 401 Unauthorized");

    for (int status : {401, 410}) {
        service.enqueue("GET", kProfile, stalled(Answer::json(status, {{"error", "x"}})));
        auto refused = before_stalls_end(
            [&] { return client.fetch_singbox_config("", token, "nl-ams-1", "ws"); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, BackendClientError::Kind::Rejected);
        // The status number is kept in the error as well as in its text.
        EXPECT_EQ(refused.error().status, status);
    }

    // This client has short limits for reading an excerpt. A 404 text does quote the body, so the
    // client waits briefly, gets no bytes and ends the text after the separator.
    const auto brief = BackendClient::create(testing_support::brief_excerpt_limits());
    service.enqueue("GET", kProfile, stalled(Answer::json(404, {{"error", "x"}})));
    auto missing =
        before_stalls_end([&] { return brief.fetch_singbox_config("", token, "nl-ams-1", "ws"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "sing-box config failed: HTTP 404 Not Found; ");

    service.enqueue("POST", kPreauth, stalled(Answer::text(503, "busy")));
    auto busy = before_stalls_end(
        [&] { return brief.send_desktop_diagnostics("", std::nullopt, notice()); });
    ASSERT_FALSE(busy);
    // The same lack of bytes reads differently here, because diagnostics passes the body through
    // the summary, which names an empty one.
    EXPECT_EQ(busy.error().display(),
              "diagnostics upload failed: HTTP 503 Service Unavailable; empty response");

    // A success is all the upload needs.
    service.enqueue("POST", kPreauth, stalled(Answer::json(200, {{"ok", true}})));
    EXPECT_TRUE(before_stalls_end(
        [&] { return client.send_desktop_diagnostics("", std::nullopt, notice()); }));
}

// ---- telemetry --------------------------------------------------------------------------------

TEST_F(RequestsTest, TelemetryBatchRequest) {
    const json batch = {{"appVersion", "2.5.1"},
                        {"events", json::array()},
                        {"platform", "windows"},
                        {"schema", 1},
                        {"sessionId", "0b6f4c1e-8f51-4c39-9a3e-2a9f6f3c8d10"}};
    // This call only builds the request; sending it is a separate step through the client's HTTP
    // object, done below.
    auto request = client.telemetry_request("", token, batch);
    ASSERT_TRUE(request) << request.error().display();
    EXPECT_EQ(request->url, "https://app.zilvo.example/api/app/telemetry");
    // The time limit travels inside the request, so whoever sends it needs no telemetry setting of
    // their own.
    EXPECT_EQ(request->total_timeout, client.limits().telemetry);
    auto answer = client.http().send(*request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
    const auto sent = service.requests_to("POST", "/api/app/telemetry").at(0);
    EXPECT_EQ(sent.refusal, "");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + token);
    EXPECT_EQ(sent.headers_with_prefix("x-zilvo-").size(), 11u);
    EXPECT_EQ(service.telemetry_batches().at(0), batch);

    // The space in the host makes the link invalid, so the failure comes while building and there
    // is no request to send.
    auto bad = client.telemetry_request("", "https://exa mple.com/t", batch);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid profile link: invalid domain character");
    // The default is read from a client created without arguments, not from the fixture's, whose
    // limits may be set differently.
    EXPECT_EQ(BackendClient::create().limits().telemetry, std::chrono::milliseconds(4'000));
}

}  // namespace
}  // namespace zilvo::backend_client
