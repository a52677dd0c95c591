// The engine's operations that need no running core: the operation counter, the refusals before
// any route is tried, disconnect and repair, and the device lease check.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "engine/vpn_engine.hpp"
#include "vpn_engine_fixture.hpp"

namespace zilvo::vpn_engine {
namespace {

using namespace std::chrono_literals;
using testing::always_current;
using testing::ConnectionStatus;
using testing::EngineFixture;

// gtest builds a new object for each test, so each one starts with its own service, account,
// loaded profile and engine, and reaches them as plain members. The same fixture also works
// without gtest's base class, which the table of refusals relies on.
class EngineOperations : public ::testing::Test, public EngineFixture {};

// The counter starts at 0, so work that began before the first disconnect or repair holds number 0
// and stays current until `begin_operation` hands out 1. From then on `ensure_current(0)` fails as
// superseded, which is how older work learns that it must stop.
TEST_F(EngineOperations, TheOperationCounterNamesTheNewestDisconnectOrRepair) {
    EXPECT_TRUE(engine->is_operation_current(0));
    EXPECT_EQ(engine->begin_operation(), 1u);
    EXPECT_FALSE(engine->is_operation_current(0));
    ASSERT_FALSE(engine->ensure_current(0));
    EXPECT_EQ(engine->ensure_current(0).error().kind, VpnEngineError::Kind::OperationSuperseded);

    // The vector gets its full size before the threads start. Each thread writes only its own
    // element through the captured reference, so no lock is needed and no element moves.
    std::vector<std::uint64_t> numbers(8);
    std::vector<std::thread> threads;
    for (auto& number : numbers) {
        threads.emplace_back([&] { number = engine->begin_operation(); });
    }
    // The joins must come before the numbers are read; until then a thread may still be writing
    // its element.
    for (auto& thread : threads) {
        thread.join();
    }
    // A set drops duplicates, so equal sizes mean that no two threads were given the same number.
    EXPECT_EQ(std::set<std::uint64_t>(numbers.begin(), numbers.end()).size(), numbers.size());
    // Threads finish in no fixed order, so the newest operation is found by its value and not by
    // its place in the vector.
    EXPECT_TRUE(engine->is_operation_current(*std::max_element(numbers.begin(), numbers.end())));
}

// Each row spoils one thing in a fixture that is otherwise ready to connect, so the refusal has a
// single cause. The caller gets the technical error, while the shared record keeps the text meant
// for the user.
TEST_F(EngineOperations, RefusalsBeforeAnyRouteEndInErrorWithTheUserText) {
    const struct {
        const char* name;
        std::function<void(EngineFixture&)> arrange;
        const char* display;
        const char* user;
    } cases[] = {
        {"no profile", [](EngineFixture& f) { f.profile->write()->reset(); },
         "route selection failed: profile is not loaded; refresh profile before connect",
         "Не удалось подобрать рабочий сервер. Попробуйте позже или выберите другой сервер."},
        {"device limit",
         [](EngineFixture& f) {
             // Only the flag is set and no message is given, so the expected sentence about the
             // limit is the engine's own.
             profile_service::DeviceAccessState access;
             access.device_limit_exceeded = true;
             (*f.profile->write())->device_access = access;
         },
         "device access denied: Лимит устройств исчерпан. Удалите старое устройство в личном "
         "кабинете.",
         "Лимит устройств исчерпан. Удалите старое устройство в личном кабинете."},
        {"device blocked without a message",
         [](EngineFixture& f) {
             profile_service::DeviceAccessState access;
             access.status = "blocked";
             (*f.profile->write())->device_access = access;
         },
         "device access denied: Доступ для этого устройства отключен.",
         "Доступ для этого устройства отключен."},
        {"subscription expired",
         [](EngineFixture& f) { (*f.profile->write())->user.subscription_status = "expired"; },
         "subscription is inactive",
         "Подписка закончилась или неактивна. Продлите подписку и обновите профиль."},
        {"no servers", [](EngineFixture& f) { (*f.profile->write())->servers.clear(); },
         "route selection failed: no available server or transport in profile",
         "Не удалось подобрать рабочий сервер. Попробуйте позже или выберите другой сервер."},
        {"signed out", [](EngineFixture& f) { f.settings->write()->profile_token.reset(); },
         "profile token is not connected", "Не выполнен вход. Снова войдите в аккаунт ZILVO."},
    };
    for (const auto& c : cases) {
        // A separate fixture for each row, beside the one the test itself inherits. A refused
        // connect leaves the record in Error and the row's change in the profile or settings, and
        // both would otherwise carry over into the next row.
        EngineFixture fixture;
        c.arrange(fixture);
        // Both values are planted so that the checks below can tell a field the refusal clears,
        // `connected_at`, from one it leaves alone, `latency_ms`.
        fixture.runtime->write()->latency_ms = 42;
        fixture.runtime->write()->connected_at = "1700000000";
        // The intent stays current throughout, so a refusal can't come from being superseded.
        auto result = fixture.engine->connect({"auto", "auto", std::nullopt}, always_current());
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().display(), c.display) << c.name;
        const auto record = fixture.record();
        EXPECT_EQ(record.status, ConnectionStatus::Error) << c.name;
        EXPECT_EQ(record.last_error, c.user) << c.name;
        EXPECT_EQ(record.connected_at, std::nullopt) << c.name;
        EXPECT_EQ(record.latency_ms, 42u) << c.name;  // kept, as are the route and counters
        EXPECT_TRUE(fixture.service.requests_to("GET", "/api/app/profile/session").size() == 1)
            << c.name << ": only the fixture's own profile request";
    }
}

TEST_F(EngineOperations, AConnectWhoseIntentIsAlreadyOldDoesNothing) {
    // The intent is out of date from the start. Unlike the refusals above, this outcome is not
    // written to the record: a connect that has been overtaken must not put its own error over the
    // state of the newer action.
    auto result = engine->connect({"auto", "auto", std::nullopt}, [] { return false; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, VpnEngineError::Kind::OperationSuperseded);
    EXPECT_EQ(record().status, ConnectionStatus::Disconnected);
}

// Disconnect has to clean up even when this engine never started a connection, because an earlier
// run may have left the desktop pointing at a local proxy.
TEST_F(EngineOperations, DisconnectWithNothingConnectedRestoresTheProxyAndDeletesTheCoreConfig) {
    desktop->set_user_proxy("127.0.0.1", "2080");  // left by an earlier run, no backup
    const auto config = env.data_folder() / "desktop-next-xray.json";
    const auto leftover = env.data_folder() / "desktop-next-sing-box.json";
    std::filesystem::create_directories(config.parent_path());
    std::ofstream(config) << R"({"outbounds": [{"settings": {"id": "secret"}}]})";
    std::ofstream(leftover) << "{}";
    {
        // The write guard lives only in this block. Held any longer, it would still lock the
        // record when disconnect needs to write to it.
        auto r = runtime->write();
        r->status = ConnectionStatus::Error;
        r->last_error = "old";
        r->selected_route = SelectedRoute{"nl-ams-1", "nl-ams-1-ws", "ws", "vless"};
        r->session_upload_bytes = 10;
        r->traffic_available = true;
    }
    ASSERT_TRUE(engine->disconnect());
    const auto r = record();
    // Comparing the written form with that of a default record covers the route, counters, error
    // and status at once, and a field added to that form later is covered as well.
    EXPECT_EQ(runtime_state::write(r), runtime_state::write(CoreRuntimeState{}));
    // Only the mode is switched off; the host and port stay as they were found. The quotes are
    // part of what gsettings prints for strings, and the port is a bare number.
    EXPECT_EQ(desktop->proxy(), "'none' '127.0.0.1':2080");
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_TRUE(std::filesystem::exists(leftover));  // no core reads it; only a repair removes it
}

// A failed restore is recorded with the display text, not the softer user text that a refused
// connect leaves in `last_error`.
TEST_F(EngineOperations, AFailedRestoreEndsDisconnectAndRepairInErrorWithTheDisplayText) {
    // Both the device and its route must exist, or there would be no route to delete and the
    // refusal set next would not come into play.
    desktop->set_tunnel(true, true);
    desktop->refuse_route_delete(true);
    // The last part is what the fake `ip route del` answers; each layer above it adds a prefix,
    // ending with the engine's "platform failed: ".
    const std::string text =
        "platform failed: platform error: linux platform error: ZILVO route cleanup failed: "
        "RTNETLINK answers: Operation not permitted";
    const auto config = env.data_folder() / "desktop-next-xray.json";
    std::filesystem::create_directories(config.parent_path());
    std::ofstream(config) << "{}";
    auto disconnected = engine->disconnect();
    ASSERT_FALSE(disconnected);
    EXPECT_EQ(disconnected.error().display(), text);
    EXPECT_EQ(record().status, ConnectionStatus::Error);
    EXPECT_EQ(record().last_error, text);
    // Kept for the error report of this failure; the repair below removes it.
    EXPECT_TRUE(std::filesystem::exists(config));

    std::ofstream(env.data_folder() / "desktop-next-sing-box.json") << "{}";
    // Repair removes both config files even though the restore fails again, so its file cleanup
    // does not depend on the network cleanup.
    auto repaired = engine->repair_network();
    ASSERT_FALSE(repaired);
    EXPECT_EQ(record().last_error, text);
    EXPECT_FALSE(std::filesystem::exists(config));
    EXPECT_FALSE(std::filesystem::exists(env.data_folder() / "desktop-next-sing-box.json"));

    // The refused deletion left the route in place, so this repair still has it to remove. Its
    // success also clears the error kept from the earlier attempts.
    desktop->refuse_route_delete(false);
    ASSERT_TRUE(engine->repair_network());
    EXPECT_EQ(record().status, ConnectionStatus::Disconnected);
    EXPECT_EQ(record().last_error, std::nullopt);
}

class LeaseCheck : public ::testing::Test, public EngineFixture {
  protected:
    // Sets what the service answers to the next lease requests. Calling it again replaces the
    // answer, which lets the table below use one fixture for all its rows.
    void lease_answers(test_service::Answer answer) {
        service.set_answer("POST", "/api/v2/devices/lease", std::move(answer));
    }
};

// The result has two levels. The outer one says whether the service gave a verdict; the inner one
// is empty for a valid lease and otherwise holds the text to show. A 401 or 403 is therefore a
// successful check with a message, and a 403 whose body is not JSON gets the same general text as
// a 401.
TEST_F(LeaseCheck, AnswersOfTheServiceBecomeVerdicts) {
    using test_service::Answer;
    const struct {
        const char* name;
        Answer answer;
        std::optional<std::string> message;
    } cases[] = {
        {"valid", Answer::empty(204), std::nullopt},
        {"unauthorised", Answer::json(401, {{"error", "unauthorized"}}),
         "Доступ для этого устройства отключён."},
        {"subscription disabled",
         Answer::json(403, {{"deviceAccess", {{"status", "subscription_disabled"}}}}),
         "Подписка закончилась. Продлите её в личном кабинете."},
        {"credential expired",
         Answer::json(403, {{"deviceAccess", {{"status", "credential_expired"}}}}),
         "Доступ нужно подтвердить повторно. Обновите профиль в приложении."},
        {"forbidden, not JSON", Answer::text(403, "forbidden"),
         "Доступ для этого устройства отключён."},
    };
    for (const auto& c : cases) {
        lease_answers(c.answer);
        auto verdict = engine->check_active_lease();
        ASSERT_TRUE(verdict) << c.name << ": " << verdict.error().display();
        EXPECT_EQ(*verdict, c.message) << c.name;
    }
}

// A 500 says nothing about the lease, so it must come back as an error and not as a verdict that
// would end a working connection.
TEST_F(LeaseCheck, ServiceFailuresAndAMissingSignInAreErrors) {
    lease_answers(test_service::Answer::json(500, {{"error", "boom"}}));
    auto failed = engine->check_active_lease();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().display().starts_with("backend failed: device lease failed: HTTP 500"))
        << failed.error().display();

    // The log still holds the request of the first check. Emptied here, it can show that a missing
    // token is noticed before anything is sent.
    service.clear_requests();
    settings->write()->profile_token.reset();
    auto signed_out = engine->check_active_lease();
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().kind, VpnEngineError::Kind::ProfileTokenNotConnected);
    EXPECT_TRUE(service.requests_to("POST", "/api/v2/devices/lease").empty());
}

