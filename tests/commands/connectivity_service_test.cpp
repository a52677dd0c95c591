/*
 * Exercises the connectivity probes, the retry back-off and the monitor that reconnects a broken
 * connection. The probe tests speak real TLS to a local service and to a listener that stays mute.
 * Most monitor tests replace the clock, the probes, the lease check and the reconnect through
 * MonitorSeams: a test marks the runtime record Connected, moves the clock, calls tick() by hand,
 * then reads the monitor's counters, the recorded calls and the runtime status. The last test
 * keeps the real engine over a fake core and replaces just the clock and the random source.
 */
#include "commands/connectivity_service.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <future>

#include "commands/core_app_fixture.hpp"
#include "service/service_fixture.hpp"
#include "support/thread_names.hpp"

namespace zilvo::connectivity_service {
namespace {

using namespace std::chrono_literals;
using commands::testing::AppFixture;
using runtime_state::ConnectionStatus;
using Kind = VpnEngineError::Kind;

// A listener that takes connections and never answers, as a host that has gone silent.
class SilentHost {
  public:
    // The port in the zeroed address is 0, so the kernel picks a free one at bind, and getsockname
    // writes it back for port(). A failure is recorded without leaving the constructor.
    SilentHost() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "the silent host cannot listen";
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentHost() {
        for (int fd : taken_) {
            ::close(fd);
        }
        ::close(listener_);
    }
    // A copy would close the same descriptors a second time.
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;

    std::uint16_t port() const { return port_; }

    // Takes one connection; false when none came within the bound.
    bool take() {
        // Polling first bounds the wait, since accept on this blocking listener could hang for
        // good. The kernel completes connections in the listen backlog by itself, so a client may
        // be connected, and even gone again, before this call.
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, kBoundMs) != 1) {
            return false;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        // Kept open so that the client goes on waiting for an answer; closing it here would give
        // the probe a quick failure.
        taken_.push_back(fd);
        return true;
    }

    // Whether every connection taken was closed by its client within the bound.
    bool all_closed() {
        // Whatever the client sent is read and thrown away until the stream ends. The bound
        // applies to each wait and not to the whole loop, and with no connection taken the answer
        // is true.
        for (int fd : taken_) {
            char buffer[4096];
            for (;;) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, kBoundMs) != 1) {
                    return false;
                }
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                // Zero is the end of the stream. An error, such as a reset by the client, counts
                // as closed too.
                if (got <= 0) {
                    break;
                }
            }
        }
        return true;
    }

  private:
    // Far below the stretched limits of the probes, far above any machine's scheduling delay.
    static constexpr int kBoundMs = 60'000;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> taken_;
};

// Two probes hang on the mute listener while the ping to the service is stalled. Once the ping is
// let through, the batch must return true and drop the two hanging connections rather than wait
// for their limits.
TEST(ProbeBatch, TheFirstSuccessCallsOffTheProbesStillRunning) {
    test_service::TestService service;
    SilentHost silent;
    // Stretched so that a probe left to run would outlast the test many times over.
    auto hooks = testing_support::service_hooks(service, 1000);
    for (const char* host : {"connectivitycheck.gstatic.com", "cp.cloudflare.com"}) {
        hooks.routes.emplace_back(host, silent.port());
    }
    const http::ScopedTestHooks routed(std::move(hooks));
    service.set_answer("GET", "/api/ping",
                       test_service::Answer::empty(204).delayed(test_service::kForever));

    // The batch blocks until it has a result, so it runs on another thread while this one acts as
    // the hosts. The future's destructor waits for that thread, and being declared last it does so
    // before the hooks, the listener and the service go away.
    auto batch = std::async(std::launch::async, [] {
        return probe_batch(std::string(backend_endpoint::kApiBase), false);
    });
    // Both public probes are under way before the service's answer comes.
    ASSERT_TRUE(silent.take());
    ASSERT_TRUE(silent.take());
    // The ping has reached the service and is held there, so none of the three probes has a result
    // yet.
    ASSERT_TRUE(service.wait_for_requests("GET", "/api/ping"));
    // All three on the caller's thread: none started for a probe.
    EXPECT_TRUE(testing_support::threads_named("probe").empty());
    // Lets the delayed 204 out, the only success this batch can get.
    service.release_stalls();
    EXPECT_TRUE(batch.get());
    // With limits stretched a thousandfold, 3 s would be 3000 s, so a close seen within the 60 s
    // bound comes from the batch calling the probes off and not from a timeout.
    EXPECT_TRUE(silent.all_closed()) << "a probe still holds its connection after the success";
}

