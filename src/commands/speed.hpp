#pragma once

// The page commands "speed_snapshot" (the live figures of the runtime record) and
// "vpn_measure_servers_tcp" (a TCP connect time to every server of the held profile). Neither
// takes an argument or fails.

#include "app/dispatcher.hpp"
#include "commands/diagnostics.hpp"
#include "telemetry/speed.hpp"

namespace zilvo::speed_commands {

using diagnostics_commands::CommandReply;
using diagnostics_commands::CommandState;

CommandReply speed_snapshot_command(const CommandState& state);
CommandReply vpn_measure_servers_tcp_command(const CommandState& state,
                                             const MeasureOptions& options = {});

void register_speed_commands(dispatcher::Dispatcher& commands, const CommandState& state,
                             MeasureOptions options = {});

}  // namespace zilvo::speed_commands
