/*
 * Collects opt-in events in memory and uploads them from a background thread. `record` stamps an
 * event, appends it under the queue lock and, if `flushing` was false, sets it and spawns `flush`.
 * After a first wait, `flush` moves batches out to `send_batch` until nothing is left to send.
 * Copies of the object share one queue, so the thread can work on its own copy. A changed sign-in
 * empties the queue, and a batch is checked against the current sign-in before each attempt.
 */
#include "telemetry/operational_metrics.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "model/app_version.hpp"
#include "support/crypto.hpp"

namespace zilvo::operational_metrics {

namespace {

using std::chrono::milliseconds;

std::uint64_t since_epoch_ms(service_clock::WallTime wall) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(wall.time_since_epoch()).count());
}

// The limit is inclusive: an event queued exactly 600 s ago is already aged.
bool aged(const Event& event, Instant now) {
    return now - event.queued_at >= kMaxAge;
}

// A success such as 200 gives false just as a refusal such as 400 does, so `send_batch` stops on
// both. Other transport errors are final too.
bool retryable(const std::expected<http::Response, http::Error>& answer) {
    if (!answer) {
        return answer.error().kind == http::ErrorKind::Timeout ||
               answer.error().kind == http::ErrorKind::Connect;
    }
    return answer->status == 429 || (answer->status >= 500 && answer->status <= 599);
}

}  // namespace

nlohmann::json to_json(const Event& event) {
    nlohmann::json out = nlohmann::json::object();
    out["coreVersion"] = event.core_version ? nlohmann::json(*event.core_version) : nullptr;
    if (event.duration_ms) {
        out["durationMs"] = *event.duration_ms;
    }
    out["eventId"] = event.event_id;
    out["kind"] = event.kind;
    out["occurredAtMs"] = event.occurred_at_ms;
    if (event.outcome) {
        out["outcome"] = *event.outcome;
    }
    return out;
}

std::optional<std::string> random_event_id() {
    auto id = crypto::uuid_v4();
    if (!id) {
        return std::nullopt;
    }
    return std::move(*id);
}

std::uint64_t duration_ms(Instant started, Instant now) {
    // Without this guard a negative difference would turn into a huge unsigned number and come out
    // as the cap.
    if (now <= started) {
        return 0;
    }
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now - started).count();
    // 1,250 ms stays 1250, while 301,250 ms becomes 300000.
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(elapsed), kDurationCapMs);
}

milliseconds retry_jitter() {
    std::array<std::uint8_t, 2> bytes{};
    if (!crypto::random_bytes(bytes)) {
        return milliseconds(0);
    }
    // Bytes 0x12 and 0x34 make 0x1234, which is 4660, and 4660 % 700 gives a 460 ms wait.
    const unsigned value = (unsigned{bytes[0]} << 8) | bytes[1];
    return milliseconds(value % 700);
}

std::optional<std::string> CoreVersionCell::get(const Source& source) {
    // An empty source or an answer of none still uses up the one call. If the source throws, the
    // flag stays unset and the next caller asks again. After `call_once` returns, `value_` no
    // longer changes, so it is read without a lock.
    std::call_once(once_, [&] {
        if (source) {
            value_ = source();
        }
    });
    return value_;
}

std::shared_ptr<CoreVersionCell> CoreVersionCell::process() {
    static const auto cell = std::make_shared<CoreVersionCell>();
    return cell;
}

// ---------------------------------------------------------------------------------------------

struct OperationalMetrics::Batch {
    std::vector<Event> events;
    std::string session_id;
    std::string recipient;
};

OperationalMetrics::OperationalMetrics(SharedSettings settings,
                                       backend_client::BackendClient client, Options options)
    : queue_(std::make_shared<runtime::Mutex<Queue>>()),
      shared_settings_(std::move(settings)),
      http_client_(std::move(client)),
      options_(std::make_shared<const Options>(std::move(options))) {}

std::optional<std::string> OperationalMetrics::recipient() const {
    // The read guard lives until the return, so the switch and the token are read as one
    // consistent pair.
    const auto settings = shared_settings_->read();
    if (settings->operational_telemetry && settings->profile_token) {
        return *settings->profile_token;
    }
    return std::nullopt;
}

