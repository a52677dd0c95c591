/*
 * Checks how a TCP connect time becomes a latency figure and how a background sampler keeps that
 * figure in the shared runtime record. The probe cases call the helpers directly or connect to
 * loopback sockets. The sampler cases replace the probe and the clock through SamplerOptions: the
 * sampler sleeps first, and each cycle() then lets it do one round and returns when it sleeps
 * again. Tests change the status and read results between cycles, while the sampler is held in its
 * sleep. Every sampler case cancels its stop token at the end to release that sleep.
 */
#include "telemetry/latency_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <set>

#include "support/thread_names.hpp"
#include "telemetry/manual_clock.hpp"

namespace zilvo::latency_service {
namespace {

using namespace std::chrono_literals;
using runtime_state::ConnectionStatus;
using runtime_state::CoreRuntimeState;
using testing_support::ManualClock;
using testing_support::threads_named;

// The port serves as a tag by which tags() recognises the address after sorting; nothing connects
// to it.
Address v4(std::uint16_t tag) {
    Address address;
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(tag);
    address.length = sizeof(sockaddr_in);
    return address;
}

// Same tagging for the other family; family and length have to agree with the structure written
// into the storage.
Address v6(std::uint16_t tag) {
    Address address;
    auto* in = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(tag);
    address.length = sizeof(sockaddr_in6);
    return address;
}

// Turns the ports back into host byte order, so the expected lists can hold the plain tags.
std::vector<std::uint16_t> tags(const std::vector<Address>& addresses) {
    std::vector<std::uint16_t> out;
    for (const auto& address : addresses) {
        // Both families keep the port at the same offset.
        out.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port));
    }
    return out;
}

TEST(LatencyProbe, TheThirdTargetIsTheServiceHost) {
    EXPECT_EQ(kTargets[2], "app.zilvo.example");
}

TEST(LatencyProbe, TriesIpv4FirstAndAtMostThreeAddresses) {
    struct Case {
        std::vector<Address> given;
        std::vector<std::uint16_t> tried;
    };
    // In the third case IPv4 addresses 3 and 5 move to the front in their given order, IPv6
    // address 1 takes the last of three places, and 2 and 4 are dropped. An empty list stays
    // empty.
    const std::vector<Case> cases = {
        {{}, {}},
        {{v6(1), v4(2)}, {2, 1}},
        {{v6(1), v6(2), v4(3), v6(4), v4(5)}, {3, 5, 1}},
        {{v4(1), v4(2), v4(3), v4(4), v4(5)}, {1, 2, 3}},
        {{v6(1), v6(2)}, {1, 2}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tags(connect_order(cases[i].given)), cases[i].tried) << i;
    }
}

TEST(LatencyProbe, ConnectsUnderTwoMillisecondsAreNoMeasurement) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        Measurement expected;
    };
    // Time is cut to whole milliseconds: 2999 us gives 2, while 1999 us stays under the minimum
    // and gives nothing. 2000 hours are 7,200,000,000 ms, more than 32 bits hold, so the figure
    // stops at the largest value instead of wrapping to 2,905,032,704.
    const std::vector<Case> cases = {
        {0ns, std::nullopt},
        {1999us, std::nullopt},
        {2ms, 2},
        {2999us, 2},
        {37ms, 37},
        {std::chrono::hours(2000), 4'294'967'295U},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(measurement_from(c.elapsed), c.expected) << c.elapsed.count();
    }
}

TEST(LatencyProbe, FailedLookupsAndRefusedConnectsGiveNothing) {
    // A loopback port that nobody listens on: bound, then closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel to pick a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the buffer size and writes the port that was picked back into the
    // address.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    const std::uint16_t closed = ntohs(address.sin_port);

    EXPECT_EQ(probe_tcp_latency("127.0.0.1", closed), std::nullopt);
    EXPECT_EQ(probe_tcp_latency("[::1]", closed), std::nullopt);
    // Not a valid host name, so this fails at the look-up, before there is an address to connect
    // to.
    EXPECT_EQ(probe_tcp_latency("not a host!", 443), std::nullopt);
    // Cancelled before the call, so the probe starts with a token that is already set.
    cancel::CancelToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(probe_tcp_latency("127.0.0.1", closed, cancelled), std::nullopt);
}

