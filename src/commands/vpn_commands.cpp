// Connect, disconnect and status. Connect and disconnect answer at once; their tasks publish the
// record when they end, and the page learns the outcome from those snapshots.

#include "commands/vpn_commands.hpp"

namespace zilvo::vpn_commands {

namespace {

using operational_metrics::Completion;
using runtime_state::ConnectionStatus;
using vpn_engine::VpnEngineError;

// Status and text change under one write access, so no reader sees Error with an outdated message.
// Publishing is left to the caller.
void set_error(const app_state::AppState& state, std::string text) {
    auto record = state.runtime->write();
    record->status = ConnectionStatus::Error;
    record->last_error = std::move(text);
}

}  // namespace

// Refreshes the profile, then has the engine connect. Both steps can take long, so the intent is
// tested again after each before the record is written. Each way out publishes a snapshot, even
// for an outdated task, which then shows whatever the newer command has written.
void run_connect_task(const commands::CommandContext& context, std::uint64_t intent,
                      route_selector::ConnectRequest request,
                      runtime_state::CoreRuntimeState before) {
    const auto& state = context.state;
    const auto started = app_state::Clock::now();
    auto current = [&] { return state.is_lifecycle_intent_current(intent); };
    auto publish = [&] { commands::emit_runtime_snapshot(context.app, state); };
    auto profile_failed = [&](std::string text) {
        // An outdated task leaves both the metrics and the record alone, so its late failure
        // cannot cover the newer command's status.
        if (current()) {
            state.metrics.record("connect_result", Completion{"profile", started}, false);
            set_error(state, std::move(text));
        }
        publish();
    };

    state.metrics.record("connect_attempt", std::nullopt, false);
    // Read before the refresh, because it decides how a failure counts. With a profile already
    // held, the refresh gets 8 seconds and a timeout is tolerated; without one it gets 10 seconds
    // and a timeout ends the connect. The 10 must agree with the text of kProfileTimeout10.
    const bool loaded = state.profile->read()->has_value();
    const auth_gate::SignInScope scope;
    const auto settings = state.settings_copy();
    auto outcome = commands::refresh_within(
        state, settings, scope, loaded ? std::chrono::seconds(8) : std::chrono::seconds(10));
    if (auto* fresh = std::get_if<profile_service::ProfileV2>(&outcome)) {
        // The intent is tested first, so an outdated task does not store its profile. Either
        // refusal ends the task without reporting an error.
        if (!current() || !commands::store_profile(context.app, state, std::move(*fresh), scope)) {
            publish();
            return;
        }
    } else if (std::holds_alternative<commands::RefreshTimedOut>(outcome)) {
        if (!loaded) {
            return profile_failed(kProfileTimeout10);
        }
    } else {
        const auto& error = std::get<profile_service::ProfileError>(outcome);
        // Rejected access ends the connect even when a profile is held; with other errors the held
        // profile is used.
        if (!loaded || error.is_access_rejected()) {
            return profile_failed(error.display());
        }
    }

    // The refresh may have taken seconds, and a disconnect given meanwhile must not be overwritten
    // with Connecting.
    if (!current()) {
        publish();
        return;
    }
    {
        auto record = state.runtime->write();
        record->status = ConnectionStatus::Connecting;
        record->last_error.reset();
    }
    publish();

    // The engine gets a test for this intent, so it can notice a newer command while connecting,
    // and the record from before Preparing. On success this task writes no status itself.
    auto connected =
        state.vpn_engine->connect(request, state.currency_test(intent), std::move(before));
    if (connected) {
        state.metrics.record("connect_result", Completion{"ok", started}, true);
    } else {
        // Recorded for every failed connect, cancelled or outdated ones included; only the change
        // of the record below depends on the intent.
        state.metrics.record("connect_result",
                             Completion{vpn_engine::outcome_class(connected.error().kind), started},
                             false);
        // After a cancellation the record belongs to the command that caused it. Otherwise the
        // status is tested and set under one write access.
        if (current() && !connected.error().is_cancelled()) {
            auto record = state.runtime->write();
            // A refusal that put the earlier connection back leaves it showing, with the
            // refusal as its last error: its core, proxy and monitor still run.
            if (record->status != ConnectionStatus::Connected) {
                record->status = ConnectionStatus::Error;
                record->last_error = connected.error().display();
            }
        }
    }
    publish();
}

}  // namespace zilvo::vpn_commands

