/*
 * Supplies the production clock: deadlines follow the steady clock, so changing the system time
 * does not move them, and sleeps go through the token so that firing it ends them.
 */
#include "telemetry/service_clock.hpp"

namespace zilvo::service_clock {

namespace {

class SystemClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    bool sleep_until(Instant deadline, const cancel::CancelToken& token) const override {
        return token.sleep_until(deadline);
    }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace zilvo::service_clock
