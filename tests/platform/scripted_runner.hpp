/*
 * Keeps a queue of expected runs, which a test fills through capture() and wait() and the code
 * under test uses up in order. Both overrides go through next(), which takes the front step,
 * compares it with the actual call and returns the step's answer. The destructor reports steps
 * left over, so a run that never came fails the test as well. One mutex guards the queue while
 * runs are added, counted and taken.
 */
#pragma once

// A ProgramRunner for tests: each call must match the next expected program, argument list and way
// of running; it answers with the scripted exit code and output, or with a start failure.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/program_runner.hpp"

namespace zilvo::platform::testing {

using Answer = std::expected<CapturedRun, std::string>;

// Any exit code, zero or not, is a value in the Answer, because the program did run. Only
// cannot_start() fills the error side.
inline Answer exits(std::uint32_t code, std::string out = {}, std::string err = {}) {
    return CapturedRun{process::ExitStatus::exited(code), std::move(out), std::move(err)};
}
inline Answer killed(int signal) {
    return CapturedRun{process::ExitStatus::killed_by(signal), {}, {}};
}
inline Answer succeeds(std::string out = {}) {
    return exits(0, std::move(out));
}
inline Answer cannot_start(std::string text = "The system cannot find the file specified.") {
    return std::unexpected(std::move(text));
}

class ScriptedRunner final : public ProgramRunner {
  public:
    enum class Mode { Capture, Wait };

    struct Step {
        Mode mode;
        std::string program;
        std::vector<std::string> args;
        Answer answer;
    };

    // The message is built only when the check fails, which means a step is left, so front() is
    // not called on an empty queue.
    ~ScriptedRunner() override {
        EXPECT_TRUE(steps_.empty())
            << steps_.size() << " expected runs never came, first: " << describe(steps_.front());
    }

    // Returns the runner itself, so a test can chain its expected runs in the order they should
    // come.
    ScriptedRunner& capture(std::string program, std::vector<std::string> args, Answer answer) {
        std::lock_guard lock(mutex_);
        steps_.push_back({Mode::Capture, std::move(program), std::move(args), std::move(answer)});
        return *this;
    }

    ScriptedRunner& wait(std::string program, std::vector<std::string> args, Answer answer) {
        std::lock_guard lock(mutex_);
        steps_.push_back({Mode::Wait, std::move(program), std::move(args), std::move(answer)});
        return *this;
    }

    std::size_t remaining() const {
        std::lock_guard lock(mutex_);
        return steps_.size();
    }

    std::expected<CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) override {
        return next(Mode::Capture, program, args);
    }

    std::expected<process::ExitStatus, std::string> run_and_wait(
        std::string_view program, std::span<const std::string> args) override {
        auto answer = next(Mode::Wait, program, args);
        if (!answer) {
            return std::unexpected(answer.error());
        }
        // A waiting run hands back only the status; output scripted for such a step never reaches
        // the caller.
        return answer->status;
    }

  private:
    // The text serves both for comparing and for messages. Brackets keep empty arguments and
    // spaces visible: a waiting run of sh with "-c" and "" becomes "wait sh [-c] []".
    static std::string describe(const Step& step) {
        std::string text = step.mode == Mode::Capture ? "capture " : "wait ";
        text += step.program;
        for (const auto& arg : step.args) {
            text += " [" + arg + "]";
        }
        return text;
    }

    Answer next(Mode mode, std::string_view program, std::span<const std::string> args) {
        std::lock_guard lock(mutex_);
        // The answer stays empty, since describe() does not read it.
        const Step actual{mode, std::string(program), {args.begin(), args.end()}, {}};
        // An unplanned run fails the test and also returns an error, which the caller sees as a
        // program that could not start.
        if (steps_.empty()) {
            ADD_FAILURE() << "unexpected run: " << describe(actual);
            return std::unexpected(std::string("unexpected run"));
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        // A mismatch marks the test as failed but does not stop it. The step is already used up
        // and its answer is still returned, so later calls meet their own steps.
        EXPECT_EQ(describe(actual), describe(step));
        return step.answer;
    }

    // Mutable, so that the const remaining() can lock it.
    mutable std::mutex mutex_;
    std::deque<Step> steps_;
};

}  // namespace zilvo::platform::testing
