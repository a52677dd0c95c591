#include "engine/core_supervisor.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "config/xray_config_builder.hpp"
#include "engine/xray_process.hpp"
#include "platform/process_job.hpp"
#include "platform/single_instance.hpp"
#include "platform/system.hpp"
#include "support/cancel.hpp"
#include "support/path_text.hpp"
#include "support/process.hpp"

#ifdef _WIN32
#include <io.h>

#include "support/windows_api.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zilvo::xray_process {

namespace {

std::string os_text(const process::Error& error) {
    return error.os_text.empty() ? error.message : error.os_text;
}

// The code a supervisor passes on for a core that ended by itself. A core killed by a signal has
// no code of its own (POSIX); it is reported the way shells do, 128 and the signal.
int passed_on_code(const process::ExitStatus& status) {
    if (auto code = status.code()) {
        return static_cast<int>(*code);
    }
    return 128 + status.signal().value_or(0);
}

// The input watcher: one read of standard input, whatever it yields (a byte, the end, an error),
// is the stop request. The thread is never joined; it ends with the process at the latest.
void watch_input(const cancel::CancelToken& stop_request) {
    std::thread([stop_request] {
        char byte = 0;
#ifdef _WIN32
        (void)::_read(0, &byte, 1);
#else
        (void)::read(STDIN_FILENO, &byte, 1);
#endif
        stop_request.cancel();
    }).detach();
}

// The configuration file the core was started with. It holds the server's credentials, and the
// supervisor outlives a client that is killed: once the core has ended, the supervisor deletes it,
// but only while the path still names that same file, since the next attempt writes a file of its
// own there (a new one each time). Held open meanwhile, so that its identity cannot pass to a
// file made later.
class StartedConfig {
  public:
#ifdef _WIN32
    explicit StartedConfig(const std::filesystem::path& path) : path_(path), held_(path) {}
#else
    explicit StartedConfig(const std::filesystem::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
#endif
    ~StartedConfig() {
#ifndef _WIN32
        if (fd_ >= 0) {
            ::close(fd_);
        }
#endif
    }
    StartedConfig(const StartedConfig&) = delete;
    StartedConfig& operator=(const StartedConfig&) = delete;

    void remove_if_unchanged() {
#ifdef _WIN32
        (void)held_.delete_if_still_at(path_);
#else
        struct stat held {};
        struct stat now {};
        if (fd_ < 0 || ::fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode) ||
            ::lstat(path_.c_str(), &now) != 0) {
            return;
        }
        if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) {
            (void)::unlink(path_.c_str());
        }
#endif
    }

  private:
    std::filesystem::path path_;
#ifdef _WIN32
    platform::windows_api::HeldFile held_;
#else
    int fd_ = -1;
#endif
};

}  // namespace

std::expected<int, std::string> supervise_core(const VerifiedCore& core,
                                               const std::filesystem::path& config_path,
                                               std::string_view guard) {
    auto mutex = platform::SingleInstance::acquire(guard);
    if (!mutex) {
        return std::unexpected(mutex.error().display());
    }

    const cancel::CancelToken stop_request;
    watch_input(stop_request);

    process::Options options;
    options.stdin_stream = process::Stdio::null();
    platform::process_job::prepare(options);
    core.apply_to(options);
    StartedConfig started_config(config_path);
    auto child = process::spawn(
        {path_text::to_utf8(core.path()), "run", "-config", path_text::to_utf8(config_path)},
        options);
    if (!child) {
        return std::unexpected(os_text(child.error()));
    }
    auto run = run_started_core(*child, stop_request);
    started_config.remove_if_unchanged();
    if (!run) {
        return std::unexpected(run.error());
    }
    auto repaired = platform::system::repair_network_state();
    if (run->error) {
        return std::unexpected(*run->error);
    }
    if (!repaired) {
        return std::unexpected(repaired.error().display());
    }
    return run->code;
}

std::expected<CoreEnd, std::string> run_started_core(process::Child& core,
                                                     const cancel::CancelToken& stop_request) {
    auto job = platform::process_job::attach_kill_on_close_job(core);
    if (!job) {
        // A core that ends at once may be gone before it can be tied: nothing of it is left to
        // tie, and its own code tells the user why it ended.
        if (auto ended = core.try_wait(); ended && *ended) {
            return CoreEnd{passed_on_code(**ended), std::nullopt};
        }
        (void)core.kill();
        (void)core.wait();
        return std::unexpected(job.error().display());
    }

    CoreEnd end;
    auto ended = core.wait(std::nullopt, stop_request);
    if (ended) {
        end.code = passed_on_code(*ended);
    } else if (ended.error().kind == process::Error::Kind::Cancelled) {
        if (auto killed = core.kill(); !killed) {
            end.error = os_text(killed.error());
        } else if (auto reaped = core.wait(); !reaped) {
            end.error = os_text(reaped.error());
        }
    } else {
        end.error = os_text(ended.error());
    }

    // Whatever is left in the job goes with it, before the network is put back.
    { auto closing = std::move(*job); }
    return end;
}

int run_supervisor(std::string_view guard) {
    auto failed = [](const std::string& text) {
        std::fprintf(stderr, "ZILVO VPN core supervisor: %s\n", text.c_str());
        std::fflush(stderr);
        return 1;
    };
    auto core = resolve_binary();
    if (!core) {
        return failed(core.error().display());
    }
    const auto config = xray_config_builder::XrayConfigBuilder::runtime_config_path();
    if (!config) {
        return failed("desktop data directory unavailable");
    }
    auto code = supervise_core(*core, *config, guard);
    if (!code) {
        return failed(code.error());
    }
    return *code;
}

void run_supervisor_if_requested(int argc, char** argv, std::string_view guard) {
    if (argc < 2 || argv[1] == nullptr || std::string_view(argv[1]) != kSupervisorSwitch) {
        return;
    }
    if (argc > 2) {
        std::exit(2);
    }
    std::fflush(stdout);
    std::exit(run_supervisor(guard));
}

}  // namespace zilvo::xray_process
