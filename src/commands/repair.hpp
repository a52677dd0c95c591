#pragma once

// The page commands "repair_network" (the engine's network repair) and "repair_run" (disconnect
// and, for "core" and "all", the device check and a profile refresh). Both answer at once; what
// the work achieved reaches the page only through the runtime record, published once when the
// command starts and once when its task ends.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "app/dispatcher.hpp"
#include "commands/diagnostics.hpp"
#include "support/json.hpp"
#include "telemetry/diagnostics_report.hpp"

namespace zilvo::diagnostics_commands {

struct RepairInput {
    std::string target;

    static constexpr auto json_fields = std::tuple{
        json::field("target", &RepairInput::target, json::required),
    };
    static constexpr json::ArrayForm json_array_form{1, 1};
};

// "dns", "tun", "core" or "all", matched exactly; else "unsupported repair target: " and the
// text as received.
std::expected<std::string_view, std::string> normalize_repair_target(std::string_view target);

// Status Repairing, published; the repair runs in the background.
ActionOutcome repair_network(const CommandState& state);
// Fails before anything happens when the target is not one of the four words.
std::expected<ActionOutcome, std::string> repair_run(const CommandState& state,
                                                     const RepairInput& input);

// The background halves, run on the caller's thread; each publishes the record once at its end.
// `intent` is the lifecycle intent the command took: a task that finds a newer one writes
// nothing more.
void repair_network_task(const CommandState& state, std::uint64_t intent);
void repair_run_task(const CommandState& state, std::string_view target, std::uint64_t intent);

CommandReply repair_network_command(const CommandState& state, const nlohmann::ordered_json& args);
CommandReply repair_run_command(const CommandState& state, const nlohmann::ordered_json& args);

// "repair_network" and "repair_run".
void register_repair_commands(dispatcher::Dispatcher& commands, const CommandState& state);

}  // namespace zilvo::diagnostics_commands
