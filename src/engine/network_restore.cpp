// Tearing a connection down: the core ended through its supervisor, no supervisor of this or an
// earlier run left alive, and the system proxy, tunnel routes and tunnel DNS restored. Disconnect
// and repair are that, as operations of their own under the lifecycle lock; after either the core's
// configuration is gone from disk.

#include <string>

#include "engine/vpn_engine.hpp"
#include "platform/system.hpp"

namespace zilvo::vpn_engine {

using runtime_state::ConnectionStatus;

Result<> VpnEngine::stop_and_restore_network(const CancelToken& cancel) {
    return stop_and_restore(cancel, false);
}

Result<> VpnEngine::stop_before_start(const CancelToken& cancel) {
    return stop_and_restore(cancel, true);
}

Result<> VpnEngine::stop_and_restore(const CancelToken& cancel, bool skip_needless_repair) {
    const auto stopped = core_.stop();
    if (stopped && *stopped) {
        // The supervisor ended with 0: it has restored the network itself.
        return {};
    }
    if (auto waited = xray_process::wait_for_previous_supervisor(
            cancel, options_.limits.supervisor_wait, options_.supervisor_guard);
        !waited) {
        return std::unexpected(VpnEngineError::xray_process(std::move(waited.error())));
    }
    // No supervisor of ours is left, and what the repair would put back is not there (also after
    // a crash: a backup or a tunnel device left behind makes the repair run).
    if (skip_needless_repair && stopped && platform::system::nothing_to_repair()) {
        return {};
    }
    const auto restored = platform::system::repair_network_state();
    if (!stopped) {
        return std::unexpected(VpnEngineError::xray_process(stopped.error()));
    }
    if (!restored) {
        return std::unexpected(VpnEngineError::platform(restored.error().display()));
    }
    return {};
}

void VpnEngine::reset_runtime(const Result<>& outcome) {
    auto record = runtime_->write();
    record->selected_route.reset();
    record->latency_ms.reset();
    record->upload_bps = 0;
    record->download_bps = 0;
    record->session_upload_bytes = 0;
    record->session_download_bytes = 0;
    record->connected_at.reset();
    record->session_elapsed_seconds.reset();
    record->traffic_available = false;
    record->traffic_session.reset();
    if (outcome) {
        record->status = ConnectionStatus::Disconnected;
        record->last_error.reset();
    } else {
        record->status = ConnectionStatus::Error;
        record->last_error = outcome.error().display();
    }
}

Result<> VpnEngine::stop_operation(bool repair) {
    // Announced before the wait, so that a running connect sees it and lets the lock go.
    const std::uint64_t operation = begin_operation();
    auto lifecycle = lifecycle_.lock();
    if (!is_operation_current(operation)) {
        return std::unexpected(VpnEngineError::superseded());
    }
    {
        auto record = runtime_->write();
        if (repair) {
            record->status = ConnectionStatus::Repairing;
            record->last_error.reset();
        } else {
            record->status = ConnectionStatus::Disconnecting;
        }
    }
    Result<> outcome = stop_and_restore_network();
    if (repair) {
        (void)xray_config_builder::XrayConfigBuilder::cleanup_runtime_files();
    } else if (outcome) {
        // The core has ended and the next attempt writes its own; the file holds the server's
        // credentials, which must not outlast the connection on disk.
        xray_config_builder::XrayConfigBuilder::remove_config();
    }
    reset_runtime(outcome);
    return outcome;
}

Result<> VpnEngine::disconnect() {
    return stop_operation(false);
}

Result<> VpnEngine::repair_network() {
    return stop_operation(true);
}

}  // namespace zilvo::vpn_engine
