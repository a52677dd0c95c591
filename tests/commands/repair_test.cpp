/*
 * Runs the two repair commands against a fake desktop and a test service. A command answers at
 * once while its task publishes a Repairing snapshot, stops the engine, refreshes the profile for
 * some targets and publishes a closing snapshot. The tests follow that course through the event
 * log, the runtime record and the service's request list. Several hold the service's answer back
 * to change the intent or the sign-in while the refresh is under way.
 */
#include "commands/repair.hpp"

#include <gtest/gtest.h>

#include "commands/diagnostics_command_fixture.hpp"
#include "storage/profile_cache.hpp"

namespace zilvo::diagnostics_commands {
namespace {

using nlohmann::json;
using runtime_state::ConnectionStatus;
using test_service::Answer;

// Fixture that offers the commands in two ways: registered with the dispatcher, and as direct
// handlers that return ordered JSON, so that tests can compare a reply's text including its key
// order.
class RepairCommands : public testing_support::CommandFixture {
  protected:
    RepairCommands() {
        register_repair_commands(commands, state);
        handlers["repair_network"] = [this](const auto& a) {
            return repair_network_command(state, a);
        };
        handlers["repair_run"] = [this](const auto& a) { return repair_run_command(state, a); };
    }

    // The command's reply, after its task has published its final snapshot.
    CommandReply run(const std::string& command, const nlohmann::ordered_json& args) {
        auto reply = call(command, args);
        // Counts snapshots since the last clear of the log. A test that runs a command twice must
        // clear the log in between, or the first run's two snapshots would satisfy the second wait
        // before its task is done.
        EXPECT_TRUE(log->wait_for_snapshots(2));
        return reply;
    }
    static nlohmann::ordered_json target(std::string word) {
        return {{"input", {{"target", std::move(word)}}}};
    }
    // Fills the record with values that differ from a fresh one, so a field the repair forgot to
    // reset would show up. The write lock is released on return, before a command needs the
    // record.
    void connected() {
        auto r = runtime->write();
        r->status = ConnectionStatus::Connected;
        r->selected_route = runtime_state::SelectedRoute{"de-fra-1", "de-fra-1-ws", "ws", "vless"};
        r->latency_ms = 40;
        r->upload_bps = 5;
        r->session_download_bytes = 900;
        r->connected_at = "1704110400";
        r->session_elapsed_seconds = 12;
        r->traffic_available = true;
    }
    // The count includes the fixture's own fetch unless the requests were cleared, so tests
    // compare it with a value taken beforehand.
    std::size_t profile_requests() const {
        return service.requests_to("GET", "/api/app/profile/session").size();
    }
};

TEST_F(RepairCommands, UnknownTargetsFailBeforeAnythingHappens) {
    const auto before = runtime_state::write(record());
    // Targets are matched exactly: no trimming and no change of case. The error quotes the word as
    // it came, spaces included.
    for (std::string word : {"DNS", " dns", "dns ", "", "network"}) {
        auto reply = call("repair_run", target(word));
        ASSERT_FALSE(reply) << word;
        EXPECT_EQ(reply.error(), "unsupported repair target: " + word);
    }
    // Malformed arguments: no input, no target, a number as target, and an array in place of the
    // input object.
    for (auto args : {nlohmann::ordered_json::object(),
                      nlohmann::ordered_json{{"input", nlohmann::ordered_json::object()}},
                      nlohmann::ordered_json{{"input", {{"target", 5}}}},
                      nlohmann::ordered_json{{"input", {"dns", "tun"}}}}) {
        EXPECT_FALSE(call("repair_run", args)) << args.dump();
    }
    EXPECT_TRUE(log->all().empty());
    // A refused target must not take an intent, since that would cancel work already running.
    EXPECT_EQ(state.current_lifecycle_intent(), 0u);
    EXPECT_EQ(runtime_state::write(record()), before);
}

TEST_F(RepairCommands, DnsAndTunOnlyDisconnectAndPublishTwice) {
    for (std::string word : {"dns", "tun"}) {
        log->clear();
        connected();
        const std::size_t before = profile_requests();
        auto reply = run("repair_run", target(word));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->dump(), R"({"status":"completed","message":"Repair started for )" + word +
                                     R"(","path":null})");
        const auto snapshots = log->snapshots();
        ASSERT_EQ(snapshots.size(), 2u) << word;
        EXPECT_EQ(snapshots[0]["status"], "Repairing");
        EXPECT_EQ(snapshots[0]["lastError"], nullptr);
        // Compares with a default record, so the route, latency, traffic counters and connection
        // times set by connected() must all be gone, not just the status.
        EXPECT_EQ(
            snapshots[1],
            json::parse(runtime_state::write(runtime_state::CoreRuntimeState{})))  // all cleared
            << word;
        // These two targets stop at the disconnect and never fetch a profile.
        EXPECT_EQ(profile_requests(), before);
    }
}

