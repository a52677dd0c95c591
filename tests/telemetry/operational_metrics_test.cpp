/*
 * Records telemetry events and checks what reaches a local test service: batching, retries,
 * ageing, consent and sign-in changes. An event is queued by record, and a background flush waits
 * once, then posts batches and backs off after failures. The manual clock runs in its free mode,
 * so those waits cost no real time, and its on_sleep hook lets a test act at a chosen wait or hold
 * the flush there. Settings are shared with the recorder, so changing them takes effect while a
 * flush is running. Tests wait for idle before they look at the requests.
 */
#include "telemetry/operational_metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "service/service_fixture.hpp"
#include "telemetry/manual_clock.hpp"

namespace zilvo::operational_metrics {
namespace {

using namespace std::chrono_literals;
using test_service::Answer;
using testing_support::ManualClock;

constexpr const char* kPath = "/api/app/telemetry";

// Starts from a state in which events are accepted: opted in and signed in with an account the
// test service knows.
class TelemetryTest : public testing_support::ServiceTest {
  protected:
    TelemetryTest() {
        token = service.add_account();
        // One write lock covers both fields and is held to the end of the constructor.
        auto s = settings->write();
        s->operational_telemetry = true;
        s->profile_token = token;
    }

    OperationalMetrics recorder(const backend_client::BackendClient& with) {
        Options options;
        options.clock = clock;
        options.core_version = [this] {
            // The callback refers to the fixture, so a recorder must not outlive it. The count
            // shows how often the version was really looked up.
            ++version_queries;
            return version;
        };
        // A fresh cell for each recorder, so a version remembered in one test cannot reach the
        // next.
        options.core_version_cell = std::make_shared<CoreVersionCell>();
        return OperationalMetrics(settings, with, std::move(options));
    }

    // Holds the flush in its first wait until `open_gate` is called.
    void gate_first_wait() {
        // Blocks wait number 0 only; later waits pass. The future is shared because std::function
        // needs a copyable callable. Call this before the first record, and once per test, since a
        // promise hands out its future a single time.
        clock->on_sleep = [future = gate.get_future().share()](std::size_t index, auto) {
            if (index == 0) {
                future.wait();
            }
        };
    }
    // Also once per test: setting a promise twice throws.
    void open_gate() { gate.set_value(); }

    // Polls the flushing flag for up to 60 s of real time and takes the queue's lock only for each
    // look, so the flush can go on between looks. A queue that never flushed counts as idle too,
    // which is why callers check the requests afterwards.
    static bool idle(const OperationalMetrics& metrics) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!metrics.queue()->lock()->flushing) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    void record_many(const OperationalMetrics& metrics, int count) {
        for (int i = 0; i < count; ++i) {
            metrics.record("app_start", std::nullopt, false);
            clock->advance(1ms);  // tells the events apart by occurredAtMs
        }
    }

    std::vector<nlohmann::json> bodies() {
        std::vector<nlohmann::json> out;
        for (const auto& request : service.requests_to("POST", kPath)) {
            // An unreadable body becomes null instead of being skipped, so the number of bodies
            // still matches the number of requests.
            out.push_back(request.json_body().value_or(nullptr));
        }
        return out;
    }

    // The waits after the first, in whole milliseconds.
    std::vector<long> backoffs() {
        std::vector<long> out;
        const auto sleeps = clock->sleeps();
        // Starts at 1 because sleep 0 is the wait that collects events, not a back-off.
        for (std::size_t i = 1; i < sleeps.size(); ++i) {
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sleeps[i]).count());
        }
        return out;
    }

    static void expect_three_backoffs(const std::vector<long>& waits) {
        ASSERT_EQ(waits.size(), 3U);
        for (std::size_t attempt = 0; attempt < 3; ++attempt) {
            // The base doubles from 1000 to 2000 to 4000 ms, and up to 700 ms of spread may be
            // added: the third wait has to lie from 4000 up to, but not including, 4700.
            const long base = 1000L << attempt;
            EXPECT_GE(waits[attempt], base) << attempt;
            EXPECT_LT(waits[attempt], base + 700) << attempt;
        }
    }

    std::shared_ptr<runtime::RwLock<settings_store::DesktopSettings>> settings =
        std::make_shared<runtime::RwLock<settings_store::DesktopSettings>>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::promise<void> gate;
    std::string token;
    std::optional<std::string> version = "26.7.11";
    std::atomic<int> version_queries = 0;
};

