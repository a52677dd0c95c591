/*
 * Checks the Windows runner mostly by starting this test program again with --zilvo-child, so that
 * a known child reports its arguments or ends with a chosen code. self() supplies the path for
 * those runs, and the last test checks that path itself. The remaining tests use a name that does
 * not exist and the system's own cmd.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/program_runner.hpp"
#include "support/windows_text.hpp"

namespace zilvo::platform {
namespace {

std::string self() {
    auto path = current_executable_path();
    EXPECT_TRUE(path) << (path ? "" : path.error());
    return path.value_or("");
}

TEST(WindowsProgramRunner, ArgumentsArriveOneByOne) {
    // Windows hands a new process one command line, not a list, so the runner has to quote each
    // argument so that the child splits it back unchanged. The list covers spaces, quotes, a
    // backslash at the end, an empty argument and backslashes before a quote.
    const std::vector<std::string> args{
        "--zilvo-child", "args",       "C:\\Program Files\\ZILVO VPN\\zilvo.exe",
        "\"quoted\"",    "trailing\\", "",
        "a\\\\\"b"};
    auto run = system_program_runner()->run_and_capture(self(), args);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.success());
    // The child puts each argument in brackets, so the empty one still shows as [] and a wrong
    // split would move a bracket.
    EXPECT_EQ(run->standard_output,
              "[C:\\Program Files\\ZILVO VPN\\zilvo.exe][\"quoted\"][trailing\\][][a\\\\\"b]");
}

TEST(WindowsProgramRunner, ExitCodesAreWrittenDecimalOrHexadecimal) {
    // The large code is passed with capital digits and expected back in small ones: the text is
    // built from the status, not copied from the argument.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"3", "exit code: 3"},
        {"0xC0000005", "exit code: 0xc0000005"},
    };
    for (const auto& [code, text] : cases) {
        const std::vector<std::string> args{"--zilvo-child", "exit", code};
        auto run = system_program_runner()->run_and_capture(self(), args);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->status.to_string(), text);
        // Both ways of running must describe the same exit code with the same text.
        auto waited = system_program_runner()->run_and_wait(self(), args);
        ASSERT_TRUE(waited) << waited.error();
        EXPECT_EQ(waited->to_string(), text);
    }
}

TEST(WindowsProgramRunner, AProgramThatCannotStartGivesTheSystemsText) {
    auto run = system_program_runner()->run_and_capture("zilvo-no-such-program", {});
    ASSERT_FALSE(run);
    // The system's message depends on its language, so the test asks only that there is one.
    EXPECT_FALSE(run.error().empty());
    EXPECT_FALSE(system_program_runner()->run_and_wait("zilvo-no-such-program", {}));
}

TEST(WindowsProgramRunner, FindsBareNamesOnTheSearchPath) {
    // The name is given with neither folder nor extension, so finding it is left to the runner and
    // the system. Code 4 proves that the command really ran.
    const std::vector<std::string> args{"/c", "exit 4"};
    auto run = system_program_runner()->run_and_capture("cmd", args);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status.to_string(), "exit code: 4");
}

TEST(WindowsCurrentExecutable, IsThisTestProgram) {
    const std::string path = self();
    EXPECT_TRUE(path.ends_with("zilvo_windows_tests.exe")) << path;
    // The text is UTF-8: the program's folder may have a name outside the ANSI code page.
    EXPECT_NE(GetFileAttributesW(windows_text::to_utf16(path).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace zilvo::platform