TEST_F(RepairCommands, CoreWithoutSignInEndsDisconnectedWithoutAskingTheService) {
    // A missing token is an ordinary signed-out state: the repair skips the refresh and ends
    // without an error. Compare the blank token in the next test.
    settings->write()->profile_token.reset();
    service.clear_requests();
    ASSERT_TRUE(run("repair_run", target("core")));
    EXPECT_EQ(record().status, ConnectionStatus::Disconnected);
    EXPECT_EQ(record().last_error, std::nullopt);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(RepairCommands, CoreWithABlankTokenEndsInError) {
    // A token of blanks is present but unusable, so the refresh is attempted and fails, and the
    // record ends in Error instead of Disconnected.
    settings->write()->profile_token = "   ";
    ASSERT_TRUE(run("repair_run", target("core")));
    EXPECT_EQ(log->snapshots().back()["status"], "Error");
    EXPECT_EQ(log->snapshots().back()["lastError"], "profile token is not connected yet");
}

TEST_F(RepairCommands, CoreAndAllReplaceTheHeldProfileWithoutProfileUpdated) {
    for (std::string word : {"core", "all"}) {
        log->clear();
        // Empties both the memory and the cache file, so finding a profile in either place
        // afterwards proves that this run stored it.
        profile->write()->reset();
        std::filesystem::remove(profile_cache::profile_cache_path());
        const std::size_t before = profile_requests();
        ASSERT_TRUE(run("repair_run", target(word)));
        EXPECT_EQ(profile_requests(), before + 1) << word;
        ASSERT_TRUE(profile->read()->has_value()) << word;
        // The credential is stripped before the profile is held in memory.
        EXPECT_EQ((*profile->read())->device_credential, std::nullopt);
        EXPECT_EQ(record().status, ConnectionStatus::Disconnected);
        for (const auto& event : log->all()) {
            EXPECT_NE(event["type"], "profile.updated");
        }
        EXPECT_TRUE(std::filesystem::exists(profile_cache::profile_cache_path())) << word;
    }
}

TEST_F(RepairCommands, AFailedRefreshEndsInErrorAndKeepsTheProfile) {
    service.set_answer("GET", "/api/app/profile/session", Answer::json(500, {{"error", "x"}}));
    // Keeps the profile as text, so the check after the failure covers every field that is written
    // out.
    const auto held = profile_service::write_profile(profile->read()->value());
    ASSERT_TRUE(run("repair_run", target("core")));
    EXPECT_EQ(record().status, ConnectionStatus::Error);
    EXPECT_EQ(record().last_error,
              "backend profile error: profile request failed: HTTP 500 Internal Server Error");
    EXPECT_EQ(profile_service::write_profile(profile->read()->value()), held);
    EXPECT_EQ(log->snapshots().size(), 2u);
}

// Newer work taken while the refresh runs owns the record: the task only publishes.
TEST_F(RepairCommands, ANewerIntentDuringTheRefreshKeepsItsFailureOutOfTheRecord) {
    // The failing answer is held until release_stalls, which gives the test a point where the
    // refresh has started but not ended.
    service.enqueue("GET", "/api/app/profile/session",
                    Answer::json(500, {{"error", "x"}}).delayed(test_service::kForever));
    service.clear_requests();  // the fixture's own profile fetch
    ASSERT_TRUE(call("repair_run", target("core")));
    ASSERT_TRUE(service.wait_for_requests("GET", "/api/app/profile/session"));
    // The order matters: the request has arrived, so the task already has its own intent, and the
    // answer is still held, so the newer intent is in place before the failure is handled.
    state.begin_lifecycle_intent();
    service.release_stalls();
    ASSERT_TRUE(log->wait_for_snapshots(2));
    // The status is the one left by the engine's stop; the HTTP 500 shows up nowhere in the
    // record.
    EXPECT_EQ(record().status, ConnectionStatus::Disconnected);
    EXPECT_EQ(record().last_error, std::nullopt);
}

TEST_F(RepairCommands, ASignOutDuringTheRefreshKeepsTheFreshProfileOut) {
    service.enqueue(
        "GET", "/api/app/profile/session",
        Answer::json(200, service.default_profile(token)).delayed(test_service::kForever));
    // Starts without a held profile, so anything found at the end could come only from the late
    // answer.
    profile->write()->reset();
    service.clear_requests();  // the fixture's own profile fetch
    ASSERT_TRUE(call("repair_run", target("core")));
    ASSERT_TRUE(service.wait_for_requests("GET", "/api/app/profile/session"));
    // Removes the token without taking a new intent. The task must therefore look at the sign-in
    // again after the answer arrives; comparing intents would not be enough to keep the profile
    // out.
    settings->write()->profile_token.reset();
    service.release_stalls();
    ASSERT_TRUE(log->wait_for_snapshots(2));
    EXPECT_FALSE(profile->read()->has_value());
    EXPECT_EQ(record().last_error, std::nullopt);
}

TEST_F(RepairCommands, RegisteredCommandsAnswerThroughTheDispatcher) {
    // Goes through the real registration instead of the direct handlers, with the same error text
    // for an unknown target.
    auto reply = dispatch("repair_run", {{"input", {{"target", "DNS"}}}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "unsupported repair target: DNS");
    auto started = dispatch("repair_network", nlohmann::json::object());
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["message"], "Network repair started");
    EXPECT_TRUE(log->wait_for_snapshots(2));
}

TEST_F(RepairCommands, RepairNetworkPublishesRepairingThenTheEnginesOutcome) {
    connected();
    auto reply = run("repair_network", nlohmann::ordered_json::object());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(),
              R"({"status":"completed","message":"Network repair started","path":null})");
    ASSERT_EQ(log->snapshots().size(), 2u);
    EXPECT_EQ(log->snapshots()[0]["status"], "Repairing");
    EXPECT_EQ(log->snapshots()[1]["status"], "Disconnected");
    // A whole network repair takes one intent, not one for every step.
    EXPECT_EQ(state.current_lifecycle_intent(), 1u);
}