// The sampler's own probe keeps its time limit without a thread: past the deadline it connects
// nowhere; before it, it connects as the probe without one does.
TEST(LatencyProbe, ADeadlineThatHasPassedConnectsNowhere) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough: the kernel completes connections and queues them without any accept
    // call.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint16_t port = ntohs(address.sin_port);
    // A queued connection makes the listener readable. The zero timeout makes poll answer at once,
    // so this asks whether anybody has connected so far.
    auto pending = [&] {
        pollfd fd{listener, POLLIN, 0};
        return ::poll(&fd, 1, 0) == 1;
    };
    // The expired deadline has to be tried first. Nothing accepts connections here, so one made by
    // the second call stays queued and would make the first check meaningless.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_tcp_latency_until("127.0.0.1", port, now - 1s, {}), std::nullopt);
    EXPECT_FALSE(pending());
    // Loopback answers in under 2 ms: no measurement, but the connection was made.
    EXPECT_EQ(probe_tcp_latency_until("127.0.0.1", port, now + 60s, {}), std::nullopt);
    EXPECT_TRUE(pending());
    ::close(listener);
}

// A look-up starts no thread of its own: the resolver runs on a thread kept for it.
TEST(LatencyProbe, LookUpsReuseAKeptThread) {
    // The first round only records the set of threads with this name; the next two must find the
    // same set. A thread started for each look-up would change it, and the check for an empty set
    // keeps two empty results from counting as equal.
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        (void)probe_tcp_latency("localhost", 9);
        const auto now = threads_named("zilvo-probe");
        ASSERT_FALSE(now.empty()) << "no kept thread did the look-up";
        if (i > 0) {
            EXPECT_EQ(now, seen);
        }
        seen = now;
    }
}

// The sampler against a scripted probe, a clock the test steps and an event recorder.
class LatencySamplerTest : public testing::Test {
  protected:
    // Shared by the test and the sampler's callbacks, which run on different threads, so every
    // access takes the mutex. The callbacks hold their own shared_ptr, and a late call still finds
    // the script alive.
    struct Script {
        std::mutex mutex;
        std::vector<std::string> hosts;
        std::deque<Measurement> answers;
        std::vector<std::string> events;
    };

    LatencySamplerTest() {
        // Set before the sampler is spawned, so that its first snapshot is already recorded.
        app.set_emitter([script = script](std::string_view, const std::string& payload) {
            std::lock_guard lock(script->mutex);
            script->events.push_back(payload);
        });
        SamplerOptions options;
        options.clock = clock;
        options.targets = {"t0", "t1", "t2"};
        options.probe = [script = script](const std::string& host, std::uint16_t port,
                                          const cancel::CancelToken&) -> Measurement {
            EXPECT_EQ(port, 443);
            std::lock_guard lock(script->mutex);
            script->hosts.push_back(host);
            // An exhausted script answers with a miss. Tests queue only the measurements they want
            // and get misses for every later probe.
            if (script->answers.empty()) {
                return std::nullopt;
            }
            const Measurement answer = script->answers.front();
            script->answers.pop_front();
            return answer;
        };
        options.stop = stop;
        EXPECT_TRUE(LatencyService::spawn(app, record, options));
        // Once the first sleep has begun, the sampler is parked ahead of its first round. A test
        // can then set the status before anything is sampled.
        EXPECT_TRUE(clock->wait_for_sleeps(1));
    }
    // The gated clock waits for a permit or a cancel; without this the sampler would be left
    // waiting for a permit that no one gives.
    ~LatencySamplerTest() override { stop.cancel(); }

    void set_status(ConnectionStatus status) { record->write()->status = status; }
    void answer(Measurement measurement) {
        std::lock_guard lock(script->mutex);
        script->answers.push_back(measurement);
    }
    std::vector<std::string> hosts() {
        std::lock_guard lock(script->mutex);
        return script->hosts;
    }
    std::size_t event_count() {
        std::lock_guard lock(script->mutex);
        return script->events.size();
    }
    std::string last_event() {
        std::lock_guard lock(script->mutex);
        return script->events.empty() ? "" : script->events.back();
    }
    std::optional<std::uint32_t> latency() { return record->read()->latency_ms; }