// Every probe failing in its own way, the last only at its 3 s limit, fails the batch.
TEST(ProbeBatch, FailsWhenEveryProbeFails) {
    test_service::TestService service;
    SilentHost silent;
    // The factor 1 leaves the limits at their real length, so the silent host costs the test about
    // 3 s.
    auto hooks = testing_support::service_hooks(service, 1);
    // The service's certificate does not name this host: a TLS failure.
    hooks.routes.emplace_back("connectivitycheck.gstatic.com", service.port());
    hooks.routes.emplace_back("cp.cloudflare.com", silent.port());
    const http::ScopedTestHooks routed(std::move(hooks));
    // The exchange itself works, but a 200 is no success for the probe; the tests that expect
    // success answer 204.
    service.set_answer("GET", "/api/ping", test_service::Answer::empty(200));

    EXPECT_FALSE(probe_batch(std::string(backend_endpoint::kApiBase), false));
    // The connection is still in the listen backlog although its probe has ended, so it can be
    // taken after the batch.
    EXPECT_TRUE(silent.take()) << "the silent host was never probed";
    // The wrong status is not tried again within the batch.
    EXPECT_EQ(service.requests_to("GET", "/api/ping").size(), 1U);
}

// A later batch resumes the TLS session of an earlier one over a new connection, and a session
// never stands in for the checks: a certificate that is not trusted or does not name the host
// fails the probe exactly as on a first connection.
TEST(ProbeBatch, ResumedSessionsAreStillChecked) {
    test_service::TestService service;
    // The public probe hosts reach the service too, whose certificate does not name them: each
    // fails although a session for the service's own host on that port is kept.
    auto hooks = testing_support::service_hooks(service, 1);
    hooks.routes.emplace_back("connectivitycheck.gstatic.com", service.port());
    hooks.routes.emplace_back("cp.cloudflare.com", service.port());
    const http::ScopedTestHooks routed(std::move(hooks));
    service.set_answer("GET", "/api/ping", test_service::Answer::empty(204));
    // One set of clients serves all the batches below, as a TLS session can be resumed only by a
    // client that kept it.
    auto clients = make_probe_clients();
    ASSERT_TRUE(clients.has_value());
    const std::string base(backend_endpoint::kApiBase);

    ASSERT_TRUE(probe_batch(*clients, base, false));
    ASSERT_TRUE(probe_batch(*clients, base, false));
    auto pings = service.requests_to("GET", "/api/ping");
    ASSERT_EQ(pings.size(), 2U);
    // The first ping has no session to resume, which shows that the flag on the second one comes
    // from the first batch.
    EXPECT_FALSE(pings[0].resumed_session);
    EXPECT_TRUE(pings[1].resumed_session) << "the second batch made a full handshake";

    // A resumable session exists by now, so a probe that trusted it without checking the
    // certificate would succeed here.
    for (auto mode : {test_service::TlsMode::UnknownCa, test_service::TlsMode::WrongHost}) {
        service.set_tls_mode(mode);
        EXPECT_FALSE(probe_batch(*clients, base, false)) << static_cast<int>(mode);
    }
    // Still the two pings from before: under either bad certificate the request never reached the
    // service.
    EXPECT_EQ(service.requests_to("GET", "/api/ping").size(), 2U);
    service.set_tls_mode(test_service::TlsMode::Trusted);
    // The failed handshakes leave the clients usable once the certificate is good again.
    EXPECT_TRUE(probe_batch(*clients, base, false));
}

// Clients that cannot be made end the monitor's task alone, with its message.
TEST(ConnectivityMonitor, WithoutClientsOnlyTheMonitorEnds) {
    AppFixture f;
    f.start();
    {
        // The inner scope releases the write guard before the monitor's task needs the runtime
        // record. The record shows a connected route, so the monitor does not end for want of
        // something to watch.
        auto record = f.state().runtime->write();
        record->status = ConnectionStatus::Connected;
        record->selected_route = runtime_state::SelectedRoute{"de", "t1", "reality", "vless"};
    }
    // A proxy address with the ftp scheme is refused, which yields the error that the monitor
    // should print.
    auto clients = make_probe_clients("ftp://127.0.0.1:2080");
    ASSERT_FALSE(clients);
    const std::string reason = clients.error().display();
    // Capturing starts before the task is spawned, or its message could be printed too early to be
    // caught.
    testing::internal::CaptureStderr();
    auto ended = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(runtime::spawn("monitor-test", [&f, ended, clients = std::move(clients)]() mutable {
        run_monitor(f.app, f.state(), std::move(clients));
        ended->set_value();
    }));
    // The wait comes before the capture is read, so the message is complete, and the capture ends
    // before the assertion can leave the test.
    const bool returned = ended->get_future().wait_for(60s) == std::future_status::ready;
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(returned) << "the monitor's task did not end";
    EXPECT_NE(said.find("ZILVO VPN connectivity monitor ended: " + reason), std::string::npos)
        << said;
}

