// A stand-in for the Xray core in tests: the core's command lines, exit codes, log and
// statistics endpoint, a working local HTTP proxy, and failure modes scripted by a control file.
//
// The control file is named by ZILVO_FAKE_CORE_CONTROL and holds a JSON object:
//   "record":  a file to which every start appends {"args": [...], "pid": N, "ppid": N} and a
//              line end
//   "version", "test", "run": what that command does instead of, or besides, its normal work:
//     "output", "stderr"   text written to standard output / error first (for "version" the
//                          output replaces the version lines)
//     "exit_code"          exit with this code after "exit_after_ms" (default 0); "version" and
//                          "test" skip their work then, "run" exits at once when the delay is 0
//                          and otherwise serves normally until the delay has passed
//     "exit_on_signal"     ("run") true: serve until SIGUSR1 arrives, then exit with "exit_code"
//     "hang"               ("version", "test") block until killed
//     "listen"             ("run") false: run without ever opening a listener
//     "listen_delay_ms"    ("run") open the listeners only after this delay
//     "tunnel_routes"      ("run") false: a tunnel adapter comes up without its routes
//     "tunnel_persist"     ("run") true: a tunnel adapter outlives the core
// The fake never changes the host's network: a tunnel inbound creates a real adapter only inside
// a test's private network namespace (tunnel.hpp) and is only logged anywhere else.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_config.hpp"
#include "core_server.hpp"
#include "tunnel.hpp"

namespace {

using namespace zilvo::fake_core;

constexpr std::string_view kVersion = "26.7.11";
constexpr std::string_view kBanner =
    "Xray 26.7.11 (Xray, Penetrates Everything.) 3f5c1a9 (go1.25.4 linux/amd64)\n"
    "A unified platform for anti-censorship.\n";
constexpr std::size_t kMaxConfigBytes = 8 * 1024 * 1024;

struct Script {
    std::optional<std::string> output;
    std::string error_output;
    std::optional<int> exit_code;
    int exit_after_ms = 0;
    bool exit_on_signal = false;
    bool hang = false;
    bool listen = true;
    int listen_delay_ms = 0;
    TunnelScript tunnel;
};

struct Control {
    std::string record;
    Script version;
    Script test;
    Script run;
};

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);  // serving threads are still running; nothing needs tearing down
}

void print(std::string_view text, FILE* stream = stdout) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

Script read_script(const nlohmann::json& section, std::string_view name) {
    Script script;
    if (!section.is_object()) {
        throw std::runtime_error(fmt::format("\"{}\" must be an object", name));
    }
    for (const auto& [key, value] : section.items()) {
        if (key == "output") {
            script.output = value.get<std::string>();
        } else if (key == "stderr") {
            script.error_output = value.get<std::string>();
        } else if (key == "exit_code") {
            script.exit_code = value.get<int>();
        } else if (key == "exit_after_ms") {
            script.exit_after_ms = value.get<int>();
        } else if (key == "exit_on_signal") {
            script.exit_on_signal = value.get<bool>();
        } else if (key == "hang") {
            script.hang = value.get<bool>();
        } else if (key == "listen") {
            script.listen = value.get<bool>();
        } else if (key == "listen_delay_ms") {
            script.listen_delay_ms = value.get<int>();
        } else if (key == "tunnel_routes") {
            script.tunnel.routes = value.get<bool>();
        } else if (key == "tunnel_persist") {
            script.tunnel.persist = value.get<bool>();
        } else {
            throw std::runtime_error(fmt::format("unknown key \"{}.{}\"", name, key));
        }
    }
    return script;
}

// A test that names a control file wants its script; a broken one must not pass for "no script".
Control load_control() {
    Control control;
    const char* path = std::getenv("ZILVO_FAKE_CORE_CONTROL");
    if (path == nullptr || *path == '\0') {
        return control;
    }
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            throw std::runtime_error("cannot open the file");
        }
        const auto root = nlohmann::json::parse(file);
        for (const auto& [key, value] : root.items()) {
            if (key == "record") {
                control.record = value.get<std::string>();
            } else if (key == "version") {
                control.version = read_script(value, key);
            } else if (key == "test") {
                control.test = read_script(value, key);
            } else if (key == "run") {
                control.run = read_script(value, key);
            } else {
                throw std::runtime_error(fmt::format("unknown key \"{}\"", key));
            }
        }
    } catch (const std::exception& error) {
        print(fmt::format("fake core: control file {}: {}\n", path, error.what()), stderr);
        finish(2);
    }
    return control;
}

