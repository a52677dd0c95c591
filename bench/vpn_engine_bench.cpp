// A proxy-mode connect on loopback, from the call to Connected, beside the waits it cannot avoid,
// measured in the same run: the service round trips a connect makes (the managed
// configuration; through "vpn_connect" also the lease check and the profile of its refresh), the
// core's own start until its local proxy listens, and one probe round trip through that proxy.
// The connect runs the real engine with the substitute service, the fake core (hash-checked by
// the build's digest) and the supervisor host, all in a private network namespace entered at
// start, so the fixed proxy port is the bench's own. The connect's other parts are reported beside
// it: the core's configuration test and the early-exit check. A second benchmark connects the same
// way through the page's "vpn_connect" command on the real application state. "program_runs"
// counts the desktop programs (ip, resolvectl) the client runs per connect, "core_hashes" the
// packaged files it hashes per connect. The connects start the product's supervisor program, found
// beside this bench as the client finds it beside itself.
//
// BM_SupervisorStart is the CPU a connect spends in its supervisor, from the supervisor's exec
// until it has started the core: once with the supervisor's own program and once with the
// window's program started with the same switch, for the difference.
//
// ratio_with_check counts the start's fixed early-exit check as unavoidable. The core starts
// during that check, so the two overlap: the larger of the check and the core's start is counted,
// not their sum, which would hand the connect the core's start time for nothing.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "app_state.hpp"
#include "commands/context.hpp"
#include "config/xray_config_builder.hpp"
#include "engine/core_start_options.hpp"
#include "engine/vpn_engine.hpp"
#include "engine/xray_binary.hpp"
#include "engine/xray_process.hpp"
#include "fake_core_path.hpp"
#include "platform/program_runner.hpp"
#include "platform/system.hpp"
#include "service/backend_client.hpp"
#include "supervisor_host_path.hpp"
#include "support/http.hpp"
#include "support/http_testing.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"
#include "support/test_service/test_service.hpp"

namespace {

using namespace zilvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGoogleHost = "connectivitycheck.gstatic.com";
constexpr std::string_view kCloudflareHost = "cp.cloudflare.com";
const route_selector::ConnectRequest kAuto{"auto", "auto", std::nullopt};

// CI's brief run (ZILVO_BENCH_SMOKE) on a sanitizer build: there the supervisor and core may take
// longer than the start's fixed check before the local proxy listens, so the check waits for the
// core, as the tests' does. Its figures mean nothing; that the connects work is what it shows.
void for_smoke_run(vpn_engine::EngineOptions& options) {
    if (std::getenv("ZILVO_BENCH_SMOKE") != nullptr) {
        core_start_testing::wait_for_started_core(options.process);
    }
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool write_text(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

// A user and network namespace of this process alone (as `unshare -rn`), loopback up. Called
// before any thread exists; every child inherits it.
bool enter_private_network() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return false;
    }
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
        return false;
    }
    auto up = process::run_and_capture({"ip", "link", "set", "lo", "up"});
    return up && up->status.success();
}

// The desktop's programs run for real, counted per program so that a connect's runs show.
class CountingRunner final : public platform::ProgramRunner {
  public:
    std::expected<platform::CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) override {
        ++runs;
        return real_->run_and_capture(program, args);
    }
    std::expected<process::ExitStatus, std::string> run_and_wait(
        std::string_view program, std::span<const std::string> args) override {
        ++runs;
        return real_->run_and_wait(program, args);
    }
    std::atomic<int> runs = 0;

  private:
    std::shared_ptr<platform::ProgramRunner> real_ = platform::system_program_runner();
};

// The service, its account and profile, and an engine on them with the product's waits.
struct World {
    World() {
        env.set("GSETTINGS_BACKEND", "keyfile");
        env.set("ZILVO_RESOURCE_DIR", ZILVO_FAKE_CORE_RESOURCE_DIR);
        env.set("COMPUTERNAME", "Bench");
        env.set("USERNAME", "bench");
        service.set_answer("GET", "/generate_204", test_service::Answer::empty(204));
        http::TestHooks routes;
        for (std::string_view host : test_service::hosts::kServiceHosts) {
            routes.routes.emplace_back(std::string(host), service.port());
        }
        routes.routes.emplace_back(std::string(kGoogleHost), service.port());
        routes.routes.emplace_back(std::string(kCloudflareHost), service.port());
        routes.extra_ca_pem = service.ca_pem();
        hooks.emplace(std::move(routes));

        token = service.add_account();
        settings->write()->profile_token = token;
        settings->write()->connection_mode = "proxy";
        auto fetched = client->fetch_profile(settings->read()->backend_base_url, token);
        if (!fetched) {
            throw std::runtime_error(fetched.error().display());
        }
        *profile->write() = std::move(*fetched);

        vpn_engine::EngineOptions options;
        options.resolver = [](const std::string&, std::uint16_t) {
            return std::expected<std::vector<vpn_engine::ResolvedAddress>, std::string>(
                std::vector<vpn_engine::ResolvedAddress>{{true, "198.51.100.7"}});
        };
        early_exit_ms =
            std::chrono::duration<double, std::milli>(options.process.early_exit_check).count();
        for_smoke_run(options);
        engine = std::make_unique<vpn_engine::VpnEngine>(runtime, settings, profile, client,
                                                         std::move(options));
        auto built = route_selector::RouteSelector{}.build_attempts(**profile->read(), kAuto,
                                                                    *settings->read());
        if (!built || built->empty()) {
            throw std::runtime_error("no route to connect to");
        }
        route = built->front().clone();
    }