TEST(ReconnectBackoff, Table) {
    struct Case {
        std::uint32_t attempt, random;
        std::chrono::milliseconds delay;
    };
    // The base is 2000 ms, doubled for each attempt after the first and capped at 32000 ms;
    // attempt 0 counts as 1. Added to it is the random number modulo a quarter of the base.
    // Attempt 3 has a base of 8000 and a modulus of 2000, so 2001 adds 1 and gives 8001 ms. For
    // the last row UINT32_MAX % 8000 is 7295, giving 39295 ms.
    const Case cases[] = {
        {0, 0, 2000ms},
        {1, 0, 2000ms},
        {1, 499, 2499ms},
        {1, 500, 2000ms},
        {2, 999, 4999ms},
        {3, 2001, 8001ms},
        {4, 3999, 19999ms},
        {5, 7999, 39999ms},
        {6, 7999, 39999ms},
        {100, UINT32_MAX, 32000ms + std::chrono::milliseconds(UINT32_MAX % 8000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reconnect_backoff(c.attempt, c.random), c.delay) << c.attempt << " " << c.random;
    }
}

// The monitor driven tick by tick on a clock of its own, with the engine's answers scripted.
struct MonitorFixture : AppFixture {
    // The seams capture this and read the fields at each call, so a test can change online,
    // core_running, refusal or now after the monitor is made, and the fixture must stay where it
    // is.
    MonitorFixture() {
        start();
        seams.now = [this] { return now; };
        // No jitter, so each back-off is exactly its base.
        seams.random = [] { return 0u; };
        seams.probe = [this](const std::string&, bool proxy) {
            probes_through_proxy.push_back(proxy);
            return online;
        };
        seams.core_running = [this] { return core_running; };
        // An empty optional means that the lease still holds; a text is the refusal shown to the
        // user.
        seams.check_lease = [this] {
            ++lease_checks;
            return refusal;
        };
        // Takes the next scripted result, or succeeds when none is left. As it stands in for the
        // engine, it also has to mark the runtime Connected on success; after a failure it leaves
        // the status alone.
        seams.reconnect = [this](const ConnectRequest& request, vpn_engine::CurrencyTest) {
            reconnects.push_back(request);
            auto result = results.empty() ? vpn_engine::Result<>() : results.front();
            if (!results.empty()) {
                results.pop_front();
            }
            if (result) {
                state().runtime->write()->status = ConnectionStatus::Connected;
            }
            return result;
        };
    }
    // Status and route are set under one write guard, so they appear together.
    void connected() {
        auto record = state().runtime->write();
        record->status = ConnectionStatus::Connected;
        record->selected_route = runtime_state::SelectedRoute{"de", "t1", "reality", "vless"};
    }
    // The clock moves first, so the tick sees the time after the step. Needs make() before it.
    void tick_after(std::chrono::steady_clock::duration step) {
        now += step;
        monitor->tick();
    }
    ConnectionStatus status() const { return state().runtime_copy().status; }

    Clock::time_point now = Clock::now();
    bool online = true;
    bool core_running = true;
    std::optional<std::string> refusal;
    int lease_checks = 0;
    std::vector<bool> probes_through_proxy;
    std::vector<ConnectRequest> reconnects;
    std::deque<vpn_engine::Result<>> results;
    MonitorSeams seams;
    // Declared after the fields that the seams read, so it is destroyed before them.
    std::optional<Monitor> monitor;
    // Apart from the constructor, so that a test can change settings or sign in before the monitor
    // exists.
    void make() { monitor.emplace(app, state(), seams); }
};

// Wraps an error kind so that it can be queued in results.
vpn_engine::Result<> failure(Kind kind) {
    return std::unexpected(VpnEngineError::of(kind));
}

// Watching needs both a Connected status and a selected route. Probes are set to fail, so watching
// by mistake would show up as recorded probes.
TEST(ConnectivityMonitor, OnlyAConnectedRouteIsWatched) {
    MonitorFixture f;
    f.make();
    f.online = false;
    for (int i = 0; i < 5; ++i) {
        f.tick_after(2s);
    }
    EXPECT_TRUE(f.probes_through_proxy.empty());
    f.state().runtime->write()->status = ConnectionStatus::Connected;  // no route
    f.tick_after(2s);
    EXPECT_TRUE(f.probes_through_proxy.empty());
    EXPECT_TRUE(f.events.texts().empty());
}

// Recovery needs three failed batches in a row, at least 8 s apart, and a success in between
// starts the count again.
TEST(ConnectivityMonitor, ThreeFailedProbeBatchesStartARecovery) {
    MonitorFixture f;
    f.make();
    f.connected();
    f.state().settings->write()->connection_mode = "proxy";
    f.online = false;
    f.tick_after(2s);
    f.tick_after(2s);  // within 8 s of the last batch: no probe
    EXPECT_EQ(f.probes_through_proxy.size(), 1u);
    f.tick_after(8s);
    EXPECT_EQ(f.monitor->failed_probes(), 2);
    f.online = true;
    f.tick_after(8s);  // a success in between resets the streak
    EXPECT_EQ(f.monitor->failed_probes(), 0);
    f.online = false;
    for (int i = 0; i < 3; ++i) {
        f.tick_after(8s);
    }
    ASSERT_EQ(f.reconnects.size(), 1u);
    // The reconnect asks for the server and transport of the route that was lost.
    EXPECT_EQ(f.reconnects[0].server_code, "de");
    EXPECT_EQ(f.reconnects[0].transport_id, "t1");
    // One probe at the first tick, none at the second, then one at each of the five 8 s steps: six
    // in all, each through the proxy because of the connection mode.
    EXPECT_EQ(f.probes_through_proxy, std::vector<bool>(6, true));
    EXPECT_EQ(f.events.statuses(), (std::vector<std::string>{"Reconnecting", "Connected"}));
    EXPECT_EQ(f.monitor->recovery_count(), 1u);
}

TEST(ConnectivityMonitor, CoreExitRecoversAtOnceWithoutLeaseOrProbe) {
    MonitorFixture f;
    f.state().settings->write()->operational_telemetry = true;
    f.sign_in();
    f.make();
    f.connected();
    f.core_running = false;
    // After 100 s both the 90 s lease check and a probe are due, so their absence shows that the
    // core is looked at first and that its exit ends the tick's checks.
    f.tick_after(100s);
    EXPECT_EQ(f.reconnects.size(), 1u);
    EXPECT_EQ(f.lease_checks, 0);
    EXPECT_TRUE(f.probes_through_proxy.empty());
    EXPECT_EQ(f.telemetry_kinds(),
              (std::vector<std::string>{"core_exit", "recovery_start", "recovery_result"}));
    // The queue stays locked to the end of the test, so the events cannot change while they are
    // read.
    const auto queue = f.state().metrics.queue()->lock();
    EXPECT_TRUE(queue->queued_events[0].with_core_version);
    EXPECT_EQ(queue->queued_events[2].outcome, "ok");
}

// The clock reads 88 s, 90 s, 178 s and 180 s after the start; the lease is checked at 90 s and
// again at 180 s.
TEST(ConnectivityMonitor, LeaseEveryNinetySecondsAndARefusalEndsTheConnection) {
    MonitorFixture f;
    f.make();
    f.connected();
    f.tick_after(88s);
    EXPECT_EQ(f.lease_checks, 0);
    f.tick_after(2s);
    EXPECT_EQ(f.lease_checks, 1);
    f.tick_after(88s);
    EXPECT_EQ(f.lease_checks, 1);
    f.refusal = "Доступ устройства отозван.";
    // Counted just before the refusing tick, to show that this tick sends no probe.
    const auto probes = f.probes_through_proxy.size();
    f.tick_after(2s);
    EXPECT_EQ(f.lease_checks, 2);
    EXPECT_EQ(f.probes_through_proxy.size(), probes);
    EXPECT_EQ(f.status(), ConnectionStatus::Error);
    // The refusal's text reaches the user unchanged.
    EXPECT_EQ(f.state().runtime_copy().last_error, "Доступ устройства отозван.");
}

// The first recovery and five retries make six attempts, each failing as scripted. The sixth
// failure sets no further delay but turns the status to Error.
TEST(ConnectivityMonitor, BackoffRetriesAndGivesUpAfterSixRecoveries) {
    MonitorFixture f;
    f.make();
    f.connected();
    f.core_running = false;
    for (int i = 0; i < 6; ++i) {
        f.results.push_back(failure(Kind::XrayProcess));
    }
    f.tick_after(2s);
    EXPECT_EQ(f.status(), ConnectionStatus::Reconnecting);
    const std::chrono::milliseconds delays[] = {2000ms, 4000ms, 8000ms, 16000ms, 32000ms};
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        SCOPED_TRACE(i);
        // The delay runs from the tick whose recovery failed, with 2 s after the first failure and
        // 32 s after the fifth.
        ASSERT_EQ(f.monitor->next_retry_not_before(), f.now + delays[i]);
        const auto before = f.reconnects.size();
        f.now += delays[i] - 1ms;
        f.monitor->tick();  // not yet due
        EXPECT_EQ(f.reconnects.size(), before);
        f.tick_after(1ms);
        EXPECT_EQ(f.reconnects.size(), before + 1);
    }
    EXPECT_EQ(f.status(), ConnectionStatus::Error);
    EXPECT_EQ(f.state().runtime_copy().last_error, kGiveUpText);
    // Longer than the longest delay, so a retry left behind would run here.
    f.tick_after(60s);
    EXPECT_EQ(f.reconnects.size(), 6u);
}

