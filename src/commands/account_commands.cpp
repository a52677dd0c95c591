// Sign-out: stops the connection, revokes the session at the service and removes the sign-in
// and the device binding from this computer. Every failure inside is ignored.

#include "commands/context.hpp"
#include "core/auth_session.hpp"

namespace zilvo::commands {

namespace {

dispatcher::Reply account_logout(const CommandContext& context) {
    const auto& state = context.state;
    state.begin_lifecycle_intent();
    (void)state.vpn_engine->disconnect();
    std::optional<std::string> credential;
    std::string base;
    {
        auto settings = state.settings->write();
        credential = std::exchange(settings->profile_token, std::nullopt);
        settings->auto_connect = false;
        settings->last_good_route.reset();
        (void)settings_store::SettingsStore::save(*settings);
        base = settings->backend_base_url;
    }
    // From here on a refresh or sign-in step begun before stores nothing more: the sign-in it
    // copied is gone.
    { auto signing_out = auth_gate::begin_sign_out(); }
    if (credential) {
        (void)auth_commands::session_request(base, *credential, "revoke");
    }
    *state.profile->write() = std::nullopt;
    auth_commands::clear_stored_login(auth_commands::LegacyToken::Delete);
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
