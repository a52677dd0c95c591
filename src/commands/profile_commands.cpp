// The profile commands: the held profile, and its refresh from the service.

#include "commands/context.hpp"
#include "service/device_access.hpp"

namespace zilvo::commands {

namespace {

// Goes through the profile's own writer and parses the text back, so the reply has the writer's
// fields in the writer's order.
dispatcher::Reply profile_answer(const profile_service::ProfileV2& profile) {
    return nlohmann::ordered_json::parse(profile_service::write_profile(profile));
}

void stop_for_refusal(const app_state::AppState& state) {
    // The intent comes first, so a task that compares its intent already counts as outdated while
    // the disconnect runs. A failed disconnect does not change the reply.
    state.begin_lifecycle_intent();
    (void)state.vpn_engine->disconnect();
}

dispatcher::Reply profile_refresh(const CommandContext& context) {
    const auto& state = context.state;
    // Taken before the settings copy, so a sign-out between the two still invalidates the scope.
    const auth_gate::SignInScope scope;
    const auto settings = state.settings_copy();
    auto refreshed =
        profile_service::ProfileService::refresh_profile(*state.backend, settings, scope);
    // Checked before the result is looked at: if the stored token changed meanwhile, neither a
    // profile nor a refusal for the old one may affect the new sign-in.
    if (state.settings->read()->profile_token != settings.profile_token) {
        return std::unexpected(std::string("profile_refresh_superseded"));
    }
    if (!refreshed) {
        const auto& error = refreshed.error();
        const std::string text = error.display();
        if (error.is_access_rejected()) {
            stop_for_refusal(state);
        }
        // A 401 or 404 is judged by the status received: the text may quote a service answer.
        if (error.kind == profile_service::ProfileError::Kind::Backend &&
            (error.status == 401 || error.status == 404)) {
            return std::unexpected(std::string("auth_session_invalid"));
        }
        if (text.find("invalid_fleet_token") != std::string::npos) {
            return std::unexpected(std::string("auth_session_invalid"));
        }
        // Other failures fall back to the profile in memory, but a rejected access never does.
        // With nothing held, the page gets the refresh error itself.
        auto held = error.is_access_rejected() ? std::nullopt : *state.profile->read();
        if (!held) {
            return std::unexpected(text);
        }
        refreshed = std::move(*held);
    }
    auto profile = std::move(*refreshed);
    // A profile that denies this device stops the connection, yet it is still stored and returned.
    if (profile_service::device_access_denied(profile)) {
        stop_for_refusal(state);
    }
    // store_profile clears the credential only in its own copy; this one is what the reply is
    // written from.
    profile.device_credential.reset();
    if (!store_profile(context.app, state, profile, scope)) {
        return std::unexpected(std::string("profile_refresh_superseded"));
    }
    return profile_answer(profile);
}

}  // namespace

void register_profile_commands(dispatcher::Dispatcher& commands, const CommandContext& context) {
    commands.set_handler(
        "profile_cached",
        [state = context.state](const nlohmann::ordered_json&) -> dispatcher::Reply {
            auto held = *state.profile->read();
            // Null tells the page that no profile has been stored yet, which is not an error.
            if (!held) {
                return nullptr;
            }
            return profile_answer(*held);
        });
    commands.set_handler("profile_refresh", [context](const nlohmann::ordered_json&) {
        return profile_refresh(context);
    });
}

}  // namespace zilvo::commands
