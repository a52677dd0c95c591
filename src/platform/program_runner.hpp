#pragma once

// The seam through which the platform layers start external programs ("reg", "powershell",
// "gsettings", "ip", ...). The real runner starts programs by bare name, never through a shell,
// and on Windows with no console window; tests substitute a scripted runner that checks every
// command line and answers for the program.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace zilvo::platform {

// What a program left behind when run with its output captured. The streams are raw bytes; the
// layers decode them as UTF-8 with replacement characters.
struct CapturedRun {
    process::ExitStatus status = process::ExitStatus::exited(0);
    std::string standard_output;
    std::string standard_error;
};

class ProgramRunner {
  public:
    virtual ~ProgramRunner() = default;

    // Runs with no standard input and collects the exit status and both output streams.
    // Fails with the operating system's own text when the program cannot be started.
    virtual std::expected<CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) = 0;

    // Runs with the parent's three standard streams and collects only the exit status.
    virtual std::expected<process::ExitStatus, std::string> run_and_wait(
        std::string_view program, std::span<const std::string> args) = 0;
};

// The runner that really starts programs on this system. One shared instance; safe from any
// thread.
std::shared_ptr<ProgramRunner> system_program_runner();

// The full path of the running executable, or the operating system's error text.
std::expected<std::string, std::string> current_executable_path();

}  // namespace zilvo::platform