// A missing physical route is not held against the connection: it waits a fixed 12 s and leaves
// the recovery count at 0, so it uses up none of the six attempts.
TEST(ConnectivityMonitor, NoRouteWaitsTwelveSecondsUncounted) {
    MonitorFixture f;
    f.make();
    f.connected();
    f.core_running = false;
    f.results = {failure(Kind::NoPhysicalRoute), failure(Kind::NoPhysicalRoute), {}};
    f.tick_after(2s);
    EXPECT_EQ(f.monitor->recovery_count(), 0u);
    EXPECT_EQ(f.monitor->next_retry_not_before(), f.now + 12s);
    // 10 s of the 12 have passed, so nothing is tried; the next 2 s bring the second attempt, and
    // 12 s more the third, which succeeds.
    f.tick_after(10s);
    EXPECT_EQ(f.reconnects.size(), 1u);
    f.tick_after(2s);
    f.tick_after(12s);
    EXPECT_EQ(f.reconnects.size(), 3u);
    EXPECT_EQ(f.status(), ConnectionStatus::Connected);
}

TEST(ConnectivityMonitor, StabilityResetsTheCountAndANewerIntentClearsEverything) {
    MonitorFixture f;
    f.make();
    f.connected();
    f.core_running = false;
    f.tick_after(2s);  // recovery succeeds
    EXPECT_EQ(f.monitor->recovery_count(), 1u);
    f.core_running = true;
    f.tick_after(20s);  // online, but under 30 s since the recovery
    EXPECT_EQ(f.monitor->recovery_count(), 1u);
    // 30 s have now passed since the recovery, which counts as stable and clears the count.
    f.tick_after(10s);
    EXPECT_EQ(f.monitor->recovery_count(), 0u);

    // A refusal ends the recovery; a newer intent makes the monitor forget its retry.
    f.core_running = false;
    f.results = {failure(Kind::XrayConfig)};
    f.tick_after(2s);
    ASSERT_TRUE(f.monitor->next_retry_not_before());
    // Stands for a newer request by the user, which outranks the recovery.
    f.state().begin_lifecycle_intent();
    f.tick_after(2s);
    EXPECT_EQ(f.monitor->next_retry_not_before(), std::nullopt);
    EXPECT_EQ(f.monitor->recovery_count(), 0u);
    // The first recovery and the refused one; the tick after the new intent tried nothing,
    // although the core is still down.
    EXPECT_EQ(f.reconnects.size(), 2u);
}

}  // namespace
}  // namespace zilvo::connectivity_service

