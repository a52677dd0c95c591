/*
 * Ties the connection to the start and end of the process. Quitting takes a new lifecycle intent,
 * which makes the start-up task's older one stale; that task checks its intent again after the
 * repair and the refresh, and passes the check on to the connect. Progress and failures go into
 * the shared runtime record, which is then published to the page.
 */
#include "commands/app_commands.hpp"

#include <cstdio>

#include "commands/connectivity_service.hpp"
#include "commands/vpn_commands.hpp"
#include "telemetry/latency_service.hpp"
#include "telemetry/traffic_service.hpp"

namespace zilvo::app_commands {

namespace {

using runtime_state::ConnectionStatus;

// Status and text change under one write lock, so a reader cannot see one without the other. The
// lock ends on return, and publishing is left to the caller.
void set_error(const app_state::AppState& state, std::string text) {
    auto record = state.runtime->write();
    record->status = ConnectionStatus::Error;
    record->last_error = std::move(text);
}

}  // namespace

std::expected<void, std::string> quit(const commands::CommandContext& context) {
    const auto& state = context.state;
    // Taken before the disconnect, so that a start-up task still running gives up instead of
    // connecting again.
    const auto intent = state.begin_lifecycle_intent();
    auto stopped = state.vpn_engine->disconnect();
    if (!stopped) {
        commands::emit_runtime_snapshot(context.app, state);
        return std::unexpected(stopped.error().display());
    }
    // If quitting took 5 and a sign-out takes 6 during the disconnect, 5 is no longer current: the
    // exit is not requested, yet the result is still success. The exit callback may also be unset.
    if (state.is_lifecycle_intent_current(intent) && context.request_exit) {
        context.request_exit();
    }
    return {};
}

void run_startup_task(const commands::CommandContext& context, std::uint64_t intent) {
    const auto& state = context.state;
    auto current = [&] { return state.is_lifecycle_intent_current(intent); };
    auto publish = [&] { commands::emit_runtime_snapshot(context.app, state); };
    if (!current()) {
        return;
    }
    // The refresh's scope is taken with the copy, so a sign-out after it stores nothing.
    const auth_gate::SignInScope scope;
    // This copy predates the repair, so the auto-connect and server choices used below stay as
    // they were here even if the settings change meanwhile.
    const auto settings = state.settings_copy();
    auto repaired = state.vpn_engine->repair_network();
    if (!current()) {
        return;
    }
    if (!repaired) {
        std::fprintf(stderr, "ZILVO VPN startup network recovery failed: %s\n",
                     repaired.error().display().c_str());
        publish();
        return;
    }
    if (!settings.auto_connect || !settings.profile_token) {
        // The page may have read "Repairing" while the repair ran; it learns the end from this.
        publish();
        return;
    }
    {
        // The inner block releases the write lock before the snapshot is published.
        auto record = state.runtime->write();
        record->status = ConnectionStatus::Preparing;
        record->last_error.reset();
    }
    publish();
    // Read before the refresh: it decides below whether a failed refresh may fall back on the
    // profile already held.
    const bool held = state.profile->read()->has_value();
    auto outcome = commands::refresh_within(state, settings, scope, std::chrono::seconds(8));
    // A stale run stays silent, so it does not overwrite the status set by a newer user action.
    auto fail = [&](std::string text) {
        if (current()) {
            set_error(state, std::move(text));
            publish();
        }
    };
    if (auto* fresh = std::get_if<profile_service::ProfileV2>(&outcome)) {
        if (!current() || !commands::store_profile(context.app, state, std::move(*fresh), scope)) {
            return;
        }
    } else if (std::holds_alternative<commands::RefreshTimedOut>(outcome)) {
        // With a profile already held, a timeout is tolerated and the connect goes ahead.
        if (!held) {
            return fail(kProfileTimeout8);
        }
    } else {
        const auto& error = std::get<profile_service::ProfileError>(outcome);
        // Rejected access ends the run even with a held profile; other errors do so just when
        // there is none.
        if (!held || error.is_access_rejected()) {
            return fail(error.display());
        }
    }
    if (!current()) {
        return;
    }
    route_selector::ConnectRequest request{settings.selected_server_code,
                                           settings.selected_transport_mode,
                                           settings.selected_transport_id};
    // The intent check goes along because this function cannot look at it again until the connect
    // returns.
    auto connected = state.vpn_engine->connect(request, state.currency_test(intent));
    if (!connected && current()) {
        set_error(state, connected.error().display());
    }
    publish();
}

void start_background_tasks(const commands::CommandContext& context) {
    // The current intent is read, not a new one begun, and before the task is spawned. If it is 0
    // here and a user action makes it 1 before the task runs, the task's first check ends it.
    const auto intent = context.state.lifecycle_intent();
    (void)runtime::spawn("startup", [context, intent] { run_startup_task(context, intent); });
    (void)runtime::spawn("app-start", [metrics = context.state.metrics] {
        metrics.record("app_start", std::nullopt, false);
    });
    connectivity_service::ConnectivityService::spawn(context.app, context.state);
    (void)traffic_service::TrafficService::spawn(context.app, context.state.runtime);
    (void)latency_service::LatencyService::spawn(context.app, context.state.runtime);
}

}  // namespace zilvo::app_commands

namespace zilvo::commands {

void register_app_commands(dispatcher::Dispatcher& commands, const CommandContext& context) {
    // The handler keeps its own copy of the context, since it runs long after this registration
    // returns.
    commands.set_handler("app_quit", [context](const nlohmann::ordered_json&) -> dispatcher::Reply {
        if (auto done = app_commands::quit(context); !done) {
            return std::unexpected(done.error());
        }
        // Success carries no data, so the page receives a JSON null.
        return nullptr;
    });
}

}  // namespace zilvo::commands
