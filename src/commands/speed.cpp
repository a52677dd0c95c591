/*
 * Answers the two speed commands by passing the runtime record or the held profile to the
 * measuring functions and converting their results to ordered JSON. The measure options are fixed
 * at registration.
 */
#include "commands/speed.hpp"

namespace zilvo::speed_commands {

CommandReply speed_snapshot_command(const CommandState& state) {
    return json::to_ordered(speed_snapshot(*state.runtime));
}

CommandReply vpn_measure_servers_tcp_command(const CommandState& state,
                                             const MeasureOptions& options) {
    return to_ordered(vpn_measure_servers_tcp(*state.profile, options));
}

void register_speed_commands(dispatcher::Dispatcher& commands, const CommandState& state,
                             MeasureOptions options) {
    // State and options are captured by value because the handlers outlive this call; the page's
    // arguments are ignored.
    diagnostics_commands::install_command(
        commands, "speed_snapshot", [state](const auto&) { return speed_snapshot_command(state); });
    diagnostics_commands::install_command(
        commands, "vpn_measure_servers_tcp",
        [state, options](const auto&) { return vpn_measure_servers_tcp_command(state, options); });
}

}  // namespace zilvo::speed_commands