void OperationalMetrics::record(std::string_view kind, std::optional<Completion> completion,
                                bool with_core_version) const {
    try {
        auto for_whom = recipient();
        if (!for_whom) {
            return;
        }
        auto event_id = random_event_id();
        if (!event_id) {
            return;
        }
        const auto wall = options_->clock->wall_now();
        // A wall clock set before 1970 has a negative count, which the unsigned cast would turn
        // into a far-future time.
        if (wall < service_clock::WallTime{}) {
            return;
        }
        Event event;
        event.event_id = std::move(*event_id);
        event.occurred_at_ms = since_epoch_ms(wall);
        event.kind = std::string(kind);
        // One reading serves both the duration and the queue age.
        const Instant now = options_->clock->now();
        if (completion) {
            event.outcome = std::string(completion->outcome);
            event.duration_ms = duration_ms(completion->started, now);
        }
        event.queued_at = now;
        event.with_core_version = with_core_version;

        bool start_flush = false;
        {
            auto queue = queue_->lock();
            // After `clear` the stored recipient is none, so this also runs for the same sign-in
            // and gives it a new session id.
            if (queue->recipient != for_whom) {
                queue->queued_events.clear();
                queue->session_id = random_event_id();
                queue->recipient = std::move(for_whom);
            }
            // Dropping the oldest event first keeps the queue at 64 or fewer after the push.
            if (queue->queued_events.size() >= kQueueLimit) {
                queue->queued_events.pop_front();
            }
            queue->queued_events.push_back(std::move(event));
            // The flag is tested under the same lock as the push, so either the running flush will
            // still see this event or this call starts a new one.
            if (!queue->flushing) {
                queue->flushing = true;
                start_flush = true;
            }
        }
        if (start_flush) {
            auto started = runtime::spawn("zilvo-telemetry", [self = *this] { self.flush(); });
            if (!started) {
                // Leave the door open for the next event rather than never flushing again.
                queue_->lock()->flushing = false;
            }
        }
    } catch (...) {
        // Telemetry never fails its caller; an allocation failure only loses the event.
    }
}

// `flushing` is left alone because a running flush still owns it; resetting it here would let
// `record` start a second one.
void OperationalMetrics::clear() const {
    auto queue = queue_->lock();
    queue->queued_events.clear();
    queue->recipient.reset();
    queue->session_id.reset();
}

void OperationalMetrics::flush() const {
    const cancel::CancelToken never;
    // Events recorded during this wait can share the first batch. The token is not fired anywhere,
    // so the wait runs its full length.
    options_->clock->sleep_for(kFirstWait, never);
    while (true) {
        Batch batch;
        {
            auto queue = queue_->lock();
            const Instant now = options_->clock->now();
            std::erase_if(queue->queued_events,
                          [&](const Event& event) { return aged(event, now); });
            // Finding nothing to send and lowering the flag happen under one lock. Were they
            // apart, an event pushed in between would see `flushing` true and be left without a
            // flush.
            if (!queue->session_id || !queue->recipient || queue->queued_events.empty()) {
                queue->flushing = false;
                return;
            }
            // 40 queued events go out as 16, 16 and 8.
            const std::size_t take = std::min(kBatchSize, queue->queued_events.size());
            const auto end = queue->queued_events.begin() + static_cast<std::ptrdiff_t>(take);
            batch.events.assign(std::make_move_iterator(queue->queued_events.begin()),
                                std::make_move_iterator(end));
            // The moved-from events are still in the deque until this erase, so it has to stay in
            // the same locked section as the move.
            queue->queued_events.erase(queue->queued_events.begin(), end);
            // Both ids are copied along with the events, so `send_batch` can tell when the sign-in
            // or session has changed since.
            batch.session_id = *queue->session_id;
            batch.recipient = *queue->recipient;
        }
        try {
            send_batch(std::move(batch));
        } catch (...) {
            // A batch that could not even be built is dropped like a refused one.
        }
    }
}

void OperationalMetrics::send_batch(Batch batch) const {
    const auto still_for_batch = [&] {
        const auto current = recipient();
        return current && *current == batch.recipient;
    };
    if (!still_for_batch()) {
        return;
    }
    // A batch in which no event wants the version does not trigger the version query.
    const bool wants_version = std::ranges::any_of(
        batch.events, [](const Event& event) { return event.with_core_version; });
    if (wants_version) {
        const auto version = options_->core_version_cell->get(options_->core_version);
        for (auto& event : batch.events) {
            if (event.with_core_version) {
                event.core_version = version;
            }
        }
    }

    nlohmann::json events = nlohmann::json::array();
    for (const auto& event : batch.events) {
        events.push_back(to_json(event));
    }
    // The body is built once, so a retry carries the same event ids as the first attempt.
    const nlohmann::json body = {
        {"appVersion", std::string(app_version())},
        {"events", std::move(events)},
        {"platform", "windows"},
        {"schema", 1},
        {"sessionId", batch.session_id},
    };

    const cancel::CancelToken never;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!still_for_batch()) {
            return;
        }
        {
            auto queue = queue_->lock();
            // Catches a `clear` followed by a new event for the same sign-in: the recipient
            // matches again, but the session id does not.
            if (queue->session_id != batch.session_id) {
                return;
            }
        }
        const Instant now = options_->clock->now();
        // One aged event drops the whole batch, since the body is already built.
        if (std::ranges::any_of(batch.events,
                                [&](const Event& event) { return aged(event, now); })) {
            return;
        }
        // Read again for each attempt, so a changed base address applies to the next retry. The
        // settings lock is released before the request is sent.
        const std::string base = shared_settings_->read()->backend_base_url;
        auto request = http_client_.telemetry_request(base, batch.recipient, body);
        if (!request) {
            return;
        }
        const auto answer = http_client_.http().send(*request);
        if (!retryable(answer)) {
            return;
        }
        // Attempts 0, 1 and 2 wait 1000, 2000 and 4000 ms plus 0 to 699 ms; the last wait delays
        // the next batch.
        options_->clock->sleep_for(milliseconds(1000 << attempt) + retry_jitter(), never);
    }
}

}  // namespace zilvo::operational_metrics
