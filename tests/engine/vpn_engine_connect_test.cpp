// The connect operation around its route attempts: failover over up to three routes with the
// joined failure text, the sign-in refused by the service, the budget, and superseding by a
// disconnect or a newer connect while an attempt waits for the service.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/vpn_engine.hpp"
#include "vpn_engine_fixture.hpp"

namespace zilvo::vpn_engine {
namespace {

using namespace std::chrono_literals;
using test_service::Answer;
using testing::always_current;
using testing::ConnectionStatus;
using testing::EngineFixture;

// Drives the engine's connect without starting any core: every attempt here ends while its
// configuration is fetched or checked. The tests set the service's answers and spoil the share
// links, run connect, and compare the joined failure text, the number of managed requests and the
// final record. Where a disconnect or a newer connect must interrupt, the service holds its
// answer, so the attempt is known to be waiting when the other operation arrives.
constexpr std::string_view kManagedPath = "/api/app/profile/session";
// Names no fixed server or transport, so the selector makes the list of routes; with the fixture's
// profile it has three.
const ConnectRequest kAuto{"auto", "auto", std::nullopt};

class ConnectTest : public ::testing::Test, public EngineFixture {
  protected:
    // The default argument makes this the default constructor that TEST_F needs, while a derived
    // fixture can still pass other limits.
    explicit ConnectTest(EngineOptions options = testing::quick_options())
        : EngineFixture(std::move(options)) {}

