#pragma once

// The one client of the service's HTTPS API: its construction, the device header set and device
// query that carry the device identity, the addresses under the fixed API base, and the requests
// of the desktop client (profile, device registration and lease, web ticket, managed
// configuration, diagnostics, telemetry).
//
// Every failure text begins with the request's name. A body quoted from the service is always
// last in a text and redacted first; `BackendClientError::own_text` is the part before it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/profile_records.hpp"
#include "service/auth_gate.hpp"
#include "service/device_identity_service.hpp"
#include "support/cancel.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace zilvo::backend_client {

using device_identity_service::DeviceIdentitySnapshot;

inline constexpr std::string_view kClientCapabilities =
    "managed-sing-box-config-v1,offline-uri-fallback-v1,transport-capabilities-v1";
// The client's time-outs. Every request has the connect limit and the total limit unless it
// sets its own; only tests shorten them.
struct ClientLimits {
    std::chrono::milliseconds connect{4'000};
    std::chrono::milliseconds total{10'000};
    std::chrono::milliseconds managed_config{8'000};
    std::chrono::milliseconds telemetry{4'000};
    // How long an error body read for its excerpt may take after the answer's head.
    std::chrono::milliseconds excerpt{2'000};
};
// Bodies of the service quoted in error texts are cut to this many characters.
inline constexpr std::size_t kQuotedBodyChars = 400;

// "ZILVO VPN Desktop/2.5.1".
std::string user_agent();

struct BackendClientError {
    enum class Kind { Rejected, NotConnected, Message };
    Kind kind = Kind::Message;
    // The answer's status when that status is the failure (Rejected, or a Message naming it as
    // "HTTP {}"); 0 for every other failure. Callers decide on it, never on the text.
    int status = 0;
    std::string text;  // Message: the whole text
    // Where a body quoted from the service begins in `text`; npos when none is quoted.
    std::size_t quote_at = std::string::npos;

    static BackendClientError rejected(int status) { return {Kind::Rejected, status, {}}; }
    static BackendClientError not_connected() { return {Kind::NotConnected, 0, {}}; }
    static BackendClientError message(std::string text, int status = 0) {
        return {Kind::Message, status, std::move(text)};
    }
    // `own` written by the client, then `quoted` from the service's body.
    static BackendClientError quoting(std::string own, std::string_view quoted, int status = 0);

    // "desktop profile authorization rejected: HTTP 401 Unauthorized",
    // "profile token is not connected", or the text.
    std::string display() const;
    // The display text without the quoted body.
    std::string own_text() const;
};

// ---------------------------------------------------------------------------------------------
// Addresses. The configured base and a profile link never move the client off the fixed base.

std::expected<url::Url, std::string> device_api_url(std::string_view configured,
                                                    std::string_view link, std::string_view path,
                                                    std::string_view label);
std::expected<url::Url, std::string> profile_url(std::string_view configured);
std::expected<url::Url, std::string> device_register_url(std::string_view configured,
                                                         std::string_view link);
std::expected<url::Url, std::string> device_lease_url(std::string_view configured,
                                                      std::string_view link);
// "/api/app/diagnostics" with a non-empty link, else "/api/app/diagnostics/preauth".
std::expected<url::Url, std::string> desktop_diagnostics_url(std::string_view configured,
                                                             std::optional<std::string_view> link);

// ---------------------------------------------------------------------------------------------
// Texts shared by the requests.

// A bare token, trimmed; or the last path segment of an http(s) link, as written.
std::expected<std::string, std::string> profile_token(std::string_view link);
// The "transport" query value of a managed-configuration request ("auto" for unknown modes).
std::string_view transport_query(std::string_view transport_mode);
// "empty response", "server returned an HTML error page", or the first 400 characters of the
// trimmed, redacted body.
std::string summarize_http_error_body(std::string_view body);
// The redacted body cut to 400 characters, untrimmed.
std::string body_excerpt(std::string_view body);

// ---------------------------------------------------------------------------------------------
// The device identity on the wire.

// Inserts `value` unless it holds a control byte other than tab (CR and LF included), replacing
// an earlier header of that name. Bytes from 0x80 up go out as they are.
void insert_header(http::Headers& headers, std::string_view name, std::string_view value);
// The stored device credential when the snapshot says one exists and it can be read.
std::optional<std::string> device_credential_header(const DeviceIdentitySnapshot& snapshot);
// Eleven headers, then the bound device id and the stored credential when there are.
http::Headers device_headers_for(const DeviceIdentitySnapshot& snapshot);
// The same for the identity loaded now; empty when it cannot be loaded.
http::Headers device_headers();
// The eleven device query pairs (never the Windows version or the credential).
std::vector<text::Pair> device_query_pairs(const DeviceIdentitySnapshot& snapshot);
// Appends them to `address` for the identity loaded now; nothing when it cannot be loaded.
void append_device_query(url::Url& address);

// ---------------------------------------------------------------------------------------------
// Device registration records.

struct DeviceRegisterCurrentDevice {
    std::optional<std::string> id;

    static constexpr auto json_fields = std::tuple{
        json::field("id", &DeviceRegisterCurrentDevice::id),
    };
};

struct DeviceRegisterChallenge {
    std::string id;
    std::string payload;

    static constexpr auto json_fields = std::tuple{
        json::field("id", &DeviceRegisterChallenge::id, json::required),
        json::field("payload", &DeviceRegisterChallenge::payload, json::required),
    };
};

struct DeviceRegisterOutcome {
    std::optional<DeviceRegisterCurrentDevice> current_device;
    std::optional<std::string> device_credential;
    std::optional<DeviceRegisterChallenge> challenge;

    static constexpr auto json_fields = std::tuple{
        json::field("currentDevice", &DeviceRegisterOutcome::current_device),
        json::field("deviceCredential", &DeviceRegisterOutcome::device_credential),
        json::field("challenge", &DeviceRegisterOutcome::challenge),
    };
};

struct DeviceProof {
    std::string challenge_id;
    std::string signature;  // 128 lowercase hex digits
};

enum class DeviceLeaseState { Valid, NeedsRegistration, SubscriptionDisabled };

// The registration body: compact JSON, keys in byte order.
std::string registration_body(const DeviceIdentitySnapshot& snapshot,
                              const std::optional<DeviceProof>& proof);
// Binds the answer's device id and credential; the identity error's display text on failure.
std::expected<void, std::string> save_registration_response(const DeviceRegisterOutcome& outcome);

// ---------------------------------------------------------------------------------------------

class BackendClient {
  public:
    // No redirects, 4 s to connect, 10 s per request, the client's user agent. A platform whose
    // HTTP stack cannot start ends the program: nothing works without it.
    static BackendClient create(const ClientLimits& limits = {});
    // The same, for a caller that can carry on without a client.
    static std::expected<BackendClient, BackendClientError> try_create(
        const ClientLimits& limits = {});

    // Copies share the client and its connection pool.
    const http::Client& http() const { return http_; }
    const ClientLimits& limits() const { return limits_; }

    // GET "/api/app/profile/session" with the device query; the token is sent as given.
    std::expected<profile_service::ProfileV2, BackendClientError> fetch_profile(
        std::string_view configured, std::string_view token,
        const cancel::CancelToken& cancel = {}) const;

    // Lease check, or registration with at most one signed challenge; stores the binding the
    // service hands out while `scope`'s sign-in is still the stored one.
    std::expected<void, BackendClientError> ensure_device_registered(
        std::string_view configured, std::string_view link,
        const auth_gate::SignInScope& scope = {}) const;

    std::expected<DeviceRegisterOutcome, BackendClientError> post_device_register(
        const url::Url& address, std::string_view token, const DeviceIdentitySnapshot& snapshot,
        const std::optional<DeviceProof>& proof, const cancel::CancelToken& cancel = {}) const;

    std::expected<DeviceLeaseState, BackendClientError> validate_device_lease(
        std::string_view configured, std::string_view link,
        const cancel::CancelToken& cancel = {}) const;

    std::expected<std::string, BackendClientError> create_web_ticket(
        std::string_view configured, std::string_view token,
        const cancel::CancelToken& cancel = {}) const;

    std::expected<nlohmann::json, BackendClientError> fetch_singbox_config(
        std::string_view configured, std::string_view token, std::string_view server_code,
        std::string_view transport_mode, const cancel::CancelToken& cancel = {}) const;

    std::expected<void, BackendClientError> send_desktop_diagnostics(
        std::string_view configured, std::optional<std::string_view> sign_in,
        const nlohmann::json& report, const cancel::CancelToken& cancel = {}) const;

    // The telemetry batch as a request: the device-aware address, the bearer token of the
    // sign-in, the device headers and the 4 s limit. The caller sends it with `http()` and
    // judges the answer.
    std::expected<http::Request, BackendClientError> telemetry_request(
        std::string_view configured, std::string_view sign_in, const nlohmann::json& batch) const;

  private:
    BackendClient(http::Client http, ClientLimits limits)
        : http_(std::move(http)), limits_(limits) {}
    http::Client http_;
    ClientLimits limits_;
};

}  // namespace zilvo::backend_client
