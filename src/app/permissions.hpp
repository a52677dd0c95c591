#pragma once

// Which calls the page in window "main" may make through the command bridge. The tables are
// fixed when the program is built; the shell asks `admits` before any call reaches the
// command dispatcher.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zilvo::permissions {

// The application's commands, the names the dispatcher knows.
inline constexpr std::array<std::string_view, 22> kAppCommands = {
    "vpn_connect",         "vpn_disconnect", "vpn_get_status",       "profile_cached",
    "profile_refresh",     "settings_get",   "settings_update",      "desktop_auth",
    "account_has_session", "account_logout", "open_account_section", "open_external_url",
    "installed_apps_list", "app_quit",       "diagnostics_run",      "diagnostics_report",
    "repair_network",      "repair_run",     "speed_snapshot",       "vpn_measure_servers_tcp",
    "update_check",        "update_install",
};

// One entry of a permission manifest: "allow-<command>" or "deny-<command>", with "_" as "-".
struct Permission {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
};

// The application's manifest: an allow- and a deny- permission for every command, in the order
// of `kAppCommands`.
std::vector<Permission> app_manifest();

// Where a call comes from: the program's own page, or anything else.
enum class ExecutionContext { Local, Remote };

struct Grant {
    std::string_view command_key;  // a command's name, or "plugin:<plugin>|<operation>"
    ExecutionContext context;
    std::string_view window_pattern;
};

// The resolved grants of capability "default", ordered by the bytes of the command key.
std::span<const Grant> resolved_grants();

// Command keys of the shell's own operations.
std::string window_command_key(std::string_view operation);  // "plugin:window|<operation>"
std::string event_command_key(std::string_view operation);   // "plugin:event|<operation>"

// True when a grant admits `command_key` for the calling window and context.
bool admits(std::string_view command_key, std::string_view window_label, ExecutionContext context);

// The page's error for a refused call.
std::string refusal_text(std::string_view command_key);

}  // namespace zilvo::permissions
