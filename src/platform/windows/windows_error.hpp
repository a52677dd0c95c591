#pragma once

#include <string>

namespace zilvo::platform::windows {

// The Windows layer's one error: a message shown after the layer's prefix.
struct WindowsPlatformError {
    std::string message;

    std::string display() const { return "windows platform error: " + message; }
};

}  // namespace zilvo::platform::windows