TEST_F(RepairCommands, AFailedEngineStepEndsInErrorWithItsDisplayText) {
    // A tunnel is present and its route cannot be deleted, so the engine's stop fails inside the
    // platform layer.
    desktop->set_tunnel(true, true);
    desktop->refuse_route_delete(true);
    // The text keeps the prefix of each layer the error passed through, from the engine down to
    // the system's own message.
    const std::string text =
        "platform failed: platform error: linux platform error: ZILVO route cleanup failed: "
        "RTNETLINK answers: Operation not permitted";
    for (std::string command : {"repair_network", "repair_run"}) {
        log->clear();
        const std::size_t before = profile_requests();
        // The core target would normally refresh the profile after the stop; the unchanged request
        // count below shows that the failed stop ended the repair first.
        ASSERT_TRUE(run(
            command, command == "repair_run" ? target("core") : nlohmann::ordered_json::object()));
        ASSERT_EQ(log->snapshots().size(), 2u) << command;
        EXPECT_EQ(log->snapshots()[1]["status"], "Error");
        EXPECT_EQ(log->snapshots()[1]["lastError"], text);
        EXPECT_EQ(profile_requests(), before) << command;  // no refresh after a failed stop
    }
}

}  // namespace
}  // namespace zilvo::diagnostics_commands
