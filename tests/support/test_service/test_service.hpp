#pragma once

// Substitute ZILVO service: an HTTPS/1.1 server on 127.0.0.1 that answers the desktop client's
// requests like the real service, records every request, and can be told to misbehave.
//
// Quick start
//   zilvo::test_service::TestService service;          // new CA + certificate, free port, running
//   std::string token = service.add_account();         // a signed-in account
//   // Build the client under test with the HTTP layer's test options:
//   //   trust service.ca_pem(), route every entry of service.connect_to_entries()
//   //   ("app.zilvo.example:443:127.0.0.1:<port>", ...) — the client keeps its real URLs.
//   ... run the client ...
//   auto profile_requests = service.requests_to("GET", "/api/app/profile/session");
//   EXPECT_EQ(profile_requests.at(0).header("authorization"), "Bearer " + token);
//
// Default behaviour (see service_hosts.hpp for the hosts; every path works on every host):
//   POST /api/app/auth/desktop           sign-in steps start/status/code/cancel/cancel_code;
//                                        drive them with open_login/approve_login/expire_login
//                                        and add_login_code
//   POST /api/app/auth/desktop/session   {"action":"finalize"|"revoke"} with the bearer -> 204
//   POST /api/v2/devices/register        identity body; answers a challenge first, then checks
//                                        the Ed25519 signature and issues id + credential
//   POST /api/v2/devices/lease           204, or 403 {"deviceAccess":{"status":...}} with
//                                        "credential_expired", "unknown", "revoked",
//                                        "subscription_disabled"
//   GET  /api/app/profile/session        profile document; with format=sing-box&server&transport
//                                        a managed sing-box configuration
//   POST /api/app/auth/web-ticket        {"ticket":"wt_..."}
//   POST /api/app/diagnostics[/preauth]  notice {appVersion,event,eventId,platform} -> 204
//   POST /api/app/telemetry              batch {appVersion,events,platform,schema,sessionId} -> 204
//   GET  /api/ping                       204
//   GET  /api/app/updates/windows/<v>    manifest (default: latestVersion <v>, no update)
//   anything else                        404 {"error":"not_found"}
// Refusals follow what a real service checks: 401 for a missing/unknown/revoked bearer token,
// 400 for a malformed device header set, device query or body, 403 for a failed challenge or
// the device limit. Each refused request records its reason in RecordedRequest::refusal.
// Register, lease and profile require the device header set (x-zilvo-device-name may be left
// out); session, web ticket, telemetry and signed-in diagnostics check it only when one is sent.
// The fingerprint must be the scheme-2 hash over hosts::kFingerprintLabel, the installation id
// and the public key. Sign-in statuses: "pending", "opened", "authenticated" (with "credential"),
// "expired", "revoked"; unknown codes answer "expired".
// A request whose TLS handshake failed is never recorded.
//
// Programmed answers take precedence over the default, per route (method + path, no query):
// first the queue of one-shot answers (enqueue), then the standing answer (set_answer).
// Answer covers status, headers, body, delays before the status line and in the middle of the
// body, cutting the body short and dropping the connection without any answer. Delays end
// early when the service stops or release_stalls() is called.
//
// Connection-level failures: stop_listening()/resume_listening() (connection refused on the same
// port) and set_tls_mode() (certificate from an unknown CA, or for another host name).
//
// Every connection gets "connection: close": each request is a fresh TCP + TLS connection, so a
// changed TLS mode or a stopped listener applies to the very next request.
// Creating a TestService ignores SIGPIPE for the whole process (writes to a closed peer); it
// throws std::runtime_error when it cannot start. Control calls that name an account, a sign-in
// request or a device of this service throw when there is no such thing (a mistake in the test).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service_hosts.hpp"

namespace zilvo::test_service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Long enough to outlast any client time-out; stopping the service still ends it at once.
inline constexpr std::chrono::milliseconds kForever = std::chrono::hours(1);

struct RecordedRequest {
    std::string method;
    std::string target;     // request target exactly as sent ("/path?query")
    std::string path;       // target before "?", not decoded
    std::string raw_query;  // target after "?", not decoded ("" when none)
    std::vector<std::pair<std::string, std::string>> query;  // form-decoded pairs, in order
    HeaderList headers;  // in the order received, names as sent, values trimmed
    std::string body;
    std::string server_name;       // TLS SNI name sent by the client
    bool resumed_session = false;  // its connection resumed an earlier TLS session
    std::string refusal;           // why the default behaviour refused it ("" when it did not)
    bool programmed = false;       // answered by enqueue/set_answer instead of the default

    // First header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // Every header whose name starts with `prefix` (case-insensitive), in order.
    HeaderList headers_with_prefix(std::string_view prefix) const;
    // First query value of that key (decoded), or nothing.
    std::optional<std::string> query_value(std::string_view key) const;
    // The body parsed as JSON; nothing when it is not JSON.
    std::optional<nlohmann::json> json_body() const;
};

struct Answer {
    int status = 200;
    std::string reason;  // empty: the standard reason phrase
    HeaderList headers;  // sent as given, after the status line
    std::string body;
    std::chrono::milliseconds delay_before_status{0};
    // Send this many body bytes, wait `pause_mid_body`, then the rest.
    std::optional<std::size_t> pause_after_bytes;
    std::chrono::milliseconds pause_mid_body{0};
    // Close the connection after this many body bytes (the declared length stays the full one).
    std::optional<std::size_t> cut_after_bytes;
    // Declared content-length; nothing: the body's size.
    std::optional<std::size_t> content_length;
    // Read the request, then close the connection without sending a single byte.
    bool drop_connection = false;

