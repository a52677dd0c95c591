#pragma once

// The desktop sign-in's exchange with the service and the local sign-out: the one sign-in HTTP
// client, the address check, the step request with its mapping of outcomes to the words the
// page understands, the session request ("finalize", "revoke") and the removal of a sign-in
// from this computer.

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/profile_records.hpp"
#include "service/auth_gate.hpp"
#include "service/auth_records.hpp"
#include "storage/settings_store.hpp"
#include "support/cancel.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"
#include "support/url.hpp"

namespace zilvo::auth_commands {

inline constexpr std::chrono::milliseconds kAuthConnectTimeout{4'000};
inline constexpr std::chrono::milliseconds kAuthTotalTimeout{9'000};
inline constexpr std::chrono::milliseconds kSessionRequestTimeout{3'000};

// Shared by every sign-in and session request, built on first use: no redirects, 4 s to
// connect, 9 s per request, the client's user agent. Ends the program if it cannot be built.
const http::Client& auth_http_client();

// The API address of `path`; only an https address, or one on "localhost" or "127.0.0.1",
// passes ("invalid_backend_url" otherwise).
std::expected<url::Url, std::string> auth_url(std::string_view configured, std::string_view path);
// The check of `auth_url` on an address already formed.
std::expected<url::Url, std::string> check_auth_address(url::Url address);

// One sign-in step to "/api/app/auth/desktop": the service's answer (credential included), an
// answer "rate_limited" for 429, or "network_error" (no answer) / "server_error" (any other
// outcome), or the address error.
std::expected<AuthResponse, std::string> request(const nlohmann::json& body,
                                                 std::string_view configured,
                                                 const cancel::CancelToken& cancel = {});

// Tells the service what becomes of a session credential ("finalize", "revoke"): success for
// any status below 400, "server_error" from 400 to 599, "network_error" without an answer
// within 3 s, or the address error. The answer's body is never read.
std::expected<void, std::string> session_request(std::string_view configured,
                                                 std::string_view credential,
                                                 std::string_view action,
                                                 const cancel::CancelToken& cancel = {});

// ---------------------------------------------------------------------------------------------
// Local sign-out.

// The parts of the shared state that a local sign-out empties; the application state hands
// over its members.
struct LocalLoginState {
    runtime::RwLock<settings_store::DesktopSettings>& settings;
    // Empties the telemetry queue and forgets its recipient and session id, under its own lock.
    std::function<void()> clear_telemetry;
    runtime::RwLock<std::optional<profile_service::ProfileV2>>& profile;
};

// Removes the sign-in from this computer without telling the service, one lock at a time: the
// token in memory, the telemetry queue, the shared profile, then the stored files. Never fails.
void clear_local_login(const LocalLoginState& state);

enum class LegacyToken { Keep, Delete };

// The stored half of a sign-out, in this order, every failure ignored: the secret entry
// "desktop-session" (and the legacy "profile-token" when asked), the device binding and
// credential, the profile cache. Holds the sign-out gate throughout, so a running refresh can
// neither interleave nor store for this sign-in afterwards.
void clear_stored_login(LegacyToken legacy = LegacyToken::Keep);
// The same for a caller that already holds the sign-out gate.
void clear_stored_login(LegacyToken legacy, const auth_gate::SignOutGuard& held);

// Ends the sign-in held in memory, every failure ignored, holding the sign-out gate throughout:
// takes the token out of the settings (where `edit`, when given, changes them under the same
// lock), asks the service to revoke it (sent only when a token was held), empties the telemetry
// queue when `state` says how, drops the shared profile, removes the stored sign-in and the
// service's configurations cached under it.
void sign_out(const LocalLoginState& state, LegacyToken legacy,
              const std::function<void(settings_store::DesktopSettings&)>& edit = {});

}  // namespace zilvo::auth_commands
