/*
 * Checks on Windows that a name has one holder at a time, within this process and between
 * processes, and that a drop or the holder's death frees it. The second process is this test
 * program run again with --zilvo-child hold, which prints the outcome of its attempt. first_line()
 * reads that outcome and so also makes the test wait until the attempt has been made.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/program_runner.hpp"
#include "platform/single_instance.hpp"
#include "support/process.hpp"

namespace zilvo::platform {
namespace {

std::string unique_name(const char* what) {
    // In Windows object names the Global prefix stands for the namespace shared by all sessions.
    // The process id and the last part keep test runs and single tests apart.
    return "Global\\ZILVO VPN test " + std::to_string(GetCurrentProcessId()) + " " + what;
}

process::Child hold_in_another_process(const std::string& name) {
    process::Options options;
    options.stdin_stream = process::Stdio::piped();
    options.stdout_stream = process::Stdio::piped();
    auto child =
        process::spawn({current_executable_path().value(), "--zilvo-child", "hold", name}, options);
    EXPECT_TRUE(child) << (child ? "" : child.error().display());
    return std::move(*child);
}

std::string first_line(process::Child& child) {
    std::string text;
    while (text.find('\n') == std::string::npos) {
        auto chunk = child.read_stdout(256, std::chrono::seconds(30));
        // A failed read and an empty chunk both end the loop, and the caller gets what came until
        // then, perhaps an empty string. The comparison in the test then fails and shows it.
        if (!chunk || chunk->empty()) {
            break;
        }
        text += *chunk;
    }
    text = text.substr(0, text.find('\n'));
    // Windows programs commonly end a line with \r\n. Cutting at \n turns "held\r\n" into
    // "held\r", and dropping the last character leaves the "held" that the tests compare with.
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

TEST(WindowsSingleInstance, ASecondGuardInThisProcessIsRefusedUntilTheFirstIsDropped) {
    const auto name = unique_name("same process");
    auto first = SingleInstance::acquire(name);
    ASSERT_TRUE(first) << first.error().display();
    auto second = SingleInstance::acquire(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "ZILVO VPN is already running");
    { SingleInstance dropped = std::move(*first); }
    EXPECT_TRUE(SingleInstance::acquire(name));
}

TEST(WindowsSingleInstance, ANameHeldByAnotherProcessIsFreedWhenThatProcessDies) {
    const auto name = unique_name("other process");
    auto holder = hold_in_another_process(name);
    // The name is surely taken only after this line has arrived; an earlier attempt here could win
    // it instead.
    ASSERT_EQ(first_line(holder), "held");
    auto refused = SingleInstance::acquire(name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SingleInstanceError::Kind::AlreadyRunning);
    // The killed process cannot drop its guard, so the name has to come free through the system.
    ASSERT_TRUE(holder.kill());
    ASSERT_TRUE(holder.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(SingleInstance::acquire(name));
}

TEST(WindowsSingleInstance, AnotherProcessIsRefusedWhileWeHoldTheName) {
    const auto name = unique_name("held here");
    auto guard = SingleInstance::acquire(name);
    ASSERT_TRUE(guard);
    auto other = hold_in_another_process(name);
    EXPECT_EQ(first_line(other), "ZILVO VPN is already running");
    other.close_stdin();
    auto status = other.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    // A refused helper ends with code 1, so the refusal shows in its status as well as in its
    // text.
    EXPECT_EQ(*status, process::ExitStatus::exited(1));
}

TEST(WindowsSingleInstance, ADropOnAnotherThreadStillFreesTheName) {
    const auto name = unique_name("other thread");
    auto guard = SingleInstance::acquire(name);
    ASSERT_TRUE(guard);
    // A Windows mutex belongs to the thread that took it, which makes a drop on another thread a
    // case of its own. The guard moves into the closure, and mutable lets the body move it out
    // again. join() makes sure the drop is over before the name is tried again.
    std::thread([held = std::move(*guard)]() mutable {
        SingleInstance dropped = std::move(held);
    }).join();
    EXPECT_TRUE(SingleInstance::acquire(name));
}

}  // namespace
}  // namespace zilvo::platform
