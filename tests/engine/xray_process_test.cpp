// The core process handle against the fake core and a real supervisor process. Tests that start a
// supervisor run in a private network namespace: the supervisor's name and the tunnel clean-up
// are then the test's own.

#include "engine/xray_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/core_process_fixture.hpp"
#include "platform/single_instance.hpp"
#include "supervisor_host_path.hpp"
#include "support/fake_core/private_network.hpp"
#include "support/set_aside_copies.hpp"
#include "support/test_guards.hpp"

namespace zilvo::xray_process {
namespace {

using namespace core_process_testing;

// Short waits only where the limit itself is under test; a wait that ends with the process may
// be long.
Limits quick_stop() {
    // The kill test measures stop_grace as a lower bound, so it is kept short here. kill_wait
    // stays long because it ends as soon as the killed process is gone.
    Limits limits;
    limits.stop_grace = 300ms;
    limits.kill_wait = 30s;
    return limits;
}

// The product's start check; waits that end with the supervisor made long for a busy machine.
Limits patient() {
    Limits limits;
    limits.stop_grace = 60s;
    limits.kill_wait = 30s;
    return limits;
}

// Names the test's supervisor program explicitly. A handle built from limits alone looks for the
// supervisor beside the running executable instead, which has its own test below.
XrayProcess supervised(Limits limits = patient()) {
    return XrayProcess(limits, fs::path(ZILVO_SUPERVISOR_HOST_PATH));
}

// --- configuration test -------------------------------------------------------------------------

struct CheckCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    Json test_script;
    // The text after the "xray process error: " prefix, compared whole.
    std::optional<std::string> error;  // none: valid
};

class ConfigCheck : public CoreProcessTest, public ::testing::WithParamInterface<CheckCase> {};

// Scripts the fake core's answer to a -test run, lets check_config() run it, then compares the
// result and the recorded command line. The comparison is exact, so a change in trimming, joining
// or redaction shows up as a different text.
TEST_P(ConfigCheck, EndsAsTheCoreSays) {
    const auto& c = GetParam();
    script({{"test", c.test_script}});
    const fs::path config = write_runtime_config();
    Limits limits;
    // The hanging core is the only case that waits out the limit; the others end with the core.
    limits.check_timeout = c.test_script.contains("hang") ? 1s : 60s;
    auto checked = XrayProcess(limits).check_config(config);
    if (c.error) {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(), "xray process error: " + *c.error);
        // The cancelled flag is kept for a token that was cancelled; a failing core and a timeout
        // must both leave it false.
        EXPECT_FALSE(checked.error().cancelled);
    } else {
        EXPECT_TRUE(checked) << checked.error().display();
    }
    // One record means the check asked the core once and did not try again after a failure or a
    // timeout.
    const auto runs = starts();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"run", "-test", "-config", config.string()}));
    // For the hanging case this shows that the timeout also ended the process, since that core
    // does not end by itself.
    EXPECT_TRUE(gone_eventually(runs[0].pid));
}