    testing_support::TempEnv env;
    std::shared_ptr<CountingRunner> programs = std::make_shared<CountingRunner>();
    platform::system::ScopedProgramRunner scoped_programs{programs};
    test_service::ServiceOptions service_options() {
        test_service::ServiceOptions options;
        options.extra_hosts = {std::string(kGoogleHost), std::string(kCloudflareHost)};
        return options;
    }
    test_service::TestService service{service_options()};
    std::optional<http::ScopedTestHooks> hooks;
    vpn_engine::VpnEngine::RuntimeHandle runtime =
        std::make_shared<runtime::RwLock<runtime_state::CoreRuntimeState>>();
    vpn_engine::VpnEngine::SettingsHandle settings =
        std::make_shared<runtime::RwLock<settings_store::DesktopSettings>>();
    vpn_engine::VpnEngine::ProfileHandle profile =
        std::make_shared<runtime::RwLock<std::optional<profile_service::ProfileV2>>>();
    vpn_engine::VpnEngine::ClientHandle client =
        std::make_shared<const backend_client::BackendClient>(
            backend_client::BackendClient::create());
    std::string token;
    std::unique_ptr<vpn_engine::VpnEngine> engine;
    runtime_state::SelectedRoute route;
    double early_exit_ms = 0;
};

World& world() {
    static World instance;
    return instance;
}

// The connect's own managed-configuration request.
double service_round_trip(World& w) {
    const auto start = Clock::now();
    auto fetched = w.client->fetch_singbox_config(w.settings->read()->backend_base_url, w.token,
                                                  w.route.server_code, w.route.transport_mode);
    const double ms = ms_since(start);
    return fetched ? ms : -1;
}

// One probe as the engine sends it, on a new connection through the running core.
double probe_round_trip() {
    http::ClientOptions options;
    options.proxy = http::Proxy::through(std::string(vpn_engine::kLocalProxyUrl));
    auto client = http::Client::create(options);
    if (!client) {
        return -1;
    }
    http::Request request;
    request.url = std::string(vpn_engine::kGoogleProbeUrl);
    const auto start = Clock::now();
    auto answer = client->send(request);
    const double ms = ms_since(start);
    return answer && answer->status == 204 ? ms : -1;
}

