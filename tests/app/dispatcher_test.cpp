#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace zilvo::dispatcher {
namespace {

// A flood of invocations while every worker is busy: the workers and the commands waiting for
// them are bounded, the rest are refused at once, and once the workers are free again every
// command taken is answered.
TEST(Dispatcher, AFloodIsBoundedAndAnswered) {
    Dispatcher commands;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::size_t running = 0, most_running = 0;
    commands.set_handler("vpn_get_status", [&](const nlohmann::ordered_json&) -> Reply {
        std::unique_lock lock(mutex);
        most_running = std::max(most_running, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
        return nlohmann::ordered_json("status");
    });

    constexpr std::size_t kFlood = 2000;
    std::vector<std::string> answers;
    auto answered = [&](Reply reply) {
        std::lock_guard lock(mutex);
        answers.push_back(reply ? reply->get<std::string>() : reply.error());
        changed.notify_all();
    };
    for (std::size_t i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(
            commands.dispatch({"vpn_get_status", nlohmann::ordered_json::object(), answered}));
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == kMaxRunning; });
    const std::size_t refused = kFlood - kMaxRunning - kMaxWaiting;
    EXPECT_EQ(answers.size(), refused);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), std::string(kTooManyCommands)),
              static_cast<std::ptrdiff_t>(refused));

    released = true;
    changed.notify_all();
    changed.wait(lock, [&] { return answers.size() == kFlood; });
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "status"),
              static_cast<std::ptrdiff_t>(kMaxRunning + kMaxWaiting));
    EXPECT_EQ(most_running, kMaxRunning);
    lock.unlock();

    // Room again for the next command, on the same workers.
    std::promise<Reply> next;
    ASSERT_TRUE(commands.dispatch({"vpn_get_status", nlohmann::ordered_json::object(),
                                   [&](Reply reply) { next.set_value(std::move(reply)); }}));
    EXPECT_EQ(next.get_future().get(), nlohmann::ordered_json("status"));
}

}  // namespace
}  // namespace zilvo::dispatcher
