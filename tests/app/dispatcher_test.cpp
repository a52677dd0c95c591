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

// Commands that block until the test lets them go, and count how many run at once.
struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::size_t running = 0;
    std::vector<std::string> answers;

    Handler handler(std::string answer) {
        return [this, answer](const nlohmann::ordered_json&) -> Reply {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            --running;
            return nlohmann::ordered_json(answer);
        };
    }
    Resolver answered() {
        return [this](Reply reply) {
            std::lock_guard lock(mutex);
            answers.push_back(reply ? reply->get<std::string>() : reply.error());
            changed.notify_all();
        };
    }
    void wait_running(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running == count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    void wait_answers(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return answers.size() == count; });
    }
};

// Slow page work holds every worker and every waiting place: the commands that change the
// connection or the program's life still run, at once, while the rest of the page's commands are
// refused as before.
TEST(Dispatcher, UserActionsRunWhilePageWorkHoldsEveryWorker) {
    Dispatcher commands;
    Held slow;
    commands.set_handler("vpn_measure_servers_tcp", slow.handler("measured"));
    struct Case {
        const char* command;
        bool runs;
    } cases[] = {
        {"vpn_disconnect", true},     {"vpn_connect", true},          {"app_quit", true},
        {"account_logout", true},     {"vpn_get_status", false},      {"settings_update", false},
        {"open_external_url", false}, {"installed_apps_list", false},
    };
    for (const auto& c : cases) {
        commands.set_handler(c.command, [name = std::string(c.command)](const auto&) -> Reply {
            return nlohmann::ordered_json(name);
        });
    }
    const std::size_t flood = kMaxRunning + kMaxWaiting + 20;
    for (std::size_t i = 0; i < flood; ++i) {
        ASSERT_TRUE(commands.dispatch(
            {"vpn_measure_servers_tcp", nlohmann::ordered_json::object(), slow.answered()}));
    }
    slow.wait_running(kMaxRunning);

    for (const auto& c : cases) {
        std::promise<Reply> reply;
        ASSERT_TRUE(commands.dispatch({c.command, nlohmann::ordered_json::object(),
                                       [&](Reply r) { reply.set_value(std::move(r)); }}));
        // The slow commands are still held: an answer here did not wait for them.
        const Reply expected = c.runs ? Reply(nlohmann::ordered_json(c.command))
                                      : Reply(std::unexpected(std::string(kTooManyCommands)));
        EXPECT_EQ(reply.get_future().get(), expected) << c.command;
    }

    slow.release();
    slow.wait_answers(flood);
}

// A flood of the user's actions takes their own workers, then the shared ones, and is refused
// past both; every one taken is answered.
TEST(Dispatcher, AFloodOfUserActionsIsBoundedToo) {
    Dispatcher commands;
    Held held;
    commands.set_handler("vpn_disconnect", held.handler("disconnected"));
    constexpr std::size_t kFlood = 2000;
    for (std::size_t i = 0; i < kFlood; ++i) {
        ASSERT_TRUE(commands.dispatch(
            {"vpn_disconnect", nlohmann::ordered_json::object(), held.answered()}));
    }
    held.wait_running(kMaxReservedRunning + kMaxRunning);
    const std::size_t taken = kMaxReservedRunning + kMaxReservedWaiting + kMaxRunning + kMaxWaiting;
    {
        std::lock_guard lock(held.mutex);
        EXPECT_EQ(held.answers.size(), kFlood - taken);
        EXPECT_EQ(
            std::count(held.answers.begin(), held.answers.end(), std::string(kTooManyCommands)),
            static_cast<std::ptrdiff_t>(kFlood - taken));
    }
    held.release();
    held.wait_answers(kFlood);
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(std::count(held.answers.begin(), held.answers.end(), "disconnected"),
              static_cast<std::ptrdiff_t>(taken));
}

}  // namespace
}  // namespace zilvo::dispatcher