// In output_then_errors the two streams are trimmed separately and then joined, output first, with
// nothing between: "  bad outbound\n" and "\tno route \n" give "bad outboundno route". Trimming
// after the join would leave the line break and the tab in the middle. A core that fails without a
// word gives a message that ends right after the colon and space.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigCheck,
    ::testing::Values(
        CheckCase{"valid", Json::object(), std::nullopt},
        CheckCase{"silent_failure", {{"exit_code", 1}}, "xray check failed: "},
        CheckCase{"output_then_errors",
                  {{"exit_code", 1}, {"output", "  bad outbound\n"}, {"stderr", "\tno route \n"}},
                  "xray check failed: bad outboundno route"},
        CheckCase{"secrets_redacted",
                  {{"exit_code", 23}, {"output", "id 5f3c1b2a-8d4e-4f6a-9b0c-1d2e3f405162"}},
                  "xray check failed: id [REDACTED_UUID]"},
        CheckCase{"hangs", {{"hang", true}}, "xray check timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cancels from a second thread while the check is waiting for a hanging core. If the token were
// ignored, the check could end only at its time limit, with the cancelled flag false.
TEST_F(CoreProcessTest, ACancelledCheckReturnsAtOnceAndEndsTheCore) {
    script({{"test", {{"hang", true}}}});
    const fs::path config = write_runtime_config();
    cancel::CancelToken token;
    std::thread canceller([&] {
        // Waits for the core's own record of its start, so that the cancel meets a running process
        // and not a check that has yet to start one. If no record appears, the token is cancelled
        // all the same and the count of starts below fails.
        fake_core_harness::eventually([&] { return !starts().empty(); });
        token.cancel();
    });
    auto checked = XrayProcess().check_config(config, token);
    // Joined before the first ASSERT: a failed ASSERT returns from the function, and destroying a
    // thread that is still joinable ends the whole test program.
    canceller.join();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().cancelled);
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_TRUE(gone_eventually(starts()[0].pid));
}

TEST_F(CoreProcessTest, ACheckWithoutACoreNamesTheMissingCore) {
    // The folder is named but holds no core, so the search must end in an error and not in an
    // attempt to start something.
    env.set("ZILVO_RESOURCE_DIR", (env.root() / "empty").string());
    auto checked = XrayProcess().check_config(write_runtime_config());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), "xray process error: packaged Xray binary not found");
}

// --- core output file ----------------------------------------------------------------------------

TEST_F(CoreProcessTest, TheOutputFileLiesInTheDiagnosticsFolder) {
    EXPECT_EQ(XrayProcess().output_path(), env.data_folder() / "diagnostics" / "xray-latest.log");
    // Without APPDATA the path falls back to one relative to the current folder, with the product
    // folder still in between.
    env.unset("APPDATA");
    EXPECT_EQ(XrayProcess().output_path(),
              fs::path(".") / "ZILVO VPN" / "diagnostics" / "xray-latest.log");
}

TEST_F(CoreProcessTest, LastOutputIsTheTrimmedRedactedTail) {
    XrayProcess core;
    EXPECT_EQ(core.last_output(), "");  // no file yet
    fs::create_directories(core.output_path().parent_path());

    // The bytes ff fe are not valid UTF-8. The whole output then counts as empty; even the
    // readable first line "ok" is not returned.
    fake_core_harness::write_file(core.output_path(), "ok\n\xff\xfe broken\n");
    EXPECT_EQ(core.last_output(), "");

    fake_core_harness::write_file(core.output_path(),
                                  "\n  started 5f3c1b2a-8d4e-4f6a-9b0c-1d2e3f405162 \n\n");
    EXPECT_EQ(core.last_output(), "started [REDACTED_UUID]");

    // 1600 characters, not bytes: two-byte letters at the cut.
    std::string long_text = "head ";
    // The text has 5 + 2000 + 3 = 2008 characters in 5 + 4000 + 3 = 4008 bytes. Keeping the last
    // 1600 characters drops 408, so "head " is gone and 1597 two-byte letters plus "end" remain. A
    // cut at 1600 bytes would leave 1597 bytes for the letters, an odd number, and so split one of
    // them.
    for (int i = 0; i < 2000; ++i) {
        long_text += "ж";
    }
    long_text += "end";
    fake_core_harness::write_file(core.output_path(), long_text);
    const std::string tail = core.last_output();
    EXPECT_EQ(text::char_count(tail), 1600u);
    EXPECT_TRUE(tail.ends_with("жжend"));
    EXPECT_TRUE(tail.starts_with("ж"));
}

