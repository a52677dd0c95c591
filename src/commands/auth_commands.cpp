// The desktop sign-in command and the question whether a sign-in is stored.

#include "commands/context.hpp"
#include "service/auth_session.hpp"
#include "service/device_access.hpp"
#include "service/device_identity_service.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo::commands {

namespace {

using auth_commands::AuthInput;
using auth_commands::AuthResponse;
using Action = AuthInput::Action;

dispatcher::Reply answer(const AuthResponse& response) {
    return nlohmann::ordered_json::parse(auth_commands::write_auth_response(response));
}

// The status word of a refresh that failed, or none for a passing (network) fault.
std::optional<std::string> classify_refresh_error(const profile_service::ProfileError& error) {
    const std::string text = error.display();
    if (text.find("device_limit") != std::string::npos) {
        return "device_limit";
    }
    if (error.is_access_rejected()) {
        return "access_denied";
    }
    for (const char* storage : {"cache", "secure storage", "stored device key"}) {
        if (text.find(storage) != std::string::npos) {
            return "storage_error";
        }
    }
    return std::nullopt;
}

// The status word that refuses a refreshed profile's device, or none when it is accepted.
std::optional<std::string> device_verdict(const profile_service::ProfileV2& profile) {
    if (!profile_service::device_access_denied(profile)) {
        return std::nullopt;
    }
    const auto& access = profile.device_access;
    if (access && access->status == "subscription_disabled") {
        return std::nullopt;
    }
    if (access && (access->device_limit_exceeded == true || access->status == "limit_exceeded")) {
        return "device_limit";
    }
    return "access_denied";
}

class DesktopAuth {
  public:
    DesktopAuth(app_state::AppState state, AuthInput input)
        : state_(std::move(state)), input_(std::move(input)) {}

    dispatcher::Reply run() {
        base_ = state_.settings_copy().backend_base_url;
        nlohmann::json body{{"action", action_name()}};
        switch (input_.action) {
            case Action::Start:
                return forward(body);
            case Action::Cancel:
            case Action::CancelCode:
                return cancel();
            case Action::Status:
                body["secret"] = input_.secret;
                body["selector"] = input_.selector;
                cancel_body_ = {
                    {"action", "cancel"}, {"secret", input_.secret}, {"selector", input_.selector}};
                break;
            case Action::Code: {
                auto identity = device_identity_service::DeviceIdentityService::load_or_create();
                if (!identity) {
                    return std::unexpected(std::string("storage_error"));
                }
                body["attempt"] = input_.attempt;
                body["code"] = input_.code;
                body["device"] = identity->fingerprint_hash;
                cancel_body_ = {{"action", "cancel_code"}, {"attempt", input_.attempt}};
                break;
            }
        }
        auto response = auth_commands::request(body, base_);
        if (!response) {
            return std::unexpected(response.error());
        }
        if (!response->credential) {
            return answer(*response);
        }
        std::string credential = std::move(*response->credential);
        response->credential.reset();
        return with_credential(std::move(*response), std::move(credential));
    }

  private:
    const char* action_name() const {
        switch (input_.action) {
            case Action::Start:
                return "start";
            case Action::Status:
                return "status";
            case Action::Code:
                return "code";
            case Action::Cancel:
                return "cancel";
            case Action::CancelCode:
                return "cancel_code";
        }
        return "start";
    }

    dispatcher::Reply forward(const nlohmann::json& body) const {
        auto response = auth_commands::request(body, base_);
        if (!response) {
            return std::unexpected(response.error());
        }
        // A credential outside a status or code step is never acted on.
        response->credential.reset();
        return answer(*response);
    }

    dispatcher::Reply cancel() {
        const std::string& key = input_.flow_key();
        {
            auto flow = state_.auth_flow->lock();
            if (flow->cancel(key)) {
                auth_commands::clear_local_login(state_.local_login());
            }
        }
        nlohmann::json body{{"action", action_name()}};
        if (input_.action == Action::Cancel) {
            body["secret"] = input_.secret;
            body["selector"] = input_.selector;
        } else {
            body["attempt"] = input_.attempt;
        }
        return forward(body);
    }

