// The core supervisor as a real process (the test host program, and the client itself for its
// switch), in a private network namespace of each test's own.

#include "engine/core_supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/core_process_fixture.hpp"
#include "engine/xray_process.hpp"
#include "platform/process_job.hpp"
#include "platform/process_watch.hpp"
#include "platform/single_instance.hpp"
#include "supervisor_host_path.hpp"
#include "support/fake_core/private_network.hpp"
#include "support/test_guards.hpp"

namespace zilvo::xray_process {
namespace {

using namespace core_process_testing;

// Inside the private network, once more in a mount namespace of its own (owned by that user
// namespace, so the network stays the same), for a test that mounts over a file of its own.
bool enter_private_mounts() {
    constexpr const char* kInside = "ZILVO_TEST_SUPERVISOR_MOUNTS";
    const std::string ours = fs::read_symlink("/proc/self/ns/mnt").string();
    if (const char* outer = std::getenv(kInside); outer != nullptr) {
        EXPECT_NE(ours, outer) << "not in a private mount namespace";
        return ours != outer;
    }
    namespace_rerun::run_current_test("-m", kInside, ours, "mount");
    return false;
}

// A supervisor started by hand, output captured, input a pipe unless given otherwise.
struct Supervisor {
    explicit Supervisor(std::vector<std::string> args = {std::string(kSupervisorSwitch)},
                        const char* program = ZILVO_SUPERVISOR_HOST_PATH,
                        process::Stdio input = process::Stdio::piped()) {
        args.insert(args.begin(), program);
        process::Options options;
        options.stdin_stream = input;
        options.stdout_stream = process::Stdio::piped();
        options.stderr_stream = process::Stdio::piped();
        auto spawned = process::spawn(args, options);
        EXPECT_TRUE(spawned) << spawned.error().display();
        child.emplace(std::move(*spawned));
    }
    // Ends its input (unless already closed) and collects what it printed and its exit.
    process::Output finish() {
        auto output = child->collect_output(60s);
        EXPECT_TRUE(output) << output.error().display();
        return output ? *output : process::Output{process::ExitStatus::exited(255), {}, {}};
    }
    std::optional<process::Child> child;
};

class SupervisorTest : public CoreProcessTest {
  protected:
    // The first core start, once the supervisor has made it.
    Start core_start() {
        EXPECT_TRUE(fake_core_harness::eventually([&] { return !starts().empty(); }));
        return starts().empty() ? Start{} : starts()[0];
    }
};

TEST_F(SupervisorTest, EndOfInputOrAByteEndsTheCoreAndTheSupervisorRestoresTheNetwork) {
    if (!private_network::enter())
        return;
    for (const bool send_byte : {false, true}) {
        fs::remove(record_path());
        write_runtime_config();  // each supervisor deletes the one it started with
        point_proxy_at_core();
        Supervisor supervisor;
        const Start core = core_start();
        ASSERT_TRUE(alive(core.pid));
        if (send_byte) {
            ASSERT_TRUE(supervisor.child->write_stdin("x"));
        }
        const auto output = supervisor.finish();
        EXPECT_EQ(output.status, process::ExitStatus::exited(0)) << output.stderr_text;
        EXPECT_EQ(output.stderr_text, "");
        EXPECT_TRUE(gone_eventually(core.pid));
        EXPECT_TRUE(proxy_restored());
    }
}

TEST_F(SupervisorTest, WithoutUsableInputTheCoreIsEndedAtOnce) {
    if (!private_network::enter())
        return;
    write_runtime_config();
    Supervisor supervisor({std::string(kSupervisorSwitch)}, ZILVO_SUPERVISOR_HOST_PATH,
                          process::Stdio::null());
    const auto output = supervisor.finish();
    EXPECT_EQ(output.status, process::ExitStatus::exited(0)) << output.stderr_text;
    for (const auto& start : starts()) {
        EXPECT_TRUE(gone_eventually(start.pid));
    }
}

TEST_F(SupervisorTest, ACoreThatEndsByItselfPassesItsCodeOnAfterTheRestore) {
    if (!private_network::enter())
        return;
    write_runtime_config();
    script({{"run", {{"exit_code", 23}, {"exit_after_ms", 200}}}});
    point_proxy_at_core();
    Supervisor supervisor;
    const auto code = supervisor.child->wait(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, process::ExitStatus::exited(23));
    EXPECT_TRUE(proxy_restored());
}

TEST_F(SupervisorTest, AFailedRestoreAfterTheCoreEndedIsAnError) {
    if (!private_network::enter() || !enter_private_mounts())
        return;
    write_runtime_config();
    script({{"run", {{"exit_code", 23}, {"exit_after_ms", 200}}}});
    fs::create_directories(env.data_folder());
    const fs::path backup = env.data_folder() / "proxy-state.json";
    fake_core_harness::write_file(backup, "{damaged");
    // Nor can the damaged backup be set aside: a mount point cannot be renamed (EBUSY), whatever
    // name is free beside it.
    ASSERT_EQ(::mount(backup.c_str(), backup.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    Supervisor supervisor;
    const auto output = supervisor.finish();
    EXPECT_EQ(output.status, process::ExitStatus::exited(1));
    EXPECT_TRUE(output.stderr_text.starts_with(
        "ZILVO VPN core supervisor: platform error: linux platform error: cannot restore "
        "previous proxy settings: "))
        << output.stderr_text;
}

// The configuration holds the server's credentials: once its core has ended, the supervisor
// deletes the file it started the core with, whatever ended the core, but never a file the next
// attempt has written at that path since.
TEST_F(SupervisorTest, OnceTheCoreHasEndedItsConfigurationIsDeletedUnlessReplaced) {
    if (!private_network::enter())
        return;
    struct Case {
        const char* name;
        bool core_ends_itself;
        bool replaced;
    };
    for (const auto& c : {Case{"stop request", false, false}, Case{"core ended", true, false},
                          Case{"replaced meanwhile", false, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(record_path());
        script(c.core_ends_itself ? Json{{"run", {{"exit_code", 3}, {"exit_after_ms", 300}}}}
                                  : Json::object());
        const fs::path config = write_runtime_config();
        Supervisor supervisor;
        core_start();
        std::string next;
        if (c.replaced) {
            auto written = xray_config_builder::XrayConfigBuilder{}.write_config(
                Json{{"log", {{"loglevel", "warning"}}}});
            ASSERT_TRUE(written) << written.error();
            next = fake_core_harness::read_file(config);
        }
        if (c.core_ends_itself) {
            EXPECT_EQ(supervisor.child->wait(60s), process::ExitStatus::exited(3));
        } else {
            const auto output = supervisor.finish();
            EXPECT_EQ(output.status, process::ExitStatus::exited(0)) << output.stderr_text;
        }
        if (c.replaced) {
            EXPECT_EQ(fake_core_harness::read_file(config), next);
        } else {
            EXPECT_FALSE(fs::exists(config));
        }
    }
}

// A core that ends at once can be gone before the supervisor ties it to its job; here it has
// certainly ended first, whether its exit has been collected yet or not.
struct EndedFirstCase {
    const char* name;
    const char* script;
    bool collected;
    int code;
};

class CoreEndedBeforeItWasTied : public ::testing::TestWithParam<EndedFirstCase> {};

TEST_P(CoreEndedBeforeItWasTied, PassesTheCoresOwnCodeOn) {
    const auto& c = GetParam();
    process::Options options;
    options.stdin_stream = process::Stdio::null();
    platform::process_job::prepare(options);
    auto core = process::spawn({"/bin/sh", "-c", c.script}, options);
    ASSERT_TRUE(core) << core.error().display();
    if (c.collected) {
        ASSERT_TRUE(core->wait(60s));
    } else {
        ASSERT_TRUE(platform::testing::ends_soon(core->id()));  // a zombie, not reaped
    }
    const cancel::CancelToken stop_request;
    const auto run = run_started_core(*core, stop_request);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->code, c.code);
    EXPECT_EQ(run->error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, CoreEndedBeforeItWasTied,
                         ::testing::Values(EndedFirstCase{"collected", "exit 3", true, 3},
                                           EndedFirstCase{"not_collected", "exit 23", false, 23},
                                           EndedFirstCase{"code_zero", "exit 0", true, 0},
                                           EndedFirstCase{"killed", "kill -TERM $$", true,
                                                          128 + SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// A core that still runs but cannot be tied is not run untied: it is ended, and the reason is
// the supervisor's error.
TEST(CoreThatCannotBeTied, IsEndedAndTheReasonReported) {
    process::Options options;
    options.stdin_stream = process::Stdio::null();
    auto core = process::spawn({"/bin/sh", "-c", "exec sleep 600"}, options);  // not prepared
    ASSERT_TRUE(core) << core.error().display();
    const cancel::CancelToken stop_request;
    const auto run = run_started_core(*core, stop_request);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "child process does not lead its own process group");
    const auto ended = core->try_wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, process::ExitStatus::killed_by(SIGKILL));
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(SupervisorTest&)> arrange;
    process::ExitStatus status;
    std::string error_output;
};

class SupervisorRefusal : public SupervisorTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SupervisorRefusal, StartsNoCore) {
    if (!private_network::enter())
        return;
    const auto& c = GetParam();
    write_runtime_config();
    std::optional<platform::SingleInstance> held;
    if (c.arrange) {
        c.arrange(*this);
    }
    if (std::string(c.name) == "another_supervisor_runs") {
        held.emplace(*platform::SingleInstance::acquire(test_guards::kSupervisor));
    }
    Supervisor supervisor(c.args);
    const auto output = supervisor.finish();
    EXPECT_EQ(output.status, c.status) << output.stderr_text;
    EXPECT_EQ(output.stderr_text, c.error_output);
    EXPECT_TRUE(starts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SupervisorRefusal,
    ::testing::Values(
        RefusalCase{"further_argument",
                    {"--zilvo-core-supervisor", ""},
                    {},
                    process::ExitStatus::exited(2),
                    ""},
        // Not the switch: the host's own start-up goes on (code 64).
        RefusalCase{"second_argument",
                    {"other", "--zilvo-core-supervisor"},
                    {},
                    process::ExitStatus::exited(64),
                    ""},
        RefusalCase{
            "other_case", {"--ZILVO-core-supervisor"}, {}, process::ExitStatus::exited(64), ""},
        RefusalCase{"no_appdata",
                    {"--zilvo-core-supervisor"},
                    [](SupervisorTest& t) { t.env.unset("APPDATA"); },
                    process::ExitStatus::exited(1),
                    "ZILVO VPN core supervisor: desktop data directory unavailable\n"},
        RefusalCase{"another_supervisor_runs",
                    {"--zilvo-core-supervisor"},
                    {},
                    process::ExitStatus::exited(1),
                    "ZILVO VPN core supervisor: ZILVO VPN is already running\n"},
        RefusalCase{"no_core",
                    {"--zilvo-core-supervisor"},
                    [](SupervisorTest& t) {
                        t.env.set("ZILVO_RESOURCE_DIR", (t.env.root() / "none").string());
                    },
                    process::ExitStatus::exited(1),
                    "ZILVO VPN core supervisor: xray process error: packaged Xray binary not "
                    "found\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, KillingTheSupervisorTakesTheCoreWithItAndRestoresNothing) {
    if (!private_network::enter())
        return;
    write_runtime_config();
    point_proxy_at_core();
    Supervisor supervisor;
    const Start core = core_start();
    ASSERT_TRUE(alive(core.pid));
    ASSERT_TRUE(supervisor.child->kill());
    EXPECT_TRUE(gone_eventually(core.pid));
    EXPECT_TRUE(fs::exists(env.data_folder() / "proxy-state.json"));  // left for the repair
    const auto output = supervisor.finish();
    EXPECT_EQ(output.status, process::ExitStatus::killed_by(SIGKILL));
}

TEST_F(SupervisorTest, ATunnelCoreMakesARealAdapterThatTheRestoreCleansUp) {
    if (!private_network::enter())
        return;
    if (!fs::exists("/dev/net/tun")) {
        GTEST_SKIP() << "no TUN device support here";
    }
    // Each supervisor deletes the configuration it started with.
    const auto write_tunnel_config = [] {
        const auto path = xray_config_builder::XrayConfigBuilder::runtime_config_path();
        fs::create_directories(path->parent_path());
        fake_core_harness::write_file(
            *path, fake_core_harness::document(fake_core_harness::tun_inbound(),
                                               fake_core_harness::reality_outbound())
                       .dump(2));
    };
    write_tunnel_config();
    auto adapter_exists = [] {
        auto link = process::run_and_capture({"ip", "link", "show", "dev", "zilvo-tun0"});
        return link && link->status.success();
    };

    // A core that ends normally takes its adapter with it.
    {
        Supervisor supervisor;
        ASSERT_TRUE(
            fake_core_harness::eventually([] { return platform::system::tun_route_ready(); }));
        EXPECT_EQ(supervisor.finish().status, process::ExitStatus::exited(0));
        EXPECT_FALSE(adapter_exists());
    }
    // One that leaves its adapter behind when it dies: the supervisor removes its routes.
    fs::remove(record_path());
    script({{"run", {{"tunnel_persist", true}}}});
    write_tunnel_config();
    Supervisor supervisor;
    ASSERT_TRUE(fake_core_harness::eventually([] { return platform::system::tun_route_ready(); }));
    ::kill(core_start().pid, SIGKILL);
    const auto ended = supervisor.child->wait(60s);  // its input stays open
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, process::ExitStatus::exited(128 + SIGKILL));
    EXPECT_TRUE(adapter_exists());
    EXPECT_FALSE(platform::system::tun_route_ready());
    (void)process::run_and_capture({"ip", "tuntap", "del", "dev", "zilvo-tun0", "mode", "tun"});
}

TEST_F(SupervisorTest, TheClientTakesTheSwitchBeforeItsSingleInstanceGuard) {
    if (!private_network::enter())
        return;
    write_runtime_config();
    // A running interface process holds its own name; the supervisor must not care.
    auto interface = platform::SingleInstance::acquire("Global\\ZILVO VPN Desktop");
    ASSERT_TRUE(interface);
    Supervisor extra({"--zilvo-core-supervisor", "x"}, ZILVO_CLIENT_PATH);
    EXPECT_EQ(extra.finish().status, process::ExitStatus::exited(2));

    Supervisor supervisor({"--zilvo-core-supervisor"}, ZILVO_CLIENT_PATH);
    const Start core = core_start();
    // The client's supervisor holds the product's own guard, not a test's.
    EXPECT_FALSE(platform::SingleInstance::acquire(kSupervisorMutex));
    EXPECT_TRUE(platform::SingleInstance::acquire(test_guards::kSupervisor));
    const auto output = supervisor.finish();
    EXPECT_EQ(output.status, process::ExitStatus::exited(0)) << output.stderr_text;
    EXPECT_TRUE(gone_eventually(core.pid));
}

// The supervisor's own program: the client's switch and guard, and a process without the window's
// libraries, which the client's program maps at every start.
TEST_F(SupervisorTest, TheSupervisorProgramRunsTheCoreWithoutTheWindowsLibraries) {
    if (!private_network::enter())
        return;
    write_runtime_config();
    Supervisor extra({"--zilvo-core-supervisor", "x"}, ZILVO_SUPERVISOR_PROGRAM_PATH);
    EXPECT_EQ(extra.finish().status, process::ExitStatus::exited(2));
    Supervisor bare({}, ZILVO_SUPERVISOR_PROGRAM_PATH);
    const auto refused = bare.finish();
    EXPECT_EQ(refused.status, process::ExitStatus::exited(2));
    EXPECT_TRUE(starts().empty());

    Supervisor supervisor({"--zilvo-core-supervisor"}, ZILVO_SUPERVISOR_PROGRAM_PATH);
    const Start core = core_start();
    EXPECT_EQ(parent_of(core.pid), supervisor.child->id());
    EXPECT_FALSE(platform::SingleInstance::acquire(kSupervisorMutex));
    EXPECT_EQ(window_libraries(static_cast<int>(supervisor.child->id())),
              std::vector<std::string>{});
    const auto output = supervisor.finish();
    EXPECT_EQ(output.status, process::ExitStatus::exited(0)) << output.stderr_text;
    EXPECT_TRUE(gone_eventually(core.pid));
}

}  // namespace
}  // namespace zilvo::xray_process
