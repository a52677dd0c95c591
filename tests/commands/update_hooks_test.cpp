#include "command_fixture.hpp"
#include "commands/update.hpp"
#include "update/update_fixture.hpp"
#include "update/update_testing.hpp"

namespace zilvo::commands::testing {
namespace {

// The update commands with the application state's hooks: the check's outcome reaches the
// operational telemetry, an install takes a new intent, disconnects the engine and asks for exit.
TEST(UpdateHooks, CheckRecordsItsOutcomeAndInstallHandsOver) {
    AppFixture f;
    // The installer stays in the temporary folder after the hand-over.
    const auto temp = f.env.root() / "tmp";
    std::filesystem::create_directories(temp);
    f.env.set("TMPDIR", temp.string());
    f.start();
    f.sign_in();
    f.state().settings->write()->operational_telemetry = true;
    test_service::ReleaseSigner signer;
    update_service::ScopedTrustedReleaseKeys trust(signer.trusted_keys());
    test_service::Release release;
    test_service::publish(f.service, signer, release);

    auto checked = f.call("update_check");
    ASSERT_TRUE(checked);
    EXPECT_EQ((*checked)["status"], "ok");
    EXPECT_EQ(checked->begin().key(), "currentVersion");
    EXPECT_EQ(f.telemetry_kinds(), std::vector<std::string>{"update_result"});
    EXPECT_EQ(f.state().metrics.queue()->lock()->queued_events[0].outcome, "ok");

    auto hooks = update_hooks(*f.context);
    auto launcher = std::make_shared<testing_support::RecordingLauncher>();
    hooks.launcher = launcher;
    update_commands::UpdateCommands commands(std::move(hooks));
    f.state().runtime->write()->status = ConnectionStatus::Connected;
    const auto intent = f.state().lifecycle_intent();
    auto installed = commands.update_install();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->status, "installing");
    EXPECT_EQ(f.state().lifecycle_intent(), intent + 1);
    EXPECT_EQ(f.state().runtime_copy().status, ConnectionStatus::Disconnected);
    EXPECT_EQ(launcher->starts().size(), 1u);
    EXPECT_EQ(f.exits.load(), 1);
    // The install itself records nothing.
    EXPECT_EQ(f.telemetry_kinds(), std::vector<std::string>{"update_result"});
}

}  // namespace
}  // namespace zilvo::commands::testing
