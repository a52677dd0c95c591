/*
 * Cancels tokens from the test body and from other threads and checks what sleepers, callbacks and
 * child tokens then see. Copies of a token share one state, so a thread holding a copy can cancel
 * the token the test still uses. Threads are joined before the final checks, so those read settled
 * values.
 */
#include "support/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace zilvo::cancel {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, SleepReturnsEarlyWhenCancelledFromAnotherThread) {
    CancelToken token;
    std::thread canceller([token] { token.cancel(); });
    // An hour-long sleep only returns because the token fired.
    EXPECT_FALSE(token.sleep_for(1h));
    canceller.join();
    EXPECT_TRUE(token.is_cancelled());
}

TEST(CancelToken, SleepRunsToTheEndWithoutCancel) {
    CancelToken token;
    EXPECT_TRUE(token.sleep_for(1ms));
    EXPECT_FALSE(token.is_cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndGuardRemovesThem) {
    CancelToken token;
    int kept = 0;
    int dropped = 0;
    auto keep = token.on_cancel([&] { ++kept; });
    {
        auto drop = token.on_cancel([&] { ++dropped; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1) << "a callback registered after cancel runs at once";
}

TEST(CancelToken, GuardDroppedDuringItsCallbackWaitsForTheCallback) {
    CancelToken token;
    std::atomic<bool> entered{false};
    std::atomic<bool> dropping{false};
    std::atomic<bool> dropped{false};
    std::atomic<bool> dropped_while_running{true};
    // The optional lets the dropper thread end the guard's life at a chosen moment through
    // reset().
    std::optional<CallbackGuard> guard(token.on_cancel([&] {
        entered = true;
        while (!dropping.load()) {
            std::this_thread::yield();
        }
        // Give a faulty guard every chance to return while its callback still runs.
        std::this_thread::sleep_for(20ms);
        // If reset() returned early, dropped would turn true during the pause above and be seen
        // here. The flag starts true, so only this store can let the test pass.
        dropped_while_running = dropped.load();
    }));
    std::thread canceller([token] { token.cancel(); });
    std::thread dropper([&] {
        while (!entered.load()) {
            std::this_thread::yield();
        }
        // This must come before reset(): the callback spins until it is set, and reset() waits for
        // the callback, so the other order would deadlock.
        dropping = true;
        guard.reset();
        dropped = true;
    });
    canceller.join();
    dropper.join();
    EXPECT_FALSE(dropped_while_running.load());
}

TEST(CancelToken, ChildFollowsParentButNotTheOtherWay) {
    CancelToken parent;
    CancelToken first = parent.child();
    CancelToken second = parent.child();
    first.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(second.is_cancelled());
    parent.cancel();
    EXPECT_TRUE(second.is_cancelled());
    // An hour-long sleep on a token already cancelled through its parent must return at once.
    EXPECT_FALSE(second.sleep_for(1h));
}

TEST(CancelToken, ChildOutlivingParentHandleStillWorks) {
    CancelToken child = [] {
        CancelToken parent;
        return parent.child();
    }();
    EXPECT_FALSE(child.is_cancelled());
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

}  // namespace
}  // namespace zilvo::cancel