TEST_F(TelemetryTest, SixtyFiveEventsTravelInFourBatchesOfSixteenWithoutTheOldest) {
    auto metrics = recorder(client);
    // While the flush is held, nothing leaves the queue, so all 65 events meet its limit of 64.
    gate_first_wait();
    // The manual clock's wall time at the start, in milliseconds.
    const std::uint64_t first_ms = 1'704'067'200'000;
    record_many(metrics, 65);
    EXPECT_EQ(metrics.queue()->lock()->queued_events.size(), 64U);
    open_gate();
    ASSERT_TRUE(idle(metrics));

    const auto requests = service.requests_to("POST", kPath);
    ASSERT_EQ(requests.size(), 4U);
    std::set<std::string> ids;
    std::uint64_t expected_ms = first_ms + 1;  // the first event was dropped
    for (const auto& request : requests) {
        EXPECT_TRUE(request.body.starts_with(
            R"({"appVersion":"2.5.1","events":[{"coreVersion":null,"eventId":")"))
            << request.body;
        EXPECT_EQ(request.header("authorization"), "Bearer " + token);
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_FALSE(request.headers_with_prefix("x-zilvo-").empty());
        EXPECT_EQ(request.refusal, "");
        const auto body = request.json_body().value();
        EXPECT_EQ(body["platform"], "windows");
        EXPECT_EQ(body["schema"], 1);
        EXPECT_EQ(body["sessionId"], requests[0].json_body().value()["sessionId"]);
        ASSERT_EQ(body["events"].size(), 16U);
        for (const auto& event : body["events"]) {
            // Counts on across the requests, so this checks the order within a batch and from one
            // batch to the next.
            EXPECT_EQ(event["occurredAtMs"], expected_ms++);
            ids.insert(event["eventId"].get<std::string>());
        }
    }
    EXPECT_EQ(ids.size(), 64U);
    // A single wait for four requests: after a success the next batch follows without a pause.
    EXPECT_EQ(clock->sleeps(), std::vector<service_clock::Duration>{2s});
    // Every event was recorded with false as the last argument, so none asked for the core
    // version.
    EXPECT_EQ(version_queries, 0);
}

TEST_F(TelemetryTest, EventsCarryOutcomeDurationAndTheCoreVersionAskedOnce) {
    auto metrics = recorder(client);
    gate_first_wait();
    const auto now = clock->now();
    metrics.record("connect_attempt", std::nullopt, false);
    // A completion carries the start time, and the duration is measured from it to the moment of
    // recording: 1500 ms here. The next one began 20 minutes, or 1,200,000 ms, ago and is capped
    // at 300,000.
    metrics.record("connect_result", Completion{"ok", now - 1500ms}, true);
    metrics.record("recovery_result", Completion{"network", now - 20min}, false);
    open_gate();
    ASSERT_TRUE(idle(metrics));
    // Recorded after the first flush has ended, so it starts another and travels in a second
    // request. Its version comes from the cell, which keeps the number of queries at 1.
    metrics.record("core_exit", std::nullopt, true);
    ASSERT_TRUE(idle(metrics));

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2U);
    const auto& events = sent[0]["events"];
    ASSERT_EQ(events.size(), 3U);
    // The four are coreVersion, eventId, kind and occurredAtMs. A missing outcome or duration is
    // left out, while a missing core version is sent as null.
    EXPECT_EQ(events[0].size(), 4U) << events[0];  // no outcome, no duration
    EXPECT_TRUE(events[0]["coreVersion"].is_null());
    EXPECT_EQ(events[0]["kind"], "connect_attempt");
    EXPECT_EQ(events[0]["occurredAtMs"], 1'704'067'200'000ULL);
    EXPECT_EQ(events[1]["coreVersion"], "26.7.11");
    EXPECT_EQ(events[1]["outcome"], "ok");
    EXPECT_EQ(events[1]["durationMs"], 1500);
    EXPECT_TRUE(events[2]["coreVersion"].is_null());
    EXPECT_EQ(events[2]["durationMs"], 300000);
    EXPECT_EQ(sent[1]["events"][0]["coreVersion"], "26.7.11");
    EXPECT_EQ(version_queries, 1);
}

TEST_F(TelemetryTest, AMissingCoreVersionStaysNullForTheLifeOfTheCell) {
    // The look-up finds nothing, and that result is remembered just like a found version.
    version.reset();
    auto metrics = recorder(client);
    metrics.record("core_exit", std::nullopt, true);
    ASSERT_TRUE(idle(metrics));
    version = "26.7.11";  // installed later: not asked again
    metrics.record("core_exit", std::nullopt, true);
    ASSERT_TRUE(idle(metrics));
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_TRUE(sent[0]["events"][0]["coreVersion"].is_null());
    EXPECT_TRUE(sent[1]["events"][0]["coreVersion"].is_null());
    EXPECT_EQ(version_queries, 1);
}

