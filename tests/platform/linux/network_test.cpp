/*
 * Checks how the Linux network layer interprets the output of "ip" and "resolvectl", without
 * running either. Each test scripts the expected command lines with their answers in a
 * ScriptedRunner, passes it to the readiness check, the repair or the diagnostics report, and
 * compares the outcome. The readiness check and the repair both ask for the tunnel link first and
 * list its routes only if that succeeds, so the scripts follow this path. The same failing command
 * can mean "not ready", "nothing to do", an error or a line of text, depending on which function
 * ran it.
 */
#include "platform/linux/network.hpp"

#include <gtest/gtest.h>

#include "platform/scripted_runner.hpp"
#include "platform/test_env.hpp"
#include "support/set_aside_copies.hpp"

namespace zilvo::platform::linux_platform {
namespace {

using testing::cannot_start;
using testing::exits;
using testing::ScriptedRunner;
using testing::succeeds;

const std::vector<std::string> kLink{"-json", "link", "show", "dev", "zilvo-tun0"};
const std::vector<std::string> kRoutes{"-json", "-4",  "route", "show",
                                       "table", "all", "dev",   "zilvo-tun0"};
// The operstate is UNKNOWN although the device is usable, so readiness has to go by the UP flag
// and cannot wait for an operstate of UP.
const std::string kUp =
    R"([{"ifindex":7,"ifname":"zilvo-tun0","flags":["POINTOPOINT","NOARP","UP","LOWER_UP"],"operstate":"UNKNOWN"}])";
const std::string kDown =
    R"([{"ifindex":7,"ifname":"zilvo-tun0","flags":["POINTOPOINT","NOARP"],"operstate":"DOWN"}])";
const std::string kNoDevice = "Device \"zilvo-tun0\" does not exist.\n";

// Joins the entries into a JSON array. The text is longer than the opening bracket from the second
// entry on, which is when a comma is needed: entries a and b give [a,b].
std::string routes(std::initializer_list<std::string> entries) {
    std::string json = "[";
    for (const auto& entry : entries) {
        json += (json.size() > 1 ? "," : "") + entry;
    }
    return json + "]";
}

TEST(LinuxTunRouteReady, NeedsTheDeviceUpWithADefaultRoute) {
    struct Case {
        testing::Answer link;
        std::optional<testing::Answer> routes;  // asked only when the device is up
        bool ready;
    };
    const std::vector<Case> cases{
        {succeeds(kUp), succeeds(routes({R"({"dst":"default","dev":"zilvo-tun0"})"})), true},
        {succeeds(kUp),
         succeeds(routes({R"({"dst":"0.0.0.0/1","dev":"zilvo-tun0","table":"2022"})"})), true},
        {succeeds(kUp),
         succeeds(routes({R"({"dst":"128.0.0.0/1","dev":"zilvo-tun0"})",
                          R"({"dst":"198.18.77.0/30","dev":"zilvo-tun0"})"})),
         false},
        {succeeds(kUp), succeeds("[]"), false},
        {succeeds(kUp), exits(1, "", "Error"), false},
        {succeeds(kUp), succeeds("not json"), false},
        {succeeds(kDown), std::nullopt, false},
        {exits(1, "", kNoDevice), std::nullopt, false},
        {succeeds("[]"), std::nullopt, false},
        {cannot_start("No such file or directory"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        ScriptedRunner runner;
        runner.capture("ip", kLink, c.link);
        // For a device that is down or missing no route listing is scripted, since the link answer
        // has already settled the result.
        if (c.routes) {
            runner.capture("ip", kRoutes, *c.routes);
        }
        EXPECT_EQ(tun_route_ready(runner), c.ready);
    }
}

// The environment is needed besides the runner because a repair also deals with the proxy backup
// in the data folder.
class LinuxRepairNetworkState : public ::testing::Test {
  protected:
    testing::PlatformEnv env;
    ScriptedRunner runner;
};

TEST_F(LinuxRepairNetworkState, AMissingDeviceIsNothingToClean) {
    // "ip" did run and said the device does not exist, so the repair succeeds with no further
    // commands. Being unable to start "ip" is a failure instead, as ReportsAFailedCleanupStep
    // shows.
    runner.capture("ip", kLink, exits(1, "", kNoDevice));
    EXPECT_TRUE(repair_network_state(runner));
}

TEST_F(LinuxRepairNetworkState, RemovesTheDefaultRoutesInEveryTableAndRevertsTunnelDns) {
    runner.capture("ip", kLink, succeeds(kUp));
    runner.capture("ip", kRoutes,
                   succeeds(routes({R"({"dst":"default","dev":"zilvo-tun0","scope":"link"})",
                                    R"({"dst":"0.0.0.0/1","dev":"zilvo-tun0","table":"2022"})",
                                    R"({"dst":"128.0.0.0/1","dev":"zilvo-tun0","table":"main"})",
                                    R"({"dst":"10.0.0.0/8","dev":"zilvo-tun0"})"})));
    runner.capture("ip", {"-4", "route", "del", "default", "dev", "zilvo-tun0", "table", "main"},
                   succeeds());
    runner.capture("ip", {"-4", "route", "del", "0.0.0.0/1", "dev", "zilvo-tun0", "table", "2022"},
                   succeeds());
    runner.capture("ip",
                   {"-4", "route", "del", "128.0.0.0/1", "dev", "zilvo-tun0", "table", "main"},
                   succeeds());
    runner.capture("resolvectl", {"dns", "zilvo-tun0"},
                   succeeds("Link 7 (zilvo-tun0): 198.18.77.2 1.1.1.1\n"));
    runner.capture("resolvectl", {"revert", "zilvo-tun0"}, succeeds());
    EXPECT_TRUE(repair_network_state(runner));
}

TEST_F(LinuxRepairNetworkState, LeavesDnsAloneUnlessItNamesTheTunnelServer) {
    for (const auto& answer :
         {succeeds("Link 7 (zilvo-tun0): 198.18.77.20 1.1.1.1\n"),
          succeeds("Link 7 (zilvo-tun0):\n"), exits(1, "", "Failed to connect"),
          cannot_start("No such file or directory")}) {
        runner.capture("ip", kLink, succeeds(kUp));
        runner.capture("ip", kRoutes, succeeds("[]"));
        runner.capture("resolvectl", {"dns", "zilvo-tun0"}, answer);
        EXPECT_TRUE(repair_network_state(runner));
        // The runner is shared by all rounds, so every scripted answer must be used up before the
        // next round adds its own.
        EXPECT_EQ(runner.remaining(), 0u);
    }
}

TEST_F(LinuxRepairNetworkState, ReportsAFailedCleanupStep) {
    // runs[i] is answered by answers[i], so both lists need the same length.
    struct Case {
        std::vector<std::pair<std::string, std::vector<std::string>>> runs;
        std::vector<testing::Answer> answers;
        std::string error;
    };
    // The failures come at three depths: "ip" cannot start, a route delete is refused, and the DNS
    // revert is refused after the routes were handled. In the second case the route has no table
    // and is therefore deleted from main.
    const std::vector<Case> cases{
        {{{"ip", kLink}},
         {cannot_start("No such file or directory")},
         "ZILVO route cleanup failed: No such file or directory"},
        {{{"ip", kLink},
          {"ip", kRoutes},
          {"ip", {"-4", "route", "del", "default", "dev", "zilvo-tun0", "table", "main"}}},
         {succeeds(kUp), succeeds(routes({R"({"dst":"default"})"})),
          exits(2, "", "RTNETLINK answers: Operation not permitted\n")},
         "ZILVO route cleanup failed: RTNETLINK answers: Operation not permitted"},
        {{{"ip", kLink},
          {"ip", kRoutes},
          {"resolvectl", {"dns", "zilvo-tun0"}},
          {"resolvectl", {"revert", "zilvo-tun0"}}},
         {succeeds(kUp), succeeds("[]"), succeeds("Link 7 (zilvo-tun0): 198.18.77.2\n"),
          exits(1, "", "Failed to revert interface configuration: Access denied\n")},
         "ZILVO route cleanup failed: Failed to revert interface configuration: Access denied"},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            runner.capture(c.runs[i].first, c.runs[i].second, c.answers[i]);
        }
        auto result = repair_network_state(runner);
        ASSERT_FALSE(result);
        // display() puts the platform prefix before the message. The line break that ends the
        // command's error output is gone from the message.
        EXPECT_EQ(result.error().display(), "linux platform error: " + c.error);
    }
}

// A damaged backup no longer fails the repair: it is set aside, and the clean-up's own failure is
// what the repair reports.
TEST_F(LinuxRepairNetworkState, ADamagedBackupIsSetAsideWhileTheCleanupStillRuns) {
    // JSON cut off after the colon, so there is no mode to restore.
    testing::write_file(env.backup(), "{\"mode\":");
    runner.capture("ip", kLink, succeeds(kUp));
    runner.capture("ip", kRoutes, succeeds(routes({R"({"dst":"default"})"})));
    // The refused delete shows that the route clean-up is still reached after the backup was found
    // damaged, and its error is the one returned.
    runner.capture("ip", {"-4", "route", "del", "default", "dev", "zilvo-tun0", "table", "main"},
                   exits(2, "", "denied"));
    auto result = repair_network_state(runner);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "ZILVO route cleanup failed: denied");
    EXPECT_FALSE(std::filesystem::exists(env.backup()));
    // The copy holds exactly the bytes of the damaged file, so nothing of it is lost.
    EXPECT_EQ(set_aside_copies::held_beside(env.backup()), std::vector<std::string>{"{\"mode\":"});
}

TEST(LinuxNetworkDiagnosticsSnapshot, HasSixSectionsAndKeepsFailures) {
    ScriptedRunner runner;
    // When this fails, the section consists of the "not found" line alone, and the device's
    // addresses and routes are not asked for.
    runner.capture("ip", {"link", "show", "dev", "zilvo-tun0"}, exits(1, "", kNoDevice));
    // This answer has no line break at its end, yet the report shows one before the next heading,
    // so it is added where missing. Answers that already end in one do not get a second.
    runner.capture("ip", {"route", "show", "table", "all"},
                   succeeds("default via 10.0.0.1 dev eth0"));
    runner.capture("ip", {"addr", "show"}, succeeds("1: lo: <LOOPBACK,UP>\n"));
    // A program that cannot start is reported as "failed to run" with its name and the cause,
    // whereas one that ran and failed, like the default route query below, contributes its own
    // error output.
    runner.capture("resolvectl", {"status"}, cannot_start("No such file or directory"));
    runner.capture("ip", {"-4", "route", "show", "default", "table", "all"},
                   exits(1, "", "Error\n"));
    runner.capture("ip", {"-details", "link", "show", "type", "tun"}, succeeds(""));
    EXPECT_EQ(network_diagnostics_snapshot(runner),
              "=== ZILVO adapter and IPv4 routes ===\n"
              "ZILVO adapter not found\n"
              "=== ip route ===\n"
              "default via 10.0.0.1 dev eth0\n"
              "=== ip addr ===\n"
              "1: lo: <LOOPBACK,UP>\n"
              "=== resolvectl status ===\n"
              "failed to run resolvectl: No such file or directory\n"
              "=== default routes ===\n"
              "Error\n"
              "=== ZILVO adapters ===\n");
}

TEST(LinuxNetworkDiagnosticsSnapshot, ShowsTheTunnelDeviceWhenPresent) {
    ScriptedRunner runner;
    // Used only to learn that the device exists: its output is not repeated in the first section,
    // which begins with the address listing.
    runner.capture("ip", {"link", "show", "dev", "zilvo-tun0"}, succeeds("7: zilvo-tun0\n"));
    runner.capture("ip", {"addr", "show", "dev", "zilvo-tun0"}, succeeds("inet 198.18.77.1/30\n"));
    runner.capture("ip", {"-4", "route", "show", "table", "all", "dev", "zilvo-tun0"},
                   succeeds("0.0.0.0/1 dev zilvo-tun0\n"));
    for (const auto& args : std::vector<std::vector<std::string>>{{"route", "show", "table", "all"},
                                                                  {"addr", "show"}}) {
        runner.capture("ip", args, succeeds());
    }
    runner.capture("resolvectl", {"status"}, succeeds());
    runner.capture("ip", {"-4", "route", "show", "default", "table", "all"}, succeeds());
    runner.capture("ip", {"-details", "link", "show", "type", "tun"}, succeeds("7: zilvo-tun0\n"));
    const auto report = network_diagnostics_snapshot(runner);
    // Addresses come before routes and the next heading follows directly, with no blank line
    // between them.
    EXPECT_TRUE(
        report.starts_with("=== ZILVO adapter and IPv4 routes ===\n"
                           "inet 198.18.77.1/30\n0.0.0.0/1 dev zilvo-tun0\n=== ip route ===\n"))
        << report;
}

}  // namespace
}  // namespace zilvo::platform::linux_platform