    static Answer json(int status, const nlohmann::json& body);
    static Answer text(int status, std::string body, std::string content_type = "text/plain");
    static Answer html(int status, std::string body =
                                       "<!DOCTYPE html><html><body>Bad gateway"
                                       "</body></html>");
    static Answer empty(int status = 204);
    static Answer redirect(int status, std::string location);
    static Answer dropped();

    Answer& with_header(std::string name, std::string value);
    Answer& delayed(std::chrono::milliseconds delay);
    Answer& stalled_mid_body(std::size_t after_bytes, std::chrono::milliseconds pause);
    Answer& cut_after(std::size_t bytes);
};

enum class TlsMode {
    Trusted,    // certificate from the service's CA for every service host
    UnknownCa,  // same host names, signed by a CA nobody trusts
    WrongHost,  // signed by the service's CA, but only for "other.zilvo.invalid"
};

// An account of the default behaviour. The service fills in ids; tests may replace the profile.
struct AccountSetup {
    std::string display_name = "Тестовый пользователь";
    unsigned device_limit = 5;
    bool subscription_disabled = false;
    std::string token;  // empty: a fresh random token
};

struct DeviceRecord {
    std::string id;
    std::string account_token;
    std::string public_key;  // 64 hex digits
    std::string installation_id;
    std::string legacy_device_id;
    std::string fingerprint;
    std::string name;
    std::string os_version;
    std::string credential;  // the credential issued last
    bool credential_valid = true;
    bool revoked = false;
    unsigned registrations = 0;
};

struct LoginRecord {
    std::string selector;
    std::string secret;
    std::string state;  // "pending", "opened", "authenticated", "expired", "revoked"
    std::string token;  // issued credential once approved
};

struct ServiceOptions {
    // New devices must answer a challenge before they get a credential.
    bool challenge_new_devices = true;
    // A "status" poll of a pending sign-in approves it at once with a fresh account.
    bool auto_approve_logins = false;
    // 0: any free port.
    std::uint16_t port = 0;
    // When set, a six-digit code that gets used or cancelled gives way to a fresh one, for a new
    // session of the same account holder, and the fresh code is told here (the demo prints it,
    // so a user who signed out can sign in again).
    std::function<void(const std::string& code)> renew_login_codes;
    // Further host names the trusted certificate covers (hosts a test routes here besides the
    // service's own, such as public endpoints the client probes).
    std::vector<std::string> extra_hosts;
    // Ordinary answers leave the connection open for the client's next request, as the real
    // service does. Off by default: a test's change of TLS mode or listener then applies to the
    // very next request.
    bool keep_connections = false;
};

class TestService {
  public:
    TestService();
    explicit TestService(ServiceOptions options);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    std::uint16_t port() const;
    const std::string& ca_pem() const;
    // "host:443:127.0.0.1:port" for every service host (libcurl CURLOPT_CONNECT_TO form).
    std::vector<std::string> connect_to_entries() const;
    // Writes the CA certificate as PEM; false when the file cannot be written.
    bool write_ca_file(const std::string& path) const;

    // Programmed answers, per method and path (without query).
    void enqueue(std::string method, std::string path, Answer answer);
    void set_answer(std::string method, std::string path, Answer answer);
    void clear_answers();
    // Ends every running delay at once (the answers then go on as programmed).
    void release_stalls();

    void stop_listening();
    void resume_listening();
    void set_tls_mode(TlsMode mode);

    // Recording.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
    void clear_requests();
    // Waits (bounded) until `count` requests to that route have been recorded; for requests
    // the client sends in the background. Returns them, or nothing when the time ran out.
    std::optional<std::vector<RecordedRequest>> wait_for_requests(
        std::string_view method, std::string_view path, std::size_t count = 1,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

    // Accounts and tokens.
    std::string add_account(AccountSetup setup = {});
    void revoke_token(const std::string& token);
    bool token_active(const std::string& token) const;
    bool token_finalized(const std::string& token) const;
    void set_subscription_disabled(const std::string& token, bool disabled);
    // Serves exactly this body (any text) as the account's profile document.
    void set_profile_body(const std::string& token, std::string body);
    // The profile document the default behaviour would serve to `device_id` (may be empty).
    nlohmann::ordered_json default_profile(const std::string& token,
                                           const std::string& device_id = {}) const;

    // Sign-in flows.
    std::vector<LoginRecord> logins() const;
    void open_login(const std::string& selector);
    // Approves a pending sign-in; delivers `token` (an existing account) or a new account's.
    std::string approve_login(const std::string& selector, std::optional<std::string> token = {});
    void expire_login(const std::string& selector);
    // A six-digit code that signs in (to `token`'s account, or a new one); returns the token.
    std::string add_login_code(const std::string& code, std::optional<std::string> token = {});

    // Devices.
    std::vector<DeviceRecord> devices() const;
    void expire_device_credential(const std::string& device_id);
    void revoke_device(const std::string& device_id);

    // Uploads received and accepted.
    std::vector<nlohmann::json> telemetry_batches() const;
    std::vector<nlohmann::json> diagnostics_notices() const;
    std::vector<std::string> web_tickets() const;

    // Serves this body as the release manifest for every version (default: no update).
    void set_update_manifest(std::string body);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The HTTP reason phrase of a status ("<unknown status code>" when it has none).
std::string_view reason_phrase(int status);

}  // namespace zilvo::test_service