void record(const Control& control, const std::vector<std::string>& argv) {
    if (control.record.empty()) {
        return;
    }
    const std::string line =
        nlohmann::json{{"args", argv}, {"pid", ::getpid()}, {"ppid", ::getppid()}}.dump() + "\n";
    const int fd = ::open(control.record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

void sleep_ms(int ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// Output and scripted exits shared by the commands; returns when the normal work should run.
void play_prologue(const Script& script, bool serving) {
    print(script.output.value_or(""));
    print(script.error_output, stderr);
    if (!serving && script.hang) {
        while (true) {
            ::pause();
        }
    }
    if (script.exit_code && (!serving || (script.exit_after_ms <= 0 && !script.exit_on_signal))) {
        sleep_ms(script.exit_after_ms);
        finish(*script.exit_code);
    }
}

int run_version(const Control& control) {
    Script script = control.version;
    if (!script.output) {
        script.output = std::string(kBanner);
    }
    play_prologue(script, false);
    return 0;
}

[[noreturn]] void usage_error(std::string_view text) {
    print(fmt::format("{}\nUsage: xray run [-c config.json] [-test]\n", text), stderr);
    finish(2);
}

struct RunArgs {
    bool test = false;
    std::vector<std::string> configs;
    std::string format = "json";
};

// Go's flag syntax: -name, --name, -name=value, -name value; parsing stops at the first
// argument that is not a flag.
RunArgs parse_run_args(const std::vector<std::string>& args) {
    RunArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
            break;
        }
        arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
        const std::size_t eq = arg.find('=');
        const std::string name(arg.substr(0, eq));
        std::optional<std::string> value;
        if (eq != std::string_view::npos) {
            value = std::string(arg.substr(eq + 1));
        }
        auto take_value = [&]() -> std::string {
            if (value) {
                return *value;
            }
            if (i + 1 >= args.size()) {
                usage_error(fmt::format("flag needs an argument: -{}", name));
            }
            return args[++i];
        };
        if (name == "test") {
            out.test = !value || *value == "true" || *value == "1";
        } else if (name == "config" || name == "c") {
            out.configs.push_back(take_value());
        } else if (name == "format") {
            out.format = take_value();
        } else {
            usage_error(fmt::format("flag provided but not defined: -{}", name));
        }
    }
    return out;
}

std::optional<std::string> read_config(const std::string& name, std::string& error) {
    std::string text;
    if (name == "stdin:") {
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            if (text.size() > kMaxConfigBytes) {
                error = "config too large";
                return std::nullopt;
            }
        }
        return text;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) {
        error = fmt::format("read {}: is a directory", name);
        return std::nullopt;
    }
    std::ifstream file(name, std::ios::binary);
    if (!file) {
        error = fmt::format("open {}: no such file or directory", name);
        return std::nullopt;
    }
    text.assign(std::istreambuf_iterator<char>(file), {});
    if (text.size() > kMaxConfigBytes) {
        error = "config too large";
        return std::nullopt;
    }
    return text;
}

// What the serving loop waits for: the stop signals, and SIGUSR1 for a scripted end.
sigset_t served_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    return signals;
}

