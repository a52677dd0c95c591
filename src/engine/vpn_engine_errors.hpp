#pragma once

// The engine's errors: twelve kinds, each with its display text, the Russian text the user sees
// and the outcome class sent with telemetry; and the small pure helpers of the engine module.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "config/singbox_config_builder.hpp"
#include "engine/xray_process.hpp"
#include "model/profile_records.hpp"
#include "service/backend_client.hpp"

namespace zilvo::vpn_engine {

struct VpnEngineError {
    enum class Kind : std::uint8_t {
        NoPhysicalRoute,
        SubscriptionInactive,
        ProfileTokenNotConnected,
        DeviceAccessDenied,
        RouteSelection,
        Backend,
        XrayConfig,
        XrayProcess,
        Platform,
        VpnReadiness,
        OperationCancelled,
        OperationSuperseded,
    };

    Kind kind = Kind::OperationCancelled;
    // DeviceAccessDenied, RouteSelection, Platform, VpnReadiness: the carried text.
    std::string text;
    std::variant<std::monostate, backend_client::BackendClientError,
                 singbox_config_builder::SingBoxConfigError, xray_process::XrayProcessError>
        cause;

    static VpnEngineError of(Kind kind) { return {kind, {}, {}}; }
    static VpnEngineError with_text(Kind kind, std::string text) {
        return {kind, std::move(text), {}};
    }
    static VpnEngineError device_denied(std::string text) {
        return with_text(Kind::DeviceAccessDenied, std::move(text));
    }
    static VpnEngineError route_selection(std::string text) {
        return with_text(Kind::RouteSelection, std::move(text));
    }
    static VpnEngineError platform(std::string text) {
        return with_text(Kind::Platform, std::move(text));
    }
    static VpnEngineError readiness(std::string text) {
        return with_text(Kind::VpnReadiness, std::move(text));
    }
    static VpnEngineError backend(backend_client::BackendClientError error) {
        return {Kind::Backend, {}, std::move(error)};
    }
    static VpnEngineError xray_config(singbox_config_builder::SingBoxConfigError error) {
        return {Kind::XrayConfig, {}, std::move(error)};
    }
    static VpnEngineError xray_process(xray_process::XrayProcessError error) {
        return {Kind::XrayProcess, {}, std::move(error)};
    }
    static VpnEngineError superseded() { return of(Kind::OperationSuperseded); }

    // "route selection failed: ...", "xray process failed: xray process error: ...", ...
    std::string display() const;
    // Cancelled and superseded operations are treated alike by every caller.
    bool is_cancelled() const {
        return kind == Kind::OperationCancelled || kind == Kind::OperationSuperseded;
    }
    // The service refused the sign-in (HTTP 401, 403 or 410).
    bool is_sign_in_rejected() const;
};

// The Russian text for the user.
std::string user_facing_error(const VpnEngineError& error);
// "network", "access", "runtime" or "cancelled"; a successful operation is "ok".
std::string_view outcome_class(VpnEngineError::Kind kind);

// The subscription or the user is blocked.
bool subscription_is_inactive(const profile_service::ProfileV2& profile);

// Whole seconds since 1970 in decimal; "0" before it.
std::string chrono_like_now();
std::string seconds_since_epoch(std::chrono::system_clock::time_point now);

}  // namespace zilvo::vpn_engine