namespace zilvo::commands {

namespace {

using runtime_state::ConnectionStatus;

dispatcher::Reply vpn_connect(const CommandContext& context, const nlohmann::ordered_json& args) {
    auto input = read_argument<vpn_commands::ConnectInput>(args, "input");
    if (!input) {
        return std::unexpected(input.error());
    }
    // The limits count bytes, not characters, and are inclusive: a server code of 128 bytes
    // passes, one of 129 is refused. The test comes before the new intent is taken, so a bad
    // request does not disturb a running connection.
    if (input->server_code.size() > 128 || input->transport_mode.size() > 48 ||
        (input->transport_id && input->transport_id->size() > 256)) {
        return std::unexpected(std::string(vpn_commands::kInvalidRoute));
    }
    const auto& state = context.state;
    const auto intent = state.begin_lifecycle_intent();
    runtime_state::CoreRuntimeState before;
    {
        auto record = state.runtime->write();
        // Tested again under the lock. If a second command took its intent in between and has
        // already written its status, this call would save that status as `before` and then
        // overwrite it. It answers null instead and starts no task.
        if (!state.is_lifecycle_intent_current(intent)) {
            return nullptr;
        }
        // Copied before the status changes, since the engine is to receive the state from before
        // this command.
        before = record->clone();
        record->status = ConnectionStatus::Preparing;
        record->last_error.reset();
    }
    emit_runtime_snapshot(context.app, state);
    route_selector::ConnectRequest request{std::move(input->server_code),
                                           std::move(input->transport_mode),
                                           std::move(input->transport_id)};
    // The closure is held through a shared pointer so that it is still available here if the task
    // cannot be started. It can run only once, because it moves its request and record out.
    auto run = std::make_shared<std::move_only_function<void()>>(
        [context, intent, request = std::move(request), before = std::move(before)]() mutable {
            vpn_commands::run_connect_task(context, intent, std::move(request), std::move(before));
        });
    if (auto started = context.spawn_task("vpn-connect", [run] { (*run)(); }); !started) {
        // Without a task of its own the connect runs here, so Preparing never stays behind.
        (*run)();
    }
    // Null means only that the command was accepted; a failed connect shows up in the record.
    return nullptr;
}

void disconnect_task(const CommandContext& context) {
    const auto& state = context.state;
    // Success adds only a metric here, and a cancelled disconnect leaves the record as it is. The
    // snapshot is published in all cases.
    auto stopped = state.vpn_engine->disconnect();
    if (stopped) {
        state.metrics.record("disconnect", std::nullopt, false);
    } else if (!stopped.error().is_cancelled()) {
        auto record = state.runtime->write();
        record->status = ConnectionStatus::Error;
        record->last_error = stopped.error().display();
    }
    emit_runtime_snapshot(context.app, state);
}

dispatcher::Reply vpn_disconnect(const CommandContext& context) {
    const auto& state = context.state;
    // Makes a running connect task outdated before Disconnecting is written. The number is not
    // kept, as disconnect_task does not test it.
    state.begin_lifecycle_intent();
    {
        auto record = state.runtime->write();
        record->status = ConnectionStatus::Disconnecting;
        record->last_error.reset();
    }
    emit_runtime_snapshot(context.app, state);
    if (auto started =
            context.spawn_task("vpn-disconnect", [context] { disconnect_task(context); });
        !started) {
        // Without a task of its own the disconnect runs here; the page still gets its answer.
        disconnect_task(context);
    }
    return nullptr;
}

}  // namespace

void register_vpn_commands(dispatcher::Dispatcher& commands, const CommandContext& context) {
    commands.set_handler("vpn_connect", [context](const nlohmann::ordered_json& args) {
        return vpn_connect(context, args);
    });
    commands.set_handler("vpn_disconnect", [context](const nlohmann::ordered_json&) {
        return vpn_disconnect(context);
    });
    commands.set_handler("vpn_get_status", [state = context.state](const nlohmann::ordered_json&) {
        // Answers from a copy, so the record is not held while the JSON is built.
        return dispatcher::Reply(runtime_state::to_ordered(state.runtime_copy()));
    });
}

}  // namespace zilvo::commands
