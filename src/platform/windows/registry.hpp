#pragma once

// The registry, reached only through the registry tool "reg": writes, one read of the per-user
// Internet Settings key, and the per-user autostart entry.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/program_runner.hpp"
#include "platform/windows/windows_error.hpp"

namespace zilvo::platform::windows {

inline constexpr std::string_view kRunKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kAutostartValueName = "ZILVO VPN";

// Every registry write: "add", key, "/v", name, "/t", type, "/d", data, "/f".
using RegArgs = std::array<std::string, 9>;

RegArgs reg_add(std::string_view key, std::string_view name, std::string_view type,
                std::string_view data);

// Runs "reg" with the nine arguments; a failure to start or a non-zero exit is an error.
std::expected<void, WindowsPlatformError> run_reg(ProgramRunner& runner, const RegArgs& args);

// One value of the Internet Settings key as the tool prints it (a DWORD as "0x1"); absent when the
// value is missing, empty, of another type, or the tool fails.
std::optional<std::string> query_reg_value(ProgramRunner& runner, std::string_view name);

// The same value for a backup of the user's settings, where a failed read must never pass for a
// missing value: absent only when the tool ran and the value does not exist (the key itself
// reads); a tool that cannot start, crashes or cannot read the key is an error.
std::expected<std::optional<std::string>, WindowsPlatformError> read_reg_value(
    ProgramRunner& runner, std::string_view name);

// The value line parser behind query_reg_value, on the tool's decoded output.
std::optional<std::string> parse_reg_query_output(std::string_view output, std::string_view name);

// Adds or removes the autostart entry of `executable` (the running program's path, or the
// operating system's reason why it could not be found).
std::expected<void, WindowsPlatformError> set_autostart(
    ProgramRunner& runner, bool enabled, const std::expected<std::string, std::string>& executable);

// Same, for the running executable.
std::expected<void, WindowsPlatformError> set_autostart(ProgramRunner& runner, bool enabled);

}  // namespace zilvo::platform::windows
