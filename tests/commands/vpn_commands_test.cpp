/*
 * Follows connect, disconnect, quit and the startup task through the statuses they publish. The
 * tests drive real commands on a started application, with a test service for profiles and a fake
 * desktop for the tunnel. Work carries the lifecycle intent it began with, and a newer intent or a
 * sign-out makes it give up. To hit those moments reliably, tests hold back a service answer or
 * keep a lock until the other side is known to be waiting.
 */
#include "command_fixture.hpp"
#include "commands/app_commands.hpp"

namespace zilvo::commands::testing {
namespace {

// Leaves both the server and the transport to the client, so a connect gets past the input checks
// and fails later, if at all.
const char* kConnect = R"({"input":{"serverCode":"auto","transportMode":"auto"}})";

TEST(VpnCommands, RouteLimitsAndMalformedInput) {
    AppFixture f;
    f.start();
    // A code of 129 characters is well-formed input but no acceptable route, so it gets a
    // different error from the missing transportMode below. Both are refused before an event or an
    // intent.
    const std::string long_code(129, 'a');
    EXPECT_EQ(f.call("vpn_connect",
                     R"({"input":{"serverCode":")" + long_code + R"(","transportMode":"auto"}})"),
              std::unexpected(std::string("invalid VPN route")));
    EXPECT_TRUE(f.call("vpn_connect", R"({"input":{"serverCode":"auto"}})")
                    .error()
                    .starts_with("invalid_arguments: input: "));
    EXPECT_TRUE(f.events.texts().empty());
    EXPECT_EQ(f.state().lifecycle_intent(), 0u);
}

TEST(VpnCommands, ConnectFailurePublishesPreparingConnectingThenError) {
    AppFixture f;
    f.start();
    f.sign_in();
    // The command answers null as soon as its task has started; the failure arrives later as an
    // event, hence the wait below.
    EXPECT_EQ(f.call("vpn_connect", kConnect), nlohmann::ordered_json(nullptr));
    ASSERT_TRUE(f.events.wait_for(R"("status":"Error")"));
    EXPECT_EQ(f.events.statuses(), (std::vector<std::string>{"Preparing", "Connecting", "Error"}));
    // The fresh profile went to the page before Connecting, without its device credential.
    const auto texts = f.events.texts();
    // Index 1 lies between Preparing at index 0 and Connecting.
    EXPECT_NE(texts.at(1).find(R"("type":"profile.updated")"), std::string::npos);
    EXPECT_EQ((*f.state().profile->read())->device_credential, std::nullopt);
    const auto record = f.state().runtime_copy();
    ASSERT_TRUE(record.last_error);
    EXPECT_TRUE(record.last_error->starts_with("route selection failed: ")) << *record.last_error;

    auto status = f.call("vpn_get_status");
    ASSERT_TRUE(status);
    // The status command returns the record as it is, so after the task has ended both texts must
    // agree.
    EXPECT_EQ(status->dump(), runtime_state::write(record));
}

TEST(VpnCommands, DisconnectPublishesDisconnectingThenDisconnected) {
    AppFixture f;
    f.start();
    f.sign_in();
    f.state().settings->write()->operational_telemetry = true;
    EXPECT_EQ(f.call("vpn_disconnect"), nlohmann::ordered_json(nullptr));
    ASSERT_TRUE(f.events.wait_for(R"("status":"Disconnected")"));
    EXPECT_EQ(f.events.statuses(), (std::vector<std::string>{"Disconnecting", "Disconnected"}));
    EXPECT_EQ(f.telemetry_kinds(), std::vector<std::string>{"disconnect"});
    // There was no connection to measure, so the event has no duration rather than a zero.
    EXPECT_EQ(f.state().metrics.queue()->lock()->queued_events[0].duration_ms, std::nullopt);
}

// Without a task of its own, connect and disconnect run in the command, and the page still
// sees their whole course: no status of the command stays behind.
TEST(VpnCommands, ATaskThatCannotStartRunsInTheCommand) {
    struct Case {
        const char* command;
        const char* args;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        {"vpn_connect", kConnect, {"Preparing", "Connecting", "Error"}},
        {"vpn_disconnect", "{}", {"Disconnecting", "Disconnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        AppFixture f;
        f.start();
        f.sign_in();
        // Refuses to start the task and drops the function it was given. The command must still
        // have the work at hand to run it itself.
        f.context->spawn_task = [](std::string, std::move_only_function<void()>) {
            return std::expected<void, runtime::SpawnError>(
                std::unexpected(runtime::SpawnError{"no threads left"}));
        };
        // Registers the commands again after the hook was replaced, so the handlers under test are
        // set up with the refusing one.
        register_all(f.commands, *f.context);
        EXPECT_EQ(f.call(c.command, c.args), nlohmann::ordered_json(nullptr));
        // No wait is needed: the work ran inside the call, so its last status is already in the
        // log.
        EXPECT_EQ(f.events.statuses(), c.statuses);
        EXPECT_EQ(runtime_state::to_ordered(f.state().runtime_copy())["status"], c.statuses.back());
    }
}

// A sign-out while a connect's profile refresh runs: the connect gives up without a trace and
// the refresh stores nothing.
TEST(VpnCommands, SignOutWhileARefreshAndAConnectRun) {
    AppFixture f;
    f.start();
    f.sign_in();
    // Holds the profile answer back, so the connect's refresh is still open when the sign-out
    // runs.
    f.service.enqueue("GET", "/api/app/profile/session",
                      test_service::Answer::empty(200).delayed(test_service::kForever));
    ASSERT_TRUE(f.call("vpn_connect", kConnect));
    // Without this wait the sign-out could come before the refresh had begun, and the case under
    // test would not occur.
    ASSERT_TRUE(f.service.wait_for_requests("GET", "/api/app/profile/session"));
    EXPECT_EQ(f.call("account_logout"), nlohmann::ordered_json("completed"));
    f.service.clear_answers();
    f.service.release_stalls();
    // The connect task's closing snapshot comes after the sign-out's.
    ASSERT_TRUE(f.events.wait_for(R"("status":"Disconnected")"));
    // An event that must not come cannot be waited for, so the task gets 200 ms in which a wrong
    // status would show up.
    std::this_thread::sleep_for(200ms);
    for (const auto& status : f.events.statuses()) {
        EXPECT_NE(status, "Error");
        EXPECT_NE(status, "Connecting");
    }
    // The late answer must bring back neither the profile nor the token.
    EXPECT_FALSE(f.state().profile->read()->has_value());
    EXPECT_EQ(f.state().settings_copy().profile_token, std::nullopt);
}

TEST(Quit, ExitsOnlyWhileItsIntentIsCurrent) {
    AppFixture f;
    f.start();
    EXPECT_EQ(f.call("app_quit"), nlohmann::ordered_json(nullptr));
    EXPECT_EQ(f.exits, 1);

    // A newer intent taken while the quit's disconnect waits keeps the process alive.
    std::future<dispatcher::Reply> quitting;
    {
        // Holding the record's write lock stops the quit in its disconnect. The loop below waits
        // until it is blocked there, so the newer intent is certain to come after the quit's own.
        auto record = f.state().runtime->write();
        quitting = std::async(std::launch::async, [&] { return f.call("app_quit"); });
        while (f.state().runtime->waiting() == 0) {
            std::this_thread::sleep_for(1ms);
        }
        f.state().begin_lifecycle_intent();
    }
    // The overtaken quit still answers null; the exit count, unchanged at 1, is the sign that it
    // gave up.
    EXPECT_EQ(quitting.get(), nlohmann::ordered_json(nullptr));
    EXPECT_EQ(f.exits, 1);
}

TEST(Quit, FailedDisconnectKeepsTheProcessAndAnswersTheError) {
    AppFixture f;
    f.start();
    // With a tunnel present and its route not deletable, the disconnect fails. Exiting then would
    // leave the tunnel behind, so the process stays and the page sees Error.
    f.desktop->set_tunnel(true, true);
    f.desktop->refuse_route_delete(true);
    auto reply = f.call("app_quit");
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().empty());
    EXPECT_EQ(f.exits, 0);
    ASSERT_FALSE(f.events.statuses().empty());
    EXPECT_EQ(f.events.statuses().back(), "Error");
}

TEST(StartupTask, Paths) {
    // One way through startup. The arrange step runs after the sign-in and the optional profile
    // fetch, just before the task; an empty error_prefix means the error text is not checked.
    struct Case {
        const char* name;
        bool auto_connect;
        bool signed_in;
        bool held_profile;
        std::function<void(AppFixture&)> arrange;
        std::vector<std::string> statuses;
        std::string error_prefix;
    };
    // The two kinds of refresh failure part here. A 401 ends startup even with a held profile. A
    // timeout ends it only when no profile is held; otherwise startup goes on with the held one
    // and fails later, at route selection, which is why that row expects a different prefix.
    const Case cases[] = {
        {"repair fails",
         true,
         true,
         false,
         [](AppFixture& f) {
             f.desktop->set_tunnel(true, true);
             f.desktop->refuse_route_delete(true);
         },
         {"Error"},
         ""},
        // The repair's end is published, so a page that read "Repairing" does not keep it.
        {"no sign-in", true, false, false, [](AppFixture&) {}, {"Disconnected"}, ""},
        {"auto-connect off", false, true, false, [](AppFixture&) {}, {"Disconnected"}, ""},

        {"rejected sign-in overrides the cache",
         true,
         true,
         true,
         [](AppFixture& f) {
             f.service.set_answer("GET", "/api/app/profile/session",
                                  test_service::Answer::json(401, {{"error", "unauthorized"}}));
         },
         {"Preparing", "Error"},
         "backend profile error: "},
        {"refresh times out without a profile",
         true,
         true,
         false,
         [](AppFixture& f) {
             f.service.enqueue("GET", "/api/app/profile/session",
                               test_service::Answer::empty(200).delayed(test_service::kForever));
         },
         {"Preparing", "Error"},
         app_commands::kProfileTimeout8},
        {"refresh times out with a held profile",
         true,
         true,
         true,
         [](AppFixture& f) {
             f.service.enqueue("GET", "/api/app/profile/session",
                               test_service::Answer::empty(200).delayed(test_service::kForever));
         },
         {"Preparing", "Error"},
         "route selection failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture f;
        f.start();
        if (c.signed_in) {
            auto token = f.sign_in();
            if (c.held_profile) {
                // Fetched straight from the backend and put in place by hand, while the service
                // still gives its normal answer; the arrange step below may change that.
                auto profile = f.state().backend->fetch_profile(
                    f.state().settings_copy().backend_base_url, token);
                ASSERT_TRUE(profile);
                *f.state().profile->write() = std::move(*profile);
            }
        }
        f.state().settings->write()->auto_connect = c.auto_connect;
        c.arrange(f);
        // Runs on this thread, so the statuses are complete on return.
        app_commands::run_startup_task(*f.context, f.state().lifecycle_intent());
        // Comes after the task on purpose: a held answer must still be outstanding when the task's
        // own time limit ends the refresh.
        f.service.release_stalls();
        EXPECT_EQ(f.events.statuses(), c.statuses);
        if (!c.error_prefix.empty()) {
            const auto error = f.state().runtime_copy().last_error.value_or("");
            EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
        }
    }
}

TEST(StartupTask, GivesUpSilentlyToANewerIntent) {
    AppFixture f;
    f.start();
    f.sign_in();
    f.state().settings->write()->auto_connect = true;
    // Taken before the newer intent, so the task starts with one that is already out of date. It
    // must then neither publish anything nor ask the service for a profile.
    const auto intent = f.state().lifecycle_intent();
    f.state().begin_lifecycle_intent();
    app_commands::run_startup_task(*f.context, intent);
    EXPECT_TRUE(f.events.texts().empty());
    EXPECT_TRUE(f.service.requests_to("GET", "/api/app/profile/session").empty());
}

}  // namespace
}  // namespace zilvo::commands::testing
