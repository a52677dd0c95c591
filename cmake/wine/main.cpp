// The Windows test program: runs the tests, or, started as `--zilvo-child MODE ...` by a test,
// plays one child behaviour.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process_job.hpp"
#include "platform/single_instance.hpp"
#include "support/process.hpp"

namespace {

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
        auto core = zilvo::process::spawn({argv[0], "--zilvo-child", "sleep"}, options);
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
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--zilvo-child") {
        return child(argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
