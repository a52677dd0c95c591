#pragma once

// The autostart entry as an XDG autostart desktop entry, "zilvo-vpn.desktop" in the autostart
// folder of the user's configuration folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/linux_error.hpp"

namespace zilvo::platform::linux_platform {

// $XDG_CONFIG_HOME/autostart/zilvo-vpn.desktop, else under $HOME/.config; nothing without either.
std::optional<std::filesystem::path> autostart_entry_path();

// The entry's text; the executable is quoted in Exec= by the desktop-entry rules.
std::string autostart_entry(std::string_view executable);

// Writes or removes the entry for `executable` (or fails with why its path is unknown).
std::expected<void, LinuxPlatformError> set_autostart(
    bool enabled, const std::expected<std::string, std::string>& executable);

// Same, for the running executable.
std::expected<void, LinuxPlatformError> set_autostart(bool enabled);

}  // namespace zilvo::platform::linux_platform
