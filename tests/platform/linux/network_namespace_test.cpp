// The Linux network layer against the real "ip", inside a network namespace of the test's own:
// the host's network is never touched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/linux/desktop_settings.hpp"
#include "platform/linux/network.hpp"
#include "platform/test_env.hpp"
#include "support/fake_core/private_network.hpp"

namespace zilvo::platform::linux_platform {
namespace {

using namespace std::chrono_literals;

// Runs "ip" inside the namespace held by `holder`; any other program counts as not installed, so
// nothing else of the machine is read or changed.
class NamespaceRunner final : public ProgramRunner {
  public:
    explicit NamespaceRunner(std::int64_t holder) : holder_(std::to_string(holder)) {}

    // Enters the holder's user namespace (-U) as well as its network namespace (-n), because the
    // rights to change that network come from the user namespace. The mount namespace is not
    // entered, so the "ip" that runs is the machine's own.
    std::expected<CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) override {
        if (program != "ip") {
            return std::unexpected(std::string("No such file or directory"));
        }
        std::vector<std::string> command{"-t", holder_, "-U", "-n", "--preserve-credentials", "ip"};
        command.insert(command.end(), args.begin(), args.end());
        return system_program_runner()->run_and_capture("nsenter", command);
    }

    // Refuses even "ip": only commands whose output is captured reach the namespace.
    std::expected<process::ExitStatus, std::string> run_and_wait(
        std::string_view, std::span<const std::string>) override {
        return std::unexpected(std::string("No such file or directory"));
    }

    // Runs `ip args...` in the namespace and expects success.
    void ip(std::vector<std::string> args) {
        // A failed ASSERT returns from this helper only, so the calling test is marked as failed
        // but carries on.
        auto run = run_and_capture("ip", args);
        ASSERT_TRUE(run) << run.error();
        ASSERT_TRUE(run->status.success()) << run->standard_error;
    }

  private:
    std::string holder_;
};

// Gives each test a network of its own, kept alive by a sleeping child process. SetUp starts the
// child and creates the runner once the namespace exists; TearDown ends the child, and the devices
// and routes made inside go away with the namespace.
class NetworkNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists("/dev/net/tun")) {
            GTEST_SKIP() << "no TUN device support here";
        }
        process::Options options;
        options.stdin_stream = process::Stdio::null();
        options.stdout_stream = process::Stdio::null();
        options.stderr_stream = process::Stdio::null();
        // The child sleeps for an hour, so without this it would outlive a test program that
        // crashed before TearDown.
        options.kill_with_parent = true;
        // -r maps the current user to root in a new user namespace, which lets an ordinary user
        // create the network namespace (-n). unshare then becomes sleep without changing its
        // process id, so the id of this child is the one to enter.
        auto holder = process::spawn({"unshare", "-rn", "sleep", "3600"}, options);
        ASSERT_TRUE(holder) << holder.error().display();
        holder_.emplace(std::move(*holder));
        // Wait until the holder has its own namespace (or has failed to make one).
        const auto ours = std::filesystem::read_symlink("/proc/self/ns/net");
        const auto ns = "/proc/" + std::to_string(holder_->id()) + "/ns/net";
        // Polls for at least 2000 * 5 ms = 10 seconds before giving up.
        for (int i = 0; i < 2000; ++i) {
            std::error_code error;
            const auto theirs = std::filesystem::read_symlink(ns, error);
            // The link text identifies the namespace. Until unshare has done its work the child
            // still shows ours, and entering it then would run the tests on the host's network.
            if (!error && theirs != ours) {
                runner_.emplace(holder_->id());
                return;
            }
            // An exit status here means unshare failed, which is a limit of the machine and so a
            // skip. An error from try_wait itself counts as still running.
            if (holder_->try_wait().value_or(std::nullopt)) {
                GTEST_SKIP() << "user and network namespaces are not available here";
            }
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "the namespace holder never got its namespace";
    }

    void TearDown() override {
        // GoogleTest calls TearDown after a skipped or failed SetUp too, when there may be no
        // child to end.
        if (holder_) {
            (void)holder_->kill();
            (void)holder_->wait(20s);
        }
    }

    // Valid only after SetUp has created the runner; a skip or fatal failure there keeps the test
    // body from running.
    NamespaceRunner& runner() { return *runner_; }

    // If the command cannot be run, its error text is returned, so checks for routes that must
    // remain fail and print the cause.
    std::string tunnel_routes() {
        auto run = runner().run_and_capture(
            "ip",
            std::vector<std::string>{"-4", "route", "show", "table", "all", "dev", "zilvo-tun0"});
        return run ? run->standard_output : run.error();
    }

    void add_tunnel() {
        runner().ip({"tuntap", "add", "dev", "zilvo-tun0", "mode", "tun"});
        runner().ip({"addr", "add", "198.18.77.1/30", "dev", "zilvo-tun0"});
        runner().ip({"link", "set", "zilvo-tun0", "up"});
    }

    testing::PlatformEnv env;
    std::optional<process::Child> holder_;
    std::optional<NamespaceRunner> runner_;
};

TEST_F(NetworkNamespace, WithoutTheDeviceNothingIsReadyAndNothingNeedsCleaning) {
    EXPECT_FALSE(tun_route_ready(runner()));
    // A missing device makes "ip" exit with an error, yet the repair must report success.
    EXPECT_TRUE(repair_network_state(runner()));
}

