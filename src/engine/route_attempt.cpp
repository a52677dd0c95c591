// One route from nothing to proven traffic: its configuration, pinned and turned into the core's
// file, the core's own test of it, the old core replaced by a new one under the supervisor, and
// readiness proven in the connection mode of the settings.
//
// The attempt runs on the connect's thread while the supersede watch may fire its token at any
// moment. Every wait here returns at once when it does, and the token is checked before each step
// that changes something (the file, the core, the system proxy), so an abandoned attempt stops
// where it is and the connect's own stop and restore deals with what it left.

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "config/singbox_config_builder.hpp"
#include "engine/vpn_engine.hpp"
#include "platform/system.hpp"
#include "telemetry/traffic_service.hpp"

namespace zilvo::vpn_engine {
namespace {

using singbox_config_builder::SingBoxConfigBuilder;
using xray_config_builder::kProxyPort;

std::unexpected<VpnEngineError> cancelled() {
    return std::unexpected(VpnEngineError::of(VpnEngineError::Kind::OperationCancelled));
}

std::string with_tail(std::string text, const std::string& tail) {
    if (!tail.empty()) {
        text += ": " + tail;
    }
    return text;
}

}  // namespace

Result<TrafficBaseline> VpnEngine::try_route(const std::string& token,
                                             const DesktopSettings& settings,
                                             const SelectedRoute& route,
                                             const CancelToken& cancel) {
    auto managed = local_transport_config(token, settings, route, cancel);
    if (!managed) {
        return std::unexpected(std::move(managed.error()));
    }
    auto pinned = pin_proxy_endpoint(std::move(*managed), options_.resolver,
                                     options_.limits.dns_limit, cancel);
    if (!pinned) {
        return std::unexpected(std::move(pinned.error()));
    }
    auto normalised = SingBoxConfigBuilder::prepare(std::move(*pinned), settings);
    if (!normalised) {
        return std::unexpected(VpnEngineError::xray_config(std::move(normalised.error())));
    }
    auto config = builder_.prepare(std::move(*normalised), settings);
    if (!config) {
        return std::unexpected(VpnEngineError::route_selection(std::move(config.error())));
    }
    const auto metrics_port = xray_config_builder::free_loopback_port();
    if (metrics_port) {
        xray_config_builder::add_statistics(*config, *metrics_port);
    }
    if (cancel.is_cancelled()) {
        return cancelled();
    }
    auto path = builder_.write_config(*config);
    if (!path) {
        return std::unexpected(VpnEngineError::route_selection(std::move(path.error())));
    }
    if (auto checked = core_.check_config(*path, cancel); !checked) {
        if (checked.error().cancelled) {
            return cancelled();
        }
        return std::unexpected(VpnEngineError::xray_process(std::move(checked.error())));
    }
    // The file holds the server's credentials, and only a supervisor deletes it after this
    // process is killed; so while the old core is stopped, which may take seconds, it is not on
    // disk, and it is written again just before the new supervisor takes it over.
    xray_config_builder::XrayConfigBuilder::remove_config();
    if (cancel.is_cancelled()) {
        return cancelled();
    }
    if (auto stopped = stop_before_start(cancel); !stopped) {
        if (cancel.is_cancelled()) {
            return cancelled();
        }
        return std::unexpected(std::move(stopped.error()));
    }
    if (auto written = builder_.write_config(*config); !written) {
        return std::unexpected(VpnEngineError::route_selection(std::move(written.error())));
    }
    if (auto started = core_.start(cancel); !started) {
        if (started.error().cancelled) {
            return cancelled();
        }
        return std::unexpected(VpnEngineError::xray_process(std::move(started.error())));
    }

    const bool proxy_mode = xray_config_builder::is_proxy_mode(settings);
    if (proxy_mode) {
        if (auto reached = wait_for_internet(route, true, cancel); !reached) {
            return std::unexpected(std::move(reached.error()));
        }
        if (cancel.is_cancelled()) {
            return cancelled();
        }
        if (auto set = platform::system::set_system_proxy(true, "127.0.0.1", kProxyPort); !set) {
            (void)stop_and_restore_network();
            return std::unexpected(VpnEngineError::platform(set.error().display()));
        }
    } else {
        (void)platform::system::set_system_proxy(false, "127.0.0.1", kProxyPort);
        auto ready = wait_for_tun_ready(route, cancel);
        if (!ready) {
            if (ready.error().is_cancelled()) {
                return std::unexpected(std::move(ready.error()));
            }
            (void)write_network_diagnostics(route, ready.error());
            (void)stop_and_restore_network();
            return std::unexpected(std::move(ready.error()));
        }
        (void)write_network_diagnostics(route, std::nullopt);
    }

    TrafficBaseline baseline;
    baseline.started_at = std::chrono::steady_clock::now();
    baseline.metrics_port = metrics_port;
    if (metrics_port) {
        baseline.baseline = traffic_service::read_counters(*metrics_port);
    }
    return baseline;
}

Result<> VpnEngine::wait_for_tun_ready(const SelectedRoute& route, const CancelToken& cancel) {
    const auto deadline = std::chrono::steady_clock::now() + options_.limits.tun_route_limit;
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::system::tun_route_ready()) {
            ready = true;
            break;
        }
        const auto running = core_.is_running();
        if (!running || !*running) {
            return std::unexpected(VpnEngineError::readiness(with_tail(
                "xray stopped before Windows TUN route became ready", core_.last_output())));
        }
        if (!cancel.sleep_until(std::min(
                deadline, std::chrono::steady_clock::now() + options_.limits.tun_route_poll))) {
            return cancelled();
        }
    }
    if (cancel.is_cancelled()) {
        return cancelled();
    }
    if (!ready) {
        return std::unexpected(VpnEngineError::readiness(
            with_tail("Windows TUN route did not appear within 12s", core_.last_output())));
    }
    const auto running = core_.is_running();
    if (!running || !*running) {
        return std::unexpected(
            VpnEngineError::readiness("xray stopped after Windows TUN route became ready"));
    }
    return wait_for_internet(route, false, cancel);
}

}  // namespace zilvo::vpn_engine
