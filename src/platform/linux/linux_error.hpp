#pragma once

#include <string>

namespace zilvo::platform::linux_platform {

// The Linux layer's one error: a message shown after the layer's prefix.
struct LinuxPlatformError {
    std::string message;

    std::string display() const { return "linux platform error: " + message; }
};

}  // namespace zilvo::platform::linux_platform
