/*
 * Decides whether a command key may be called by bisecting a fixed table of grants, then comparing
 * the row's context and window; a key without a row is refused. The manifest is built apart from
 * that table, out of `kAppCommands`, and `admits` does not consult it, so a name added there stays
 * refused until it gets a row here.
 */
#include "app/permissions.hpp"

#include <algorithm>

namespace zilvo::permissions {

namespace {

constexpr std::string_view kMain = "main";
constexpr auto kLocal = ExecutionContext::Local;

// Kept in byte order of the key, so lookups can bisect.
constexpr Grant kGrants[] = {
    {"account_has_session", kLocal, kMain},
    {"account_logout", kLocal, kMain},
    {"app_quit", kLocal, kMain},
    {"desktop_auth", kLocal, kMain},
    {"diagnostics_report", kLocal, kMain},
    {"diagnostics_run", kLocal, kMain},
    {"installed_apps_list", kLocal, kMain},
    {"open_account_section", kLocal, kMain},
    {"open_external_url", kLocal, kMain},
    {"plugin:event|listen", kLocal, kMain},
    {"plugin:event|unlisten", kLocal, kMain},
    {"plugin:window|center", kLocal, kMain},
    {"plugin:window|hide", kLocal, kMain},
    {"plugin:window|minimize", kLocal, kMain},
    {"plugin:window|set_background_color", kLocal, kMain},
    {"plugin:window|set_focus", kLocal, kMain},
    {"plugin:window|set_size", kLocal, kMain},
    {"plugin:window|show", kLocal, kMain},
    {"plugin:window|start_dragging", kLocal, kMain},
    {"plugin:window|toggle_maximize", kLocal, kMain},
    {"profile_cached", kLocal, kMain},
    {"profile_refresh", kLocal, kMain},
    {"repair_network", kLocal, kMain},
    {"repair_run", kLocal, kMain},
    {"settings_get", kLocal, kMain},
    {"settings_update", kLocal, kMain},
    {"speed_snapshot", kLocal, kMain},
    {"update_check", kLocal, kMain},
    {"update_install", kLocal, kMain},
    {"vpn_connect", kLocal, kMain},
    {"vpn_disconnect", kLocal, kMain},
    {"vpn_get_status", kLocal, kMain},
    {"vpn_measure_servers_tcp", kLocal, kMain},
};

// A misplaced row stops the build, because the bisection in `admits` could otherwise miss rows
// that exist. Equal neighbouring keys pass, yet `admits` looks at just the first of them.
static_assert(std::ranges::is_sorted(kGrants, {}, &Grant::command_key));

std::string dashed(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

}  // namespace

// Two entries per command, so 22 commands give 44: "vpn_get_status" yields "allow-vpn-get-status"
// and "deny-vpn-get-status", while the command lists keep the underscores.
std::vector<Permission> app_manifest() {
    std::vector<Permission> out;
    out.reserve(kAppCommands.size() * 2);
    for (auto command : kAppCommands) {
        out.push_back({"allow-" + dashed(command), {std::string(command)}, {}});
        out.push_back({"deny-" + dashed(command), {}, {std::string(command)}});
    }
    return out;
}

std::span<const Grant> resolved_grants() {
    return kGrants;
}

std::string window_command_key(std::string_view operation) {
    return "plugin:window|" + std::string(operation);
}

std::string event_command_key(std::string_view operation) {
    return "plugin:event|" + std::string(operation);
}

bool admits(std::string_view command_key, std::string_view window_label, ExecutionContext context) {
    auto it = std::ranges::lower_bound(kGrants, command_key, {}, &Grant::command_key);
    // The bisection gives the first key not below the one asked for: "app_exit" lands on
    // "app_quit", and a key past the last row gives the end, which must be ruled out before it is
    // dereferenced.
    if (it == std::end(kGrants) || it->command_key != command_key) {
        return false;
    }
    // The pattern is compared as whole text, without wildcards.
    return it->context == context && it->window_pattern == window_label;
}

std::string refusal_text(std::string_view command_key) {
    return std::string(command_key) + " not allowed";
}

}  // namespace zilvo::permissions
