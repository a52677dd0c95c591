#pragma once

#include <string_view>

namespace zilvo {

// The product's name and version as the service, the page and the installer see them.
inline constexpr std::string_view kProductName = "ZILVO VPN";

std::string_view app_version();

}  // namespace zilvo
