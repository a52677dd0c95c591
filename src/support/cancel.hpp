#pragma once

// Cooperative cancellation shared by waits, HTTP transfers and child processes.
//
// A CancelToken is a cheap handle: copies share one state. Cancelling is sticky and wakes every
// `sleep_for` at once and runs the registered callbacks (once, outside the token's lock). A child
// token is cancelled with its parent, never the other way round.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zilvo::cancel {

class CancelToken;

// Removes its callback from the token when destroyed, and waits for it when it is running on
// another thread at that moment, so a callback never outlives what it touches.
class CallbackGuard {
  public:
    CallbackGuard() = default;
    CallbackGuard(CallbackGuard&& other) noexcept;
    CallbackGuard& operator=(CallbackGuard&& other) noexcept;
    CallbackGuard(const CallbackGuard&) = delete;
    CallbackGuard& operator=(const CallbackGuard&) = delete;
    ~CallbackGuard();

  private:
    friend class CancelToken;
    CallbackGuard(std::shared_ptr<void> state, std::uint64_t id);
    std::shared_ptr<void> state_;
    std::uint64_t id_ = 0;
};

class CancelToken {
  public:
    CancelToken();

    void cancel() const;
    bool is_cancelled() const;

    // Waits up to `duration`; returns true when the whole time passed, false when cancelled.
    bool sleep_for(std::chrono::steady_clock::duration duration) const;
    // Same, up to a point in time.
    bool sleep_until(std::chrono::steady_clock::time_point deadline) const;

    // Runs `callback` when the token is cancelled (at once, on this thread, if it already is).
    // Callbacks must be short and must not block: they typically poke a socket or a process.
    [[nodiscard]] CallbackGuard on_cancel(std::function<void()> callback) const;

    // A token that is cancelled when this one is, and may also be cancelled on its own.
    CancelToken child() const;

  private:
    friend class CallbackGuard;
    struct State;
    explicit CancelToken(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace zilvo::cancel