TEST_F(CoreProcessTest, TheOutputFileIsMadeAnewAtEachStartAndALinkThereIsNeverWrittenThrough) {
    // An older version made the folder 0755; a link was put at the file's name.
    const fs::path log = XrayProcess().output_path();
    fs::create_directories(log.parent_path());
    ::chmod(log.parent_path().c_str(), 0755);
    const fs::path outside = env.root() / "outside.txt";
    fake_core_harness::write_file(outside, "the user's own");
    // The link has the log's name and leads to a file outside the folder. Opening the log for
    // writing without removing the link first would overwrite that file.
    fs::create_symlink(outside, log);

    // A supervisor that never answers: only the opening of its output file matters here.
    env.set("ZILVO_SUPERVISOR_HOST_HANG", "1");
    // The hanging supervisor does not react to a stop request, so stop() waits out the whole grace
    // time: 300 ms with these limits, a minute with patient().
    XrayProcess core = supervised(quick_stop());
    ASSERT_TRUE(core.start());
    EXPECT_EQ(core.stop(), false);

    std::ifstream kept(outside);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "the user's own");
    // symlink_status looks at the name itself. A plain status call would follow a link that was
    // still there and report its target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    struct stat info {};
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    // The mask leaves the permission bits alone. The new file is for its owner only, and the
    // folder that stood at 0755 is narrowed by the start to 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(log.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A folder at the output file's name (which no unlink removes) is kept aside, said once, and the
// start goes on with a new file; the folder's content is left as it was.
TEST_F(CoreProcessTest, AFolderAtTheOutputFileIsSetAsideAndTheStartGoesOn) {
    struct Case {
        const char* name;
        std::vector<std::string> inside;
        std::string kept;  // the set-aside folder's entries
    };
    const std::vector<Case> cases{{"an empty folder", {}, "[]"},
                                  {"a folder with files", {"a", "b"}, "[a b]"}};
    env.set("ZILVO_SUPERVISOR_HOST_HANG", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = XrayProcess().output_path();
        // Takes away the log file that the previous case left, so that a folder can be made at the
        // same name. In the first case there is nothing to remove, which is not an error.
        fs::remove(log);
        fs::create_directories(log);
        for (const auto& name : c.inside) {
            fake_core_harness::write_file(log / name, name);
        }
        XrayProcess core = supervised(quick_stop());
        ::testing::internal::CaptureStderr();
        const auto started = core.start();
        // The capture ends before the first ASSERT, so a failed start cannot leave the error
        // stream captured for later tests. It covers start() alone, which is where the notice must
        // be written.
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started) << started.error().display();
        EXPECT_EQ(core.stop(), false);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
        // Exactly one copy is expected, with the entries listed in brackets; an empty folder is
        // kept too and not just deleted.
        EXPECT_EQ(set_aside_copies::held_beside(log), std::vector<std::string>{c.kept});
        EXPECT_NE(said.find("a folder stood at " + log.string()), std::string::npos) << said;
        EXPECT_EQ(set_aside_copies::notice_lines(said), 1u) << said;
        // The copies are removed so that the next case counts its own copy and not this one.
        for (const auto& copy : set_aside_copies::beside(log)) {
            fs::remove_all(log.parent_path() / copy.name);
        }
    }
}

// --- version -------------------------------------------------------------------------------------

TEST(XrayVersion, ReadsOnlyAWellFormedFirstLine) {
    // An accepted line is the word Xray, white space and three numbers of one to five digits,
    // followed by white space or the end. So 12345.0.99999 passes while 1.8.123456, with six
    // digits in its last part, does not. A number on the second line is not looked at.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"Xray 26.7.11 (Xray, Penetrates Everything.) 3f5c1a9\nA unified platform\n", "26.7.11"},
        {"Xray 1.8.24\r\n", "1.8.24"},
        {"  Xray\t12345.0.99999  ", "12345.0.99999"},
        {"Xray v1.8.24\n", std::nullopt},
        {"Xray 1.8\n", std::nullopt},
        {"Xray 1.8.24.1\n", std::nullopt},
        {"Xray 1.8.123456\n", std::nullopt},
        {"Xray 1..24\n", std::nullopt},
        {"xray 1.8.24\n", std::nullopt},
        {"XrayCore 1.8.24\n", std::nullopt},
        {"Xray\n1.8.24\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(parse_xray_version(output), expected) << output;
    }
}

