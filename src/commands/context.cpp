/*
 * Wires the page commands to the application state and holds steps that commands share: publishing
 * the runtime record, storing a profile and refreshing one within a time limit. Handlers and hooks
 * keep their own copies of shared handles, so they work on the same live data after registration
 * has returned. Refreshing and storing are both tied to a SignInScope: the refresh carries its
 * epoch and the store happens under its lock, which keeps a result fetched for an ended sign-in
 * out of the shared profile.
 */
#include "commands/context.hpp"

#include "commands/diagnostics.hpp"
#include "commands/repair.hpp"
#include "commands/speed.hpp"

namespace zilvo::commands {

void register_all(dispatcher::Dispatcher& commands, const CommandContext& context) {
    register_settings_commands(commands, context);
    register_auth_commands(commands, context);
    register_account_commands(commands, context);
    register_profile_commands(commands, context);
    register_vpn_commands(commands, context);
    register_link_commands(commands, context);
    register_app_commands(commands, context);
    register_apps_commands(commands, context);
    update_commands::register_update_commands(commands, update_hooks(context));
    // Filled by position, so the order here must follow the member order of CommandState. The
    // diagnostics, repair and speed commands all get this one set of handles, including the
    // counter that tells a repair task whether newer work has begun.
    const diagnostics_commands::CommandState diagnostics{context.app,
                                                         context.state.runtime,
                                                         context.state.settings,
                                                         context.state.profile,
                                                         context.state.backend,
                                                         context.state.vpn_engine,
                                                         context.state.lifecycle_intent_counter};
    diagnostics_commands::register_diagnostics_commands(commands, diagnostics);
    diagnostics_commands::register_repair_commands(commands, diagnostics);
    speed_commands::register_speed_commands(commands, diagnostics);
}

update_commands::UpdateHooks update_hooks(const CommandContext& context) {
    const auto& state = context.state;
    update_commands::UpdateHooks hooks;
    // Captures the metrics handle by value, as the hooks are used after this function's local
    // references are gone.
    hooks.record_update_result = [metrics = state.metrics](
                                     std::string_view outcome,
                                     std::chrono::steady_clock::time_point started) {
        metrics.record("update_result", operational_metrics::Completion{outcome, started}, false);
    };
    hooks.take_lifecycle_intent = [state] { (void)state.begin_lifecycle_intent(); };
    hooks.disconnect = [engine = state.vpn_engine]() -> std::expected<void, std::string> {
        auto stopped = engine->disconnect();
        // The hook's signature carries plain text, so the engine's typed error is reduced to its
        // display form here.
        if (!stopped) {
            return std::unexpected(stopped.error().display());
        }
        return {};
    };
    // The only code the installer hand-over asks for is 0, which is what the quit path ends with.
    hooks.exit_process = [exit = context.request_exit](int) { exit(); };
    return hooks;
}

void emit_runtime_snapshot(const events::AppHandle& app, const app_state::AppState& state) {
    events::emit_core_event(app, {events::CoreEvent::RuntimeSnapshot{state.runtime_copy()}});
}

bool store_profile(const events::AppHandle& app, const app_state::AppState& state,
                   profile_service::ProfileV2 profile, const auth_gate::SignInScope& scope) {
    profile.device_credential.reset();
    // Schema and server count are read now because the profile is moved away below; built later,
    // the event would describe a moved-from object.
    events::CoreEvent::ProfileUpdated updated{profile.profile_schema, profile.servers.size()};
    {
        // The guard stays held across the write, so a sign-out cannot slip in between the check
        // and the store. It is released before the event goes out.
        auto guard = scope.lock_for_store();
        if (!guard) {
            return false;
        }
        *state.profile->write() = std::move(profile);
    }
    events::emit_core_event(app, {updated});
    return true;
}

RefreshOutcome refresh_within(const app_state::AppState& state,
                              const settings_store::DesktopSettings& settings,
                              const auth_gate::SignInScope& scope,
                              std::chrono::steady_clock::duration limit) {
    auto backend = state.backend;
    // The work gets copies of the backend handle and the settings, since it may still be running
    // when this function has returned. Its scope keeps the caller's epoch but takes the token
    // with_timeout supplies, so that giving up reaches the refresh.
    auto done = runtime::with_timeout(
        limit, scope.cancel, [backend, settings, epoch = scope.epoch](cancel::CancelToken token) {
            return profile_service::ProfileService::refresh_profile(
                *backend, settings, auth_gate::SignInScope{epoch, std::move(token)});
        });
    // Two results are nested: the outer one is empty when the wait ended without an answer, the
    // inner one holds either the profile or the refresh's own error.
    if (!done) {
        return RefreshTimedOut{};
    }
    if (!*done) {
        return std::move(done->error());
    }
    return std::move(**done);
}

}  // namespace zilvo::commands
