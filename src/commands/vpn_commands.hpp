#pragma once

// The VPN commands' argument and the connect task they share with the start-up task.

#include <optional>
#include <string>

#include "commands/context.hpp"
#include "profiles/route_selector.hpp"

namespace zilvo::vpn_commands {

struct ConnectInput {
    std::string server_code;
    std::string transport_mode;
    std::optional<std::string> transport_id;

    static constexpr auto json_fields = std::tuple{
        json::field("serverCode", &ConnectInput::server_code, json::required),
        json::field("transportMode", &ConnectInput::transport_mode, json::required),
        json::field("transportId", &ConnectInput::transport_id),
    };
    static constexpr json::ArrayForm json_array_form{3, 3};
};

inline constexpr const char* kInvalidRoute = "invalid VPN route";
inline constexpr const char* kProfileTimeout10 = "Не удалось получить профиль ZILVO за 10 секунд.";

// The background half of `vpn_connect`, run on the caller's thread. `before` is the runtime
// record as it was before the command showed Preparing.
void run_connect_task(const commands::CommandContext& context, std::uint64_t intent,
                      route_selector::ConnectRequest request,
                      runtime_state::CoreRuntimeState before);

}  // namespace zilvo::vpn_commands
