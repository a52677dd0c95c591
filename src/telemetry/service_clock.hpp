#pragma once

// The clocks and waits of the background services (telemetry, samplers). Production code uses
// `system_clock()`; tests hand in a clock they drive themselves, so no test sits through the
// real seconds of a back-off or a sampling period.

#include <chrono>
#include <memory>

#include "support/cancel.hpp"

namespace zilvo::service_clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual WallTime wall_now() const = 0;
    // Waits until `deadline`; false when `token` fired first.
    virtual bool sleep_until(Instant deadline, const cancel::CancelToken& token) const = 0;

    virtual bool sleep_for(Duration duration, const cancel::CancelToken& token) const {
        return sleep_until(now() + duration, token);
    }
};

// The steady and system clocks, with waits that end early when the token fires.
std::shared_ptr<const Clock> system_clock();

}  // namespace zilvo::service_clock