[[noreturn]] void serve(const Script& script, CoreConfig config, std::vector<std::string> argv) {
    Log log(config.log_level, config.access_log);
    std::vector<Inbound> tunnels;
    for (const Inbound& in : config.inbounds) {
        if (in.protocol == "tun") {
            tunnels.push_back(in);
        }
    }
    CoreServer server(std::move(config), log, std::move(argv));
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::optional<Clock::time_point> listen_at;
    std::optional<Clock::time_point> exit_at;
    if (script.listen) {
        listen_at = start + std::chrono::milliseconds(script.listen_delay_ms);
        if (script.listen_delay_ms > 0) {
            log.write(LogLevel::Warning,
                      fmt::format("fake core: listening delayed by {} ms", script.listen_delay_ms));
        }
    } else {
        log.write(LogLevel::Warning, "fake core: not listening (scripted)");
    }
    if (script.exit_code && !script.exit_on_signal) {
        exit_at = start + std::chrono::milliseconds(script.exit_after_ms);
    }

    const sigset_t signals = served_signals();
    while (true) {
        const auto now = Clock::now();
        if (listen_at && now >= *listen_at) {
            listen_at.reset();
            if (auto started = server.start(); !started) {
                print(fmt::format("Failed to start: main: failed to start server > {}\n",
                                  started.error()));
                finish(255);  // the core's -1
            }
            for (const Inbound& in : tunnels) {
                if (auto opened = open_tunnel(in, script.tunnel, log); !opened) {
                    print(fmt::format("Failed to start: main: failed to start server > {}\n",
                                      opened.error()));
                    finish(255);
                }
            }
            log.write(LogLevel::Warning, fmt::format("core: Xray {} started", kVersion));
        }
        if (exit_at && now >= *exit_at) {
            log.write(LogLevel::Warning,
                      fmt::format("fake core: exiting with code {} (scripted)", *script.exit_code));
            finish(*script.exit_code);
        }
        std::optional<Clock::time_point> next;
        for (const auto& at : {listen_at, exit_at}) {
            if (at && (!next || *at < *next)) {
                next = at;
            }
        }
        int signal = 0;
        if (next) {
            const auto wait = std::max(*next - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            const timespec timeout{static_cast<time_t>(ns / 1000000000),
                                   static_cast<long>(ns % 1000000000)};
            signal = ::sigtimedwait(&signals, nullptr, &timeout);
        } else {
            signal = ::sigwaitinfo(&signals, nullptr);
        }
        if (signal == SIGTERM || signal == SIGINT) {
            finish(0);
        }
        if (signal == SIGUSR1 && script.exit_on_signal && script.exit_code) {
            log.write(LogLevel::Warning,
                      fmt::format("fake core: exiting with code {} on SIGUSR1", *script.exit_code));
            finish(*script.exit_code);
        }
    }
}

int run_core(const Control& control, const std::vector<std::string>& args,
             std::vector<std::string> argv) {
    const RunArgs run = parse_run_args(args);
    const Script& script = run.test ? control.test : control.run;
    if (!run.test) {
        // Before any thread exists, so every thread inherits the mask and the main loop alone
        // takes the signals.
        const sigset_t signals = served_signals();
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }
    play_prologue(script, !run.test);
    print(kBanner);

    std::string name;
    if (run.configs.size() > 1) {
        print("Failed to start: main: the fake core reads exactly one config file\n");
        return 23;
    }
    if (!run.configs.empty()) {
        name = run.configs.front();
    } else {
        std::error_code ec;
        name = std::filesystem::is_regular_file("config.json", ec) ? "config.json" : "stdin:";
    }
    const std::string prefix =
        fmt::format("Failed to start: main: failed to load config files: [{}]", name);
    print(fmt::format("{} [Info] infra/conf/serial: Reading config: &{{Name:{} Format:{}}}\n",
                      log_timestamp(), name, run.format));
    if (run.format != "json" && run.format != "auto") {
        print(fmt::format("{} > infra/conf/serial: the fake core reads only json\n", prefix));
        return 23;
    }
    std::string error;
    const auto text = read_config(name, error);
    if (!text) {
        print(fmt::format("{} > infra/conf/serial: failed to read config: {} > {}\n", prefix, name,
                          error));
        return 23;
    }
    auto config = load_config(*text);
    if (!config) {
        print(fmt::format("{} > infra/conf: {}\n", prefix, config.error()));
        return 23;
    }
    if (run.test) {
        print("Configuration OK.\n");
        return 0;
    }
    serve(script, std::move(*config), std::move(argv));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv, argv + argc);
    const std::vector<std::string> args(all.begin() + 1, all.end());
    const Control control = load_control();
    record(control, args);
    if (args.empty() || args.front().starts_with("-")) {
        finish(run_core(control, args, all));
    }
    const std::string& command = args.front();
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "version") {
        finish(run_version(control));
    }
    if (command == "run") {
        finish(run_core(control, rest, all));
    }
    print(fmt::format("xray {}: unknown command\nRun 'xray help' for usage.\n", command), stderr);
    finish(2);
}
