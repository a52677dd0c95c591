/*
 * Exercises the free functions of the Linux facade end to end, with scripted answers standing in
 * for `ip` and `resolvectl` and a temporary folder for the user's files. The facade functions take
 * no runner argument, so the fixture installs its runner through a scoped guard and the tests
 * queue answers on the shared pointer they still hold. Answers have to be queued before the facade
 * call that uses them.
 */
#include "platform/system.hpp"

#include <gtest/gtest.h>

#include "platform/scripted_runner.hpp"
#include "platform/test_env.hpp"

namespace zilvo::platform {
namespace {

using testing::cannot_start;
using testing::exits;
using testing::ScriptedRunner;
using testing::succeeds;

class PlatformSystem : public ::testing::Test {
  protected:
    // The guard is declared after the runner because it is built from it. Members are destroyed in
    // reverse, so the guard ends first and the environment last.
    testing::PlatformEnv env;
    std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
    system::ScopedProgramRunner scoped{runner};
};

TEST_F(PlatformSystem, FailuresCarryBothPrefixesAndTheLayersMessage) {
    // The fixture has already pointed APPDATA at its folder. This inner guard removes it and puts
    // the fixture's value back when the test ends.
    testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
    auto result = system::set_system_proxy(true, "127.0.0.1", 2080);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "platform error: linux platform error: APPDATA is unavailable");
}

TEST_F(PlatformSystem, TheCheckAndTheReportNeverFail) {
    runner->capture("ip", {"-json", "link", "show", "dev", "zilvo-tun0"},
                    cannot_start("No such file or directory"));
    EXPECT_FALSE(system::tun_route_ready());

    runner->capture("ip", {"link", "show", "dev", "zilvo-tun0"},
                    cannot_start("No such file or directory"));
    for (int i = 0; i < 2; ++i) {
        runner->capture("ip",
                        i == 0 ? std::vector<std::string>{"route", "show", "table", "all"}
                               : std::vector<std::string>{"addr", "show"},
                        cannot_start("No such file or directory"));
    }
    runner->capture("resolvectl", {"status"}, cannot_start("No such file or directory"));
    runner->capture("ip", {"-4", "route", "show", "default", "table", "all"}, cannot_start("x"));
    runner->capture("ip", {"-details", "link", "show", "type", "tun"}, cannot_start("x"));
    const auto report = system::network_diagnostics_snapshot();
    // A program that cannot start leaves its error text under the section's heading, and the
    // report goes on.
    EXPECT_NE(report.find("=== ZILVO adapters ===\nfailed to run ip: x\n"), std::string::npos)
        << report;
}

TEST_F(PlatformSystem, RepairRestoresAndCleans) {
    // A device lookup that ends with 1 still lets the repair succeed.
    runner->capture("ip", {"-json", "link", "show", "dev", "zilvo-tun0"},
                    exits(1, "", "Device does not exist"));
    EXPECT_TRUE(system::repair_network_state());
}

TEST_F(PlatformSystem, AutostartWritesTheEntryForThisProgram) {
    ASSERT_TRUE(system::set_autostart(true));
    const auto entry =
        testing::read_file(env.root() / "config" / "autostart" / "zilvo-vpn.desktop");
    // The closing quote and line break pin the end of the quoted path, which is the test binary
    // itself.
    EXPECT_NE(entry.find("/zilvo_tests\"\n"), std::string::npos) << entry;
    ASSERT_TRUE(system::set_autostart(false));
}

}  // namespace
}  // namespace zilvo::platform
