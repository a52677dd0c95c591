#pragma once

// The process's own routines: quitting, the start-up task and the background tasks that the
// window's setup starts.

#include <cstdint>
#include <expected>
#include <string>

#include "commands/context.hpp"

namespace zilvo::app_commands {

inline constexpr const char* kProfileTimeout8 = "Не удалось получить профиль ZILVO за 8 секунд.";

// Takes a new lifecycle intent, disconnects and, while no newer intent was taken, asks for the
// exit. The error is the disconnect's text; the record is then published and the process stays.
std::expected<void, std::string> quit(const commands::CommandContext& context);

// Repairs what an earlier run left behind and, with auto-connect on and a stored sign-in,
// refreshes the profile and connects; gives up at the first check that finds `intent` stale.
void run_startup_task(const commands::CommandContext& context, std::uint64_t intent);

// The start-up task, the "app_start" event and the connectivity monitor, in this order.
void start_background_tasks(const commands::CommandContext& context);

}  // namespace zilvo::app_commands
