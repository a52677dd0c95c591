#pragma once

// The interface process's handle on the proxy core. The serving core always runs under the core
// supervisor (started with "--zilvo-core-supervisor": on Windows this same executable, on Linux
// the small supervisor program beside it), and the handle holds that supervisor: closing the pipe
// on its standard input asks it to end the core and restore the network. The interface process
// runs the core itself only for the configuration test and the version query.
//
// Waits that belong to a connect attempt take a CancelToken and return at once when it fires,
// with an XrayProcessError whose `cancelled` is set.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/xray_binary.hpp"
#include "support/cancel.hpp"
#include "support/process.hpp"

namespace zilvo::xray_process {

using Duration = std::chrono::steady_clock::duration;

// The supervisor's machine-wide guard.
inline constexpr std::string_view kSupervisorMutex = "Global\\ZILVO VPN Core Supervisor";
// The single argument that makes this executable the core supervisor.
inline constexpr std::string_view kSupervisorSwitch = "--zilvo-core-supervisor";
#ifndef _WIN32
// The supervisor's own program, in the folder of the client's executable. The window's program
// maps its whole toolkit (some 180 libraries) at every start, which a supervisor never uses.
inline constexpr std::string_view kSupervisorProgramName = "zilvo-vpn-supervisor";
#endif

// The time limits of the handle; the defaults are the product's.
struct Limits {
    Duration check_timeout = std::chrono::seconds(5);
    Duration early_exit_check = std::chrono::milliseconds(180);
    // Test programs only: the early-exit check also ends once this holds (their core is known to
    // be up), so a long check costs nothing when the core starts.
    std::function<bool()> started_when;
    Duration stop_grace = std::chrono::seconds(8);
    Duration kill_wait = std::chrono::seconds(2);
};

class XrayProcess {
  public:
    // An empty handle; reads only APPDATA (the core output file's place). The supervisor is the
    // platform's (above) unless `supervisor_program` names another one that runs the same
    // supervisor entry (test programs).
    XrayProcess();
    explicit XrayProcess(Limits limits,
                         std::optional<std::filesystem::path> supervisor_program = std::nullopt);
    ~XrayProcess();
    XrayProcess(const XrayProcess&) = delete;
    XrayProcess& operator=(const XrayProcess&) = delete;

    // Has the verified core test `config_path` ("run -test -config PATH") within 5 s.
    std::expected<void, XrayProcessError> check_config(
        const std::filesystem::path& config_path,
        std::optional<cancel::CancelToken> token = std::nullopt) const;

    // Starts a new supervisor with its output in the (emptied) core output file, replacing a held
    // one, and fails when it exits within 180 ms (the early-exit limit); that wait ends as soon as
    // it exits. A token that fires before the supervisor is started starts nothing; one that fires
    // during the wait leaves the new supervisor held.
    std::expected<void, XrayProcessError> start(
        std::optional<cancel::CancelToken> token = std::nullopt);

    // Whether the held supervisor still runs; one found exited is let go.
    std::expected<bool, XrayProcessError> is_running();

    // Ends the held supervisor: closes its input, waits 8 s, kills it and waits 2 s more. True
    // when it ended with exit code 0, which means it has restored the network itself; false with
    // no supervisor held or another ending. The slot is empty afterwards, also after a failure.
    std::expected<bool, XrayProcessError> stop();

    // The last 1600 characters of the trimmed and redacted core output file; empty when it is
    // missing, unreadable or not UTF-8.
    std::string last_output() const;

    const std::filesystem::path& output_path() const { return output_path_; }

  private:
    struct Managed;

    Limits limits_;
    std::optional<std::filesystem::path> supervisor_program_;
    std::filesystem::path output_path_;
    mutable std::mutex mutex_;
    std::unique_ptr<Managed> managed_;
};

// Succeeds once no supervisor holds the supervisor guard `guard` (it is taken and released at
// once); tries again every 100 ms and, after `limit`, fails with the last attempt's display text
// ("ZILVO VPN is already running", or "single instance failed: " and the cause).
std::expected<void, XrayProcessError> wait_for_previous_supervisor(
    std::optional<cancel::CancelToken> token = std::nullopt,
    Duration limit = std::chrono::seconds(10), std::string_view guard = kSupervisorMutex);

// The core's version ("26.7.11"), asked once per process ("version", 2 s) and cached, also when
// absent.
std::optional<std::string> observed_xray_version();

// The version in the first line of the core's "version" output: "Xray" and then three
// dot-separated groups of 1 to 5 ASCII digits; none otherwise.
std::optional<std::string> parse_xray_version(std::string_view output);

// The core output file: APPDATA (else ".") / "ZILVO VPN" / "diagnostics" / "xray-latest.log".
std::filesystem::path core_output_path();

}  // namespace zilvo::xray_process
