// Child behaviours for the platform tests, one mode per run: `zilvo-platform-helper MODE ARGS...`.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/process_job.hpp"
#include "platform/single_instance.hpp"
#include "support/process.hpp"

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] auto written = ::write(1, text.data(), text.size());
}

void wait_for_end_of_input() {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
}

[[noreturn]] void sleep_forever() {
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "sleep") {
        sleep_forever();
    }
    if (mode == "hold" && argc == 3) {
        // Holds the name until its input closes.
        auto guard = zilvo::platform::SingleInstance::acquire(argv[2]);
        say(guard ? "held" : guard.error().display());
        wait_for_end_of_input();
        return guard ? 0 : 1;
    }
    if (mode == "supervise") {
        // Starts a sleeper in a kill-on-close job, as the core supervisor does, and says its pid.
        zilvo::process::Options options;
        options.stdin_stream = zilvo::process::Stdio::null();
        zilvo::platform::process_job::prepare(options);
        auto child = zilvo::process::spawn({argv[0], "sleep"}, options);
        if (!child) {
            say(child.error().display());
            return 3;
        }
        auto job = zilvo::platform::process_job::attach_kill_on_close_job(*child);
        if (!job) {
            say(job.error().display());
            return 4;
        }
        say(std::to_string(child->id()));
        wait_for_end_of_input();
        return 0;
    }
    if (mode == "spawn-sleeper") {
        // Starts a sleeper in our own process group and says its pid.
        zilvo::process::Options options;
        options.stdin_stream = zilvo::process::Stdio::null();
        auto child = zilvo::process::spawn({argv[0], "sleep"}, options);
        if (!child) {
            return 3;
        }
        say(std::to_string(child->id()));
        sleep_forever();
    }
    return 2;
}