namespace zilvo::connectivity_service {
namespace {

using commands::testing::CoreAppFixture;
using core_process_testing::alive;
using core_process_testing::gone_eventually;

// The monitor over the real engine, supervisor and fake core; only its clock is the test's.
TEST(ConnectivityMonitorOnCore, ADeadCoreOrSupervisorIsReconnectedWithinTheBackoff) {
    // Must come before the fixture, whose constructor adds a default route and starts the
    // application inside the private network.
    if (!private_network::enter())
        return;
    CoreAppFixture f;
    ASSERT_EQ(f.call("vpn_connect", commands::testing::kProxyConnect),
              nlohmann::ordered_json(nullptr));
    ASSERT_TRUE(f.events.wait_for(R"("status":"Connected")"));
    // The connect asked for "auto", so the chosen route is kept here to check that each recovery
    // returns to it.
    const auto route = f.state().runtime_copy().selected_route;
    ASSERT_TRUE(route);

    Clock::time_point now = Clock::now();
    // Only the clock and the random source are replaced; the probes, the core check and the
    // reconnect stay real.
    MonitorSeams seams;
    seams.now = [&] { return now; };
    seams.random = [] { return 0u; };
    Monitor monitor(f.app, f.state(), seams);
    auto& engine = *f.state().vpn_engine;
    auto tick_after = [&](std::chrono::milliseconds step) {
        now += step;
        monitor.tick();
    };
    // The argument is the number of cores started since the beginning, not of those running. A
    // failed ASSERT in here leaves just the lambda, and the test goes on.
    const auto connected_again = [&](std::size_t cores) {
        EXPECT_EQ(f.state().runtime_copy().status, ConnectionStatus::Connected);
        const auto now_on = f.state().runtime_copy().selected_route;
        ASSERT_TRUE(now_on);
        EXPECT_EQ(now_on->server_code, route->server_code);
        EXPECT_EQ(now_on->transport_id, route->transport_id);
        ASSERT_EQ(f.core_pids().size(), cores);
        EXPECT_TRUE(alive(f.core_pids().back()));
        EXPECT_EQ(f.desktop_proxy(), "'manual' '127.0.0.1':2080");
    };
    // A healthy connection passes a tick without a recovery.
    tick_after(2000ms);
    EXPECT_EQ(monitor.recovery_count(), 0u);

    // The core dies and the first new one exits at once: the retry waits out the 2 s back-off.
    f.script({{"run", {{"exit_code", 3}}}});
    ::kill(f.core_pids().back(), SIGKILL);
    // The engine learns of the death on its own time; a tick before that would still find the core
    // running.
    ASSERT_TRUE(fake_core_harness::eventually([&] { return !engine.is_core_running(); }, 60s));
    f.events.clear();
    tick_after(2000ms);
    EXPECT_EQ(f.state().runtime_copy().status, ConnectionStatus::Reconnecting);
    EXPECT_EQ(monitor.recovery_count(), 1u);
    ASSERT_EQ(monitor.next_retry_not_before(), now + 2000ms);
    // Taken rather than assumed, since the test fixes only a lower bound on how many cores have
    // been started by now. The later counts build on it.
    const auto tried = f.core_pids().size();
    EXPECT_GE(tried, 2u);
    // The next core runs normally again; this has to be set before the retry starts it.
    f.script({});
    // 1 ms short of the back-off, so no new core may appear.
    tick_after(1999ms);
    EXPECT_EQ(f.core_pids().size(), tried);
    tick_after(1ms);
    connected_again(tried + 1);
    EXPECT_EQ(f.events.statuses().front(), "Reconnecting");
    EXPECT_EQ(f.events.statuses().back(), "Connected");

    // The supervisor killed outright: noticed at the next tick and reconnected at once.
    const auto supervisors = CoreAppFixture::supervisor_pids();
    // The recovery of the core has left no second supervisor behind.
    ASSERT_EQ(supervisors.size(), 1u);
    ::kill(supervisors[0], SIGKILL);
    // The core does not outlive its supervisor.
    EXPECT_TRUE(gone_eventually(f.core_pids().back()));
    ASSERT_TRUE(fake_core_harness::eventually([&] { return !engine.is_core_running(); }, 60s));
    f.events.clear();
    tick_after(2000ms);
    connected_again(tried + 2);
    EXPECT_EQ(f.events.statuses(), (std::vector<std::string>{"Reconnecting", "Connected"}));

    EXPECT_EQ(f.call("vpn_disconnect"), nlohmann::ordered_json(nullptr));
    ASSERT_TRUE(f.events.wait_for(R"("status":"Disconnected")"));
    // The saved proxy state is gone after a disconnect.
    EXPECT_FALSE(std::filesystem::exists(f.proxy_backup()));
}

}  // namespace
}  // namespace zilvo::connectivity_service
