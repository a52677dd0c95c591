/*
 * Starts external programs for the platform layers and finds the running executable's path on
 * Linux. Each run joins the program name and its arguments into one argument vector, hands it to
 * the process support code and turns a failure there into plain text. A program that ran and ended
 * badly is not such a failure: its exit status comes back as a value for the caller to check.
 */
#include "platform/program_runner.hpp"

#include <vector>

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#include <system_error>
#endif

namespace zilvo::platform {

namespace {

// The program's name comes first, as argv expects: "ip" with {"route"} becomes {"ip", "route"}.
std::vector<std::string> command(std::string_view program, std::span<const std::string> args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.emplace_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The system's own words when there are some ("No such file or directory").
std::string failure_text(const process::Error& error) {
    return error.os_text.empty() ? error.message : error.os_text;
}

class SystemProgramRunner final : public ProgramRunner {
  public:
    std::expected<CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) override {
        auto output = process::run_and_capture(command(program, args));
        if (!output) {
            return std::unexpected(failure_text(output.error()));
        }
        return CapturedRun{output->status, std::move(output->stdout_text),
                           std::move(output->stderr_text)};
    }

    std::expected<process::ExitStatus, std::string> run_and_wait(
        std::string_view program, std::span<const std::string> args) override {
        auto status = process::run_and_wait(command(program, args));
        if (!status) {
            return std::unexpected(failure_text(status.error()));
        }
        return *status;
    }
};

}  // namespace

std::shared_ptr<ProgramRunner> system_program_runner() {
    // Built on the first call; the language makes that initialization safe when several threads
    // arrive together.
    static const std::shared_ptr<ProgramRunner> runner = std::make_shared<SystemProgramRunner>();
    return runner;
}

#ifndef _WIN32

std::expected<std::string, std::string> current_executable_path() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
        return std::unexpected(std::system_category().message(errno));
    }
    // readlink cuts a long target without an error and adds no terminator, so a full buffer may
    // hold only part of the path. A result of 4095 bytes is accepted, one of 4096 is refused.
    if (static_cast<std::size_t>(length) >= path.size()) {
        return std::unexpected(std::system_category().message(ENAMETOOLONG));
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

#endif

}  // namespace zilvo::platform