// The version is kept for the whole process, not for one handle or one test. The second script
// would answer 9.9.9, so getting 26.7.11 again shows that the core was not asked a second time.
TEST_F(CoreProcessTest, TheObservedVersionIsAskedOnceAndKept) {
    EXPECT_EQ(observed_xray_version(), "26.7.11");
    script({{"version", {{"output", "Xray 9.9.9\n"}}}});
    EXPECT_EQ(observed_xray_version(), "26.7.11");
    const auto runs = starts();
    ASSERT_LE(runs.size(), 1u);  // none when an earlier test in this process asked first
    if (!runs.empty()) {
        EXPECT_EQ(runs[0].args, std::vector<std::string>{"version"});
    }
}

// --- supervisor start and stop -----------------------------------------------------------------

TEST_F(CoreProcessTest, AStartedCoreRunsUntilStoppedAndTheSupervisorRestoresTheNetwork) {
    // Must come before anything that starts a supervisor. When the namespace cannot be entered,
    // the test ends here with nothing started.
    if (!private_network::enter())
        return;
    const fs::path config = write_runtime_config();
    // Gives the supervisor something to restore: proxy_restored() must be false while the core
    // runs and true once it was stopped.
    point_proxy_at_core();
    XrayProcess core = supervised();
    EXPECT_EQ(core.stop(), false);  // nothing held yet

    ASSERT_TRUE(core.start()) << core.last_output();
    // A successful start() says that the supervisor outlived the start check, not that the core
    // has noted its start yet. The record is therefore awaited before starts()[0] is read.
    ASSERT_TRUE(fake_core_harness::eventually([&] { return !starts().empty(); }));
    const Start run = starts()[0];
    EXPECT_EQ(run.args, (std::vector<std::string>{"run", "-config", config.string()}));
    EXPECT_EQ(core.is_running(), true);
    EXPECT_FALSE(proxy_restored());
    // The fake core notes its start before it prints; on a busy machine a stop may come between.
    EXPECT_TRUE(fake_core_harness::eventually(
        [&] { return core.last_output().find("Reading config") != std::string::npos; }));

    EXPECT_EQ(core.stop(), true);  // clean exit: the supervisor restored the network itself
    EXPECT_EQ(core.is_running(), false);
    EXPECT_TRUE(gone_eventually(run.pid));
    EXPECT_TRUE(proxy_restored());
    // Once stop() has returned, the supervisor's name must become free, or the next start would be
    // refused as already running.
    EXPECT_TRUE(wait_for_previous_supervisor(std::nullopt, 10s, test_guards::kSupervisor));
    // The core's own output went to the core output file.
    EXPECT_NE(core.last_output().find("Reading config"), std::string::npos) << core.last_output();
}

// Without a supervisor named by the caller, the handle starts the supervisor's own program from
// the folder of the running executable, and none of the window's libraries come with it.
TEST_F(CoreProcessTest, TheHandleStartsTheSupervisorProgramBesideItsExecutable) {
    if (!private_network::enter())
        return;
    write_runtime_config();
    XrayProcess core(patient());
    ASSERT_TRUE(core.start()) << core.last_output();
    ASSERT_TRUE(fake_core_harness::eventually([&] { return !starts().empty(); }));
    // The supervisor starts the core as its direct child, so the core's parent is the process
    // whose program is looked at here.
    const int supervisor = parent_of(starts()[0].pid);
    const fs::path beside =
        fs::read_symlink("/proc/self/exe").parent_path() / kSupervisorProgramName;
    // The kernel's exe link shows the path with symbolic links resolved, hence the canonical form
    // on the other side.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(supervisor) + "/exe"),
              fs::canonical(beside));
    EXPECT_EQ(window_libraries(supervisor), std::vector<std::string>{});
    EXPECT_EQ(core.stop(), true) << core.last_output();
}

struct EarlyExitCase {
    const char* name;
    Json run_script;
    // The test itself holds the supervisor's name, as a second running supervisor would.
    bool hold_mutex;
    // The core is a copy with one byte changed, so its digest no longer matches.
    bool tamper_core;
    std::string error;
};

