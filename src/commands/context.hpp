#pragma once

// What every page command and background task of the application receives, and the small steps
// they share: publishing the runtime record, storing a fresh profile, a bounded profile refresh
// and the typed reading of a page argument.

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/bridge.hpp"
#include "app/dispatcher.hpp"
#include "app_state.hpp"
#include "commands/update.hpp"
#include "model/events.hpp"
#include "profiles/profile_service.hpp"
#include "service/auth_gate.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"

namespace zilvo::commands {

// Starts a command's background task; a test puts in one that cannot start.
using TaskSpawner = std::function<std::expected<void, runtime::SpawnError>(
    std::string name, std::move_only_function<void()> task)>;

struct CommandContext {
    events::AppHandle app;
    app_state::AppState state;
    // Ends the event loop, and with it the process, with exit code 0.
    std::function<void()> request_exit;
    TaskSpawner spawn_task = [](std::string name, std::move_only_function<void()> task) {
        return runtime::spawn(std::move(name), std::move(task));
    };
};

// Installs every page command's handler.
void register_all(dispatcher::Dispatcher& commands, const CommandContext& context);

// The application state's side of the update commands: telemetry, the lifecycle intent, the
// engine's disconnect and the exit request.
update_commands::UpdateHooks update_hooks(const CommandContext& context);

void register_settings_commands(dispatcher::Dispatcher& commands, const CommandContext& context);
void register_auth_commands(dispatcher::Dispatcher& commands, const CommandContext& context);
void register_account_commands(dispatcher::Dispatcher& commands, const CommandContext& context);
void register_profile_commands(dispatcher::Dispatcher& commands, const CommandContext& context);
void register_vpn_commands(dispatcher::Dispatcher& commands, const CommandContext& context);
void register_link_commands(dispatcher::Dispatcher& commands, const CommandContext& context);
void register_app_commands(dispatcher::Dispatcher& commands, const CommandContext& context);
void register_apps_commands(dispatcher::Dispatcher& commands, const CommandContext& context);

// Copies the runtime record under its read lock and sends it as "runtime.snapshot".
void emit_runtime_snapshot(const events::AppHandle& app, const app_state::AppState& state);

// Replaces the shared profile with `profile`, without its device credential, and tells the page
// with "profile.updated". Only while `scope`'s sign-in is still the stored one: false when a
// sign-out came first, and then nothing is stored.
bool store_profile(const events::AppHandle& app, const app_state::AppState& state,
                   profile_service::ProfileV2 profile, const auth_gate::SignInScope& scope);

struct RefreshTimedOut {};
using RefreshOutcome =
    std::variant<profile_service::ProfileV2, profile_service::ProfileError, RefreshTimedOut>;

// A profile refresh abandoned after `limit`: once the limit has passed it stores nothing more.
RefreshOutcome refresh_within(const app_state::AppState& state,
                              const settings_store::DesktopSettings& settings,
                              const auth_gate::SignInScope& scope,
                              std::chrono::steady_clock::duration limit);

// The typed record under `key` of the page's arguments, or the bridge's argument error.
template <class T>
std::expected<T, std::string> read_argument(const nlohmann::ordered_json& args,
                                            std::string_view key) {
    auto it = args.find(std::string(key));
    if (it == args.end()) {
        return std::unexpected(bridge::argument_error(key, "missing"));
    }
    auto value = json::read<T>(it->dump());
    if (!value) {
        return std::unexpected(bridge::argument_error(key, value.error().detail()));
    }
    return std::move(*value);
}

}  // namespace zilvo::commands
