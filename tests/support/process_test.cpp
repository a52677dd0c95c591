/*
 * Runs a small helper program in its various modes through the process library and checks the
 * status, text or error that comes back. Some tests hold a Child from spawn and drive it step by
 * step; others use run_and_capture or run_and_wait and look only at the result. Where it matters
 * whether a process is really gone, the tests ask the kernel, through /proc or waitpid, instead of
 * the library. The Windows command line tests start no process: they compare the line built from
 * an argument list with the expected one, and split it again with a splitter written here to get
 * the same arguments back.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zilvo::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The folder macro has to be a string literal, since it is joined to the rest of the path at
// compile time.
const std::string kHelper = ZILVO_BINARY_DIR "/tests/support/process_helper/zilvo-process-helper";

// Puts the program in front, so the first element of args reaches the helper as its mode, argv[1].
std::vector<std::string> helper(std::vector<std::string> args) {
    args.insert(args.begin(), kHelper);
    return args;
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zilvo-process-XXXXXX").string();
        // mkdtemp writes the name it chose over the X's in the string's own buffer, so the pattern
        // has to be a modifiable local.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The parent pid and state letter of a process, from /proc; nullopt when it is gone.
struct ProcInfo {
    char state;
    pid_t parent;
};
std::optional<ProcInfo> proc_info(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // A reaped process has no stat file, so the read fails. A zombie still has one, with state Z.
    if (!std::getline(stat, text)) {
        return std::nullopt;
    }
    // The program name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one. "42 (a) b) S 7" leaves "S 7": state S, parent 7.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    ProcInfo info{};
    rest >> info.state >> info.parent;
    return info;
}

// Our unreaped child (running or a zombie) still has us as its parent.
bool is_our_child(std::int64_t pid) {
    // The parent is compared as well, so that a pid reused by some unrelated process does not
    // count as our child.
    auto info = proc_info(pid);
    return info && info->parent == ::getpid();
}

// Collects chunks until a newline shows up, as one read may bring only part of a line. Anything
// after the newline is dropped, so this suits a child that prints one line and then waits. An
// error, a time-out or an empty chunk ends the loop, and what came so far is returned, perhaps an
// empty string.
std::string read_line(Child& child) {
    std::string line;
    while (line.find('\n') == std::string::npos) {
        auto chunk = child.read_stdout(64, 30s);
        if (!chunk || chunk->empty()) {
            break;
        }
        line += *chunk;
    }
    return line.substr(0, line.find('\n'));
}

// Orphans are handed to this test process, so it can see how they ended.
class Subreaper {
  public:
    // The kernel picks the new parent at the moment a process is orphaned, so this object must
    // exist before the middle process dies. The setting covers the whole test process, which is
    // why the destructor takes it back.
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Waits (bounded) for an adopted orphan; returns its raw wait status or -1.
int wait_for_orphan(pid_t pid) {
    // 3000 rounds of 10 ms give about 30 seconds. Until the orphan has been handed over waitpid
    // fails, and while it runs waitpid returns 0; both simply lead to another round. An orphan
    // still alive at the end is killed and reaped, so it does not outlast the test.
    for (int i = 0; i < 3000; ++i) {
        int raw = 0;
        if (::waitpid(pid, &raw, WNOHANG) == pid) {
            return raw;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(ProcessExitStatus, CodesAndSignals) {
    struct Case {
        std::vector<std::string> args;
        ExitStatus status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"exit", "0"}, ExitStatus::exited(0), "exit code: 0"},
        {{"exit", "3"}, ExitStatus::exited(3), "exit code: 3"},
        {{"exit", "255"}, ExitStatus::exited(255), "exit code: 255"},
        {{"raise", "9"}, ExitStatus::killed_by(9), "signal: 9"},
        {{"raise", "15"}, ExitStatus::killed_by(15), "signal: 15"},
    };
    for (const auto& c : cases) {
        auto output = run_and_capture(helper(c.args));
        ASSERT_TRUE(output.has_value()) << output.error().display();
        EXPECT_EQ(output->status, c.status) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(output->status.to_string(), c.text);
        // Only exit code 0 is a success; a death by signal is not.
        EXPECT_EQ(output->status.success(), c.text == "exit code: 0");
    }
    // The two values show how large codes are printed: one with the top bit set in hexadecimal,
    // the largest without it in decimal.
    EXPECT_EQ(ExitStatus::exited(0xC0000005u).to_string(), "exit code: 0xc0000005");
    EXPECT_EQ(ExitStatus::exited(0x7FFFFFFFu).to_string(), "exit code: 2147483647");
    EXPECT_EQ(ExitStatus::killed_by(9).code(), std::nullopt);
}

TEST(Process, CapturesBothStreamsApart) {
    auto output = run_and_capture(helper({"streams"}));
    ASSERT_TRUE(output.has_value()) << output.error().display();
    EXPECT_EQ(output->stdout_text, "to stdout");
    EXPECT_EQ(output->stderr_text, "to stderr");
    // A non-zero exit code is a result and not an error: the call still succeeds and hands over
    // both texts.
    EXPECT_EQ(output->status.code(), 5u);
}

TEST(Process, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
    // One MiB on each stream is far more than a Linux pipe holds by default (64 KiB), so reading
    // one stream to its end before the other would leave the helper stuck in a write.
    constexpr std::size_t kBytes = 1 << 20;
    auto output = run_and_capture(helper({"flood", std::to_string(kBytes)}));
    ASSERT_TRUE(output.has_value()) << output.error().display();
    EXPECT_EQ(output->stdout_text, std::string(kBytes, 'o'));
    EXPECT_EQ(output->stderr_text, std::string(kBytes, 'e'));
}

TEST(Process, PipesBothWays) {
    Options options;
    options.stdin_stream = Stdio::piped();
    options.stdout_stream = Stdio::piped();
    auto child = spawn(helper({"cat"}), options);
    ASSERT_TRUE(child.has_value()) << child.error().display();

    // The answer to the first line must arrive while the input is still open. The second text has
    // no newline and is left for collect_output to pick up.
    ASSERT_TRUE(child->write_stdin("ping\n").has_value());
    EXPECT_EQ(read_line(*child), "ping");
    ASSERT_TRUE(child->write_stdin("last").has_value());
    // The helper's "cat" ends only at the end of its input, so this would time out if collecting
    // did not close stdin.
    auto output = child->collect_output(30s);
    ASSERT_TRUE(output.has_value()) << output.error().display();
    EXPECT_EQ(output->stdout_text, "last") << "closing the input ended the child";
    EXPECT_TRUE(output->status.success());

    // Once the output has been collected there is no stream left to read, which is reported as a
    // wrong call and not as an empty chunk.
    auto done = child->read_stdout(16);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, Error::Kind::InvalidArgument);
}

TEST(Process, WritingToAChildThatIsGoneIsAnErrorNotASignal) {
    Options options;
    options.stdin_stream = Stdio::piped();
    auto child = spawn(helper({"exit", "0"}), options);
    ASSERT_TRUE(child.has_value());
    // Waiting first makes sure the reading end of the pipe is closed, so the write has to fail. By
    // default such a write raises SIGPIPE, which would end the whole test program.
    ASSERT_TRUE(child->wait().has_value());
    auto written = child->write_stdin(std::string(1 << 16, 'x'));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, Error::Kind::Io);
    EXPECT_EQ(written.error().os_code, EPIPE);
}

TEST(Process, ArgumentsArriveUnchangedWithoutAShell) {
    // A shell would split, drop, expand or run each of the ASCII entries; the last one checks that
    // UTF-8 bytes pass through.
    const std::vector<std::string> args = {"a b", "", "\"quoted\"", "$HOME", "*", "; ls", "Привет"};
    auto with_mode = args;
    with_mode.insert(with_mode.begin(), "args");
    auto output = run_and_capture(helper(with_mode));
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->stdout_text, "[a b][][\"quoted\"][$HOME][*][; ls][Привет]");
}

TEST(Process, EnvironmentAdditionsAndWorkingFolder) {
    TempDir dir;
    ::setenv("ZILVO_PROCESS_INHERITED", "from parent", 1);
    ::setenv("ZILVO_PROCESS_REPLACED", "old", 1);
    Options options;
    // The additions go on top of the inherited variables and replace those of the same name. Of
    // two additions with one name the later wins, here "second".
    options.environment = {{"ZILVO_PROCESS_ADDED", "first"},
                           {"ZILVO_PROCESS_REPLACED", "new"},
                           {"ZILVO_PROCESS_ADDED", "second"}};
    options.working_dir = dir.path();
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // getcwd reports a path free of symbolic links, so the expected folder is made canonical too,
    // in case the temporary folder is reached through a link.
    const std::vector<Case> cases = {
        {{"env", "ZILVO_PROCESS_INHERITED"}, "from parent"},
        {{"env", "ZILVO_PROCESS_REPLACED"}, "new"},
        {{"env", "ZILVO_PROCESS_ADDED"}, "second"},
        {{"pwd"}, fs::canonical(dir.path()).string()},
    };
    for (const auto& c : cases) {
        auto output = run_and_capture(helper(c.args), options);
        ASSERT_TRUE(output.has_value()) << output.error().display();
        EXPECT_EQ(output->stdout_text, c.expected) << c.args[0];
    }
    ::unsetenv("ZILVO_PROCESS_INHERITED");
    ::unsetenv("ZILVO_PROCESS_REPLACED");
}

TEST(Process, BareNameIsLookedUpOnTheChildsPath) {
    Options options;
    // The helper's folder is put only into the child's PATH, after a folder that does not exist,
    // so the search must use that PATH and go on past a miss.
    options.environment = {{"PATH", "/nonexistent:" + fs::path(kHelper).parent_path().string()}};
    auto output = run_and_capture({"zilvo-process-helper", "exit", "4"}, options);
    ASSERT_TRUE(output.has_value()) << output.error().display();
    EXPECT_EQ(output->status.code(), 4u);
}

TEST(Process, StartFailuresAreErrors) {
    TempDir dir;
    // The file will exist without any execute bit, which gives "Permission denied" instead of "No
    // such file". Even root cannot execute a file that has no such bit.
    const fs::path not_executable = dir.path() / "plain.txt";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    ::chmod(not_executable.c_str(), 0644);

    struct Case {
        std::vector<std::string> args;
        std::optional<fs::path> working_dir;
        Error::Kind kind;
        std::string display;
    };
    // A missing working folder gives the same system text as a missing program, so the message
    // names the folder to tell them apart. The NUL case passes a length of 3, because a string
    // made from the bare literal would stop after "a".
    const std::vector<Case> cases = {
        {{"zilvo-no-such-program"},
         std::nullopt,
         Error::Kind::Spawn,
         "process: cannot start \"zilvo-no-such-program\": No such file or directory"},
        {{"/nonexistent/program"},
         std::nullopt,
         Error::Kind::Spawn,
         "process: cannot start \"/nonexistent/program\": No such file or directory"},
        {{not_executable.string()},
         std::nullopt,
         Error::Kind::Spawn,
         "process: cannot start \"" + not_executable.string() + "\": Permission denied"},
        {{kHelper, "exit", "0"},
         dir.path() / "missing",
         Error::Kind::Spawn,
         "process: cannot start \"" + kHelper + "\" in \"" + (dir.path() / "missing").string() +
             "\": No such file or directory"},
        {{}, std::nullopt, Error::Kind::InvalidArgument, "process: no program given"},
        {{kHelper, std::string("a\0b", 3)},
         std::nullopt,
         Error::Kind::InvalidArgument,
         "process: an argument contains a NUL character"},
    };
    for (const auto& c : cases) {
        Options options;
        options.working_dir = c.working_dir;
        auto child = spawn(c.args, options);
        ASSERT_FALSE(child.has_value()) << c.display;
        EXPECT_EQ(child.error().kind, c.kind);
        EXPECT_EQ(child.error().display(), c.display);
    }
}

TEST(Process, TimeOutKillsAndReapsTheChild) {
    Options options;
    options.stdout_stream = Stdio::piped();
    auto child = spawn(helper({"sleep"}), options);
    ASSERT_TRUE(child.has_value());
    // The sleeper neither writes nor ends, so nothing but the time limit can finish this call.
    auto output = child->collect_output(20ms);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind, Error::Kind::TimedOut);
    EXPECT_EQ(output.error().display(), "process: timed out after 20 ms");
    EXPECT_FALSE(is_our_child(child->id())) << "killed and reaped";
    // The process has already been reaped, so this status comes from what the Child remembers.
    auto status = child->try_wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, ExitStatus::killed_by(SIGKILL));
}

TEST(Process, WaitTimeOutLeavesTheChildRunning) {
    auto child = spawn(helper({"sleep"}));
    ASSERT_TRUE(child.has_value());
    auto waited = child->wait(1ms);
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().kind, Error::Kind::TimedOut);
    // An empty status means still running: unlike collect_output, a wait that times out does not
    // kill.
    EXPECT_EQ(child->try_wait().value(), std::nullopt);
    ASSERT_TRUE(child->kill().has_value());
    EXPECT_EQ(child->wait().value(), ExitStatus::killed_by(SIGKILL));
    EXPECT_TRUE(child->kill().has_value()) << "killing an ended child is not an error";
    EXPECT_FALSE(is_our_child(child->id()));
}

TEST(Process, CancelEndsWaits) {
    Options options;
    options.stdout_stream = Stdio::piped();
    auto child = spawn(helper({"sleep"}), options);
    ASSERT_TRUE(child.has_value());

    cancel::CancelToken token;
    // The thread holds a copy of the token, yet its cancel must reach the wait, so copies share
    // one state. The cancel may come before the wait begins or during it; both must end it.
    std::thread canceller([token] { token.cancel(); });
    auto waited = child->wait(std::nullopt, token);
    canceller.join();
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().kind, Error::Kind::Cancelled);
    EXPECT_TRUE(is_our_child(child->id())) << "a cancelled wait leaves the child alone";

    // The token is still cancelled from before, so this call and the run below must give up
    // although they have no time limit.
    auto output = child->collect_output(std::nullopt, token);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().display(), "process: cancelled");
    EXPECT_FALSE(is_our_child(child->id())) << "abandoned output collection ends the child";

    auto refused = run_and_capture(helper({"sleep"}), {}, std::nullopt, token);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Error::Kind::Cancelled);
}

TEST(Process, ChildInheritsNothingButItsThreeStreams) {
    // Descriptors made without close-on-exec, as a careless library would.
    const int leaked = ::open("/dev/null", O_RDONLY);
    const int copy = ::dup(1);
    ASSERT_GE(leaked, 0);
    auto output = run_and_capture(helper({"fds"}));
    ::close(leaked);
    ::close(copy);
    ASSERT_TRUE(output.has_value());
    // A descriptor that got through would add its number to the list. The helper leaves out the
    // one it opens for the listing.
    EXPECT_EQ(output->stdout_text, "0 1 2");
}

TEST(Process, LendsAFileAsOutput) {
    TempDir dir;
    const fs::path log = dir.path() / "child.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Options options;
    // Both streams get the same open file and so share one write position: the second text lands
    // behind the first instead of over it. The handle is only lent, and the test closes it itself.
    options.stdout_stream = Stdio::from_handle(fd);
    options.stderr_stream = Stdio::from_handle(fd);
    auto status = run_and_wait(helper({"streams"}), options);
    ::close(fd);
    ASSERT_TRUE(status.has_value());
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "to stdoutto stderr");
}

TEST(Process, NoZombiesLeftBehind) {
    auto waited = spawn(helper({"exit", "0"}));
    ASSERT_TRUE(waited.has_value());
    ASSERT_TRUE(waited->wait().has_value());
    EXPECT_FALSE(is_our_child(waited->id()));

    // Dropped while running: reaped in the background once it ends.
    Options options;
    options.stdin_stream = Stdio::piped();
    auto dropped = spawn(helper({"cat"}), options);
    ASSERT_TRUE(dropped.has_value());
    // Taken before the move below, after which this object no longer stands for the child.
    const std::int64_t pid = dropped->id();
    { Child gone = std::move(*dropped); }  // closing its input ends it
    bool reaped = false;
    // The reaping happens in the background, so the test polls for up to about 30 seconds. A
    // zombie still counts as our child, so leaving the loop early means it was really reaped.
    for (int i = 0; i < 3000 && !reaped; ++i) {
        reaped = !is_our_child(pid);
        if (!reaped) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(reaped);
}

TEST(Process, KillGroupEndsTheChildAndWhatItStarted) {
    Subreaper subreaper;
    Options options;
    options.stdout_stream = Stdio::piped();
    // With a group of its own, the child can be killed together with its helpers without the
    // signal reaching the test process.
    options.new_process_group = true;
    auto child = spawn(helper({"group-parent"}), options);
    ASSERT_TRUE(child.has_value());
    // The helper prints this pid after its spawn, so the grandchild is sure to exist before the
    // group is killed.
    const pid_t grandchild = std::stoi(read_line(*child));

    ASSERT_TRUE(child->kill_group().has_value());
    EXPECT_EQ(child->wait(30s).value(), ExitStatus::killed_by(SIGKILL));
    // Its own parent was killed as well, so the grandchild is handed to this process, where
    // waitpid can tell how it ended.
    const int raw = wait_for_orphan(grandchild);
    ASSERT_NE(raw, -1) << "the grandchild outlived its group's kill";
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);

    // A child started without a new group shares ours, so killing its group is refused.
    auto plain = spawn(helper({"exit", "0"}));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->kill_group().error().kind, Error::Kind::InvalidArgument);
}

TEST(Process, DeathSignalKillsTheChildWhenItsParentDies) {
    Subreaper subreaper;
    Options options;
    options.stdin_stream = Stdio::piped();
    options.stdout_stream = Stdio::piped();
    auto parent = spawn(helper({"orphan-parent"}), options);
    ASSERT_TRUE(parent.has_value());
    const pid_t grandchild = std::stoi(read_line(*parent));

    // The thread that asked for the grandchild has ended; the grandchild must live on.
    auto info = proc_info(grandchild);
    // If the grandchild had died along with the thread, it could still be listed as a zombie,
    // since its parent does not reap it. So the state is checked and not just that the entry
    // exists.
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->state, 'Z');
    EXPECT_EQ(info->parent, parent->id());

    parent->close_stdin();  // the parent dies without any clean-up
    // Exit code 0 shows that the parent ended by itself at the end of its input, so the signal
    // found on the grandchild comes from losing its parent.
    EXPECT_EQ(parent->wait(30s).value(), ExitStatus::exited(0));
    const int raw = wait_for_orphan(grandchild);
    ASSERT_NE(raw, -1) << "the grandchild outlived its parent";
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
}

// How CommandLineToArgvW and the C runtime split a command line (the rules since 2008).
std::vector<std::string> split_windows_command_line(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    std::string program;
    // The program name has simpler rules than the rest: a quoted one runs to the next quote, with
    // no way to escape a quote inside. If that quote is missing, the name takes the whole line.
    if (!line.empty() && line[0] == '"') {
        const std::size_t close = line.find('"', 1);
        program = line.substr(1, close - 1);
        i = close == std::string::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            program += line[i++];
        }
    }
    args.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            break;
        }
        std::string arg;
        bool quoted = false;
        // Blanks end an argument only outside quotes. A bare pair of quotes enters this loop but
        // adds nothing, which is how an empty argument comes out.
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                std::size_t count = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                // Before a quote, each pair of backslashes stands for one, and an odd one left
                // over makes the quote literal. Three and a quote give one backslash and a quote
                // character; two and a quote give one backslash, and the quote is left for the
                // next round to open or close the quoting.
                if (i < line.size() && line[i] == '"') {
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(count, '\\');
                }
            } else if (line[i] == '"') {
                // Inside quotes a doubled quote stands for one quote character and the quoting
                // goes on: "a""b" gives a"b.
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(line[i++]);
            }
        }
        args.push_back(arg);
    }
    return args;
}

TEST(WindowsCommandLine, QuotesByTheSplittingRules) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"reg"}, "reg"},
        {{"reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
          "ZILVO VPN"},
         "reg query HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v \"ZILVO VPN\""},
        {{"C:\\Program Files\\ZILVO VPN\\zilvo-vpn.exe", "--zilvo-core-supervisor"},
         "\"C:\\Program Files\\ZILVO VPN\\zilvo-vpn.exe\" --zilvo-core-supervisor"},
        {{"p", ""}, "p \"\""},
        {{"p", "a\tb"}, "p \"a\tb\""},
        {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
        {{"p", "q\"q"}, "p \"q\\\"q\""},
        // Backslashes are literal unless a quote follows them.
        {{"p", "C:\\dir\\"}, "p C:\\dir\\"},
        {{"p", "a\\\\b"}, "p a\\\\b"},
        {{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
        {{"p", "C:\\my dir\\\\"}, "p \"C:\\my dir\\\\\\\\\""},
        {{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
        {{"p", "\\\\\""}, "p \"\\\\\\\\\\\"\""},
        {{"p", "\\"}, "p \\"},
        {{"p", "/S"}, "p /S"},
        {{"p", "Привет мир"}, "p \"Привет мир\""},
        {{"", "x"}, "\"\" x"},
    };
    for (const auto& c : cases) {
        auto line = windows_command_line(c.args);
        ASSERT_TRUE(line.has_value()) << c.line;
        EXPECT_EQ(*line, c.line);
        // Splitting the line again also guards the table itself: an expected text that is wrongly
        // quoted would not give the arguments back.
        EXPECT_EQ(split_windows_command_line(*line), c.args) << *line;
    }
}

TEST(WindowsCommandLine, RefusesWhatCannotBeWritten) {
    // An empty list has no program, a quote in the program name cannot be escaped, and a NUL would
    // end the line early.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"pro\"gram", "x"},
        {"p", std::string("a\0b", 3)},
    };
    for (const auto& args : cases) {
        auto line = windows_command_line(args);
        ASSERT_FALSE(line.has_value());
        EXPECT_EQ(line.error().kind, Error::Kind::InvalidArgument);
    }
}

}  // namespace
}  // namespace zilvo::process