    dispatcher::Reply refuse(std::string word) const {
        auth_commands::clear_local_login(state_.local_login());
        return withdraw(std::move(word));
    }

    // Tells the service the step is withdrawn; its answer never changes the outcome.
    dispatcher::Reply withdraw(std::string word) const {
        (void)auth_commands::request(cancel_body_, base_);
        return answer(AuthResponse::with_status(std::move(word)));
    }

    // A sign-in is held although the user signs in again: one the page could not restore at
    // start, or one a failed sign-out left behind. The user just confirmed this new one, so the
    // held one ends as a sign-out ends it, before anything of the new one is stored; nothing of
    // the old account carries over.
    void end_held_sign_in() const {
        auth_commands::sign_out(state_.local_login(), auth_commands::LegacyToken::Keep);
        // Its flow no longer names the stored sign-in: cancelling that flow later must not end
        // this one.
        state_.auth_flow->lock()->authenticated_key.reset();
    }

    dispatcher::Reply with_credential(AuthResponse response, std::string credential) {
        const auto started = app_state::Clock::now();
        const std::string key = input_.flow_key();
        auto signing_in = state_.auth_lock->lock();
        if (state_.auth_flow->lock()->is_cancelled(key)) {
            return withdraw("cancelled");
        }
        if (state_.settings->read()->profile_token) {
            end_held_sign_in();
        }
        // The sign-in epoch is taken before the settings are read: a sign-out from here on keeps
        // this step from storing anything.
        const auth_gate::SignInScope scope;
        auto settings = state_.settings_copy();
        settings.profile_token = credential;
        auto refreshed =
            profile_service::ProfileService::refresh_profile(*state_.backend, settings, scope);

        auto flow = state_.auth_flow->lock();
        if (flow->is_cancelled(key)) {
            return refuse("cancelled");
        }
        if (!refreshed) {
            if (auto word = classify_refresh_error(refreshed.error())) {
                return refuse(*word);
            }
            return std::unexpected(std::string("network_error"));
        }
        if (auto word = device_verdict(*refreshed)) {
            return refuse(*word);
        }
        auto profile = std::move(*refreshed);
        profile.device_credential.reset();
        {
            auto guard = scope.lock_for_store();
            if (!guard) {
                // Signed out while the profile was fetched: this sign-in is withdrawn.
                return withdraw("cancelled");
            }
            if (!secure_storage::save_secret("desktop-session", credential)) {
                guard.reset();
                return refuse("storage_error");
            }
            state_.settings->write()->profile_token = credential;
            *state_.profile->write() = profile;
        }
        flow->complete(key);
        auto finalize = [base = base_, credential]() {
            (void)auth_commands::session_request(base, credential, "finalize");
        };
        (void)runtime::spawn("auth-finalize", std::move(finalize));
        state_.metrics.record("auth_result", operational_metrics::Completion{"ok", started}, false);
        response.profile = std::move(profile);
        return answer(response);
    }

    app_state::AppState state_;
    AuthInput input_;
    std::string base_;
    nlohmann::json cancel_body_;
};

}  // namespace

void register_auth_commands(dispatcher::Dispatcher& commands, const CommandContext& context) {
    commands.set_handler(
        "desktop_auth",
        [state = context.state](const nlohmann::ordered_json& args) -> dispatcher::Reply {
            auto it = args.find("input");
            if (it == args.end()) {
                return std::unexpected(bridge::argument_error("input", "missing"));
            }
            auto input = auth_commands::read_auth_input(it->dump());
            if (!input) {
                return std::unexpected(bridge::argument_error("input", input.error()));
            }
            return DesktopAuth(state, std::move(*input)).run();
        });
    commands.set_handler(
        "account_has_session", [state = context.state](const nlohmann::ordered_json&) {
            return dispatcher::Reply(state.settings->read()->profile_token.has_value());
        });
}

}  // namespace zilvo::commands
