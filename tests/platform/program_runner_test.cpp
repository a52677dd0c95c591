#include "platform/program_runner.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/scripted_runner.hpp"
#include "platform/system.hpp"

namespace zilvo::platform {
namespace {

TEST(ExitStatusText, DecimalUnlessTheHighestBitIsSet) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases{
        {0, "exit code: 0"},
        {1, "exit code: 1"},
        {2147483647u, "exit code: 2147483647"},
        {0x80000000u, "exit code: 0x80000000"},
        {0xC0000005u, "exit code: 0xc0000005"},
        {0xFFFFFFFFu, "exit code: 0xffffffff"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(exit_status_text(code), text) << code;
    }
}

TEST(DecodeOutput, ReplacesEachMaximalInvalidSequence) {
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "plain"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // "При"
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // truncated sequence: one replacement
        {"\xE2\x82x", r + "x"},
        {"\xED\xA0\x80", r + r + r},          // a surrogate is never well-formed
        {"\xC0\xAF", r + r},                  // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(decode_output(bytes), text);
    }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {" \t\r\n", ""},
        {"\r\n  inner  spaces \t\r\n", "inner  spaces"},
        {"\xC2\xA0value\xE3\x80\x80", "value"},  // no-break space, ideographic space
        {"\xE2\x80\xA8x\xC2\x85", "x"},          // line separator, next line
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},      // zero width space is not white space
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim_white_space(text), trimmed);
    }
}

TEST(WindowsCommandLine, QuotesByTheRuntimeParsingRules) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"add", "/f"}, "reg add /f"},
        {{""}, "reg \"\""},
        {{"C:\\Program Files\\ZILVO VPN\\zilvo.exe"},
         "reg \"C:\\Program Files\\ZILVO VPN\\zilvo.exe\""},
        {{"C:\\plain\\path"}, "reg C:\\plain\\path"},
        {{"\"C:\\a b\\z.exe\""}, "reg \"\\\"C:\\a b\\z.exe\\\"\""},
        {{"trailing\\ slash\\"}, "reg \"trailing\\ slash\\\\\""},
        {{"a\\\\\"b"}, "reg \"a\\\\\\\\\\\"b\""},
        {{"tab\there"}, "reg \"tab\there\""},
    };
    for (const auto& [args, line] : cases) {
        EXPECT_EQ(windows_command_line("reg", args), line);
    }
    EXPECT_EQ(windows_command_line("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
}

TEST(SystemProgramRunner, CapturesExitCodeAndBothStreams) {
    auto runner = system_program_runner();
    const std::vector<std::string> args{"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"};
    auto run = runner->run_and_capture("sh", args);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 3u);
    EXPECT_EQ(run->standard_output, "out\n");
    EXPECT_EQ(run->standard_error, "err");
}

TEST(SystemProgramRunner, GivesNoStandardInputAndDrainsLargeOutput) {
    auto runner = system_program_runner();
    // More than a pipe holds on both streams at once, and stdin at end of file.
    const std::vector<std::string> args{
        "-c", "cat; head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2"};
    auto run = runner->run_and_capture("sh", args);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0u);
    EXPECT_EQ(run->standard_output.size(), 200000u);
    EXPECT_EQ(run->standard_error.size(), 200000u);
}

TEST(SystemProgramRunner, ReportsSignalsAndUnstartablePrograms) {
    auto runner = system_program_runner();
    const std::vector<std::string> args{"-c", "kill -9 $$"};
    auto killed = runner->run_and_wait("sh", args);
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(*killed, 128u + 9u);

    auto missing = runner->run_and_capture("zilvo-no-such-program", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(runner->run_and_wait("zilvo-no-such-program", {}));
}

TEST(CurrentExecutablePath, NamesThisTestProgram) {
    auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->ends_with("/zilvo_tests")) << *path;
}

}  // namespace
}  // namespace zilvo::platform
