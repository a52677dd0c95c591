// Sign-out: stops the connection, revokes the session at the service and removes the sign-in
// and the device binding from this computer. Every failure inside is ignored.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/context.hpp"
#include "service/auth_session.hpp"
#include "storage/data_dir.hpp"

namespace zilvo::commands {

namespace {

// The service's configurations cached under the revoked sign-in carry the servers' credentials;
// no later sign-in can reach them, so they go with it.
void forget_managed_configs() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path folder = data_dir::with_fallbacks() / data_dir::kManagedConfigsFolder;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        const std::string stem = path.stem().string();
        const bool entry = path.extension() == ".json" && stem.size() == 64 &&
                           std::all_of(stem.begin(), stem.end(), [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
        std::error_code ignored;
        if (entry && it->is_regular_file(ignored)) {
            fs::remove(path, ignored);
        }
    }
}

dispatcher::Reply account_logout(const CommandContext& context) {
    const auto& state = context.state;
    state.begin_lifecycle_intent();
    (void)state.vpn_engine->disconnect();
    {
        // Held until every local trace of the sign-in is gone. A refresh or sign-in step begun
        // before stores nothing more; one begun meanwhile stores its sign-in whole, only once
        // this one has ended, so memory, the secret store and the cache never part ways.
        const auto signing_out = auth_gate::begin_sign_out();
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
        if (credential) {
            (void)auth_commands::session_request(base, *credential, "revoke");
        }
        *state.profile->write() = std::nullopt;
        auth_commands::clear_stored_login(auth_commands::LegacyToken::Delete, signing_out);
        forget_managed_configs();
    }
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
