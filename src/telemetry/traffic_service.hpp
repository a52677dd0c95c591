#pragma once

// The traffic sampler: once a second while Connected, the core's cumulative byte counters of
// its "proxy" outbound from the local statistics endpoint, turned into rates and session totals
// in the runtime record and published as a "runtime.snapshot". Each new traffic session (the
// engine's `started_at`) restarts the figures from its own baseline.
//
// `read_counters` is also the engine's baseline read right after a route is proven. Both go
// through one process-wide client that never uses a proxy (the environment's or the system
// one the client itself may have set) and gives each request 300 ms in all.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "model/events.hpp"
#include "model/runtime_state.hpp"
#include "support/cancel.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"
#include "telemetry/service_clock.hpp"

namespace zilvo::traffic_service {

using runtime_state::TrafficCounters;
using service_clock::Duration;
using service_clock::Instant;

inline constexpr auto kPeriod = std::chrono::seconds(1);
inline constexpr auto kReadLimit = std::chrono::milliseconds(300);
inline constexpr std::string_view kProxyTag = "proxy";

// One reading kept by the sampler.
struct TrafficSample {
    Instant at{};
    std::uint64_t uplink = 0;
    std::uint64_t downlink = 0;
};

struct Rates {
    std::uint64_t upload = 0;    // bytes per second
    std::uint64_t download = 0;  // bytes per second
    bool operator==(const Rates&) const = default;
};

// Rates since `previous`: (0, 0) without one, when either counter went down, or when less
// than 0.1 s passed; else each difference over the elapsed seconds, rounded half away from
// zero, saturating at the largest 64-bit value.
Rates rate_since(const std::optional<TrafficSample>& previous, Instant now, std::uint64_t up,
                 std::uint64_t down);

// The "proxy" outbound's counters in a statistics document: none when it is not JSON, lacks
// `stats`.`outbound`, any outbound entry lacks an unsigned 64-bit `uplink` or `downlink`, or
// there is no "proxy" entry.
std::optional<TrafficCounters> parse_counters(std::string_view body);

// The process-wide statistics client; null when it could not be built (never tried again).
const http::Client* statistics_client();

// GET "http://127.0.0.1:<port>/debug/vars" through that client; none on any failure.
std::optional<TrafficCounters> read_counters(std::uint16_t port);

// The tick after one that was due at `deadline` and taken at `woke`: the next whole period
// after `woke`, counted from `deadline` (late ticks are taken once, never in a burst).
Instant next_tick(Instant deadline, Instant woke, Duration period);

using CounterReader = std::function<std::optional<TrafficCounters>(std::uint16_t port)>;

struct SamplerOptions {
    std::shared_ptr<const service_clock::Clock> clock = service_clock::system_clock();
    CounterReader read = [](std::uint16_t port) { return read_counters(port); };
    // The program never stops the sampler; tests end theirs with this.
    cancel::CancelToken stop;
};

using SharedRuntime = std::shared_ptr<runtime::RwLock<runtime_state::CoreRuntimeState>>;

class TrafficService {
  public:
    // Starts the sampler on a thread of its own and returns at once.
    static std::expected<void, runtime::SpawnError> spawn(events::AppHandle app,
                                                          SharedRuntime runtime,
                                                          SamplerOptions options = {});
};

}  // namespace zilvo::traffic_service
