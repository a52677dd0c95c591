#pragma once

// Turns a connect request into routes: which server of the profile to reach and through which of
// its transports. Pure: works on the caller's copies of the profile and the settings.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/profile_records.hpp"
#include "model/runtime_state.hpp"
#include "storage/settings_store.hpp"

namespace zilvo::route_selector {

using profile_service::ProfileV2;
using profile_service::ZilvoServer;
using profile_service::ZilvoTransport;
using runtime_state::SelectedRoute;
using settings_store::DesktopSettings;

// A connect's route request; "auto" in the server code or the mode lets the selector choose.
struct ConnectRequest {
    std::string server_code;
    std::string transport_mode;
    std::optional<std::string> transport_id;
};

// The engine carries this on as its route-selection error.
struct RouteSelectionError {
    std::string message;
};

inline constexpr int kMaxAttempts = 3;

class RouteSelector {
  public:
    // One to three routes, best first.
    std::expected<std::vector<SelectedRoute>, RouteSelectionError> build_attempts(
        const ProfileV2& profile, const ConnectRequest& request,
        const DesktopSettings& settings) const;

    // One route; the only operation that reports a profile that is not loaded.
    std::expected<SelectedRoute, RouteSelectionError> select(std::optional<ProfileV2> profile,
                                                             ConnectRequest request,
                                                             DesktopSettings settings) const;
};

std::expected<SelectedRoute, RouteSelectionError> select_from_profile(
    const ProfileV2& profile, const ConnectRequest& request, const DesktopSettings& settings);

std::vector<SelectedRoute> build_server_attempts(const ZilvoServer& server,
                                                 const ConnectRequest& request,
                                                 const std::string& preferred_mode);
std::vector<SelectedRoute> build_auto_attempts(const ProfileV2& profile,
                                               const ConnectRequest& request,
                                               const std::string& preferred_mode);

std::int32_t server_score(const ZilvoServer& server);
std::int32_t transport_score(const ZilvoTransport& transport);
bool has_live_transport(const ZilvoServer& server);
bool transport_is_serving(const ZilvoTransport& transport);

}  // namespace zilvo::route_selector
