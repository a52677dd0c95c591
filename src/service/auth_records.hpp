#pragma once

// The desktop sign-in's records: the page's step (`AuthInput`), the sign-in answer as the
// service sends it and as the page receives it (`AuthResponse`, without the credential on the
// way out), the service's wrapper, and the flow state kept between steps (`AuthFlow`).

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/profile_records.hpp"

namespace zilvo::auth_commands {

struct AuthInput {
    enum class Action { Start, Status, Code, Cancel, CancelCode };
    Action action = Action::Start;
    std::string selector;  // Status, Cancel
    std::string secret;    // Status, Cancel
    std::string code;      // Code
    std::string attempt;   // Code, CancelCode

    // The selector for "status" and "cancel", the attempt for "code" and "cancel_code".
    const std::string& flow_key() const;
};

// Tagged by "action"; the action's members are required texts, others are ignored. A missing or
// unknown action, a missing or repeated member, or a member that is not a text: unreadable.
std::expected<AuthInput, std::string> read_auth_input(std::string_view json_text);

struct AuthResponse {
    std::string status;
    std::optional<std::string> selector;
    std::optional<std::string> secret;
    std::optional<std::string> expires_at;
    std::optional<std::string> telegram_url;
    std::optional<std::string> website_url;
    std::optional<std::uint64_t> poll_after_ms;
    std::optional<std::uint64_t> retry_after;           // seconds
    std::optional<std::string> credential;              // from the service only; never written
    std::optional<profile_service::ProfileV2> profile;  // never read from the service

    // An answer holding only `status`.
    static AuthResponse with_status(std::string status);

    static constexpr auto json_fields = std::tuple{
        json::field("status", &AuthResponse::status),
        json::field("selector", &AuthResponse::selector),
        json::field("secret", &AuthResponse::secret),
        json::field("expiresAt", &AuthResponse::expires_at),
        json::field("telegramUrl", &AuthResponse::telegram_url),
        json::field("websiteUrl", &AuthResponse::website_url),
        json::field("pollAfterMs", &AuthResponse::poll_after_ms),
        json::field("retryAfter", &AuthResponse::retry_after),
        json::field("credential", &AuthResponse::credential, json::skip_write),
        json::field("profile", &AuthResponse::profile),
    };
};

// The body of a successful answer of the sign-in endpoint: {"login": {...}}; the answer exactly
// as sent, credential included. The reader's text on failure.
std::expected<AuthResponse, std::string> parse_auth_response(std::string_view body);

// The nine keys for the page, absent values as null; never the credential.
std::string write_auth_response(const AuthResponse& response);

// "retry-after" as whole seconds: visible ASCII only, an optional "+", then digits, no overflow.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// What the sign-in keeps between the page's steps; behind the shared state's mutex.
struct AuthFlow {
    std::set<std::string> cancelled_keys;  // only grows
    std::optional<std::string> authenticated_key;

    bool is_cancelled(std::string_view key) const;
    // Remembers the cancel; true when `key` completed the sign-in this process made, which is
    // then forgotten (the caller removes the local sign-in).
    bool cancel(std::string_view key);
    void complete(std::string key) { authenticated_key = std::move(key); }
};

}  // namespace zilvo::auth_commands
