#pragma once

// The seam through which the platform layers start external programs ("reg", "powershell",
// "gsettings", "ip", ...). The real runner starts programs by bare name with no console window;
// tests substitute a scripted runner that checks every command line and answers for the program.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zilvo::platform {

// What a program left behind when run with its output captured. The streams are raw bytes;
// `decode_output` turns them into text.
struct CapturedRun {
    std::uint32_t exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

class ProgramRunner {
  public:
    virtual ~ProgramRunner() = default;

    // Runs with no standard input and collects the exit code and both output streams.
    // Fails with the operating system's text when the program cannot be started.
    virtual std::expected<CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) = 0;

    // Runs with the parent's three standard streams and collects only the exit code.
    virtual std::expected<std::uint32_t, std::string> run_and_wait(
        std::string_view program, std::span<const std::string> args) = 0;
};

// The runner that really starts programs on this system (CreateProcessW with CREATE_NO_WINDOW on
// Windows, a direct exec without a shell elsewhere). One shared instance; safe from any thread.
std::shared_ptr<ProgramRunner> system_program_runner();

// "exit code: " with the code in decimal, or in lowercase hexadecimal with "0x" when its highest
// bit is set (the range of Windows crash statuses, where decimal would be unreadable).
std::string exit_status_text(std::uint32_t code);

// UTF-8 decoding that never fails: each maximal invalid sequence becomes one U+FFFD.
std::string decode_output(std::string_view bytes);

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// The full path of the running executable, or the operating system's error text.
std::expected<std::string, std::string> current_executable_path();

// One Windows command line from an argument vector, quoted so that the C runtime's parser
// (CommandLineToArgvW rules) gives back exactly these arguments.
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

}  // namespace zilvo::platform
