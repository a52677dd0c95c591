/*
 * Checks how raw byte counters from the core become the rates and session totals kept in the
 * shared runtime record. Plain tables cover the rate arithmetic, the parsing of the statistics
 * document and the tick schedule. The sampler itself is then run on a clock the test steps, first
 * with scripted counters and then against a fake core process. Those tests call start() first,
 * then connect() to open a session, and each clock cycle lets one tick read counters, update the
 * record and emit an event.
 */
#include "telemetry/traffic_service.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include "support/fake_core/fake_core_harness.hpp"
#include "support/temp_env.hpp"
#include "telemetry/manual_clock.hpp"

namespace zilvo::traffic_service {
namespace {

using namespace std::chrono_literals;
using runtime_state::ConnectionStatus;
using runtime_state::CoreRuntimeState;
using runtime_state::TrafficSession;
using testing_support::ManualClock;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A rate is the byte difference divided by the elapsed time, rounded to the nearest whole number:
// 3 bytes in 2 s is 1.5 and gives 2, 1 byte in 4 s is 0.25 and gives 0. Gaps under 100 ms give
// zero, while exactly 100 ms counts, so 1 byte becomes 10 per second. If either counter fell, both
// rates are zero. kMax bytes in 100 ms would be ten times too large for the type and is clamped to
// kMax.
TEST(TrafficRates, RateSinceTable) {
    const Instant t0{std::chrono::hours(10)};
    struct Case {
        const char* name;
        std::optional<TrafficSample> previous;
        Duration after;
        std::uint64_t up;
        std::uint64_t down;
        Rates expected;
    };
    const std::vector<Case> cases = {
        {"no previous sample", std::nullopt, 1s, 500, 500, {0, 0}},
        {"baseline then one second", TrafficSample{t0, 1000, 5000}, 1s, 2500, 9000, {1500, 4000}},
        {"half rounds up", TrafficSample{t0, 0, 0}, 2s, 3, 0, {2, 0}},
        {"a quarter rounds down", TrafficSample{t0, 0, 0}, 4s, 1, 1, {0, 0}},
        {"under a tenth of a second", TrafficSample{t0, 0, 0}, 50ms, 1000, 1000, {0, 0}},
        {"exactly a tenth", TrafficSample{t0, 0, 0}, 100ms, 1, 3, {10, 30}},
        {"uplink went down", TrafficSample{t0, 100, 100}, 1s, 99, 5000, {0, 0}},
        {"downlink went down", TrafficSample{t0, 100, 100}, 1s, 5000, 99, {0, 0}},
        {"saturates", TrafficSample{t0, 0, 0}, 100ms, kMax, 0, {kMax, 0}},
        {"clock went back", TrafficSample{t0, 0, 0}, -1s, 10, 10, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rate_since(c.previous, t0 + c.after, c.up, c.down), c.expected) << c.name;
    }
}

// Both counters must be unsigned integers that fit 64 bits: 18446744073709551615 is accepted and
// one more is refused, as are -1, 1.0 and "1". Unknown extra keys are tolerated, but a malformed
// sibling such as a "block" entry without a downlink voids the whole document, even though its
// proxy entry is good. Names are case-sensitive, so "Proxy" does not count.
TEST(TrafficCounterDocument, OnlyAWellFormedProxyEntryCounts) {
    struct Case {
        const char* body;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
    };
    const std::vector<Case> cases = {
        {R"({"stats":{"outbound":{"proxy":{"uplink":10,"downlink":20}}}})", {{10, 20}}},
        {R"({"cmdline":["xray"],"memstats":{},"stats":{"inbound":{},"outbound":{"direct":{"downlink":0,"uplink":0},"proxy":{"downlink":2,"uplink":1,"extra":true}},"x":1}})",
         {{1, 2}}},
        {R"({"stats":{"outbound":{"proxy":{"uplink":18446744073709551615,"downlink":0}}}})",
         {{kMax, 0}}},
        {R"({"stats":{"outbound":{"direct":{"uplink":1,"downlink":2}}}})", std::nullopt},
        {R"({"stats":{"outbound":{"proxy":{"uplink":1,"downlink":2},"block":{"uplink":0}}}})",
         std::nullopt},
        {R"({"stats":{"outbound":{"Proxy":{"uplink":1,"downlink":2}}}})", std::nullopt},
        {R"({"stats":{"outbound":{"proxy":{"uplink":-1,"downlink":2}}}})", std::nullopt},
        {R"({"stats":{"outbound":{"proxy":{"uplink":1.0,"downlink":2}}}})", std::nullopt},
        {R"({"stats":{"outbound":{"proxy":{"uplink":"1","downlink":2}}}})", std::nullopt},
        {R"({"stats":{"outbound":{"proxy":{"uplink":18446744073709551616,"downlink":2}}}})",
         std::nullopt},
        {R"({"stats":{"outbound":{"proxy":null}}})", std::nullopt},
        {R"({"stats":{"inbound":{}}})", std::nullopt},
        {R"({"memstats":{}})", std::nullopt},
        {R"([])", std::nullopt},
        {"404 page not found\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_counters(c.body);
        // Converted to an optional pair so that a refused document and wrong numbers go through
        // the same comparison.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> got;
        if (parsed) {
            got = {{parsed->uplink_bytes, parsed->downlink_bytes}};
        }
        EXPECT_EQ(got, c.expected) << c.body;
    }
}

// The next tick is the first point on the one second grid strictly later than now. Being exactly
// on t0 + 1s therefore gives t0 + 2s, and waking at t0 + 3.5s gives t0 + 4s, so missed ticks are
// not replayed one by one.
TEST(TrafficTicks, LateTicksAreTakenOnceAndFallBackOnTheGrid) {
    const Instant t0{std::chrono::hours(10)};
    EXPECT_EQ(next_tick(t0, t0, 1s), t0 + 1s);
    EXPECT_EQ(next_tick(t0, t0 + 10ms, 1s), t0 + 1s);
    EXPECT_EQ(next_tick(t0, t0 + 1s, 1s), t0 + 2s);
    EXPECT_EQ(next_tick(t0, t0 + 3500ms, 1s), t0 + 4s);
}

// The five figures the sampler writes besides the elapsed time.
struct Figures {
    // Aggregate initialisation relies on this order: upload rate, download rate, upload total,
    // download total, then whether traffic is available.
    std::uint64_t up_bps, down_bps, up_total, down_total;
    bool available;
    bool operator==(const Figures&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Figures; otherwise a failed comparison prints raw bytes.
void PrintTo(const Figures& f, std::ostream* os) {
    *os << "{" << f.up_bps << ", " << f.down_bps << ", " << f.up_total << ", " << f.down_total
        << ", " << f.available << "}";
}

// A record and a sampler on a clock the test steps; counters come from a script.
class TrafficSamplerTest : public testing::Test {
  protected:
    // Held through a shared pointer that the reader and emitter closures copy, so it outlives the
    // fixture if the sampler still holds them.
    struct Shared {
        std::mutex mutex;
        // An empty optional in the queue plays a failed read, and so does reading once the queue
        // has run out.
        std::deque<std::optional<TrafficCounters>> reads;
        std::vector<std::uint16_t> ports;
        std::size_t events = 0;
        std::function<void()> during_read;
    };

    // Without an argument the sampler reads from the script. The emitter is set before the sampler
    // is spawned so that no event goes uncounted, and the final wait returns once the sampler
    // sleeps, so the test can change the record before the first tick.
    void start(CounterReader reader = {}) {
        app.set_emitter([shared = shared](std::string_view, const std::string&) {
            std::lock_guard lock(shared->mutex);
            ++shared->events;
        });
        SamplerOptions options;
        options.clock = clock;
        options.stop = stop;
        options.read = reader ? reader : [shared = shared](std::uint16_t port) {
            std::function<void()> hook;
            std::optional<TrafficCounters> read;
            {
                std::lock_guard lock(shared->mutex);
                shared->ports.push_back(port);
                // Copied under the mutex but called after it is released, because a hook that used
                // events() or reads() would otherwise lock the same non-recursive mutex twice.
                hook = shared->during_read;
                if (!shared->reads.empty()) {
                    read = shared->reads.front();
                    shared->reads.pop_front();
                }
            }
            if (hook) {
                hook();
            }
            return read;
        };
        ASSERT_TRUE(TrafficService::spawn(app, record, options));
        ASSERT_TRUE(clock->wait_for_sleeps(1));
    }
    // Only asks the sampler to stop and does not wait for it here.
    ~TrafficSamplerTest() override { stop.cancel(); }

    // Connected with a new session that began `ago` before the present.
    Instant connect(std::optional<TrafficCounters> baseline, std::optional<std::uint16_t> port,
                    Duration ago = 0s) {
        const Instant started = clock->now() - ago;
        // The write guard is held until return, so the sampler cannot see a half-built session.
        // Rates and byte totals are left as they were.
        auto state = record->write();
        state->status = ConnectionStatus::Connected;
        state->traffic_session = TrafficSession{baseline, started, port};
        state->traffic_available = baseline.has_value();
        state->session_elapsed_seconds = 0;
        return started;
    }
    void reads(std::initializer_list<std::optional<TrafficCounters>> values) {
        std::lock_guard lock(shared->mutex);
        shared->reads.insert(shared->reads.end(), values);
    }
    std::size_t events() {
        std::lock_guard lock(shared->mutex);
        return shared->events;
    }
    // Returns a copy, and the read guard is gone by the end of the statement, so assertions do not
    // hold up the sampler.
    CoreRuntimeState state() { return record->read()->clone(); }

    Figures figures() {
        const auto s = state();
        return {s.upload_bps, s.download_bps, s.session_upload_bytes, s.session_download_bytes,
                s.traffic_available};
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(ManualClock::Mode::Gated);
    std::shared_ptr<runtime::RwLock<CoreRuntimeState>> record =
        std::make_shared<runtime::RwLock<CoreRuntimeState>>();
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    events::AppHandle app;
    cancel::CancelToken stop;
};

TEST_F(TrafficSamplerTest, CountsFromTheSessionBaseline) {
    start();
    // Backdating the start by one second puts a full second between the baseline and the first
    // tick, because the first cycle adds no time and each later one adds a second.
    connect(TrafficCounters{1000, 5000}, 4321, 1s);
    reads({TrafficCounters{2500, 9000}, TrafficCounters{3500, 9000}, std::nullopt,
           TrafficCounters{4000, 9100}});
    ASSERT_TRUE(clock->cycle());
    // Uplink 2500 - 1000 and downlink 9000 - 5000 over one second, so rates and totals agree on
    // this first tick.
    EXPECT_EQ(figures(), (Figures{1500, 4000, 1500, 4000, true}));
    EXPECT_EQ(state().session_elapsed_seconds, 1U);
    ASSERT_TRUE(clock->cycle());
    EXPECT_EQ(figures(), (Figures{1000, 0, 2500, 4000, true}));
    ASSERT_TRUE(clock->cycle());  // a failed read keeps the totals
    EXPECT_EQ(figures(), (Figures{0, 0, 2500, 4000, false}));
    EXPECT_EQ(state().session_elapsed_seconds, 3U);
    ASSERT_TRUE(clock->cycle());  // measured from the last good sample, two seconds back
    // Rates span the gap: 4000 - 3500 = 500 bytes over two seconds is 250, and 100 over two
    // seconds is 50. Totals still count from the baseline, 4000 - 1000 and 9100 - 5000.
    EXPECT_EQ(figures(), (Figures{250, 50, 3000, 4100, true}));
    // The failed read emits an event too, since it changes the rates and the availability flag.
    EXPECT_EQ(events(), 4U);
    EXPECT_EQ(shared->ports, (std::vector<std::uint16_t>(4, 4321)));
}

TEST_F(TrafficSamplerTest, WithoutBaselineTheFirstReadBecomesIt) {
    start();
    connect(std::nullopt, 4321);
    reads({TrafficCounters{700, 800}, TrafficCounters{800, 1000}});
    ASSERT_TRUE(clock->cycle());
    // The first read, 700 and 800, is taken as the zero point, so nothing is counted yet but
    // traffic becomes available.
    EXPECT_EQ(figures(), (Figures{0, 0, 0, 0, true}));
    ASSERT_TRUE(clock->cycle());
    EXPECT_EQ(figures(), (Figures{100, 200, 100, 200, true}));
}

TEST_F(TrafficSamplerTest, ACounterBelowTheBaselineZeroesBothTotals) {
    start();
    connect(TrafficCounters{1000, 1000}, 4321);
    reads({TrafficCounters{900, 5000}, TrafficCounters{1100, 5000}});
    ASSERT_TRUE(clock->cycle());
    // Uplink 900 is below its baseline of 1000, and that alone zeroes the downlink total as well,
    // although 5000 is above its own.
    EXPECT_EQ(figures(), (Figures{0, 0, 0, 0, true}));
    ASSERT_TRUE(clock->cycle());
    // The rate uses the previous sample, 1100 - 900 = 200, while the total still uses the original
    // baseline, 1100 - 1000 = 100.
    EXPECT_EQ(figures(), (Figures{200, 0, 100, 4000, true}));
}

TEST_F(TrafficSamplerTest, WithoutAPortEveryTickShowsNoTrafficButTime) {
    start();
    connect(std::nullopt, std::nullopt);
    {
        auto s = record->write();
        // Values left from before show what a tick without a port touches: the rate of 9 is reset
        // to zero, but the total of 7 survives.
        s->session_upload_bytes = 7;
        s->upload_bps = 9;
    }
    ASSERT_TRUE(clock->cycle());
    ASSERT_TRUE(clock->cycle());
    ASSERT_TRUE(clock->cycle());
    EXPECT_EQ(figures(), (Figures{0, 0, 7, 0, false}));
    // Three ticks cover two seconds, the first falling at the very start of the session.
    EXPECT_EQ(state().session_elapsed_seconds, 2U);
    EXPECT_EQ(events(), 3U);
    EXPECT_TRUE(shared->ports.empty());
}

TEST_F(TrafficSamplerTest, NothingIsWrittenOutsideConnectedOrIntoAnotherSession) {
    start();
    record->write()->status = ConnectionStatus::Reconnecting;
    ASSERT_TRUE(clock->cycle());
    EXPECT_EQ(events(), 0U);

    connect(TrafficCounters{0, 0}, 4321);
    // The status changes between the counter read and the write that would follow, so the sampler
    // has to check again before writing. The hook takes the write lock, which works only if the
    // sampler holds no guard on the record while reading.
    shared->during_read = [this] { record->write()->status = ConnectionStatus::Disconnecting; };
    reads({TrafficCounters{50, 50}});
    ASSERT_TRUE(clock->cycle());
    EXPECT_EQ(events(), 0U);
    // The 50 bytes read are dropped; the true flag comes from connect(), not from the sampler.
    EXPECT_EQ(figures(), (Figures{0, 0, 0, 0, true}));

    // A reconnect: the new session counts from its own baseline.
    shared->during_read = nullptr;
    connect(TrafficCounters{10'000, 20'000}, 4321);  // one second after the first
    reads({TrafficCounters{10'500, 20'100}});
    ASSERT_TRUE(clock->cycle());
    // 10'500 - 10'000 and 20'100 - 20'000. Counting from the old baseline of zero would have shown
    // the full counter values.
    EXPECT_EQ(figures(), (Figures{500, 100, 500, 100, true}));
    EXPECT_EQ(events(), 1U);
}

// The real statistics endpoint of the fake core, with bytes sent through its local proxy.
class TrafficFakeCoreTest : public TrafficSamplerTest {
  protected:
    TrafficFakeCoreTest() {
        namespace h = fake_core_harness;
        proxy_port = h::free_port();
        metrics_port = static_cast<std::uint16_t>(h::free_port());
        // Both ports must be chosen first because they are written into the configuration, and the
        // file must exist before the core is started with its path.
        const auto doc =
            h::document(h::http_inbound(proxy_port), h::reality_outbound(), metrics_port);
        const auto config = dir.path() / "desktop-next-xray.json";
        h::write_file(config, doc.dump(2));
        core = std::make_unique<h::Core>(
            std::vector<std::string>{"run", "-config", config.string()}, dir.path());
    }

    // One request through the proxy to a loopback page.
    void fetch_page() {
        // A plain HTTP proxy expects the full URL in the request line, so the target appears there
        // as well as in the Host header.
        const std::string target = "127.0.0.1:" + std::to_string(page.port());
        const std::string answer = fake_core_harness::talk(
            proxy_port, "GET http://" + target + "/p HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        ASSERT_EQ(answer, fake_core_harness::PageServer::kAnswer);
    }

    fake_core_harness::TempDir dir;
    fake_core_harness::PageServer page;
    int proxy_port = 0;
    std::uint16_t metrics_port = 0;
    // Declared last and so destroyed first, before the page server and the directory it was
    // started in.
    std::unique_ptr<fake_core_harness::Core> core;
};

TEST_F(TrafficFakeCoreTest, ReadsTheProxyCountersAndSamplesAgainstTheBaseline) {
    // A proxy named by the environment is never used for the core's statistics.
    testing_support::TempEnv env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        // If the reader honoured these variables, its requests would go to this address and not to
        // the metrics port, and the reads below would fail.
        env.set(name, "http://127.0.0.1:9");
    }
    env.set("no_proxy", "");
    // The core is a separate process that needs time to open its endpoint, so the test polls; on
    // failure its output is printed.
    ASSERT_TRUE(fake_core_harness::eventually([&] {
        return read_counters(metrics_port).has_value();
    })) << core->out()
        << core->err();
    // A port with no statistics endpoint must give an empty result and not an exception.
    EXPECT_EQ(read_counters(static_cast<std::uint16_t>(fake_core_harness::free_port())),
              std::nullopt);

    fetch_page();
    const auto baseline = read_counters(metrics_port);
    ASSERT_TRUE(baseline);
    // One page fetch sets the unit for the checks below. A zero uplink would make them pass
    // without proving anything, and a downlink equal to the answer's size shows that counting
    // began at zero.
    ASSERT_GT(baseline->uplink_bytes, 0U);
    ASSERT_EQ(baseline->downlink_bytes, fake_core_harness::PageServer::kAnswer.size());

    start(read_counters);
    connect(baseline, metrics_port);
    fetch_page();
    ASSERT_TRUE(clock->cycle());
    const auto first = state();
    EXPECT_TRUE(first.traffic_available);
    EXPECT_EQ(first.session_upload_bytes, baseline->uplink_bytes);  // the same request again
    EXPECT_EQ(first.session_download_bytes, baseline->downlink_bytes);
    EXPECT_EQ(first.upload_bps, 0U);  // no time has passed since the session began

    fetch_page();
    fetch_page();
    ASSERT_TRUE(clock->cycle());
    const auto second = state();
    // Four requests have been made in all and one belongs to the baseline, which leaves three. The
    // rate covers just the two sent since the previous tick, one second earlier.
    EXPECT_EQ(second.session_upload_bytes, 3 * baseline->uplink_bytes);
    EXPECT_EQ(second.session_download_bytes, 3 * baseline->downlink_bytes);
    EXPECT_EQ(second.upload_bps, 2 * baseline->uplink_bytes);
    EXPECT_EQ(second.download_bps, 2 * baseline->downlink_bytes);
    EXPECT_EQ(second.session_elapsed_seconds, 1U);
}

}  // namespace
}  // namespace zilvo::traffic_service