TEST_F(NetworkNamespace, TheUpperHalfRouteAloneIsNotReady) {
    add_tunnel();
    EXPECT_FALSE(tun_route_ready(runner()));
    runner().ip({"route", "add", "128.0.0.0/1", "dev", "zilvo-tun0"});
    EXPECT_FALSE(tun_route_ready(runner()));
    runner().ip({"route", "add", "0.0.0.0/1", "dev", "zilvo-tun0"});
    EXPECT_TRUE(tun_route_ready(runner()));
}

TEST_F(NetworkNamespace, RepairRemovesTheDefaultRoutesInEveryTable) {
    add_tunnel();
    runner().ip({"route", "add", "0.0.0.0/1", "dev", "zilvo-tun0"});
    runner().ip({"route", "add", "128.0.0.0/1", "dev", "zilvo-tun0"});
    // A delete that names no table looks in the main one, so this route goes only if the repair
    // passes on the table it was listed in.
    runner().ip({"route", "add", "default", "dev", "zilvo-tun0", "table", "2022"});
    runner().ip({"route", "add", "10.9.0.0/16", "dev", "zilvo-tun0"});
    // Without this check, "not ready" after the repair could be true simply because the routes
    // were never in place.
    ASSERT_TRUE(tun_route_ready(runner()));

    EXPECT_TRUE(repair_network_state(runner()));
    EXPECT_FALSE(tun_route_ready(runner()));
    const auto left = tunnel_routes();
    EXPECT_EQ(left.find("0.0.0.0/1"), std::string::npos) << left;
    EXPECT_EQ(left.find("128.0.0.0/1"), std::string::npos) << left;
    EXPECT_EQ(left.find("default"), std::string::npos) << left;
    // Routes to particular networks stay, both the one added by hand and the kernel's own for the
    // device address.
    EXPECT_NE(left.find("10.9.0.0/16"), std::string::npos) << left;
    EXPECT_NE(left.find("198.18.77.0/30"), std::string::npos) << left;
}

TEST_F(NetworkNamespace, TheReportShowsTheTunnelDevice) {
    add_tunnel();
    runner().ip({"route", "add", "0.0.0.0/1", "dev", "zilvo-tun0"});
    const auto report = network_diagnostics_snapshot(runner());
    // Cuts the report before the general route listing, which would also show these lines and hide
    // their absence from the tunnel section.
    const auto section = report.substr(0, report.find("=== ip route ==="));
    EXPECT_NE(section.find("198.18.77.1/30"), std::string::npos) << report;
    EXPECT_NE(section.find("\n0.0.0.0/1 "), std::string::npos) << report;
    EXPECT_NE(report.find("=== ZILVO adapters ===\n"), std::string::npos);
    // The runner refuses resolvectl, and the report must carry that error as text instead of
    // stopping.
    EXPECT_NE(report.find("failed to run resolvectl: No such file or directory"),
              std::string::npos);
}

// Whether a repair would change anything, told in this process from the kernel and the settings:
// anything of ours left behind (a backup, our proxy, the tunnel device) says it would.
TEST(NothingToRepair, OnlyWhenNoBackupNoProxyOfOursAndNoTunnelDevice) {
    // nothing_to_repair() takes no runner and looks at the network of this very process, so the
    // process itself has to be in a private one.
    if (!private_network::enter())
        return;
    if (!std::filesystem::exists("/dev/net/tun")) {
        GTEST_SKIP() << "no TUN device support here";
    }
    auto ip = [](std::vector<std::string> args) {
        auto run = process::run_and_capture(args);
        ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_text : "");
    };
    struct Case {
        const char* name;
        std::function<void(testing::PlatformEnv&)> arrange;
        bool nothing;
    };
    // The backup counts by being there: "{}" could not be restored from, yet it still needs a
    // repair. Port 2080 with another host is not ours. Without APPDATA the answer is also false,
    // so a repair is not ruled out.
    const std::vector<Case> cases{
        {"nothing of ours", [](testing::PlatformEnv&) {}, true},
        {"a proxy backup",
         [](testing::PlatformEnv& env) { testing::write_file(env.backup(), "{}"); }, false},
        {"our proxy without a backup",
         [](testing::PlatformEnv&) {
             testing::put_setting(testing::kProxySchema, "mode", "manual");
             testing::put_setting(testing::kHttpSchema, "host", "127.0.0.1");
             testing::put_setting(testing::kHttpSchema, "port", "2080");
         },
         false},
        {"someone else's proxy",
         [](testing::PlatformEnv&) {
             testing::put_setting(testing::kProxySchema, "mode", "manual");
             testing::put_setting(testing::kHttpSchema, "host", "corp.example");
             testing::put_setting(testing::kHttpSchema, "port", "2080");
         },
         true},
        {"the tunnel device",
         [&](testing::PlatformEnv&) {
             ip({"ip", "tuntap", "add", "dev", std::string(kTunnelDevice), "mode", "tun"});
         },
         false},
        {"no data folder", [](testing::PlatformEnv&) { ::unsetenv("APPDATA"); }, false},
    };
    for (const auto& c : cases) {
        // A new environment for each case keeps one case's backup and proxy values out of the
        // next. The device is deleted after each case with the result ignored, since most cases
        // never create it.
        testing::PlatformEnv env;
        c.arrange(env);
        EXPECT_EQ(nothing_to_repair(), c.nothing) << c.name;
        (void)process::run_and_capture({"ip", "link", "del", std::string(kTunnelDevice)});
    }
}

}  // namespace
}  // namespace zilvo::platform::linux_platform
