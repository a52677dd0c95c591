#pragma once

// The application without a window: the shared state over a temporary data folder, every page
// command registered with the dispatcher, events caught by a recorder, the substitute service as
// the service and the desktop's programs answered in memory.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/bridge.hpp"
#include "app/dispatcher.hpp"
#include "app_state.hpp"
#include "commands/context.hpp"
#include "engine/vpn_engine_fixture.hpp"
#include "telemetry/manual_clock.hpp"

namespace zilvo::commands::testing {

using namespace std::chrono_literals;
using runtime_state::ConnectionStatus;

class EventRecorder {
  public:
    void attach(const events::AppHandle& app) {
        app.set_emitter([this](std::string_view, const std::string& payload) {
            std::lock_guard lock(mutex_);
            texts_.push_back(payload);
            changed_.notify_all();
        });
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // The statuses of the "runtime.snapshot" events so far.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& text : texts()) {
            auto event = nlohmann::ordered_json::parse(text);
            if (event["type"] == "runtime.snapshot") {
                out.push_back(event["state"]["status"]);
            }
        }
        return out;
    }
    // Waits until an event text contains `needle` (bounded; false when it never came).
    bool wait_for(const std::string& needle, std::chrono::seconds limit = 60s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& text : texts_) {
                if (text.find(needle) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    // Waits until `count` "runtime.snapshot" events have come (bounded; false when they never did).
    bool wait_for_snapshots(std::size_t count, std::chrono::seconds limit = 60s) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const auto& text : texts_) {
                seen += text.starts_with(R"({"type":"runtime.snapshot")");
            }
            return seen >= count;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        texts_.clear();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> texts_;
};

struct AppFixture {
    AppFixture() {
        env.set("COMPUTERNAME", "Рабочий ПК");
        env.set("USERNAME", "tester");
        service.set_answer("GET", "/generate_204", test_service::Answer::empty(204));
        events.attach(app);
    }
    ~AppFixture() { app.clear_emitter(); }

    // Builds the state from the data folder as it stands, and registers the commands.
    void start(vpn_engine::EngineOptions engine = vpn_engine::testing::quick_options()) {
        app_state::AppStateOptions options{std::move(engine), {}};
        // The upload waits on a clock nobody moves, so the queue stays as recorded.
        options.metrics.clock = held_clock;
        options.metrics.core_version = [] { return std::optional<std::string>("26.1.0"); };
        context.emplace(CommandContext{app, app_state::AppState::create(std::move(options)),
                                       [this] { exits.fetch_add(1); }});
        register_all(commands, *context);
    }
    const app_state::AppState& state() const { return context->state; }

    // Signs in with a fresh account of the service, as a stored sign-in would.
    std::string sign_in() {
        auto token = service.add_account();
        state().settings->write()->profile_token = token;
        return token;
    }

    // The kinds of the telemetry events queued so far, oldest first.
    std::vector<std::string> telemetry_kinds() const {
        std::vector<std::string> kinds;
        for (const auto& event : state().metrics.queue()->lock()->queued_events) {
            kinds.push_back(event.kind);
        }
        return kinds;
    }

    // One invocation as the page posts it, through the bridge's checks; waits for the answer.
    dispatcher::Reply call(const std::string& command, const std::string& args = "{}") {
        auto message = bridge::parse_message(R"({"kind":"invoke","command":")" + command +
                                             R"(","args":)" + args + "}");
        if (!message) {
            return std::unexpected(message.error());
        }
        auto& invoke = std::get<bridge::Invoke>(*message);
        if (auto checked = bridge::check_arguments(command, invoke.args); !checked) {
            return std::unexpected(checked.error());
        }
        auto answer = std::make_shared<std::promise<dispatcher::Reply>>();
        const bool taken =
            commands.dispatch({command, invoke.args, [answer](dispatcher::Reply reply) {
                                   answer->set_value(std::move(reply));
                               }});
        EXPECT_TRUE(taken) << command;
        return answer->get_future().get();
    }

    std::shared_ptr<testing_support::ManualClock> held_clock =
        std::make_shared<testing_support::ManualClock>(testing_support::ManualClock::Mode::Gated);
    testing_support::TempEnv env;
    test_service::TestService service{vpn_engine::testing::probe_hosts()};
    http::ScopedTestHooks hooks{vpn_engine::testing::routed_to(service)};
    std::shared_ptr<vpn_engine::testing::FakeDesktop> desktop =
        std::make_shared<vpn_engine::testing::FakeDesktop>();
    platform::system::ScopedProgramRunner runner{desktop};
    events::AppHandle app;
    EventRecorder events;
    std::atomic<int> exits = 0;
    std::optional<CommandContext> context;
    dispatcher::Dispatcher commands;
};

}  // namespace zilvo::commands::testing
