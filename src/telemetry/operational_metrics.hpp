#pragma once

// Opt-in operational telemetry: how start-up, connects, disconnects, core exits, recoveries,
// update checks and sign-ins went. Events live in memory only (at most 64); one background
// flush at a time sends them in batches of 16 to "/api/app/telemetry" with the sign-in they
// were recorded for. No failure here ever reaches the operation that recorded the event.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/backend_client.hpp"
#include "storage/settings_store.hpp"
#include "support/cancel.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"
#include "telemetry/service_clock.hpp"

namespace zilvo::operational_metrics {

using service_clock::Instant;

inline constexpr std::size_t kQueueLimit = 64;
inline constexpr std::size_t kBatchSize = 16;
inline constexpr std::uint64_t kDurationCapMs = 300'000;
inline constexpr auto kFirstWait = std::chrono::seconds(2);
inline constexpr auto kMaxAge = std::chrono::seconds(600);
inline constexpr int kAttempts = 3;

struct Event {
    std::string event_id;
    std::uint64_t occurred_at_ms = 0;
    std::string kind;
    std::optional<std::string> outcome;
    std::optional<std::uint64_t> duration_ms;  // present exactly when `outcome` is
    std::optional<std::string> core_version;   // filled by the flush when asked for
    Instant queued_at{};
    bool with_core_version = false;
};

// The event as sent: keys in byte order, `coreVersion` always (null unless filled),
// `outcome` and `durationMs` only when present.
nlohmann::json to_json(const Event& event);

struct Queue {
    std::deque<Event> queued_events;       // oldest first
    std::optional<std::string> recipient;  // the sign-in the queued events belong to
    std::optional<std::string> session_id;
    bool flushing = false;
};

// A finished operation: its outcome word and when it began.
struct Completion {
    std::string_view outcome;
    Instant started;
};

// A random version-4 UUID in lowercase 8-4-4-4-12 form; none when the system's random source
// fails.
std::optional<std::string> random_event_id();

// Whole milliseconds from `started` to `now`, at most 300000 (0 when `now` is earlier).
std::uint64_t duration_ms(Instant started, Instant now);

// The random part of a back-off wait: 0 to 699 ms from two random bytes (0 when the source
// fails).
std::chrono::milliseconds retry_jitter();

// The core's version, asked at most once for as long as the cell lives (the program keeps one
// for the whole process); callers that come while it is being asked wait for that answer.
class CoreVersionCell {
  public:
    using Source = std::function<std::optional<std::string>()>;

    std::optional<std::string> get(const Source& source);

    // The program's cell.
    static std::shared_ptr<CoreVersionCell> process();

  private:
    std::once_flag once_;
    std::optional<std::string> value_;
};

struct Options {
    std::shared_ptr<const service_clock::Clock> clock = service_clock::system_clock();
    // Asked through `core_version_cell` when a batch wants the core version; the program passes
    // the core module's version query. Without one the version is none.
    CoreVersionCell::Source core_version;
    std::shared_ptr<CoreVersionCell> core_version_cell = CoreVersionCell::process();
};

using SharedSettings = std::shared_ptr<runtime::RwLock<settings_store::DesktopSettings>>;

// Cheap to copy: every member is a shared handle, and copies share the one queue.
class OperationalMetrics {
  public:
    OperationalMetrics(SharedSettings settings, backend_client::BackendClient client,
                       Options options = {});

    // Queues one event when telemetry is on and a sign-in is held, and starts the flush when
    // none runs. Returns once the event is queued or dropped; never waits for the network.
    void record(std::string_view kind, std::optional<Completion> completion,
                bool with_core_version) const;

    // The sign-in the events are for: the profile token while `operationalTelemetry` is on.
    std::optional<std::string> recipient() const;

    // Forgets every queued event, the recipient and the session id. A running flush drops its
    // batch at its next check.
    void clear() const;

    // The upload task; `record` starts it on a thread of its own.
    void flush() const;

    const std::shared_ptr<runtime::Mutex<Queue>>& queue() const { return queue_; }

  private:
    struct Batch;
    void send_batch(Batch batch) const;

    std::shared_ptr<runtime::Mutex<Queue>> queue_;
    SharedSettings shared_settings_;
    backend_client::BackendClient http_client_;
    std::shared_ptr<const Options> options_;
};

}  // namespace zilvo::operational_metrics