// Two conditions must hold before the connection is stopped: the record says Connected and the
// caller's intent is still current. The three calls go through them in turn.
TEST_F(LeaseCheck, ARefusedLeaseStopsOnlyAConnectedConnection) {
    auto not_connected = engine->stop_rejected_lease("Подписка закончилась.", always_current());
    ASSERT_FALSE(not_connected);
    EXPECT_EQ(not_connected.error().kind, VpnEngineError::Kind::OperationSuperseded);
    EXPECT_EQ(record().status, ConnectionStatus::Disconnected);

    // Only the record is changed and no core runs, so this covers the decision and the resulting
    // record, not the end of a live process.
    runtime->write()->status = ConnectionStatus::Connected;
    auto stale = engine->stop_rejected_lease("Подписка закончилась.", [] { return false; });
    ASSERT_FALSE(stale);
    EXPECT_EQ(record().status, ConnectionStatus::Connected);

    // With both conditions met, the message goes into `last_error` word for word.
    ASSERT_TRUE(engine->stop_rejected_lease("Подписка закончилась.", always_current()));
    EXPECT_EQ(record().status, ConnectionStatus::Error);
    EXPECT_EQ(record().last_error, "Подписка закончилась.");
}

}  // namespace
}  // namespace zilvo::vpn_engine
