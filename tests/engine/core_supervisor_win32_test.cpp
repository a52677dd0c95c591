// The supervisor on Windows, with this test program as its core: the configuration the core was
// started with is deleted once the core has ended, while the path still names that same file.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/program_runner.hpp"
#include "platform/test_env.hpp"
#include "support/path_text.hpp"
#include "support/process.hpp"

namespace zilvo::xray_process {
namespace {

using platform::testing::TempFolder;

// Runs `--zilvo-child supervise-core` over `config` with its input held open (so that only the
// core's own end stops it), and returns the line it printed.
std::string supervise(const std::filesystem::path& config) {
    process::Options options;
    options.stdin_stream = process::Stdio::piped();
    options.stdout_stream = process::Stdio::piped();
    const std::string guard =
        "Local\\ZILVO VPN Supervisor Test " + std::to_string(GetCurrentProcessId());
    auto supervisor = process::spawn({platform::current_executable_path().value(), "--zilvo-child",
                                      "supervise-core", path_text::to_utf8(config), guard},
                                     options);
    EXPECT_TRUE(supervisor) << (supervisor ? "" : supervisor.error().display());
    if (!supervisor) {
        return {};
    }
    std::string printed;
    for (;;) {
        // The bound only ends a hung run.
        auto chunk = supervisor->read_stdout(256, std::chrono::seconds(120));
        if (!chunk || chunk->empty()) {
            break;
        }
        printed += *chunk;
    }
    EXPECT_TRUE(supervisor->wait(std::chrono::seconds(120)));
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) {
        printed.pop_back();
    }
    return printed;
}

struct ConfigCase {
    const char* name;
    const char* config;
    const char* printed;
    bool removed;         // the file at the path is gone afterwards
    const char* content;  // else what is at the path
};

void PrintTo(const ConfigCase& c, std::ostream* out) {
    *out << c.name;
}

class WindowsSupervisorConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(WindowsSupervisorConfig, IsRemovedOnlyWhileThePathNamesIt) {
    const ConfigCase& c = GetParam();
    TempFolder temp;
    // A folder name outside the ANSI code page, with a space, reaches the core whole.
    const std::filesystem::path folder = temp.path() / u8"Данные ZILVO";
    const std::filesystem::path config = folder / "config.json";
    platform::testing::write_file(config, c.config);

    EXPECT_EQ(supervise(config), c.printed);
    if (c.removed) {
        EXPECT_FALSE(std::filesystem::exists(config));
    } else {
        EXPECT_EQ(platform::testing::read_file(config), c.content);
        // The file the core was started with was moved away, not deleted through the path.
        EXPECT_TRUE(std::filesystem::exists(config.native() + L".old"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsSupervisorConfig,
    ::testing::Values(ConfigCase{"ended", "exit 23", "code 23", true, ""},
                      ConfigCase{"ended_at_zero", "exit 0", "code 0", true, ""},
                      ConfigCase{"replaced_meanwhile", "replace 5", "code 5", false, "next"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zilvo::xray_process