class EarlyExit : public CoreProcessTest, public ::testing::WithParamInterface<EarlyExitCase> {};

// The supervisor starts but ends inside the start check, so start() must fail with the exit code
// and the output. After that the handle holds nothing: is_running() and stop() both give false.
TEST_P(EarlyExit, ASupervisorThatEndsAtOnceFailsTheStartWithItsOutput) {
    if (!private_network::enter())
        return;
    const auto& c = GetParam();
    script({{"run", c.run_script}});
    write_runtime_config();
    std::optional<platform::SingleInstance> held;
    if (c.hold_mutex) {
        // Kept in a variable of the whole test, because the name must stay taken until start() has
        // returned.
        held.emplace(*platform::SingleInstance::acquire(test_guards::kSupervisor));
    }
    if (c.tamper_core) {
        const fs::path resources = env.root() / "resources";
        // The core is changed in a folder of this test's own; the shared fake core is used by the
        // other tests and must stay as it is.
        fs::create_directories(resources / "bin");
        fs::copy_file(fs::path(ZILVO_FAKE_CORE_RESOURCE_DIR) / "bin" / "xray",
                      resources / "bin" / "xray");
        // Opening for reading and writing keeps the existing content; opening for writing alone
        // would empty the file.
        std::fstream file(resources / "bin" / "xray",
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(200);
        file.put('\x7f');
        // Closing writes the buffered byte to disk before the supervisor reads the file for its
        // check.
        file.close();
        env.set("ZILVO_RESOURCE_DIR", resources.string());
    }
    // The check ends when the supervisor does, so a wide window costs nothing and a slow machine
    // still sees the supervisor end inside it.
    Limits limits = patient();
    limits.early_exit_check = 30s;
    XrayProcess core = supervised(limits);
    const auto before = std::chrono::steady_clock::now();
    auto started = core.start();
    // The end of the supervisor ends the check, not the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, limits.early_exit_check);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), "xray process error: " + c.error);
    EXPECT_EQ(core.is_running(), false);
    EXPECT_EQ(core.stop(), false);
    if (c.hold_mutex || c.tamper_core) {
        EXPECT_TRUE(starts().empty());  // no core was ever started
    }
}

// Exit code 3 is the core's own, passed on by the supervisor. Code 1 with the "ZILVO VPN core
// supervisor: " prefix comes from the supervisor's own failures, before a core runs.
INSTANTIATE_TEST_SUITE_P(
    Table, EarlyExit,
    ::testing::Values(
        EarlyExitCase{"core_exits_at_once",
                      {{"exit_code", 3}, {"output", "Failed to start: scripted\n"}},
                      false,
                      false,
                      "xray exited immediately after start (exit code: 3): Failed to start: "
                      "scripted"},
        EarlyExitCase{"another_supervisor_runs", Json::object(), true, false,
                      "xray exited immediately after start (exit code: 1): ZILVO VPN core "
                      "supervisor: ZILVO VPN is already running"},
        EarlyExitCase{"core_fails_its_integrity_check", Json::object(), false, true,
                      "xray exited immediately after start (exit code: 1): ZILVO VPN core "
                      "supervisor: xray process error: packaged component integrity check "
                      "failed: xray"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreProcessTest, AStartCheckThatKnowsTheCoreIsUpEndsBeforeItsLimit) {
    if (!private_network::enter())
        return;
    write_runtime_config();
    Limits limits = patient();
    limits.early_exit_check = 600s;
    // Ends the start check as soon as the core has noted its start. Without it a healthy
    // supervisor would keep start() waiting for the full 600 seconds.
    limits.started_when = [&] { return !starts().empty(); };
    XrayProcess core = supervised(limits);
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(core.start()) << core.last_output();
    EXPECT_LT(std::chrono::steady_clock::now() - before, limits.early_exit_check);
    EXPECT_EQ(core.is_running(), true);
    EXPECT_EQ(core.stop(), true);
}

TEST_F(CoreProcessTest, ACoreThatDiesLaterIsSeenByIsRunningAndStopReportsNoCleanExit) {
    if (!private_network::enter())
        return;
    write_runtime_config();
    point_proxy_at_core();
    XrayProcess core = supervised();
    ASSERT_TRUE(core.start());
    ASSERT_TRUE(fake_core_harness::eventually([&] { return !starts().empty(); }));
    ::kill(starts()[0].pid, SIGKILL);
    // The supervisor restores the network and passes the core's ending on (128 + 9).
    EXPECT_TRUE(fake_core_harness::eventually([&] { return core.is_running() == false; }, 20s));
    // Needs no further wait: is_running() turned false because the supervisor ended, and it
    // restores the network before it ends.
    EXPECT_TRUE(proxy_restored());
    // The supervisor is already gone, but with code 137 and not 0, so this is no clean exit.
    EXPECT_EQ(core.stop(), false);
}

TEST_F(CoreProcessTest, ASupervisorThatIgnoresTheStopRequestIsKilled) {
    if (!private_network::enter())
        return;
    env.set("ZILVO_SUPERVISOR_HOST_HANG", "1");
    XrayProcess core = supervised(quick_stop());
    ASSERT_TRUE(core.start());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(core.stop(), false);  // killed: never a clean exit
    // The lower bound shows that the supervisor was given its full 300 ms to end by itself before
    // it was killed.
    EXPECT_GE(std::chrono::steady_clock::now() - before, quick_stop().stop_grace);
    EXPECT_EQ(core.is_running(), false);
}

TEST_F(CoreProcessTest, ACancelledStartStartsNothingOrLeavesTheNewSupervisorHeld) {
    if (!private_network::enter())
        return;
    write_runtime_config();
    XrayProcess core = supervised();
    cancel::CancelToken before;
    before.cancel();
    auto refused = core.start(before);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().cancelled);
    EXPECT_EQ(core.is_running(), false);
    // With a token cancelled beforehand, start() gives up before a process is made, so there is
    // nothing to stop.
    EXPECT_TRUE(starts().empty());

    Limits slow = patient();
    slow.early_exit_check = 60s;  // only the token ends this wait
    XrayProcess waiting = supervised(slow);
    cancel::CancelToken during;
    std::thread canceller([&] {
        fake_core_harness::eventually([&] { return !starts().empty(); });
        during.cancel();
    });
    auto cancelled = waiting.start(during);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().cancelled);
    // A cancel during the start check ends the wait, not the supervisor. The handle still owns the
    // running process, and the caller has to stop it although start() returned an error.
    EXPECT_EQ(waiting.is_running(), true);
    EXPECT_EQ(waiting.stop(), true);
}

TEST_F(CoreProcessTest, WaitingForThePreviousSupervisorEndsWhenItsNameIsFree) {
    if (!private_network::enter())
        return;
    EXPECT_TRUE(wait_for_previous_supervisor(std::nullopt, 10s, test_guards::kSupervisor));
    std::optional<platform::SingleInstance> held;
    held.emplace(*platform::SingleInstance::acquire(test_guards::kSupervisor));
    // The name is held by this test, so the wait must run out. It reports the same message as a
    // start refused for a second supervisor.
    auto waited = wait_for_previous_supervisor(std::nullopt, 300ms, test_guards::kSupervisor);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().display(), "xray process error: ZILVO VPN is already running");

    cancel::CancelToken token;
    token.cancel();
    // The 60 second limit is far away, so it is the token that ends this wait, although the name
    // is still taken.
    auto cancelled = wait_for_previous_supervisor(token, 60s, test_guards::kSupervisor);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().cancelled);

    // Frees the name from another thread while the main thread waits for it. The main thread must
    // not touch held until the join.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        held.reset();
    });
    EXPECT_TRUE(wait_for_previous_supervisor(std::nullopt, 60s, test_guards::kSupervisor));
    release.join();
}

}  // namespace
}  // namespace zilvo::xray_process