bool proxy_port_accepts() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(xray_config_builder::kProxyPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The disconnect deletes the core's configuration, so the reference steps after it run on a
// copy taken while the connection stood.
std::optional<std::filesystem::path> keep_configuration() {
    auto config = xray_config_builder::XrayConfigBuilder::runtime_config_path();
    if (!config) {
        return std::nullopt;
    }
    std::filesystem::path copy = *config;
    copy += ".bench";
    std::error_code error;
    std::filesystem::copy_file(*config, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    return error ? std::nullopt : std::optional(copy);
}

// The verified core started by itself on the connect's configuration, until its local proxy
// takes a connection.
double core_start_to_listening(const std::optional<std::filesystem::path>& config) {
    auto core = xray_process::resolve_binary();
    if (!core || !config) {
        return -1;
    }
    process::Options options;
    options.stdout_stream = process::Stdio::null();
    options.stderr_stream = process::Stdio::null();
    core->apply_to(options);
    const auto start = Clock::now();
    auto child =
        process::spawn({core->path().string(), "run", "-config", config->string()}, options);
    if (!child) {
        return -1;
    }
    double ms = -1;
    while (Clock::now() - start < 10s) {
        if (proxy_port_accepts()) {
            ms = ms_since(start);
            break;
        }
        std::this_thread::sleep_for(200us);
    }
    (void)child->kill();
    (void)child->wait();
    return ms;
}

// The core's test of the configuration, as the connect runs it.
double configuration_test(const std::optional<std::filesystem::path>& config) {
    if (!config) {
        return -1;
    }
    xray_process::XrayProcess core;
    const auto start = Clock::now();
    auto checked = core.check_config(*config);
    return checked ? ms_since(start) : -1;
}

// The other steps of a connect, for the breakdown: locating and verifying the core as the
// connect's own check does (the supervisor hashes it once more in its own process), the stop and
// network restore before the start, and pointing the desktop proxy at the core.
struct Steps {
    double verify = 0, restore = 0, proxy = 0;
};

Steps other_steps(World& w) {
    Steps steps;
    auto start = Clock::now();
    (void)xray_process::resolve_binary();
    steps.verify = ms_since(start);
    start = Clock::now();
    (void)w.engine->stop_before_start();
    steps.restore = ms_since(start);
    start = Clock::now();
    (void)platform::system::set_system_proxy(true, "127.0.0.1", xray_config_builder::kProxyPort);
    steps.proxy = ms_since(start);
    (void)platform::system::repair_network_state();
    return steps;
}

// The connect's mean time beside the mean of the waits it cannot avoid, summed over the run.
void report_waits(benchmark::State& state, double connect, double service, double core,
                  double probe, double early_exit_ms) {
    const double n = static_cast<double>(state.iterations());
    const double waits = (service + core + probe) / n;
    state.counters["connect_ms"] = connect / n;
    state.counters["service_rt_ms"] = service / n;
    state.counters["core_listen_ms"] = core / n;
    state.counters["probe_rt_ms"] = probe / n;
    state.counters["unavoidable_ms"] = waits;
    state.counters["ratio"] = connect / n / waits;
    // The same with the early-exit check, a fixed wait of the start, counted as unavoidable; the
    // core's start runs during it.
    const double with_check = (service + probe) / n + std::max(core / n, early_exit_ms);
    state.counters["unavoidable_with_check_ms"] = with_check;
    state.counters["ratio_with_check"] = connect / n / with_check;
    state.counters["early_exit_ms"] = early_exit_ms;
}

void BM_ConnectToConnected(benchmark::State& state) {
    World& w = world();
    double connect = 0, service = 0, core = 0, probe = 0, check = 0;
    int runs = 0;
    std::uint64_t hashes = 0;
    Steps others;
    for (auto _ : state) {
        const int runs_before = w.programs->runs.load();
        const std::uint64_t hashes_before = xray_process::packaged_files_hashed();
        const auto start = Clock::now();
        auto connected = w.engine->connect(kAuto, [] { return true; });
        const double ms = ms_since(start);
        runs += w.programs->runs.load() - runs_before;
        hashes += xray_process::packaged_files_hashed() - hashes_before;
        if (!connected) {
            state.SkipWithError(connected.error().display().c_str());
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        connect += ms;
        const double probed = probe_round_trip();
        const double served = service_round_trip(w);
        const auto config = keep_configuration();
        if (auto stopped = w.engine->disconnect(); !stopped) {
            state.SkipWithError(stopped.error().display().c_str());
            return;
        }
        const double listened = core_start_to_listening(config);
        const double checked = configuration_test(config);
        if (probed < 0 || served < 0 || listened < 0 || checked < 0) {
            state.SkipWithError("a reference measurement failed");
            return;
        }
        const Steps steps = other_steps(w);
        others.verify += steps.verify;
        others.restore += steps.restore;
        others.proxy += steps.proxy;
        probe += probed;
        service += served;
        core += listened;
        check += checked;
    }
    report_waits(state, connect, service, core, probe, w.early_exit_ms);
    const double n = static_cast<double>(state.iterations());
    state.counters["program_runs"] = runs / n;
    state.counters["core_hashes"] = static_cast<double>(hashes) / n;
    // Parts of the connect outside the sum, for the breakdown.
    state.counters["config_test_ms"] = check / n;
    state.counters["verify_core_ms"] = others.verify / n;
    state.counters["stop_restore_ms"] = others.restore / n;
    state.counters["set_proxy_ms"] = others.proxy / n;
}

// The page's own path: "vpn_connect" through the dispatcher with the real application state, from
// the command until the page receives the Connected snapshot. Its unavoidable waits are two more
// service round trips than the engine's: the command refreshes the profile first, and that refresh
// checks the device's lease before it asks for the profile.
struct CommandWorld {
    explicit CommandWorld(World& w) {
        vpn_engine::EngineOptions engine;
        engine.resolver = [](const std::string&, std::uint16_t) {
            return std::expected<std::vector<vpn_engine::ResolvedAddress>, std::string>(
                std::vector<vpn_engine::ResolvedAddress>{{true, "198.51.100.7"}});
        };
        for_smoke_run(engine);
        context.emplace(commands::CommandContext{
            app, app_state::AppState::create(app_state::AppStateOptions{std::move(engine), {}}),
            [] {}});
        commands::register_all(dispatcher, *context);
        auto settings = context->state.settings->write();
        settings->profile_token = w.token;
        settings->connection_mode = "proxy";
        app.set_emitter([this](std::string_view, const std::string& payload) {
            const auto event = nlohmann::json::parse(payload, nullptr, false);
            if (event.is_object() && event.value("type", "") == "runtime.snapshot") {
                std::lock_guard lock(mutex);
                status = event["state"].value("status", "");
                changed.notify_all();
            }
        });
    }
    ~CommandWorld() { app.clear_emitter(); }

    // Sends the command as the page does and waits for the snapshot with `wanted` (or Error).
    bool call(const std::string& command, const nlohmann::ordered_json& args,
              const std::string& wanted) {
        {
            std::lock_guard lock(mutex);
            status.clear();
        }
        auto answer = std::make_shared<std::promise<dispatcher::Reply>>();
        auto answered = answer->get_future();
        const bool taken = dispatcher.dispatch({command, args, [answer](dispatcher::Reply reply) {
                                                    answer->set_value(std::move(reply));
                                                }});
        if (!taken || !answered.get()) {
            return false;
        }
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 60s, [&] { return status == wanted || status == "Error"; });
        return status == wanted;
    }

    events::AppHandle app;
    std::optional<commands::CommandContext> context;
    dispatcher::Dispatcher dispatcher;
    std::mutex mutex;
    std::condition_variable changed;
    std::string status;
};

// The refresh's lease check, as the registered device sends it.
double lease_round_trip(World& w) {
    const auto start = Clock::now();
    auto lease = w.client->validate_device_lease(w.settings->read()->backend_base_url, w.token);
    const double ms = ms_since(start);
    return lease ? ms : -1;
}

// The command's own profile request.
double profile_round_trip(World& w) {
    const auto start = Clock::now();
    auto fetched = w.client->fetch_profile(w.settings->read()->backend_base_url, w.token);
    const double ms = ms_since(start);
    return fetched ? ms : -1;
}

void BM_ConnectCommand(benchmark::State& state) {
    World& w = world();
    static CommandWorld c(w);
    const nlohmann::ordered_json connect_args =
        nlohmann::ordered_json::parse(R"({"input":{"serverCode":"auto","transportMode":"auto"}})");
    double connect = 0, service = 0, core = 0, probe = 0;
    int runs = 0;
    for (auto _ : state) {
        const int runs_before = w.programs->runs.load();
        const auto start = Clock::now();
        const bool connected = c.call("vpn_connect", connect_args, "Connected");
        const double ms = ms_since(start);
        runs += w.programs->runs.load() - runs_before;
        if (!connected) {
            auto record = c.context->state.runtime->read();
            state.SkipWithError(("not connected: " + record->last_error.value_or("")).c_str());
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        connect += ms;
        const double probed = probe_round_trip();
        const double leased = lease_round_trip(w);
        const double profiled = profile_round_trip(w);
        const double served = service_round_trip(w) + leased + profiled;
        const auto config = keep_configuration();
        if (!c.call("vpn_disconnect", nlohmann::ordered_json::object(), "Disconnected")) {
            state.SkipWithError("the disconnect failed");
            return;
        }
        const double listened = core_start_to_listening(config);
        if (probed < 0 || leased < 0 || profiled < 0 || served < 0 || listened < 0) {
            state.SkipWithError("a reference measurement failed");
            return;
        }
        probe += probed;
        service += served;
        core += listened;
    }
    report_waits(state, connect, service, core, probe, w.early_exit_ms);
    state.counters["program_runs"] = runs / static_cast<double>(state.iterations());
}

// --- the supervisor's start ---------------------------------------------------------------------

// Every thread's time on CPU so far, threads that have ended included (their time is folded into
// the process's own figures, which /proc/<pid>/stat gives in clock ticks only: the live threads'
// nanoseconds plus what the ticks hold beyond them).
double process_cpu_ms(pid_t pid) {
    const std::string base = fmt::format("/proc/{}", pid);
    std::uint64_t live_ns = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(base + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t ns = 0;
        if (schedstat >> ns) {
            live_ns += ns;
        }
    }
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    double ticks_ms = 0;
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) {
                utime = std::stoull(field);
            } else if (index == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        ticks_ms = static_cast<double>(utime + stime) * 1000.0 /
                   static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return std::max(static_cast<double>(live_ns) / 1e6, ticks_ms);
}

// A child is listed under the thread that forked it, and children that die with their parent are
// forked by a thread of their own (the death signal follows the forking thread): every thread's
// list is read.
bool has_child(pid_t pid) {
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        if (children >> child) {
            return true;
        }
    }
    return false;
}

struct SupervisorRun {
    double cpu_ms = -1, core_spawned_ms = -1;
};

// One supervisor from its exec until its core listens, then stopped as the client stops it (its
// input closed); its CPU is read once the core listens, when the supervisor only waits.
SupervisorRun one_supervisor(const std::string& program, const std::filesystem::path& config) {
    SupervisorRun run;
    auto runtime_config = xray_config_builder::XrayConfigBuilder::runtime_config_path();
    std::error_code error;
    if (!runtime_config ||
        !std::filesystem::copy_file(config, *runtime_config,
                                    std::filesystem::copy_options::overwrite_existing, error)) {
        return run;
    }
    process::Options options;
    options.stdin_stream = process::Stdio::piped();
    options.stdout_stream = process::Stdio::null();
    options.stderr_stream = process::Stdio::null();
    const auto start = Clock::now();
    auto child = process::spawn({program, std::string(xray_process::kSupervisorSwitch)}, options);
    if (!child) {
        return run;
    }
    const auto pid = static_cast<pid_t>(child->id());
    while (Clock::now() - start < 30s) {
        if (run.core_spawned_ms < 0 && has_child(pid)) {
            run.core_spawned_ms = ms_since(start);
        }
        if (run.core_spawned_ms >= 0 && proxy_port_accepts()) {
            run.cpu_ms = process_cpu_ms(pid);
            break;
        }
        std::this_thread::sleep_for(100us);
    }
    child->close_stdin();
    auto ended = child->wait(30s);
    if (!ended || !ended->success()) {
        (void)child->kill();
        (void)child->wait();
        return SupervisorRun{};
    }
    return run;
}

// The supervisor's own program beside this bench, as the client has it; the window's program with
// the switch as the comparison.
std::string supervisor_program(bool own_program) {
    if (!own_program) {
        return ZILVO_CLIENT_PATH;
    }
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path() / xray_process::kSupervisorProgramName).string();
}

void BM_SupervisorStart(benchmark::State& state) {
    World& w = world();
    static const auto config = [&]() -> std::optional<std::filesystem::path> {
        if (!w.engine->connect(kAuto, [] { return true; })) {
            return std::nullopt;
        }
        auto kept = keep_configuration();
        (void)w.engine->disconnect();
        return kept;
    }();
    if (!config) {
        state.SkipWithError("no connect to take the core's configuration from");
        return;
    }
    const std::string program = supervisor_program(state.range(0) == 1);
    double cpu = 0, spawned = 0;
    for (auto _ : state) {
        const SupervisorRun run = one_supervisor(program, *config);
        if (run.cpu_ms < 0) {
            state.SkipWithError(("the supervisor did not start the core: " + program).c_str());
            return;
        }
        state.SetIterationTime(run.cpu_ms / 1000.0);
        cpu += run.cpu_ms;
        spawned += run.core_spawned_ms;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["supervisor_cpu_ms"] = cpu / n;
    state.counters["core_spawned_after_ms"] = spawned / n;
    state.counters["goal_cpu_ms"] = 20;
    state.SetLabel(std::filesystem::path(program).filename().string());
}

}  // namespace

int main(int argc, char** argv) {
    if (!enter_private_network()) {
        std::fprintf(stderr, "vpn_engine_bench: cannot enter a private network namespace\n");
        return 1;
    }
    // ZILVO_BENCH_ITERATIONS: connects per benchmark (default 20; CI's smoke run takes 1).
    const char* given = std::getenv("ZILVO_BENCH_ITERATIONS");
    const benchmark::IterationCount iterations = given ? std::max(1, std::atoi(given)) : 20;
    for (auto [name, function] : {std::pair{"BM_ConnectToConnected", &BM_ConnectToConnected},
                                  std::pair{"BM_ConnectCommand", &BM_ConnectCommand}}) {
        benchmark::RegisterBenchmark(name, function)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(iterations);
    }
    // Arg 1: the supervisor's own program; 0: the window's program with the same switch.
    benchmark::RegisterBenchmark("BM_SupervisorStart", BM_SupervisorStart)
        ->ArgName("own_program")
        ->Arg(1)
        ->Arg(0)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
