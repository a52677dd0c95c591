#pragma once

// The VPN engine: the one object that connects, reconnects, disconnects and repairs. Operations
// run one at a time under the lifecycle lock (first come, first served); disconnect and repair
// announce themselves through the operation counter before they wait for it, and a running
// connect watches that counter and its caller's lifecycle intent every 100 ms, cancelling its
// route attempt through the attempt's CancelToken. Operations change the runtime record but never
// publish it: their callers publish one snapshot when they end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/xray_config_builder.hpp"
#include "engine/vpn_engine_errors.hpp"
#include "engine/xray_process.hpp"
#include "model/profile_records.hpp"
#include "model/runtime_state.hpp"
#include "profiles/route_selector.hpp"
#include "service/backend_client.hpp"
#include "storage/settings_store.hpp"
#include "support/cancel.hpp"
#include "support/runtime.hpp"

namespace zilvo::vpn_engine {

using backend_client::BackendClient;
using cancel::CancelToken;
using profile_service::ProfileV2;
using route_selector::ConnectRequest;
using runtime_state::CoreRuntimeState;
using runtime_state::SelectedRoute;
using runtime_state::TrafficCounters;
using settings_store::DesktopSettings;
using Duration = std::chrono::steady_clock::duration;

// What a successful route attempt hands to the traffic sampler.
using TrafficBaseline = runtime_state::TrafficSession;

template <class T = void>
using Result = std::expected<T, VpnEngineError>;

// Holds while the caller's lifecycle intent is still the newest one.
using CurrencyTest = std::function<bool()>;

// The service's own probe and two public HTTP-204 endpoints of different providers.
inline constexpr std::string_view kServiceProbeUrl = "https://app.zilvo.example/api/ping";
inline constexpr std::string_view kGoogleProbeUrl =
    "https://connectivitycheck.gstatic.com/generate_204";
inline constexpr std::string_view kCloudflareProbeUrl = "https://cp.cloudflare.com/generate_204";
inline constexpr std::string_view kLocalProxyUrl = "http://127.0.0.1:2080";

inline constexpr std::string_view kReadinessReportName = "latest-platform-network.txt";

// The engine's waits; the defaults are the product's, tests shorten them.
struct EngineLimits {
    Duration connect_budget = std::chrono::seconds(25);
    Duration supersede_watch = std::chrono::milliseconds(100);
    Duration tun_route_limit = std::chrono::seconds(12);
    Duration tun_route_poll = std::chrono::seconds(1);
    Duration dns_limit = std::chrono::seconds(3);
    std::chrono::milliseconds probe_connect{1'500};
    std::chrono::milliseconds probe_total{2'500};
    Duration supervisor_wait = std::chrono::seconds(10);
};

// One address of a host look-up, in the order the system gave it.
struct ResolvedAddress {
    bool ipv4 = false;
    std::string text;  // numeric form
};
// The look-up of a host and port; the error is the system's text. Blocking; the engine runs it
// under its own time limit.
using HostResolver = std::function<std::expected<std::vector<ResolvedAddress>, std::string>(
    const std::string&, std::uint16_t)>;
std::expected<std::vector<ResolvedAddress>, std::string> system_resolve(const std::string& host,
                                                                        std::uint16_t port);

struct EngineOptions {
    EngineLimits limits;
    xray_process::Limits process;
    // The program that runs the supervisor entry; this executable when none.
    std::optional<std::filesystem::path> supervisor_program;
    // The machine-wide guard that program's supervisor holds. Test programs give their own, so
    // that they never wait on the supervisor of a client running on the same machine.
    std::string supervisor_guard{xray_process::kSupervisorMutex};
    HostResolver resolver = system_resolve;
};

class VpnEngine {
  public:
    using RuntimeHandle = std::shared_ptr<runtime::RwLock<CoreRuntimeState>>;
    using SettingsHandle = std::shared_ptr<runtime::RwLock<DesktopSettings>>;
    using ProfileHandle = std::shared_ptr<runtime::RwLock<std::optional<ProfileV2>>>;
    using ClientHandle = std::shared_ptr<const BackendClient>;

    VpnEngine(RuntimeHandle runtime, SettingsHandle settings, ProfileHandle profile,
              ClientHandle client, EngineOptions options = {});
    VpnEngine(const VpnEngine&) = delete;
    VpnEngine& operator=(const VpnEngine&) = delete;

    // The operation counter: disconnect and repair advance it before they wait for the lock.
    std::uint64_t begin_operation();
    bool is_operation_current(std::uint64_t operation) const;
    Result<> ensure_current(std::uint64_t operation) const;

    // Connect: gives up at once when `is_current` already fails. `before` is the record as it
    // was before the caller wrote its own statuses over it; without one, the record found when
    // the lock is taken. A refusal while that record's core still runs puts it back.
    Result<> connect(const ConnectRequest& request, CurrencyTest is_current,
                     std::optional<CoreRuntimeState> before = std::nullopt);
    // The automatic reconnect: stops the core and checks for a network route first.
    Result<> reconnect(const ConnectRequest& request, CurrencyTest is_current);
    Result<> disconnect();
    // Disconnect that also deletes the core's runtime configuration files.
    Result<> repair_network();
    // Ends a Connected connection whose lease the service refused; Error with `refusal`.
    Result<> stop_rejected_lease(const std::string& refusal, CurrencyTest is_current);

    // None while the lease holds; else the Russian text with which the connection ends.
    Result<std::optional<std::string>> check_active_lease(const CancelToken& cancel = {}) const;

    // The core runs (an error of the question counts as not running).
    bool is_core_running();
    std::string core_log_tail() const;

    // Ends the core and restores the system proxy, tunnel routes and DNS.
    Result<> stop_and_restore_network(const CancelToken& cancel = {});
    // The same before a core is started, except that the restore is left out when no supervisor
    // of ours is left and there is nothing for it to put back.
    Result<> stop_before_start(const CancelToken& cancel = {});

    // ---- steps of a connect, each usable on its own --------------------------------------
    Result<TrafficBaseline> try_route(const std::string& token, const DesktopSettings& settings,
                                      const SelectedRoute& route, const CancelToken& cancel);
    Result<nlohmann::json> local_transport_config(const std::string& token,
                                                  const DesktopSettings& settings,
                                                  const SelectedRoute& route,
                                                  const CancelToken& cancel) const;
    Result<> wait_for_internet(const SelectedRoute& route, bool through_local_proxy,
                               const CancelToken& cancel);
    Result<> wait_for_tun_ready(const SelectedRoute& route, const CancelToken& cancel);
    std::expected<void, std::error_code> write_network_diagnostics(
        const SelectedRoute& route, const std::optional<VpnEngineError>& error) const;

    void mark_connected(const SelectedRoute& route, const TrafficBaseline& baseline);
    void fail_runtime(const std::string& text);
    void fail_or_restore_runtime(const std::string& text, const CoreRuntimeState& previous,
                                 bool previous_core_running);

    xray_process::XrayProcess& core() { return core_; }
    const EngineOptions& options() const { return options_; }

  private:
    Result<> connect_inner(const ConnectRequest& request, const CurrencyTest& is_current,
                           std::uint64_t operation, bool reconnect,
                           std::optional<CoreRuntimeState> before);
    Result<> stop_operation(bool repair);
    Result<> stop_and_restore(const CancelToken& cancel, bool skip_needless_repair);
    void reset_runtime(const Result<>& outcome);

    xray_process::XrayProcess core_;
    RuntimeHandle runtime_;
    SettingsHandle settings_;
    ProfileHandle profile_;
    ClientHandle client_;
    route_selector::RouteSelector selector_;
    xray_config_builder::XrayConfigBuilder builder_;
    runtime::Mutex<> lifecycle_;
    std::atomic<std::uint64_t> operations_{0};
    EngineOptions options_;
};

// The proxy server of the first outbound tagged "proxy" replaced by its first IPv4 address.
Result<nlohmann::json> pin_proxy_endpoint(nlohmann::json config, const HostResolver& resolver,
                                          Duration limit, const CancelToken& cancel);

// A UDP socket can be connected towards 192.0.2.1:9 (nothing is sent).
bool physical_route_available();

// Whether something takes a TCP connection on 127.0.0.1:`port` now (closed again at once); a full
// backlog holds it at most 100 ms.
bool loopback_accepts(std::uint16_t port);

// "<APPDATA or .>/ZILVO VPN/diagnostics".
std::filesystem::path diagnostics_dir();

}  // namespace zilvo::vpn_engine
