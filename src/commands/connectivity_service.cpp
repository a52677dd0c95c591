/*
 * Watches the connection from a single thread and repairs it. Each tick compares the lifecycle
 * intent with the last one seen, takes a copy of the runtime record, and then either continues a
 * pending retry or checks the core, the lease and the probes in that order. A dead core or
 * repeated probe failures lead to a reconnect, whose outcome clears the retry state or schedules
 * the next attempt. The runtime record is shared with the rest of the program, so it is written
 * here only under its lock and after confirming that the intent still holds. The monitor's own
 * fields have no lock and rely on ticks never overlapping.
 */
#include "commands/connectivity_service.hpp"

#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include "model/backend_endpoint.hpp"
#include "support/crypto.hpp"

namespace zilvo::connectivity_service {

namespace {

using runtime_state::ConnectionStatus;
using Kind = VpnEngineError::Kind;
using operational_metrics::Completion;
using namespace std::chrono_literals;

// The other intervals are only looked at on a tick, so each is a minimum that can stretch to the
// tick after it.
constexpr auto kTick = 2s;
constexpr auto kLeaseEvery = 90s;
constexpr auto kProbeEvery = 8s;
constexpr auto kLeaseLimit = 3s;
constexpr auto kStableAfter = 30s;
constexpr auto kNoRouteRetry = 12s;
constexpr std::uint32_t kGiveUpAfter = 6;

// The array starts zeroed, so the value is defined even if no bytes are delivered. Each byte is
// widened before its shift, which keeps the top one out of signed overflow.
std::uint32_t system_random() {
    std::array<std::uint8_t, 4> bytes{};
    (void)crypto::random_bytes(bytes);
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

}  // namespace

// Attempt 3 with random 2500 gives n = 2, fixed 8000 and spread 2000, so 8000 + 500 = 8500 ms.
// Attempts 0 and 1 both wait 2000 to 2499 ms; from attempt 5 on the wait stays within 32000 to
// 39999 ms.
std::chrono::milliseconds reconnect_backoff(std::uint32_t attempt, std::uint32_t random) {
    const std::uint32_t n = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 4);
    const std::uint32_t fixed = 2000u << n;
    const std::uint32_t spread = 500u << n;
    return std::chrono::milliseconds(fixed + random % spread);
}

bool check_online(const http::Client& client, const std::string& url) {
    http::Request request;
    request.url = url;
    request.max_body_bytes = 0;
    auto answer = client.send(request);
    // A login page of a captive network usually answers 200 or a redirect, so only the exact 204
    // counts as being online.
    return answer && answer->status == 204;
}

std::expected<ProbeClients, http::Error> make_probe_clients(const std::string& local_proxy_url) {
    auto make = [](http::Proxy proxy) {
        http::ClientOptions options;
        options.connect_timeout = 2s;
        options.total_timeout = 3s;
        options.proxy = std::move(proxy);
        // A probe proves the path now, so it never rides on a connection opened before.
        options.reuse_connections = false;
        // A new connection each time, with a handshake of its own; only the certificate checks
        // of the first are not repeated.
        options.resume_tls_sessions = true;
        // The monitor's thread runs its batches itself instead of waking the shared worker.
        options.on_calling_thread = true;
        return http::Client::create(std::move(options));
    };
    auto direct = make(http::Proxy::none());
    if (!direct) {
        return std::unexpected(std::move(direct.error()));
    }
    auto local = make(http::Proxy::through(local_proxy_url));
    if (!local) {
        return std::unexpected(std::move(local.error()));
    }
    return ProbeClients{std::move(*direct), std::move(*local)};
}

bool probe_batch(const std::string& backend_base_url, bool through_local_proxy) {
    // Made on the first call and kept, a failure included: if the clients could not be made then,
    // every later call answers false.
    static const auto clients = make_probe_clients();
    return clients && probe_batch(*clients, backend_base_url, through_local_proxy);
}

bool probe_batch(const ProbeClients& clients, const std::string& backend_base_url,
                 bool through_local_proxy) {
    std::vector<std::string> targets;
    // A base address that yields no ping URL only drops this target; the two public ones are still
    // probed.
    if (auto ping = backend_endpoint::api_url(backend_base_url, "/api/ping")) {
        targets.push_back(ping->href());
    }
    targets.emplace_back(vpn_engine::kGoogleProbeUrl);
    targets.emplace_back(vpn_engine::kCloudflareProbeUrl);

    const auto& client = through_local_proxy ? clients.local : clients.direct;
    // Every request gets this same token, so one cancel reaches all of them.
    const cancel::CancelToken rest;
    std::vector<http::Request> probes(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        probes[i].url = std::move(targets[i]);
        probes[i].max_body_bytes = 0;
        probes[i].cancel = rest;
    }
    bool online = false;
    // All at once on this thread, which would only wait otherwise.
    (void)client.send_all(
        probes, [&](std::size_t, const std::expected<http::Response, http::Error>& answer) {
            if (answer && answer->status == 204 && !online) {
                online = true;
                // The first success decides; the probes still running are called off.
                rest.cancel();
            }
        });
    return online;
}

Monitor::Monitor(events::AppHandle app, app_state::AppState state, MonitorSeams seams)
    : app_(std::move(app)), state_(std::move(state)), seams_(std::move(seams)) {
    auto engine = state_.vpn_engine;
    if (!seams_.random) {
        seams_.random = system_random;
    }
    // Only seams left empty are filled in. The defaults capture the engine handle and not this
    // monitor.
    if (!seams_.check_lease) {
        seams_.check_lease = [engine]() -> std::optional<std::string> {
            auto checked = runtime::with_timeout(kLeaseLimit, [engine](cancel::CancelToken token) {
                return engine->check_active_lease(token);
            });
            // The outer test catches the time-out, the inner one an error of the check. Neither is
            // a refusal, so a slow or unreachable service does not end a working connection.
            if (!checked || !*checked) {
                return std::nullopt;
            }
            return **checked;
        };
    }
    if (!seams_.core_running) {
        seams_.core_running = [engine] { return engine->is_core_running(); };
    }
    if (!seams_.reconnect) {
        seams_.reconnect = [engine](const ConnectRequest& request, vpn_engine::CurrencyTest test) {
            return engine->reconnect(request, std::move(test));
        };
    }
    // Starting from the current intent keeps the first tick from seeing a change, and the first
    // lease check falls due 90 s from here.
    last_intent_ = state_.lifecycle_intent();
    lease_timer_ = seams_.now();
}

// The lease timer and last_recovery_ are left alone; tick resets those itself when the intent
// changes. With last_probe_ empty, the next connected tick probes without waiting.
void Monitor::clear_watch() {
    pending_.reset();
    failed_probes_ = 0;
    recovery_count_ = 0;
    next_retry_.reset();
    last_probe_.reset();
}

void Monitor::publish() const {
    events::emit_core_event(app_, {events::CoreEvent::RuntimeSnapshot{state_.runtime_copy()}});
}

void Monitor::tick() {
    const auto intent = state_.lifecycle_intent();
    if (intent != last_intent_) {
        last_intent_ = intent;
        lease_timer_ = seams_.now();
        last_recovery_.reset();
        clear_watch();
    }
    const auto record = state_.runtime_copy();
    if (record.status == ConnectionStatus::Reconnecting && pending_ && pending_->intent == intent) {
        // A copy, because recover can reset or overwrite pending_ while it still uses the request.
        const auto request = pending_->request;
        return recover(request, intent, record.status, false, false);
    }
    // Also covers a Reconnecting status without a retry of this intent: such a connection is not
    // the monitor's to repair.
    if (record.status != ConnectionStatus::Connected || !record.selected_route) {
        return clear_watch();
    }
    const auto& route = *record.selected_route;
    const ConnectRequest request{route.server_code, route.transport_mode, route.transport_id};

    if (!seams_.core_running()) {
        return recover(request, intent, record.status, true, false);
    }
    if (seams_.now() - lease_timer_ >= kLeaseEvery) {
        // Restarted before the check, so a check that fails or times out is not repeated until the
        // next interval.
        lease_timer_ = seams_.now();
        if (auto refusal = seams_.check_lease()) {
            (void)state_.vpn_engine->stop_rejected_lease(*refusal, state_.currency_test(intent));
            return publish();
        }
    }
    if (last_probe_ && seams_.now() - *last_probe_ < kProbeEvery) {
        return;
    }
    last_probe_ = seams_.now();
    const auto settings = state_.settings_copy();
    if (seams_.probe(settings.backend_base_url, settings.connection_mode == "proxy")) {
        failed_probes_ = 0;
        // A good probe forgives earlier recoveries only 30 s or more after the last one. A link
        // that reconnects but soon drops again thus keeps adding to the count.
        if (last_recovery_ && seams_.now() - *last_recovery_ >= kStableAfter) {
            last_recovery_.reset();
            recovery_count_ = 0;
        }
        return;
    }
    // The counter is eight bits wide; wrapping to 0 would hide an outage that lasts.
    if (failed_probes_ < 255) {
        ++failed_probes_;
    }
    // One or two lost batches are tolerated. The test is not an equality, so if recover returns
    // early the next failed batch asks again.
    if (failed_probes_ >= 3) {
        recover(request, intent, record.status, true, true);
    }
}

void Monitor::recover(const ConnectRequest& request, std::uint64_t intent, ConnectionStatus seen,
                      bool was_connected, bool core_running) {
    if (next_retry_ && seams_.now() < *next_retry_) {
        return;
    }
    {
        // The status is compared and changed under one lock, so a connect or disconnect that came
        // after tick took its copy wins and nothing is overwritten.
        auto record = state_.runtime->write();
        if (!state_.is_lifecycle_intent_current(intent) || record->status != seen) {
            return;
        }
        record->status = ConnectionStatus::Reconnecting;
        record->last_error.reset();
    }
    // Called after the lock's scope has ended, because publish takes its own copy of the runtime
    // record.
    publish();
    if (was_connected && !core_running) {
        state_.metrics.record("core_exit", std::nullopt, true);
    }
    const auto started = app_state::Clock::now();
    state_.metrics.record("recovery_start", std::nullopt, core_running);
    auto result = seams_.reconnect(request, state_.currency_test(intent));
    // The reconnect can take long. If the intent changed meanwhile, the result belongs to a
    // superseded connection and is dropped without touching the record or the retry state.
    if (!state_.is_lifecycle_intent_current(intent)) {
        return;
    }
    if (result) {
        state_.metrics.record("recovery_result", Completion{"ok", started}, true);
        pending_.reset();
        failed_probes_ = 0;
        // Successes count too: after five reconnects without a stable period, one failure brings
        // the count to 6 and ends the attempts.
        if (recovery_count_ < UINT32_MAX) {
            ++recovery_count_;
        }
        last_recovery_ = seams_.now();
        next_retry_.reset();
        return publish();
    }
    const auto& error = result.error();
    state_.metrics.record("recovery_result",
                          Completion{vpn_engine::outcome_class(error.kind), started}, false);
    switch (error.kind) {
        // Trying again cannot lift these refusals, so no retry is scheduled.
        case Kind::SubscriptionInactive:
        case Kind::ProfileTokenNotConnected:
        case Kind::DeviceAccessDenied:
            pending_.reset();
            recovery_count_ = 0;
            break;
        // Not counted as failures; a retry already pending stays as it was.
        case Kind::OperationCancelled:
        case Kind::OperationSuperseded:
            break;
        // Waits a fixed time and leaves the count alone, so being offline for hours never leads to
        // giving up. The braces release the lock before the publish below, which needs the record.
        case Kind::NoPhysicalRoute: {
            auto record = state_.runtime->write();
            if (state_.is_lifecycle_intent_current(intent)) {
                pending_ = PendingRetry{request, intent};
                next_retry_ = seams_.now() + kNoRouteRetry;
                record->status = ConnectionStatus::Reconnecting;
                record->last_error.reset();
            }
            break;
        }
        default:
            counted_failure(request, intent, error);
            break;
    }
    publish();
}

void Monitor::counted_failure(const ConnectRequest& request, std::uint64_t intent,
                              const VpnEngineError& error) {
    if (recovery_count_ < UINT32_MAX) {
        ++recovery_count_;
    }
    auto record = state_.runtime->write();
    if (state_.is_lifecycle_intent_current(intent)) {
        // The sixth counted recovery ends in Error; the next tick then clears the watch, and the
        // count with it. Below that, a count of 2 waits 4000 ms plus up to 999 ms.
        if (recovery_count_ >= kGiveUpAfter) {
            pending_.reset();
            record->status = ConnectionStatus::Error;
            record->last_error = kGiveUpText;
        } else {
            pending_ = PendingRetry{request, intent};
            next_retry_ = seams_.now() + reconnect_backoff(recovery_count_, seams_.random());
            record->status = ConnectionStatus::Reconnecting;
            record->last_error.reset();
        }
    }
    std::fprintf(stderr, "ZILVO VPN automatic reconnect failed: %s\n", error.display().c_str());
}

void run_monitor(events::AppHandle app, app_state::AppState state,
                 std::expected<ProbeClients, http::Error> clients) {
    if (!clients) {
        std::fprintf(stderr, "ZILVO VPN connectivity monitor ended: %s\n",
                     clients.error().display().c_str());
        return;
    }
    MonitorSeams seams;
    // Set before the monitor is built, so these clients are probed instead of the process-wide
    // ones.
    seams.probe = [clients = std::move(*clients)](const std::string& base, bool through_proxy) {
        return probe_batch(clients, base, through_proxy);
    };
    Monitor monitor(std::move(app), std::move(state), std::move(seams));
    for (;;) {
        // The pause follows each finished tick, so a slow probe or reconnect delays the next round
        // and rounds cannot pile up.
        std::this_thread::sleep_for(kTick);
        monitor.tick();
    }
}

void ConnectivityService::spawn(events::AppHandle app, app_state::AppState state) {
    (void)runtime::spawn("connectivity", [app = std::move(app), state = std::move(state)] {
        run_monitor(app, state, make_probe_clients());
    });
}

}  // namespace zilvo::connectivity_service
