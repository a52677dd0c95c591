#pragma once

// Whether the service refuses this computer the desktop client, and the user's text for it.

#include <optional>
#include <string>

#include "model/profile_records.hpp"

namespace zilvo::profile_service {

bool device_access_denied(const ProfileV2& profile);
std::optional<std::string> device_access_message(const ProfileV2& profile);

// Shown where a refusal must carry a text but the verdict gives none ("blocked", "disabled").
inline constexpr const char* kDeviceAccessDisabledText = "Доступ для этого устройства отключен.";

}  // namespace zilvo::profile_service