    // Builds the list from the same request, profile and settings that connect gets, so a test can
    // name the expected routes in order. It uses EXPECT because a fatal assertion cannot stand in
    // a function that returns a value.
    std::vector<SelectedRoute> attempts() {
        auto built = route_selector::RouteSelector{}.build_attempts(**profile->read(), kAuto,
                                                                    *settings->read());
        EXPECT_TRUE(built);
        return built ? *built : std::vector<SelectedRoute>{};
    }
    // Neither the service nor any share link gives a configuration.
    void no_configuration_anywhere() {
        service.set_answer("GET", std::string(kManagedPath), Answer::json(500, {{"e", "down"}}));
        for (auto& server : (*profile->write())->servers) {
            for (auto& transport : server.transports) {
                transport.uri = "vless://broken@198.51.100.1:443?security=reality";
            }
        }
    }
    // The fixture's profile fetch uses the same path, so only requests with a "format" query are
    // counted: after three attempts the service holds four requests and this gives 3.
    std::size_t managed_requests() {
        std::size_t count = 0;
        for (const auto& request : service.requests_to("GET", std::string(kManagedPath))) {
            count += request.query_value("format").has_value() ? 1 : 0;
        }
        return count;
    }
    // Waits until the service holds `count` managed-configuration requests.
    void await_managed_requests(std::size_t count) {
        // Gives up after about 10 s (2000 waits of 5 ms), so a request that never comes fails the
        // test instead of hanging it.
        for (int i = 0; i < 2000 && managed_requests() < count; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(managed_requests(), count);
    }
};

TEST_F(ConnectTest, EveryAttemptFailsAndTheirTextsAreJoinedInOrder) {
    no_configuration_anywhere();
    const auto routes = attempts();
    ASSERT_EQ(routes.size(), 3u);
    auto result = engine->connect(kAuto, always_current());
    ASSERT_FALSE(result);
    const std::string user =
        "Не удалось подобрать рабочий сервер. Попробуйте позже или выберите другой сервер.";
    std::string expected = "route selection failed: all connection attempts failed: ";
    for (std::size_t i = 0; i < routes.size(); ++i) {
        expected += (i ? " | " : "") + routes[i].server_code + " / " + routes[i].transport_mode +
                    ": " + user;
    }
    EXPECT_EQ(result.error().display(), expected);
    // One request for each route, so a failed fetch is not repeated within its attempt.
    EXPECT_EQ(managed_requests(), 3u);
    const auto r = record();
    EXPECT_EQ(r.status, ConnectionStatus::Error);
    // The record keeps only the sentence meant for the user; the routes and the joined list are in
    // the returned error.
    EXPECT_EQ(r.last_error, user);
    EXPECT_EQ(r.connected_at, std::nullopt);
    EXPECT_FALSE(r.traffic_available);
}

// The share links are still usable here, yet neither they nor the other two routes are tried: the
// single request shows that a refusal ends the whole connect.
TEST_F(ConnectTest, ASignInRefusedWhileFetchingEndsWithoutFurtherAttempts) {
    service.set_answer("GET", std::string(kManagedPath), Answer::json(401, {{"e", "no"}}));
    auto result = engine->connect(kAuto, always_current());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "device access denied: Доступ для этого устройства отключён.");
    EXPECT_EQ(managed_requests(), 1u);
    EXPECT_EQ(record().status, ConnectionStatus::Error);
    EXPECT_EQ(record().last_error, "Доступ для этого устройства отключён.");
}

// The queued 500 serves one request and the standing 200 the rest. Route 0 has also lost its link,
// so it fails with the fetch error and the backend sentence; routes 1 and 2 get a document without
// outbounds and fail with the selection sentence.
TEST_F(ConnectTest, EachAttemptFailsForItsOwnReasonAndTheNextRouteIsTried) {
    const auto routes = attempts();
    ASSERT_EQ(routes.size(), 3u);
    // The first route has no configuration anywhere; the service then hands out documents without
    // outbounds, which fail before any core is started.
    service.enqueue("GET", std::string(kManagedPath), Answer::json(500, {{"e", "down"}}));
    service.set_answer("GET", std::string(kManagedPath), Answer::json(200, {{"route", {}}}));
    for (auto& server : (*profile->write())->servers) {
        for (auto& transport : server.transports) {
            if (server.code == routes[0].server_code && transport.id == routes[0].transport_id) {
                transport.uri.reset();
            }
        }
    }
    auto result = engine->connect(kAuto, always_current());
    ASSERT_FALSE(result);
    auto failure = [&](std::size_t i, const char* user) {
        return routes[i].server_code + " / " + routes[i].transport_mode + ": " + user;
    };
    const char* backend =
        "Не удалось получить профиль или конфигурацию VPN. Проверьте интернет и попробуйте еще "
        "раз.";
    const char* selection =
        "Не удалось подобрать рабочий сервер. Попробуйте позже или выберите другой сервер.";
    EXPECT_EQ(result.error().display(),
              "route selection failed: all connection attempts failed: " + failure(0, backend) +
                  " | " + failure(1, selection) + " | " + failure(2, selection));
    const auto requests = service.requests_to("GET", std::string(kManagedPath));
    ASSERT_EQ(requests.size(), 4u);  // the fixture's profile, then one per attempt
    for (std::size_t i = 0; i < routes.size(); ++i) {
        // Request 0 is the fixture's profile fetch, so route i is matched with request i + 1.
        EXPECT_EQ(requests[i + 1].query_value("server"), routes[i].server_code);
    }
}

class ConnectBudgetTest : public ConnectTest {
  protected:
    // Static because it runs to make the base class's argument, before this object exists.
    static EngineOptions short_budget() {
        EngineOptions options = testing::quick_options();
        options.limits.connect_budget = 400ms;
        return options;
    }
    ConnectBudgetTest() : ConnectTest(short_budget()) {}
};

// The service holds its answer until release_stalls, so only the 400 ms budget can end the
// attempt. The joined text then has one entry and the service one request, although more routes
// were available.
TEST_F(ConnectBudgetTest, AnAttemptThatOutlastsTheBudgetIsCutOffAndNoOtherRuns) {
    service.set_answer("GET", std::string(kManagedPath),
                       Answer::json(200, {{"outbounds", nlohmann::json::array()}})
                           .delayed(test_service::kForever));
    const auto routes = attempts();
    auto result = engine->connect(kAuto, always_current());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "route selection failed: all connection attempts failed: " + routes[0].server_code +
                  " / " + routes[0].transport_mode +
                  ": маршрут не подтвердил интернет за отведённое время");
    EXPECT_EQ(managed_requests(), 1u);
    EXPECT_EQ(record().status, ConnectionStatus::Error);
    service.release_stalls();
}

TEST_F(ConnectTest, ADisconnectSupersedesTheRunningAttemptAndThenRuns) {
    service.set_answer("GET", std::string(kManagedPath),
                       Answer::json(500, {{"e", "slow"}}).delayed(test_service::kForever));
    // The desktop already points at the client's own local proxy, so the disconnect has something
    // to undo: it sets the mode to 'none' and leaves host and port as they were.
    desktop->set_user_proxy("127.0.0.1", "2080");
    std::optional<Result<>> connected;
    // The thread writes `connected`, which is read only after the join.
    std::thread connecting([&] { connected = engine->connect(kAuto, always_current()); });
    // Makes sure the attempt is already waiting for the service; a disconnect sent earlier could
    // run before there was anything to supersede.
    await_managed_requests(1);
    EXPECT_EQ(record().status, ConnectionStatus::Connecting);
    auto disconnected = engine->disconnect();
    connecting.join();
    ASSERT_TRUE(connected.has_value());
    ASSERT_FALSE(*connected);
    EXPECT_EQ(connected->error().kind, VpnEngineError::Kind::OperationSuperseded);
    ASSERT_TRUE(disconnected) << disconnected.error().display();
    EXPECT_EQ(record().status, ConnectionStatus::Disconnected);
    EXPECT_EQ(desktop->proxy(), "'none' '127.0.0.1':2080");
    EXPECT_EQ(managed_requests(), 1u);
    service.release_stalls();
}

// Three operations overlap: an older connect held by the service, a disconnect that supersedes it,
// and a newer connect that arrives while the disconnect may still be waiting. The record's status,
// noted at each desktop command, shows the order in which they ran.
TEST_F(ConnectTest, ANewerConnectSupersedesTheOlderAndAWaitingDisconnectGoesFirst) {
    std::atomic<int> intent{1};
    // Each connect gets a check bound to its own number: once `intent` is 2, the check made with 1
    // says the older connect is out of date.
    auto current = [&intent](int mine) {
        return [&intent, mine] { return intent.load() == mine; };
    };
    // The queued answer goes to the older connect's first request and holds it; later requests get
    // the plain 500 set on the next line.
    service.enqueue("GET", std::string(kManagedPath),
                    Answer::json(500, {{"e", "slow"}}).delayed(test_service::kForever));
    no_configuration_anywhere();

    // The status each operation shows while it restores the network tells whose turn it is.
    std::vector<ConnectionStatus> turns;
    std::mutex turns_mutex;
    desktop->on_run = [&] {
        const auto status = runtime->read()->status;
        std::lock_guard lock(turns_mutex);
        // Repeats in a row are dropped, so several commands run under one status count as one
        // turn. The lock is needed because the operations run on different threads.
        if (turns.empty() || turns.back() != status) {
            turns.push_back(status);
        }
    };
    std::optional<Result<>> older;
    std::thread first([&] { older = engine->connect(kAuto, current(1)); });
    await_managed_requests(1);

    // A disconnect announces itself and waits; a newer connect arrives behind it.
    intent = 2;
    std::thread disconnecting([&] { (void)engine->disconnect(); });
    // Turns false once the disconnect has announced itself. Without this wait the newer connect
    // could get in line first and the expected order would not hold.
    while (engine->is_operation_current(0)) {
        std::this_thread::sleep_for(1ms);
    }
    intent = 3;
    std::optional<Result<>> newer;
    std::thread second([&] { newer = engine->connect(kAuto, current(3)); });
    // All three threads use locals of this test by reference, so they are joined before any
    // assertion can return.
    first.join();
    disconnecting.join();
    second.join();
    service.release_stalls();

    ASSERT_TRUE(older && newer);
    EXPECT_EQ(older->error().kind, VpnEngineError::Kind::OperationSuperseded);
    ASSERT_FALSE(*newer);
    EXPECT_TRUE(newer->error().display().starts_with(
        "route selection failed: all connection attempts failed: "))
        << newer->error().display();
    // The hook refers to `turns` and its mutex, which are gone when the test body ends, while the
    // fixture lives on and may still run desktop commands.
    desktop->on_run = nullptr;
    // The older connect restores as it gives up, then the disconnect runs, then the newer connect
    // fails its three routes (Reconnecting after the first) and restores.
    EXPECT_EQ(turns, (std::vector<ConnectionStatus>{ConnectionStatus::Connecting,
                                                    ConnectionStatus::Disconnecting,
                                                    ConnectionStatus::Reconnecting}));
    EXPECT_EQ(record().status, ConnectionStatus::Error);
}

}  // namespace
}  // namespace zilvo::vpn_engine
