/*
 * Turns the core's byte counters into rates and session totals on the runtime record.
 * `sampler_loop` wakes on a fixed grid and calls `tick`, which copies the session under the read
 * lock, fetches the counters with no lock held, then takes the write lock and updates the figures
 * if the session is still the same. `SamplerMemory` carries the baseline and previous sample
 * between ticks and starts over when the session's start time changes. A snapshot event follows
 * each update, after the lock is released.
 */
#include "telemetry/traffic_service.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "support/json.hpp"

namespace zilvo::traffic_service {

namespace {

using runtime_state::ConnectionStatus;
using runtime_state::CoreRuntimeState;

// Negative, fractional and text values count as missing; 0 is a valid reading.
std::optional<std::uint64_t> counter(const nlohmann::json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_number_unsigned()) {
        return std::nullopt;
    }
    return found->get<std::uint64_t>();
}

// The caller must make sure that `now_value` is not below `before`, or the subtraction wraps, and
// that `elapsed` is positive. 2501 bytes in 2.0 s give 1250.5, rounded to 1251.
std::uint64_t rate(std::uint64_t now_value, std::uint64_t before, double elapsed) {
    const double value = std::round(static_cast<double>(now_value - before) / elapsed);
    // 2^64 is the first double past the largest 64-bit value.
    constexpr double kLimit = 18446744073709551616.0;
    // Converting a double that does not fit the integer type is undefined behaviour, so such a
    // value is capped first.
    if (value >= kLimit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

// What the sampler remembers between ticks; private to its thread.
struct SamplerMemory {
    std::optional<Instant> session_started_at;
    std::optional<TrafficCounters> baseline;
    std::optional<TrafficSample> previous;
};

void tick(const events::AppHandle& app, const SharedRuntime& runtime, const SamplerOptions& options,
          SamplerMemory& memory) {
    runtime_state::TrafficSession session;
    {
        const auto record = runtime->read();
        if (record->status != ConnectionStatus::Connected || !record->traffic_session) {
            return;
        }
        // Copied so that the counter read below does not hold up writers of the record.
        session = *record->traffic_session;
    }
    // The start time identifies the session; figures remembered from an earlier one must not leak
    // into this one.
    if (memory.session_started_at != session.started_at) {
        memory.session_started_at = session.started_at;
        memory.baseline = session.baseline;
        memory.previous.reset();
        if (session.baseline) {
            // Treating the baseline as a sample taken at the start gives the first tick a rate:
            // 1000 bytes at the start and 5000 two seconds later make 2000 per second.
            memory.previous = TrafficSample{session.started_at, session.baseline->uplink_bytes,
                                            session.baseline->downlink_bytes};
        }
    }

    std::optional<TrafficCounters> counters;
    if (session.metrics_port) {
        counters = options.read(*session.metrics_port);
    }
    // Taken after the read, so the time spent waiting for the answer counts towards the interval.
    const Instant now = options.clock->now();

    CoreRuntimeState copy;
    {
        auto record = runtime->write();
        // The record was unlocked during the read. After a disconnect or reconnect in that time,
        // these counters belong to the old session and are discarded.
        if (record->status != ConnectionStatus::Connected || !record->traffic_session ||
            record->traffic_session->started_at != session.started_at) {
            return;
        }
        const auto elapsed = options.clock->now() - session.started_at;
        record->session_elapsed_seconds =
            elapsed.count() > 0
                ? static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                : 0;
        record->traffic_available = counters.has_value();
        // A failed read zeroes the rates but keeps the session totals. `previous` stays as well,
        // so the next good read averages over the whole gap.
        if (!counters) {
            record->upload_bps = 0;
            record->download_bps = 0;
        } else {
            const std::uint64_t up = counters->uplink_bytes;
            const std::uint64_t down = counters->downlink_bytes;
            // A session that came without a baseline counts from its first good read, so its
            // totals start at 0.
            if (!memory.baseline) {
                memory.baseline = counters;
            }
            // Has to run before `previous` is replaced below, or the interval would be zero.
            const Rates rates = rate_since(memory.previous, now, up, down);
            record->upload_bps = rates.upload;
            record->download_bps = rates.download;
            // If either counter is below the baseline, both totals show 0 rather than a wrapped
            // difference.
            if (up >= memory.baseline->uplink_bytes && down >= memory.baseline->downlink_bytes) {
                record->session_upload_bytes = up - memory.baseline->uplink_bytes;
                record->session_download_bytes = down - memory.baseline->downlink_bytes;
            } else {
                record->session_upload_bytes = 0;
                record->session_download_bytes = 0;
            }
            memory.previous = TrafficSample{now, up, down};
        }
        copy = record->clone();
    }
    events::emit_core_event(app, events::CoreEvent{events::CoreEvent::RuntimeSnapshot{copy}});
}

void sampler_loop(const events::AppHandle& app, const SharedRuntime& runtime,
                  const SamplerOptions& options) {
    SamplerMemory memory;
    Instant deadline = options.clock->now();
    // The first deadline is the current time, so the first tick comes without a wait. Firing
    // `stop` ends the loop.
    while (options.clock->sleep_until(deadline, options.stop)) {
        // Taken before the tick, so a slow tick shows up as a late wake-up on the next round,
        // where `next_tick` skips the missed slots.
        const Instant woke = options.clock->now();
        tick(app, runtime, options, memory);
        deadline = next_tick(deadline, woke, kPeriod);
    }
}

}  // namespace

Rates rate_since(const std::optional<TrafficSample>& previous, Instant now, std::uint64_t up,
                 std::uint64_t down) {
    // A counter below its previous value has started again, and subtracting would wrap; the rates
    // are 0 for this sample.
    if (!previous || up < previous->uplink || down < previous->downlink) {
        return {};
    }
    const double elapsed = std::chrono::duration<double>(now - previous->at).count();
    // Very short intervals would blow small byte counts up into large rates; zero and negative
    // ones end here too.
    if (elapsed < 0.1) {
        return {};
    }
    return {rate(up, previous->uplink, elapsed), rate(down, previous->downlink, elapsed)};
}

std::optional<TrafficCounters> parse_counters(std::string_view body) {
    const auto document = json::parse(body);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    const auto stats = document->find("stats");
    if (stats == document->end() || !stats->is_object()) {
        return std::nullopt;
    }
    const auto outbound = stats->find("outbound");
    if (outbound == stats->end() || !outbound->is_object()) {
        return std::nullopt;
    }
    std::optional<TrafficCounters> proxy;
    // The loop does not stop at the proxy's entry: one malformed outbound rejects the whole
    // document. Without a proxy entry the result is none.
    for (const auto& [tag, entry] : outbound->items()) {
        if (!entry.is_object()) {
            return std::nullopt;
        }
        const auto up = counter(entry, "uplink");
        const auto down = counter(entry, "downlink");
        if (!up || !down) {
            return std::nullopt;
        }
        if (tag == kProxyTag) {
            proxy = TrafficCounters{*up, *down};
        }
    }
    return proxy;
}

const http::Client* statistics_client() {
    // Built on first use and kept until the program exits, so the returned pointer stays valid. A
    // failed creation is remembered too, and later calls return null.
    static const std::optional<http::Client> client = []() -> std::optional<http::Client> {
        http::ClientOptions options;
        options.connect_timeout = kReadLimit;
        options.total_timeout = kReadLimit;
        // The request goes to this machine's own loopback address, where a proxy has no place.
        options.proxy = http::Proxy::none();
        // Read every second: on the reader's own thread, so a read costs one wake-up.
        options.on_calling_thread = true;
        auto built = http::Client::create(std::move(options));
        if (!built) {
            return std::nullopt;
        }
        return std::move(*built);
    }();
    return client ? &*client : nullptr;
}

std::optional<TrafficCounters> read_counters(std::uint16_t port) {
    const http::Client* client = statistics_client();
    if (client == nullptr) {
        return std::nullopt;
    }
    auto answer = client->get("http://127.0.0.1:" + std::to_string(port) + "/debug/vars");
    if (!answer || answer->status >= 400) {
        return std::nullopt;
    }
    return parse_counters(answer->body);
}

// Keeps wake-ups on the original grid instead of drifting. With a deadline at 10 s and a period of
// 1 s, waking at 12.3 s means 2 missed slots and a next deadline of 13 s, not a burst of late
// ticks.
Instant next_tick(Instant deadline, Instant woke, Duration period) {
    if (woke < deadline) {
        return deadline + period;
    }
    const auto missed = (woke - deadline) / period;
    return deadline + period * (missed + 1);
}

std::expected<void, runtime::SpawnError> TrafficService::spawn(events::AppHandle app,
                                                               SharedRuntime runtime,
                                                               SamplerOptions options) {
    // The closure owns the handles and options, so the thread does not depend on the caller's
    // lifetime. A failed start is returned to the caller.
    return runtime::spawn("zilvo-traffic",
                          [app = std::move(app), runtime = std::move(runtime),
                           options = std::move(options)] { sampler_loop(app, runtime, options); });
}

}  // namespace zilvo::traffic_service
