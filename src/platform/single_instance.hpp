#pragma once

// A machine-wide named guard held for as long as the value lives: the interface process holds
// "Global\ZILVO VPN Desktop" for its whole life, the core supervisor "Global\ZILVO VPN Core
// Supervisor" while it runs. On Windows it is a named mutex; on Linux an abstract UNIX socket
// bound under the name. Either way the system frees the name when the process dies, and a second
// acquire of a held name fails, in another process or in this one.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zilvo::platform {

struct SingleInstanceError {
    enum class Kind {
        AlreadyRunning,  // the name is held already
        Os,              // the guard could not be made
    };
    Kind kind = Kind::Os;
    std::string text;  // for Os

    static SingleInstanceError already_running() { return {Kind::AlreadyRunning, {}}; }
    static SingleInstanceError os(std::string text) { return {Kind::Os, std::move(text)}; }

    // "ZILVO VPN is already running", or "single instance failed: " and the text.
    std::string display() const;
};

class SingleInstance {
  public:
    static std::expected<SingleInstance, SingleInstanceError> acquire(std::string_view name);

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&& other) noexcept;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    // Frees the name; may run on any thread.
    ~SingleInstance();

  private:
    explicit SingleInstance(std::intptr_t handle) : handle_(handle) {}
    void release();

    // The mutex HANDLE on Windows, the socket's descriptor on Linux; kNone once moved from.
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

}  // namespace zilvo::platform
