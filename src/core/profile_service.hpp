#pragma once

// The profile refresh: token check, device registration step, profile request, servers from
// share links, device binding, cache write — always in this order, whoever starts it. It reads
// only the settings value it is given and never touches the shared state: callers store and
// publish the result themselves.

#include <cstddef>
#include <expected>
#include <string>

#include "core/auth_gate.hpp"
#include "core/backend_client.hpp"
#include "core/profile_records.hpp"
#include "storage/settings_store.hpp"

namespace zilvo::profile_service {

struct ProfileError {
    enum class Kind { NotConnected, Backend, Cache };
    Kind kind = Kind::NotConnected;
    std::string text;  // the cause's display text (Backend, Cache)
    // Where a body quoted from the service begins in `text`; npos when none is quoted.
    std::size_t quote_at = std::string::npos;

    static ProfileError not_connected() { return {}; }
    static ProfileError backend(const backend_client::BackendClientError& error);
    static ProfileError cache(std::string text) { return {Kind::Cache, std::move(text)}; }

    // "profile token is not connected yet", "backend profile error: ...",
    // "profile cache error: ...".
    std::string display() const;
    // A refused sign-in or device: "HTTP 401", "HTTP 403", "HTTP 404", "HTTP 409" or "HTTP 410"
    // in what the client wrote itself. A quoted body is not looked at, so a service that
    // mentions such a status in a 5xx page does not sign the user out.
    bool is_access_rejected() const;
};

struct ProfileService {
    // `scope` binds the storing steps to the sign-in the refresh began in: after a sign-out, or
    // once its token fires (a caller's deadline), nothing more is stored.
    static std::expected<ProfileV2, ProfileError> refresh_profile(
        const backend_client::BackendClient& client,
        const settings_store::DesktopSettings& settings, const auth_gate::SignInScope& scope = {});
};

}  // namespace zilvo::profile_service
