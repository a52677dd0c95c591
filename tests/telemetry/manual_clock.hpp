#pragma once

// A clock the test drives. Time moves only when a sleep ends: the sleeper's deadline becomes
// the present. In the free mode every sleep ends at once (after the optional hook, which may
// block or move time on); in the gated mode each sleep waits for a permit from `release`.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "telemetry/service_clock.hpp"

namespace zilvo::testing_support {

class ManualClock final : public service_clock::Clock {
  public:
    using Instant = service_clock::Instant;
    using Duration = service_clock::Duration;
    enum class Mode { Free, Gated };

    explicit ManualClock(Mode mode = Mode::Free) : mode_(mode) {}

    // Called in the free mode before sleep number `index` (from 0) ends, with its length.
    std::function<void(std::size_t index, Duration length)> on_sleep;

    Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    service_clock::WallTime wall_now() const override {
        std::lock_guard lock(mutex_);
        return wall_start_ +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
    }

    bool sleep_until(Instant deadline, const cancel::CancelToken& token) const override {
        std::unique_lock lock(mutex_);
        return wait(lock, deadline, deadline > now_ ? deadline - now_ : Duration::zero(), token);
    }
    // Recorded with the length asked for, whatever moves the clock meanwhile.
    bool sleep_for(Duration length, const cancel::CancelToken& token) const override {
        std::unique_lock lock(mutex_);
        return wait(lock, now_ + length, length, token);
    }

    void advance(Duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    // Gated mode: lets `count` more sleeps end.
    void release(std::size_t count = 1) {
        {
            std::lock_guard lock(mutex_);
            permits_ += count;
        }
        changed_.notify_all();
    }
    // Waits (bounded, only so a broken run cannot hang) until `count` sleeps have begun.
    bool wait_for_sleeps(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sleeps_.size() >= count; });
    }
    // Lets the sleep now in progress end and waits until the sleeper is asleep again: one
    // whole cycle of a loop that sleeps once per cycle.
    bool cycle() {
        const std::size_t begun = sleeps().size();
        release();
        return wait_for_sleeps(begun + 1);
    }
    std::vector<Duration> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

  private:
    bool wait(std::unique_lock<std::mutex>& lock, Instant deadline, Duration length,
              const cancel::CancelToken& token) const {
        const std::size_t index = sleeps_.size();
        sleeps_.push_back(length);
        changed_.notify_all();
        if (mode_ == Mode::Free) {
            if (on_sleep) {
                lock.unlock();
                on_sleep(index, length);
                lock.lock();
            }
        } else {
            // The callback takes the lock: register and drop it without holding it.
            lock.unlock();
            std::optional<cancel::CallbackGuard> wake = token.on_cancel([this] {
                { std::lock_guard inner(mutex_); }
                changed_.notify_all();
            });
            lock.lock();
            changed_.wait(lock, [&] { return permits_ > 0 || token.is_cancelled(); });
            lock.unlock();
            wake.reset();
            lock.lock();
            if (token.is_cancelled()) {
                return false;
            }
            --permits_;
        }
        if (deadline > now_) {
            now_ = deadline;
        }
        return !token.is_cancelled();
    }

    const Mode mode_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    const Instant start_ = Instant{} + std::chrono::hours(1000);
    mutable Instant now_ = start_;
    // 2024-01-01T00:00:00Z.
    const service_clock::WallTime wall_start_ =
        service_clock::WallTime{} + std::chrono::seconds(1'704'067'200);
    mutable std::vector<Duration> sleeps_;
    mutable std::size_t permits_ = 0;
};

}  // namespace zilvo::testing_support
