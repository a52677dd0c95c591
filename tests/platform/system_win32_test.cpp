// The facade as the Windows program builds it, and the registry reads against Wine's own "reg".
#include <gtest/gtest.h>

#include "platform/scripted_runner.hpp"
#include "platform/system.hpp"
#include "platform/test_env.hpp"
#include "platform/windows/network.hpp"
#include "platform/windows/registry.hpp"

namespace zilvo::platform {
namespace {

using testing::cannot_start;
using testing::exits;
using testing::succeeds;

const std::string kRun(windows::kRunKey);
const std::string kSettings(windows::kInternetSettingsKey);

class WindowsFacade : public ::testing::Test {
  protected:
    testing::PlatformEnv env;
    std::shared_ptr<testing::ScriptedRunner> runner = std::make_shared<testing::ScriptedRunner>();
    system::ScopedProgramRunner scoped{runner};
};

TEST_F(WindowsFacade, ForwardsToTheWindowsLayerWithBothPrefixes) {
    auto exe = current_executable_path();
    ASSERT_TRUE(exe) << exe.error();
    const std::vector<std::string> add{
        "add", kRun, "/v", "ZILVO VPN", "/t", "REG_SZ", "/d", "\"" + *exe + "\"", "/f"};
    runner->capture("reg", add, succeeds());
    EXPECT_TRUE(system::set_autostart(true));

    runner->capture("reg", add, exits(1, "", "ERROR: Access is denied.\r\n"));
    auto refused = system::set_autostart(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "platform error: windows platform error: reg.exe returned exit code: 1: ERROR: "
              "Access is denied.");

    runner->capture("reg", {"query", kSettings, "/v", "ProxyEnable"}, cannot_start("no reg"));
    auto proxy = system::set_system_proxy(true, "127.0.0.1", 2080);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().display(),
              "platform error: windows platform error: reg.exe failed: no reg");
    EXPECT_FALSE(std::filesystem::exists(env.backup()));

    runner->wait("powershell",
                 {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                  windows::join_script(windows::tun_route_script_statements())},
                 cannot_start());
    EXPECT_FALSE(system::tun_route_ready());
}

// Wine's "reg" ends with exit code 1 for a value that does not exist, as Windows' does; the key
// listing then tells it from a read that failed.
TEST(WindowsRegistryTool, ReadsWhatItWroteAndTellsAMissingValue) {
    auto& runner = *system_program_runner();
    const std::string name = "ZilvoTestValue";
    // What failed is printed: the harness tells Wine's own failures to start a process by it.
    auto added =
        windows::run_reg(runner, windows::reg_add(kSettings, name, "REG_SZ", "corp:3128 x"));
    ASSERT_TRUE(added) << added.error().display();
    auto read = windows::read_reg_value(runner, name);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->value_or("<none>"), "corp:3128 x");

    const std::vector<std::string> remove{"delete", kSettings, "/v", name, "/f"};
    auto removed = runner.run_and_capture("reg", remove);
    ASSERT_TRUE(removed && removed->status.success());
    auto missing = windows::read_reg_value(runner, name);
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace zilvo::platform
