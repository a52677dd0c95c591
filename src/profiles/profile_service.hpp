#pragma once

// The profile refresh: token check, device registration step, profile request, servers from
// share links, device binding, cache write — always in this order, whoever starts it. It reads
// only the settings value it is given and never touches the shared state: callers store and
// publish the result themselves.

#include <expected>
#include <string>

#include "model/profile_records.hpp"
#include "service/auth_gate.hpp"
#include "service/backend_client.hpp"
#include "storage/settings_store.hpp"

namespace zilvo::profile_service {

struct ProfileError {
    enum class Kind { NotConnected, Backend, Cache };
    Kind kind = Kind::NotConnected;
    std::string text;  // the cause's display text (Backend, Cache)
    // Backend: the service's status when that status is the failure; 0 otherwise.
    int status = 0;

    static ProfileError not_connected() { return {}; }
    static ProfileError backend(const backend_client::BackendClientError& error);
    static ProfileError cache(std::string text) { return {Kind::Cache, std::move(text)}; }

    // "profile token is not connected yet", "backend profile error: ...",
    // "profile cache error: ...".
    std::string display() const;
    // A refused sign-in or device: the service answered 401, 403, 404, 409 or 410. Decided on
    // the status received, never on a text, which may quote what the service sent.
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
