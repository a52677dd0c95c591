/*
 * Refreshes the profile from the service and stores what came back. The steps of refresh_profile
 * run one after another, and the first failure ends the refresh as a ProfileError whose kind tells
 * a missing token, a service failure and a storing failure apart. Storing happens only under the
 * guard taken from the scope; a refused guard skips both writes, yet the fetched profile is still
 * returned as a success.
 */
#include "profiles/profile_service.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "service/device_identity_service.hpp"
#include "storage/profile_cache.hpp"
#include "support/text.hpp"

namespace zilvo::profile_service {

namespace {

constexpr std::string_view kBackendPrefix = "backend profile error: ";
constexpr std::string_view kCachePrefix = "profile cache error: ";

}  // namespace

ProfileError ProfileError::backend(const backend_client::BackendClientError& error) {
    // Carries the status beside the display text, since is_access_rejected decides on the number
    // alone.
    return {Kind::Backend, error.display(), error.status};
}

std::string ProfileError::display() const {
    switch (kind) {
        case Kind::NotConnected:
            return "profile token is not connected yet";
        case Kind::Backend:
            return std::string(kBackendPrefix) + text;
        case Kind::Cache:
            break;
    }
    return std::string(kCachePrefix) + text;
}

bool ProfileError::is_access_rejected() const {
    if (kind != Kind::Backend) {
        return false;
    }
    static constexpr std::array<int, 5> kRefusals = {401, 403, 404, 409, 410};
    return std::find(kRefusals.begin(), kRefusals.end(), status) != kRefusals.end();
}

std::expected<ProfileV2, ProfileError> ProfileService::refresh_profile(
    const backend_client::BackendClient& client, const settings_store::DesktopSettings& settings,
    const auth_gate::SignInScope& scope) {
    // A missing token and a blank one both end up empty here and return before any request is
    // made.
    const std::string token(text::trim(settings.profile_token.value_or("")));
    if (token.empty()) {
        return std::unexpected(ProfileError::not_connected());
    }
    const std::string& base = settings.backend_base_url;
    if (auto registered = client.ensure_device_registered(base, token, scope); !registered) {
        return std::unexpected(ProfileError::backend(registered.error()));
    }
    auto profile = client.fetch_profile(base, token, scope.cancel);
    if (!profile) {
        return std::unexpected(ProfileError::backend(profile.error()));
    }
    profile->normalize_legacy_links();

    // Binding and cache under one hold of the gate, so a sign-out sees both or neither.
    if (auto guard = scope.lock_for_store()) {
        // This named optional owns the id that id_view points into, so it has to outlive the save
        // call below.
        const std::optional<std::string> device_id = profile->bound_device_id();
        std::optional<std::string_view> id_view;
        if (device_id) {
            id_view = *device_id;
        }
        std::optional<std::string_view> credential;
        if (profile->device_credential) {
            credential = *profile->device_credential;
        }
        auto bound = device_identity_service::DeviceIdentityService::save_backend_binding(
            id_view, credential);
        // Returning here keeps the cache from being written for a binding that was not stored.
        if (!bound) {
            return std::unexpected(ProfileError::cache(bound.error().display()));
        }
        if (auto cached = profile_cache::ProfileCache::save(*profile, token); !cached) {
            return std::unexpected(ProfileError::cache(cached.error().message()));
        }
    }
    // The local expected has a different error type from the result, so the profile is moved out
    // of it explicitly rather than copied.
    return std::move(*profile);
}

}  // namespace zilvo::profile_service
