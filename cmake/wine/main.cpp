// The Windows test program: runs the tests, or, started as `--zilvo-child MODE ...` by a test,
// plays one child behaviour, or, started as `run -config FILE`, plays the core.

#include <gtest/gtest.h>
#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core_supervisor.hpp"
#include "platform/process_job.hpp"
#include "platform/program_runner.hpp"
#include "platform/single_instance.hpp"
#include "platform/system.hpp"
#include "storage/data_dir.hpp"
#include "support/path_text.hpp"
#include "support/process.hpp"

namespace {

// The arguments as the system holds them: argv is in the ANSI code page, which cannot hold every
// path.
std::vector<std::wstring> wide_arguments() {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> all;
    for (int i = 0; args != nullptr && i < count; ++i) {
        all.emplace_back(args[i]);
    }
    LocalFree(args);
    return all;
}

std::string self_path() {
    return zilvo::platform::current_executable_path().value_or("");
}

// Answers every program with success and no output, so that the supervisor's network repair
// touches nothing.
class QuietRunner final : public zilvo::platform::ProgramRunner {
  public:
    std::expected<zilvo::platform::CapturedRun, std::string> run_and_capture(
        std::string_view, std::span<const std::string>) override {
        return zilvo::platform::CapturedRun{zilvo::process::ExitStatus::exited(0), {}, {}};
    }
    std::expected<zilvo::process::ExitStatus, std::string> run_and_wait(
        std::string_view, std::span<const std::string>) override {
        return zilvo::process::ExitStatus::exited(0);
    }
};

bool in_a_job() {
    BOOL result = FALSE;
    return IsProcessInJob(GetCurrentProcess(), nullptr, &result) && result;
}

// The core as the supervisor starts it. Its configuration says what to do: "exit N" ends with N;
// "replace N" first puts a new file at the path, as the client's next attempt does, then ends
// with N. Either waits (with a bound that only ends a hung run) until it is in the supervisor's
// job, so that it ends by itself after the supervisor took charge of it.
int fake_core() {
    const auto args = wide_arguments();
    if (args.size() != 4) {
        return 2;
    }
    const std::filesystem::path config(args[3]);
    const std::string text = zilvo::data_dir::read_file(config).value_or("");
    const auto space = text.find(' ');
    const std::string verb = text.substr(0, space);
    const auto code =
        space == std::string::npos ? 0 : std::strtoul(text.c_str() + space, nullptr, 10);
    for (int i = 0; i < 6000 && !in_a_job(); ++i) {
        Sleep(10);
    }
    if (verb == "replace") {
        std::error_code error;
        std::filesystem::rename(config, config.native() + L".old", error);
        if (error || zilvo::data_dir::write_file(config, "next")) {
            return 3;
        }
    }
    return static_cast<int>(code);
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void wait_for_end_of_input() {
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
}

int child(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "sleep") {
        Sleep(INFINITE);
    }
    if (mode == "exit" && argc > 3) {
        ExitProcess(static_cast<UINT>(std::strtoul(argv[3], nullptr, 0)));
    }
    if (mode == "args") {
        std::string all;
        for (int i = 3; i < argc; ++i) {
            all += std::string("[") + argv[i] + "]";
        }
        std::fputs(all.c_str(), stdout);
        return 0;
    }
    if (mode == "hold" && argc > 3) {
        auto guard = zilvo::platform::SingleInstance::acquire(argv[3]);
        say(guard ? "held" : guard.error().display());
        wait_for_end_of_input();
        return guard ? 0 : 1;
    }
    if (mode == "supervise") {
        zilvo::process::Options options;
        options.stdin_stream = zilvo::process::Stdio::null();
        zilvo::platform::process_job::prepare(options);
        auto core = zilvo::process::spawn({self_path(), "--zilvo-child", "sleep"}, options);
        if (!core) {
            say(core.error().display());
            return 3;
        }
        auto job = zilvo::platform::process_job::attach_kill_on_close_job(*core);
        if (!job) {
            say(job.error().display());
            return 4;
        }
        say(std::to_string(core->id()));
        wait_for_end_of_input();
        return 0;
    }
    // supervise-core CONFIG GUARD: supervises this program as the core, prints its result.
    if (mode == "supervise-core" && argc > 4) {
        const auto args = wide_arguments();
        zilvo::platform::system::ScopedProgramRunner quiet(std::make_shared<QuietRunner>());
        const zilvo::xray_process::VerifiedCore core{
            zilvo::xray_process::VerifiedFile(zilvo::path_text::from_utf8(self_path()), -1), {}};
        auto code =
            zilvo::xray_process::supervise_core(core, std::filesystem::path(args.at(3)), argv[4]);
        say(code ? "code " + std::to_string(*code) : code.error());
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--zilvo-child") {
        return child(argc, argv);
    }
    if (argc == 4 && std::string(argv[1]) == "run" && std::string(argv[2]) == "-config") {
        return fake_core();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
