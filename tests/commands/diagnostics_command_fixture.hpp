#pragma once

// What the tests of the diagnostics, repair and speed commands share: the engine's test desktop
// and service, the command state built on them, the events the commands emit, and a dispatcher
// call that waits for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "commands/diagnostics.hpp"
#include "engine/vpn_engine_fixture.hpp"

namespace zilvo::testing_support {

// Shared with the emitter, so an event still in flight when a test ends finds it alive.
class EventLog : public std::enable_shared_from_this<EventLog> {
  public:
    void attach(const events::AppHandle& app) {
        app.set_emitter(
            [self = shared_from_this()](std::string_view name, const std::string& payload) {
                EXPECT_EQ(name, events::kCoreEventName);
                {
                    std::lock_guard lock(self->mutex_);
                    self->events_.push_back(nlohmann::json::parse(payload));
                }
                self->changed_.notify_all();
            });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    std::vector<nlohmann::json> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The records of every "runtime.snapshot", in order.
    std::vector<nlohmann::json> snapshots() const {
        std::vector<nlohmann::json> states;
        for (const auto& event : all()) {
            if (event["type"] == "runtime.snapshot") {
                states.push_back(event["state"]);
            }
        }
        return states;
    }
    // Bounded only so that a broken run cannot hang the suite.
    bool wait_for_snapshots(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t seen = 0;
            for (const auto& event : events_) {
                seen += event["type"] == "runtime.snapshot";
            }
            return seen >= count;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<nlohmann::json> events_;
};

class CommandFixture : public ::testing::Test, public vpn_engine::testing::EngineFixture {
  protected:
    CommandFixture() {
        log->attach(app);
        state.app = app;
        state.runtime = runtime;
        state.settings = settings;
        state.profile = profile;
        state.backend = client;
        // The fixture owns the engine; the state only borrows it.
        state.engine =
            std::shared_ptr<vpn_engine::VpnEngine>(std::shared_ptr<void>(), engine.get());
        state.lifecycle_intent = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    ~CommandFixture() override { app.clear_emitter(); }

    // The command's entry function, as its registration installs it.
    diagnostics_commands::CommandReply call(const std::string& command,
                                            const nlohmann::ordered_json& args) {
        return handlers.at(command)(args);
    }
    // Through the dispatcher, as the window shell calls it; waits for the answer.
    std::expected<nlohmann::json, std::string> dispatch(const std::string& command,
                                                        nlohmann::json args) {
        std::promise<std::expected<nlohmann::json, std::string>> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(commands.dispatch(
            {command, std::move(args), [&](auto reply) { answer.set_value(std::move(reply)); }}));
        return future.get();
    }

    events::AppHandle app;
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    diagnostics_commands::CommandState state;
    dispatcher::Dispatcher commands;
    std::map<std::string, diagnostics_commands::CommandHandler> handlers;
};

}  // namespace zilvo::testing_support
