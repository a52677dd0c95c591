// Sign-out: stops the connection, revokes the session at the service and removes the sign-in
// and the device binding from this computer. Every failure inside is ignored.

#include "commands/context.hpp"
#include "service/auth_session.hpp"

namespace zilvo::commands {

namespace {

dispatcher::Reply account_logout(const CommandContext& context) {
    const auto& state = context.state;
    state.begin_lifecycle_intent();
    (void)state.vpn_engine->disconnect();
    // The telemetry queue stays: a sign-out leaves it to the next upload.
    auth_commands::sign_out({*state.settings, {}, *state.profile},
                            auth_commands::LegacyToken::Delete, [](auto& settings) {
                                settings.auto_connect = false;
                                settings.last_good_route.reset();
                                (void)settings_store::SettingsStore::save(settings);
                            });
    emit_runtime_snapshot(context.app, state);
    return "completed";
}

}  // namespace

void register_account_commands(dispatcher::Dispatcher& commands, const CommandContext& context) {
    commands.set_handler("account_logout", [context](const nlohmann::ordered_json&) {
        return account_logout(context);
    });
}

}  // namespace zilvo::commands