    // Gated, so a round happens only when a test releases it. These members are initialised before
    // the constructor body passes them to the sampler.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(ManualClock::Mode::Gated);
    std::shared_ptr<runtime::RwLock<CoreRuntimeState>> record =
        std::make_shared<runtime::RwLock<CoreRuntimeState>>();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    events::AppHandle app;
    cancel::CancelToken stop;
};

TEST_F(LatencySamplerTest, TargetsTakeTurnsAcrossDisconnects) {
    ASSERT_TRUE(clock->cycle());  // Disconnected: no probe, nothing published
    EXPECT_TRUE(hosts().empty());
    EXPECT_EQ(event_count(), 0U);

    set_status(ConnectionStatus::Connected);
    ASSERT_TRUE(clock->cycle());
    ASSERT_TRUE(clock->cycle());
    set_status(ConnectionStatus::Disconnected);
    ASSERT_TRUE(clock->cycle());
    set_status(ConnectionStatus::Reconnecting);
    ASSERT_TRUE(clock->cycle());
    ASSERT_TRUE(clock->cycle());
    // Two connected rounds use t0 and t1, the disconnected one uses none, and the two reconnecting
    // ones go on with t2 and wrap to t0. The turn moves only when a probe runs, and a disconnect
    // does not reset it.
    EXPECT_EQ(hosts(), (std::vector<std::string>{"t0", "t1", "t2", "t0"}));
    // The pause between rounds, recorded as the length the sampler asked for.
    EXPECT_EQ(clock->sleeps().front(), service_clock::Duration(3s));
}

TEST_F(LatencySamplerTest, ThreeProbesWithoutAMeasurementClearTheFigure) {
    set_status(ConnectionStatus::Connected);
    // Two measurements for the first two cycles. The queue is then empty, so cycles three to five
    // are three misses in a row.
    answer(40);
    answer(40);
    ASSERT_TRUE(clock->cycle());
    EXPECT_EQ(latency(), 40U);
    EXPECT_EQ(event_count(), 1U);
    EXPECT_NE(last_event().find(R"("latencyMs":40)"), std::string::npos) << last_event();

    ASSERT_TRUE(clock->cycle());  // the same figure again: nothing published
    EXPECT_EQ(event_count(), 1U);

    ASSERT_TRUE(clock->cycle());  // two misses keep the figure
    ASSERT_TRUE(clock->cycle());
    EXPECT_EQ(latency(), 40U);
    EXPECT_EQ(event_count(), 1U);

    ASSERT_TRUE(clock->cycle());  // the third clears it
    EXPECT_EQ(latency(), std::nullopt);
    EXPECT_EQ(event_count(), 2U);
    // A cleared figure is still published, as an explicit null.
    EXPECT_NE(last_event().find(R"("latencyMs":null)"), std::string::npos);

    answer(55);  // a measurement ends the streak at once
    ASSERT_TRUE(clock->cycle());
    EXPECT_EQ(latency(), 55U);
    EXPECT_EQ(event_count(), 3U);
}

TEST_F(LatencySamplerTest, OtherStatusesClearAHeldFigureWithOneSnapshot) {
    for (const auto status :
         {ConnectionStatus::Connecting, ConnectionStatus::Preparing,
          ConnectionStatus::Disconnecting, ConnectionStatus::Repairing, ConnectionStatus::Error}) {
        // Put in by hand, because no probe runs in these statuses to supply one.
        record->write()->latency_ms = 12;
        set_status(status);
        const std::size_t before = event_count();
        ASSERT_TRUE(clock->cycle());
        EXPECT_EQ(latency(), std::nullopt);
        EXPECT_EQ(event_count(), before + 1);
        // The figure is already gone, so a second round in the same status has nothing to
        // announce.
        ASSERT_TRUE(clock->cycle());
        EXPECT_EQ(event_count(), before + 1);
    }
    EXPECT_TRUE(hosts().empty());
}