TEST_F(TelemetryTest, NothingIsQueuedWithoutOptInOrSignIn) {
    auto metrics = recorder(client);
    settings->write()->operational_telemetry = false;
    metrics.record("app_start", std::nullopt, false);
    // Opt-in is restored, so that only the missing sign-in can hold back the second event.
    settings->write()->operational_telemetry = true;
    settings->write()->profile_token.reset();
    metrics.record("app_start", std::nullopt, false);
    const auto queue = metrics.queue()->lock();
    EXPECT_TRUE(queue->queued_events.empty());
    EXPECT_FALSE(queue->flushing);
    // No recipient is noted either: a refused event leaves no trace in the queue's state.
    EXPECT_FALSE(queue->recipient);
}

struct StatusCase {
    int status;
    bool retried;
};

// GoogleTest finds this by argument-dependent look-up, so it has to stay in the namespace of
// StatusCase. Failures then name the status instead of dumping bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << "HTTP " << c.status;
}

class TelemetryStatusTest : public TelemetryTest, public testing::WithParamInterface<StatusCase> {};

// 17 events: the first batch meets the answer under test, the second the default 204.
TEST_P(TelemetryStatusTest, RetriesOnlyOnTooManyRequestsAndServerErrors) {
    const auto [status, retried] = GetParam();
    // A batch gets three attempts. With 429, three failures and the second batch make 4 requests;
    // with 400, one refusal and the second batch make 2. A batch that is given up does not hold
    // back the next.
    for (int i = 0; i < (retried ? 3 : 1); ++i) {
        service.enqueue("POST", kPath, Answer::json(status, {{"error", "x"}}));
    }
    auto metrics = recorder(client);
    gate_first_wait();
    record_many(metrics, 17);
    open_gate();
    ASSERT_TRUE(idle(metrics));

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), retried ? 4U : 2U);
    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        EXPECT_EQ(sent[i], sent[0]);  // the same batch, unchanged
        EXPECT_EQ(sent[i]["events"].size(), 16U);
    }
    EXPECT_EQ(sent.back()["events"].size(), 1U);
    if (retried) {
        // Three waits for three attempts: the flush also backs off after the last failure, before
        // it goes on to the second batch.
        expect_three_backoffs(backoffs());
    } else {
        EXPECT_TRUE(backoffs().empty());
    }
}

