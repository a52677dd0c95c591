/*
 * Checks that a name can be held by one guard at a time, both within this process and between
 * processes, and that it is free again once its holder is dropped or dies. The second process is a
 * helper that tries to take the name and prints the outcome as its first line. Reading that line
 * is also what keeps the two processes in step. Each test builds its own name, so guards of
 * different tests do not meet.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process_watch.hpp"
#include "support/process.hpp"

namespace zilvo::platform {
namespace {

const std::string kHelper = ZILVO_BINARY_DIR "/tests/support/platform_helper/zilvo-platform-helper";

// A name no other test run or real instance uses.
std::string unique_name(const char* what) {
    // The process id keeps runs going on at the same time apart, and the last part keeps the tests
    // of one run apart.
    return "Global\\ZILVO VPN test " + std::to_string(::getpid()) + " " + what;
}

// Returns as soon as the helper is started, which may be before it has tried the name. A caller
// must read its first line before relying on the outcome.
process::Child hold_in_another_process(const std::string& name) {
    process::Options options;
    options.stdin_stream = process::Stdio::piped();
    options.stdout_stream = process::Stdio::piped();
    auto child = process::spawn({kHelper, "hold", name}, options);
    EXPECT_TRUE(child) << (child ? "" : child.error().display());
    return std::move(*child);
}

TEST(SingleInstance, ASecondGuardInThisProcessIsRefusedUntilTheFirstIsDropped) {
    const auto name = unique_name("same process");
    auto first = SingleInstance::acquire(name);
    ASSERT_TRUE(first) << first.error().display();
    auto second = SingleInstance::acquire(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, SingleInstanceError::Kind::AlreadyRunning);
    EXPECT_EQ(second.error().display(), "ZILVO VPN is already running");

    // Moving the guard keeps the name held.
    SingleInstance moved = std::move(*first);
    EXPECT_FALSE(SingleInstance::acquire(name));
    { SingleInstance dropped = std::move(moved); }
    auto again = SingleInstance::acquire(name);
    EXPECT_TRUE(again);
    // The first name is still held by again at this point, so this shows that one held name does
    // not block another.
    EXPECT_TRUE(SingleInstance::acquire(unique_name("another name")));
}

TEST(SingleInstance, ANameHeldByAnotherProcessIsFreedWhenThatProcessDies) {
    const auto name = unique_name("other process");
    auto holder = hold_in_another_process(name);
    // Waits until the helper reports that it holds the name. Without this, the acquire below could
    // come first and succeed.
    ASSERT_EQ(testing::first_line(holder), "held");
    auto refused = SingleInstance::acquire(name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SingleInstanceError::Kind::AlreadyRunning);

    // Killed without any clean-up of its own: the kernel frees the name.
    ASSERT_TRUE(holder.kill());
    ASSERT_TRUE(holder.wait(std::chrono::seconds(20)));
    EXPECT_TRUE(SingleInstance::acquire(name));
}

TEST(SingleInstance, AnotherProcessIsRefusedWhileWeHoldTheName) {
    const auto name = unique_name("held here");
    auto guard = SingleInstance::acquire(name);
    ASSERT_TRUE(guard);
    auto other = hold_in_another_process(name);
    // The helper's own attempt fails while guard lives, and it prints the error's text in place of
    // "held".
    EXPECT_EQ(testing::first_line(other), "ZILVO VPN is already running");
    other.close_stdin();
    auto status = other.wait(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, process::ExitStatus::exited(1));
}

TEST(SingleInstance, AChildDoesNotInheritTheGuard) {
    const auto name = unique_name("inherit");
    // The lambda bounds the guard's life: it is dropped on return, while the child is moved out
    // and lives on.
    process::Child sleeper = [&] {
        auto guard = SingleInstance::acquire(name);
        EXPECT_TRUE(guard);
        // Started while the guard is held. If the child inherited the hold, the name would stay
        // taken until the child ended.
        auto child = process::spawn({kHelper, "sleep"});
        EXPECT_TRUE(child);
        return std::move(*child);
    }();
    // The guard is gone with us, although the child we started still runs.
    EXPECT_TRUE(SingleInstance::acquire(name));
    ASSERT_TRUE(sleeper.kill());
    ASSERT_TRUE(sleeper.wait(std::chrono::seconds(20)));
}

TEST(SingleInstance, ANameTooLongForTheSystemIsAnOsError) {
    auto result = SingleInstance::acquire(std::string(200, 'x'));
    ASSERT_FALSE(result);
    // The kind matters to callers: a name the system cannot take must not be reported as another
    // running instance.
    EXPECT_EQ(result.error().kind, SingleInstanceError::Kind::Os);
    EXPECT_TRUE(result.error().display().starts_with("single instance failed: "));
}

}  // namespace
}  // namespace zilvo::platform