// A connection that ends during the probe gets no figure from it, and nothing is published.
TEST(LatencySamplerEnd, AProbeThatOutlivesItsConnectionWritesNothing) {
    auto clock = std::make_shared<ManualClock>(ManualClock::Mode::Gated);
    auto record = std::make_shared<runtime::RwLock<CoreRuntimeState>>();
    record->write()->status = ConnectionStatus::Connected;
    // Atomic because the emitter is called from the sampler's side while the test thread reads the
    // count.
    std::atomic<int> events = 0;
    events::AppHandle app;
    app.set_emitter([&](std::string_view, const std::string&) { ++events; });
    cancel::CancelToken stop;
    SamplerOptions options;
    options.clock = clock;
    options.probe = [record](const std::string&, std::uint16_t,
                             const cancel::CancelToken&) -> Measurement {
        // Ends the connection while the probe is still running. The write lock is taken inside the
        // probe, so the sampler must not hold the record's lock while it probes, or this would
        // deadlock.
        record->write()->status = ConnectionStatus::Disconnected;
        return 31;
    };
    options.stop = stop;
    ASSERT_TRUE(LatencyService::spawn(app, record, options));
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    ASSERT_TRUE(clock->cycle());
    // cycle() returned only when the next sleep began, so the 31 has been dealt with by now and
    // was dropped.
    EXPECT_EQ(record->read()->latency_ms, std::nullopt);
    EXPECT_EQ(events, 0);
    stop.cancel();
    // The emitter refers to the local counter, so it is detached before that counter goes away.
    app.clear_emitter();
}

// Every cycle's probe runs on one kept thread, not on a thread started for it.
TEST(LatencySamplerThreads, CyclesShareOneProbeThread) {
    auto clock = std::make_shared<ManualClock>(ManualClock::Mode::Gated);
    auto record = std::make_shared<runtime::RwLock<CoreRuntimeState>>();
    record->write()->status = ConnectionStatus::Connected;
    auto threads = std::make_shared<runtime::Mutex<std::vector<long>>>();
    cancel::CancelToken stop;
    SamplerOptions options;
    options.clock = clock;
    options.probe = [threads](const std::string&, std::uint16_t,
                              const cancel::CancelToken&) -> Measurement {
        // The kernel's thread id tells apart the threads on which the probe really ran.
        threads->lock()->push_back(::syscall(SYS_gettid));
        return 40;
    };
    options.stop = stop;
    ASSERT_TRUE(LatencyService::spawn(events::AppHandle(), record, options));
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock->cycle());
    }
    stop.cancel();
    const auto seen = *threads->lock();
    // Three probes must have run first; a single one would also give a set of size one.
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(std::set<long>(seen.begin(), seen.end()).size(), 1U);
}

TEST(LatencySamplerLimit, AProbeThatOutlivesItsLimitCountsAsAMiss) {
    auto clock = std::make_shared<ManualClock>(ManualClock::Mode::Gated);
    auto record = std::make_shared<runtime::RwLock<CoreRuntimeState>>();
    record->write()->status = ConnectionStatus::Connected;
    // A figure from an earlier measurement, so that misses have something to clear.
    record->write()->latency_ms = 80;
    cancel::CancelToken stop;
    SamplerOptions options;
    options.clock = clock;
    options.probe_limit = 20ms;
    options.probe = [](const std::string&, std::uint16_t,
                       const cancel::CancelToken& token) -> Measurement {
        token.sleep_for(std::chrono::hours(1));  // only the limit ends it
        // This answer comes too late. If it were accepted, the record would show 1 instead of
        // keeping 80.
        return 1;
    };
    options.stop = stop;
    ASSERT_TRUE(LatencyService::spawn(events::AppHandle(), record, options));
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    for (int i = 0; i < 3; ++i) {
        // Checked before each round: 80 is there at the start and after the first and second miss,
        // and the third clears it, as for probes that fail at once.
        EXPECT_EQ(record->read()->latency_ms, 80U);
        ASSERT_TRUE(clock->cycle());
    }
    EXPECT_EQ(record->read()->latency_ms, std::nullopt);
    stop.cancel();
}

}  // namespace
}  // namespace zilvo::latency_service