// 499 and 500 sit on either side of the boundary, 599 is the upper end, and 429 is the one client
// error that is retried. The generated names are plain digits because GoogleTest allows only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Telemetry, TelemetryStatusTest,
                         testing::Values(StatusCase{429, true}, StatusCase{500, true},
                                         StatusCase{503, true}, StatusCase{599, true},
                                         StatusCase{200, false}, StatusCase{400, false},
                                         StatusCase{401, false}, StatusCase{403, false},
                                         StatusCase{404, false}, StatusCase{499, false}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(TelemetryTest, ATimedOutRequestIsRetried) {
    for (int i = 0; i < 3; ++i) {
        // One stalled answer for each attempt, so none of the three can succeed.
        service.enqueue("POST", kPath, Answer::empty(204).delayed(test_service::kForever));
    }
    backend_client::ClientLimits limits;
    // This limit runs in real time, unlike the back-off waits, so it is kept short: three timeouts
    // cost about 600 ms.
    limits.telemetry = 200ms;
    auto metrics = recorder(backend_client::BackendClient::create(limits));
    metrics.record("app_start", std::nullopt, false);
    ASSERT_TRUE(idle(metrics));
    EXPECT_EQ(service.requests_to("POST", kPath).size(), 3U);
    expect_three_backoffs(backoffs());
    service.release_stalls();
}

TEST_F(TelemetryTest, ARefusedConnectionIsRetried) {
    // Connections now fail before any request is sent. The waits have to match those after a
    // server error, and the service must have seen nothing.
    service.stop_listening();
    auto metrics = recorder(client);
    metrics.record("app_start", std::nullopt, false);
    ASSERT_TRUE(idle(metrics));
    expect_three_backoffs(backoffs());
    service.resume_listening();
    EXPECT_TRUE(service.requests_to("POST", kPath).empty());
}

TEST_F(TelemetryTest, SwitchingTelemetryOffBetweenAttemptsDropsTheBatchAndEndsTheFlush) {
    service.enqueue("POST", kPath, Answer::empty(503));
    auto metrics = recorder(client);
    // The clock calls this hook without holding its own lock. The queue must not be locked during
    // a wait either, because clear() has to get in.
    clock->on_sleep = [&](std::size_t index, auto) {
        if (index == 1) {  // the wait after the first attempt: what settings_update does
            settings->write()->operational_telemetry = false;
            metrics.clear();
        }
    };
    record_many(metrics, 20);
    ASSERT_TRUE(idle(metrics));
    EXPECT_EQ(service.requests_to("POST", kPath).size(), 1U);
    // The first wait and one back-off. The flush ends there, without a retry and without sending
    // what was still queued.
    EXPECT_EQ(clock->sleeps().size(), 2U);
    const auto queue = metrics.queue()->lock();
    EXPECT_TRUE(queue->queued_events.empty());
    EXPECT_FALSE(queue->session_id);
}

TEST_F(TelemetryTest, ABatchThatAgesWhileWaitingIsDroppedBeforeTheNextAttempt) {
    service.enqueue("POST", kPath, Answer::empty(503));
    auto metrics = recorder(client);
    clock->on_sleep = [&](std::size_t index, auto) {
        if (index == 1) {
            // The deadline of this wait was fixed before the hook ran and is already past after
            // the jump, so the back-off itself adds no more time.
            clock->advance(598s);  // with the 2 s first wait: 600 s when the wait ends
        }
    };
    record_many(metrics, 1);
    ASSERT_TRUE(idle(metrics));
    EXPECT_EQ(service.requests_to("POST", kPath).size(), 1U);
    EXPECT_EQ(clock->sleeps().size(), 2U);
}

TEST_F(TelemetryTest, EventsThatAgeInTheQueueAreNeverSent) {
    auto metrics = recorder(client);
    // The very first wait already takes the events past the age limit, so they are dropped before
    // a first attempt.
    clock->on_sleep = [&](std::size_t, auto) { clock->advance(601s); };
    record_many(metrics, 3);
    ASSERT_TRUE(idle(metrics));
    EXPECT_TRUE(service.requests_to("POST", kPath).empty());
    EXPECT_TRUE(metrics.queue()->lock()->queued_events.empty());
}

TEST_F(TelemetryTest, ANewSignInDiscardsTheOldEventsAndStartsANewSession) {
    auto metrics = recorder(client);
    // Holds the flush so that the five old events are still queued when the account changes.
    gate_first_wait();
    record_many(metrics, 5);
    const auto old_session = metrics.queue()->lock()->session_id;
    const std::string other = service.add_account();
    settings->write()->profile_token = other;
    // Changing the token alone leaves the queue as it was. With the flush still held, it is this
    // call that sees another recipient, drops the old events and opens a new session.
    metrics.record("auth_result", Completion{"ok", clock->now()}, false);
    const auto new_session = metrics.queue()->lock()->session_id;
    open_gate();
    ASSERT_TRUE(idle(metrics));

    const auto requests = service.requests_to("POST", kPath);
    ASSERT_EQ(requests.size(), 1U);
    // The new account's token goes only with its own event; none of the five earlier ones may
    // travel under it.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + other);
    const auto body = requests[0].json_body().value();
    ASSERT_EQ(body["events"].size(), 1U);
    EXPECT_EQ(body["events"][0]["kind"], "auth_result");
    ASSERT_TRUE(old_session && new_session);
    EXPECT_NE(*old_session, *new_session);
    EXPECT_EQ(body["sessionId"], *new_session);
}

TEST(TelemetryIds, RandomEventIdsAreVersionFourUuids) {
    const auto id = random_event_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36U);
    // In the 8-4-4-4-12 layout, position 14 starts the third group and holds the version, and
    // position 19 starts the fourth and holds the variant, which is one of 8, 9, a or b.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    EXPECT_EQ(*id, text::to_lower(*id));
    EXPECT_NE(random_event_id(), id);
}

TEST(TelemetryDuration, IsCappedAndNeverNegative) {
    const Instant start{std::chrono::hours(5)};
    // Cut to whole milliseconds, not rounded: 1999 us count as 1.
    EXPECT_EQ(duration_ms(start, start + 1999us), 1U);
    EXPECT_EQ(duration_ms(start, start + 300s), 300000U);
    EXPECT_EQ(duration_ms(start, start + 20min), 300000U);
    // An end before the start gives 0, where an unsigned result would otherwise wrap to a huge
    // duration.
    EXPECT_EQ(duration_ms(start, start - 1s), 0U);
}

}  // namespace
}  // namespace zilvo::operational_metrics
