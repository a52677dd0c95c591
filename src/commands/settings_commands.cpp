/*
 * Turns a JSON patch from the page into changes of the shared settings and answers with the
 * settings as they then stand. An update is parsed first, then autostart is switched in the
 * system, and only after that are the live settings changed, copied and saved under one write
 * lock. The answer is built from that copy once the lock is released. Reading the settings goes
 * through the same rendering function, so both commands answer in one shape.
 */
#include "commands/settings_commands.hpp"

#include "commands/context.hpp"
#include "platform/system.hpp"

namespace zilvo::settings_commands {

std::expected<TransportIdCodec::Value, std::string> TransportIdCodec::read(
    const nlohmann::json& value) {
    if (value.is_null()) {
        // The outer optional must be engaged with an empty one inside. Value(std::nullopt) would
        // be an empty outer one, which apply_patch skips, so the request to clear would be lost.
        return Value(std::optional<std::string>());
    }
    if (!value.is_string()) {
        return std::unexpected(std::string("expected a string or null"));
    }
    return Value(value.get<std::string>());
}

nlohmann::ordered_json TransportIdCodec::write(const Value& value) {
    // A value that was not sent and one that was cleared are both written as null; reading that
    // null back gives "cleared".
    if (!value || !*value) {
        return nullptr;
    }
    return **value;
}

void apply_patch(settings_store::DesktopSettings& s, SettingsPatch p) {
    // Removes one level of optional and tests presence, not truth: a carried false or an empty
    // list is still applied.
    auto take = [](auto& setting, auto& value) {
        if (value) {
            setting = std::move(*value);
        }
    };
    take(s.selected_server_code, p.selected_server_code);
    take(s.selected_transport_mode, p.selected_transport_mode);
    // For a null from the page the outer optional is engaged, so its empty inner one is assigned
    // and the id is cleared.
    take(s.selected_transport_id, p.selected_transport_id);
    take(s.routing_mode, p.routing_mode);
    take(s.routing_profile, p.routing_profile);
    take(s.connection_mode, p.connection_mode);
    take(s.language, p.language);
    take(s.auto_connect, p.auto_connect);
    take(s.launch_on_boot, p.launch_on_boot);
    take(s.reconnect_on_server_select, p.reconnect_on_server_select);
    take(s.show_diagnostics, p.show_diagnostics);
    take(s.minimize_to_tray, p.minimize_to_tray);
    take(s.start_minimized, p.start_minimized);
    take(s.split_tunneling, p.split_tunneling);
    take(s.split_mode, p.split_mode);
    take(s.split_apps, p.split_apps);
    take(s.split_sites, p.split_sites);
    take(s.ru_bypass_enabled, p.ru_bypass_enabled);
    take(s.favorite_servers, p.favorite_servers);
    take(s.recent_servers, p.recent_servers);
    take(s.show_public_ip, p.show_public_ip);
    take(s.compact_server_list, p.compact_server_list);
    take(s.reduced_performance_mode, p.reduced_performance_mode);
    take(s.diagnostics_enabled, p.diagnostics_enabled);
    take(s.operational_telemetry, p.operational_telemetry);
    take(s.beta_features_enabled, p.beta_features_enabled);
}

}  // namespace zilvo::settings_commands

namespace zilvo::commands {

namespace {

dispatcher::Reply settings_answer(const settings_store::DesktopSettings& settings) {
    // settings_reply gives text, so it is parsed back into a JSON value; the ordered type keeps
    // the key order of that text.
    return nlohmann::ordered_json::parse(settings_store::settings_reply(settings));
}

dispatcher::Reply settings_update(const app_state::AppState& state,
                                  const nlohmann::ordered_json& args) {
    auto patch = read_argument<settings_commands::SettingsPatch>(args, "patch");
    if (!patch) {
        return std::unexpected(patch.error());
    }
    // Holds only when the patch carries an explicit false; an absent value does not equal false.
    // It is read here because the patch is moved from below.
    const bool telemetry_off = patch->operational_telemetry == false;
    if (patch->launch_on_boot) {
        // Switched before the settings are touched, so a refusal by the system leaves both the
        // live settings and the file as they were.
        if (auto switched = platform::system::set_autostart(*patch->launch_on_boot); !switched) {
            return std::unexpected(switched.error().display());
        }
    }
    settings_store::DesktopSettings patched;
    std::expected<void, settings_store::SettingsStoreError> saved;
    {
        // Saved before the lock is released, as every other writer of the file does: copies then
        // reach the file in the order they were made, and an older one never wins.
        auto settings = state.settings->write();
        settings_commands::apply_patch(*settings, std::move(*patch));
        patched = *settings;
        saved = settings_store::SettingsStore::save(patched);
    }
    if (telemetry_off) {
        state.metrics.clear();
    }
    if (!saved) {
        return std::unexpected(saved.error().message());
    }
    return settings_answer(patched);
}

}  // namespace

void register_settings_commands(dispatcher::Dispatcher& commands, const CommandContext& context) {
    // The handlers hold their own copy of the state, since they run after this function has
    // returned.
    commands.set_handler("settings_get", [state = context.state](const nlohmann::ordered_json&) {
        return settings_answer(state.settings_copy());
    });
    commands.set_handler("settings_update",
                         [state = context.state](const nlohmann::ordered_json& args) {
                             return settings_update(state, args);
                         });
}

}  // namespace zilvo::commands
