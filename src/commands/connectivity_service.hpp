#pragma once

// The connectivity monitor: one task for the life of the process that watches a Connected
// connection every 2 s (core still running, device lease every 90 s, internet probes every 8 s)
// and recovers it by reconnecting to the same route, with a growing back-off, a 12 s wait while
// the computer has no network route, and a give-up after six recoveries.
//
// The monitor's state lives in `Monitor`, whose `tick` does one round; the clock, the probe
// batch and the engine's operations are seams so the rules can be driven step by step.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "model/events.hpp"
#include "profiles/route_selector.hpp"
#include "support/http.hpp"

namespace zilvo::connectivity_service {

using Clock = std::chrono::steady_clock;
using route_selector::ConnectRequest;
using vpn_engine::VpnEngineError;

inline constexpr const char* kGiveUpText =
    "Не удалось восстановить подключение. Подключитесь снова, когда сеть станет доступна.";

// 2000 ms << n plus random % (500 ms << n), n = attempt - 1 capped at 4.
std::chrono::milliseconds reconnect_backoff(std::uint32_t attempt, std::uint32_t random);

// One GET; true only for status 204. Never fails.
bool check_online(const http::Client& client, const std::string& url);

// The probes' two clients: straight to the hosts, and through the core's local proxy.
struct ProbeClients {
    http::Client direct;
    http::Client local;
};
std::expected<ProbeClients, http::Error> make_probe_clients(
    const std::string& local_proxy_url = std::string(vpn_engine::kLocalProxyUrl));

// Probes the service's "/api/ping" and the two public 204 endpoints at once, directly or through
// the core's local proxy; true at the first success.
bool probe_batch(const ProbeClients& clients, const std::string& backend_base_url,
                 bool through_local_proxy);
// The same over clients made once for the process; false when they cannot be made.
bool probe_batch(const std::string& backend_base_url, bool through_local_proxy);

// What the monitor asks of the engine and of the world; the defaults are the real ones.
struct MonitorSeams {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<std::uint32_t()> random;  // the system's random source when empty
    std::function<bool(const std::string& base, bool through_proxy)> probe =
        [](const std::string& base, bool through_proxy) {
            return probe_batch(base, through_proxy);
        };
    // The lease check under its 3 s limit: the refusal text, or none (held, error or time-out).
    std::function<std::optional<std::string>()> check_lease;
    std::function<bool()> core_running;
    std::function<vpn_engine::Result<>(const ConnectRequest&, vpn_engine::CurrencyTest)> reconnect;
};

class Monitor {
  public:
    Monitor(events::AppHandle app, app_state::AppState state, MonitorSeams seams = {});

    void tick();

    std::uint32_t recovery_count() const { return recovery_count_; }
    std::uint8_t failed_probes() const { return failed_probes_; }
    std::optional<Clock::time_point> next_retry_not_before() const { return next_retry_; }

  private:
    struct PendingRetry {
        ConnectRequest request;
        std::uint64_t intent = 0;
    };
    void clear_watch();
    void recover(const ConnectRequest& request, std::uint64_t intent,
                 runtime_state::ConnectionStatus seen, bool was_connected, bool core_running);
    void counted_failure(const ConnectRequest& request, std::uint64_t intent,
                         const VpnEngineError& error);
    void publish() const;

    events::AppHandle app_;
    app_state::AppState state_;
    MonitorSeams seams_;

    std::uint64_t last_intent_;
    Clock::time_point lease_timer_;
    std::optional<Clock::time_point> last_probe_;
    std::uint8_t failed_probes_ = 0;
    std::uint32_t recovery_count_ = 0;
    std::optional<Clock::time_point> last_recovery_;
    std::optional<PendingRetry> pending_;
    std::optional<Clock::time_point> next_retry_;
};

// The monitor's task: a tick every 2 s for good, probing with `clients`. Without clients it ends
// at once, saying why on standard error; the rest of the program goes on without a monitor.
void run_monitor(events::AppHandle app, app_state::AppState state,
                 std::expected<ProbeClients, http::Error> clients);

struct ConnectivityService {
    // Starts the monitor's task, which makes its clients first; nothing waits for it or stops it.
    static void spawn(events::AppHandle app, app_state::AppState state);
};

}  // namespace zilvo::connectivity_service
