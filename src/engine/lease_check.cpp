// The device lease of a live connection, asked again by the connectivity monitor; and the stop of
// a connection whose lease the service refused.

#include <string>

#include "engine/vpn_engine.hpp"

namespace zilvo::vpn_engine {

// Asks the service about the lease and, when the lease is refused, takes the connection down.
// check_active_lease has three outcomes: an empty optional means carry on, a text is the refusal
// to show the user, and an error means the question could not be settled. Such a text is what
// stop_rejected_lease expects as its refusal.
Result<std::optional<std::string>> VpnEngine::check_active_lease(const CancelToken& cancel) const {
    const DesktopSettings settings = *settings_->read();
    if (!settings.profile_token) {
        return std::unexpected(VpnEngineError::of(VpnEngineError::Kind::ProfileTokenNotConnected));
    }
    const auto lease =
        client_->validate_device_lease(settings.backend_base_url, *settings.profile_token, cancel);
    if (!lease) {
        // Only a rejection by the service counts as a refusal; other failures stay errors, so an
        // unreachable service is not mistaken for a lost lease.
        if (lease.error().kind == backend_client::BackendClientError::Kind::Rejected) {
            return std::optional<std::string>("Доступ для этого устройства отключён.");
        }
        return std::unexpected(VpnEngineError::backend(lease.error()));
    }
    switch (*lease) {
        case backend_client::DeviceLeaseState::Valid:
            return std::optional<std::string>();
        case backend_client::DeviceLeaseState::NeedsRegistration:
            return std::optional<std::string>(
                "Доступ нужно подтвердить повторно. Обновите профиль в приложении.");
        case backend_client::DeviceLeaseState::SubscriptionDisabled:
            return std::optional<std::string>(
                "Подписка закончилась. Продлите её в личном кабинете.");
    }
    return std::optional<std::string>();
}

Result<> VpnEngine::stop_rejected_lease(const std::string& refusal, CurrencyTest is_current) {
    auto lifecycle = lifecycle_.lock();
    // Tested under the lifecycle lock, because the connection may have been replaced while this
    // call waited for it.
    if (!is_current()) {
        return std::unexpected(VpnEngineError::superseded());
    }
    if (runtime_->read()->status != runtime_state::ConnectionStatus::Connected) {
        return std::unexpected(VpnEngineError::superseded());
    }
    auto stopped = stop_and_restore_network();
    // Asked again since stopping takes time: an outdated call must not overwrite the state of a
    // newer attempt. If the stop failed, its error is shown instead of the refusal.
    if (is_current()) {
        fail_runtime(stopped ? refusal : stopped.error().display());
    }
    return stopped;
}

}  // namespace zilvo::vpn_engine
