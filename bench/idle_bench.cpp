// Idle cost while connected: the traffic and latency samplers, the connectivity monitor and the
// telemetry recorder running against the fake core, measured as the client's own CPU time and
// wake-ups, beside the same figures of the fake core alone.
//
// The fake core and the substitute service are test programs: build them (targets
// zilvo-fake-core and zilvo-test-service) and name them with ZILVO_FAKE_CORE and
// ZILVO_TEST_SERVICE. ZILVO_IDLE_SECONDS sets each measuring window (default 60).
//
//   ZILVO_FAKE_CORE=build/rel/zilvo-fake-core ZILVO_TEST_SERVICE=build/rel/zilvo-test-service
//     build/rel/idle_bench
//
// Wake-ups are voluntary context switches: each one is a thread that slept and was woken. The
// "thread_" counters split the client's figures by thread name, over the threads alive through
// the whole window; "thread_short_lived" is what threads that came and went in between cost.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "core/backend_client.hpp"
#include "core/connectivity_service.hpp"
#include "core/latency_service.hpp"
#include "core/operational_metrics.hpp"
#include "core/traffic_service.hpp"
#include "events.hpp"
#include "support/http_testing.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zilvo::runtime_state::ConnectionStatus;
using zilvo::runtime_state::CoreRuntimeState;

struct Usage {
    double cpu_seconds = 0;
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
};

// Our own process: getrusage counts threads that have already ended as well.
Usage self_usage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime),
            static_cast<std::uint64_t>(usage.ru_nvcsw),
            static_cast<std::uint64_t>(usage.ru_nivcsw)};
}

// Another process from /proc: utime + stime of /proc/<pid>/stat, switches summed over its tasks.
Usage process_usage(pid_t pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    usage.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                usage.voluntary += std::stoull(line.substr(line.find(':') + 1));
            } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
                usage.involuntary += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return usage;
}

// Every live thread of our own process by id: its name, CPU time and voluntary switches.
struct ThreadUsage {
    std::string name;
    Usage usage;
};
std::map<std::string, ThreadUsage> thread_usage() {
    std::map<std::string, ThreadUsage> threads;
    const std::string self = std::to_string(::getpid());
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        const std::string tid = task.path().filename().string();
        ThreadUsage& entry = threads[tid];
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, entry.name);
        if (tid == self) {
            entry.name = "main";
        }
        // Time on a CPU in nanoseconds, finer than the clock ticks of "stat".
        std::ifstream schedstat(task.path() / "schedstat");
        std::uint64_t nanoseconds = 0;
        schedstat >> nanoseconds;
        entry.usage.cpu_seconds = static_cast<double>(nanoseconds) / 1e9;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                entry.usage.voluntary = std::stoull(line.substr(line.find(':') + 1));
            } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
                entry.usage.involuntary = std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return threads;
}

// Wake-ups per second of each thread alive through the window, summed by name; what threads
// that came and went in between cost is the rest of the process's total.
void report_threads(benchmark::State& state, const std::map<std::string, ThreadUsage>& before,
                    const std::map<std::string, ThreadUsage>& after, const Usage& total,
                    double seconds) {
    std::map<std::string, std::pair<double, double>> by_name;
    double counted = 0;
    double counted_cpu = 0;
    for (const auto& [tid, end] : after) {
        const auto start = before.find(tid);
        if (start == before.end()) {
            continue;
        }
        const double wakeups =
            static_cast<double>(end.usage.voluntary - start->second.usage.voluntary);
        const double cpu = end.usage.cpu_seconds - start->second.usage.cpu_seconds;
        by_name[end.name].first += wakeups;
        by_name[end.name].second += cpu;
        counted += wakeups;
        counted_cpu += cpu;
    }
    for (const auto& [name, figures] : by_name) {
        state.counters["thread_" + name + "_wakeups_per_s"] = figures.first / seconds;
        state.counters["thread_" + name + "_cpu_pct_core"] = figures.second / seconds * 100.0;
    }
    state.counters["thread_short_lived_wakeups_per_s"] =
        (static_cast<double>(total.voluntary) - counted) / seconds;
    state.counters["thread_short_lived_cpu_pct_core"] =
        (total.cpu_seconds - counted_cpu) / seconds * 100.0;
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

nlohmann::json core_document(int proxy_port, int metrics_port) {
    using nlohmann::json;
    return {
        {"inbounds",
         {{{"listen", "127.0.0.1"}, {"port", proxy_port}, {"protocol", "http"}, {"tag", "zilvo-in"}}}},
        {"log", {{"loglevel", "warning"}}},
        {"outbounds",
         {{{"protocol", "vless"},
           {"settings",
            {{"vnext",
              {{{"address", "203.0.113.10"},
                {"port", 443},
                {"users",
                 {{{"encryption", "none"}, {"id", "5f3c1b2a-8d4e-4f6a-9b0c-1d2e3f405162"}}}}}}}}},
           {"streamSettings", {{"network", "raw"}, {"security", "none"}}},
           {"tag", "proxy"}},
          {{"protocol", "freedom"}, {"tag", "direct"}}}},
        {"policy", {{"system", {{"statsOutboundDownlink", true}, {"statsOutboundUplink", true}}}}},
        {"stats", json::object()},
        {"metrics", {{"listen", "127.0.0.1:" + std::to_string(metrics_port)}}},
    };
}

pid_t spawn_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// The substitute service's port from the first line it prints, "port=<n>".
int service_port(const fs::path& out) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(out);
        std::string line;
        if (std::getline(in, line) && line.starts_with("port=")) {
            return std::stoi(line.substr(5));
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

double window_seconds() {
    const char* given = std::getenv("ZILVO_IDLE_SECONDS");
    return given ? std::atof(given) : 60.0;
}

void report(benchmark::State& state, const std::string& prefix, const Usage& before,
            const Usage& after, double seconds) {
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    state.counters[prefix + "_cpu_ms_per_min"] = cpu / seconds * 60'000.0;
    state.counters[prefix + "_cpu_pct_core"] = cpu / seconds * 100.0;
    state.counters[prefix + "_wakeups_per_s"] =
        static_cast<double>(after.voluntary - before.voluntary) / seconds;
    state.counters[prefix + "_preempt_per_s"] =
        static_cast<double>(after.involuntary - before.involuntary) / seconds;
}

void BM_IdleWhileConnected(benchmark::State& state) {
    const char* core_path = std::getenv("ZILVO_FAKE_CORE");
    const char* service_path = std::getenv("ZILVO_TEST_SERVICE");
    if (core_path == nullptr || !fs::exists(core_path) || service_path == nullptr ||
        !fs::exists(service_path)) {
        state.SkipWithError("set ZILVO_FAKE_CORE and ZILVO_TEST_SERVICE to the test programs");
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "zilvo-idle-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    const int metrics_port = free_port();
    std::ofstream(dir / "config.json") << core_document(free_port(), metrics_port).dump();

    const pid_t core = spawn_program({core_path, "run", "-c", (dir / "config.json").string()});
    // In a process of its own, so its work is not counted as the client's.
    const pid_t service = spawn_program({"/bin/sh", "-c",
                                         "exec \"$0\" --ca-file \"$1/ca.pem\" >\"$1/service.out\"",
                                         service_path, dir.string()});
    const int port_of_service = service != 0 ? service_port(dir / "service.out") : 0;
    if (core == 0 || port_of_service == 0) {
        state.SkipWithError("the fake core or the substitute service did not start");
        if (core != 0) ::kill(core, SIGTERM);
        if (service != 0) ::kill(service, SIGTERM);
        return;
    }
    // The monitor's probe hosts reach the substitute service, which answers its ping with 204.
    zilvo::http::TestHooks hooks;
    for (const char* host : {"app.zilvo.example", "connectivitycheck.gstatic.com",
                             "cp.cloudflare.com"}) {
        hooks.routes.emplace_back(host, static_cast<std::uint16_t>(port_of_service));
    }
    std::ifstream ca(dir / "ca.pem");
    hooks.extra_ca_pem.assign(std::istreambuf_iterator<char>(ca), {});
    const zilvo::http::ScopedTestHooks routed(std::move(hooks));
    // A data folder of its own, signed out, the settings' default mode.
    ::setenv("APPDATA", dir.c_str(), 1);
    const auto port = static_cast<std::uint16_t>(metrics_port);
    for (int i = 0; i < 500 && !zilvo::traffic_service::read_counters(port); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const double seconds = window_seconds();

    for (auto _ : state) {
        // The fake core alone.
        const Usage core_before = process_usage(core);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const Usage core_alone = process_usage(core);

        // Connected: the record as the engine leaves it, then the services of the running client.
        auto app_state = zilvo::app_state::AppState::create();
        auto runtime = app_state.runtime;
        {
            auto record = runtime->write();
            record->status = ConnectionStatus::Connected;
            record->selected_route = zilvo::runtime_state::SelectedRoute{"de-fra-1", "de-fra-1-raw",
                                                                         "reality", "vless"};
            record->connected_at = "0";
            record->session_elapsed_seconds = 0;
            record->traffic_session = zilvo::runtime_state::TrafficSession{
                zilvo::traffic_service::read_counters(port), std::chrono::steady_clock::now(), port};
            record->traffic_available = true;
        }
        auto settings = app_state.settings;
        settings->write()->operational_telemetry = true;
        zilvo::operational_metrics::OperationalMetrics metrics(
            settings, zilvo::backend_client::BackendClient::create());
        zilvo::events::AppHandle app;
        auto events = std::make_shared<std::atomic<std::uint64_t>>(0);
        app.set_emitter([events](std::string_view, const std::string&) { ++*events; });
        zilvo::cancel::CancelToken stop;
        zilvo::traffic_service::SamplerOptions traffic;
        traffic.stop = stop;
        zilvo::latency_service::SamplerOptions latency;
        latency.stop = stop;
        if (!zilvo::traffic_service::TrafficService::spawn(app, runtime, traffic) ||
            !zilvo::latency_service::LatencyService::spawn(app, runtime, latency)) {
            state.SkipWithError("the samplers did not start");
            break;
        }
        // The monitor as the program runs it, one round every 2 s, with the fake core standing
        // for the engine's core and the probes sent directly, as in the default mode.
        zilvo::connectivity_service::MonitorSeams seams;
        seams.core_running = [core] { return ::kill(core, 0) == 0; };
        seams.probe = [](const std::string& base, bool) {
            return zilvo::connectivity_service::probe_batch(base, false);
        };
        auto recoveries = std::make_shared<std::atomic<std::uint32_t>>(0);
        std::thread monitor_thread([app, app_state, seams, stop, recoveries] {
            pthread_setname_np(pthread_self(), "connectivity");
            zilvo::connectivity_service::Monitor monitor(app, app_state, seams);
            while (stop.sleep_for(2s)) {
                monitor.tick();
                recoveries->store(monitor.recovery_count());
            }
        });
        std::this_thread::sleep_for(5s);  // past the first measurements

        const auto threads_before = thread_usage();
        const Usage self_before = self_usage();
        const Usage core_with_before = process_usage(core);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const Usage self_after = self_usage();
        const auto threads_after = thread_usage();
        const Usage core_with_after = process_usage(core);
        stop.cancel();
        monitor_thread.join();
        app.clear_emitter();

        report(state, "core_alone", core_before, core_alone, seconds);
        report(state, "client", self_before, self_after, seconds);
        report(state, "core_with_client", core_with_before, core_with_after, seconds);
        report_threads(state, threads_before, threads_after,
                       {self_after.cpu_seconds - self_before.cpu_seconds,
                        self_after.voluntary - self_before.voluntary, 0},
                       seconds);
        state.counters["events_emitted"] = static_cast<double>(events->load());
        state.counters["monitor_recoveries"] = static_cast<double>(recoveries->load());
    }

    ::kill(core, SIGTERM);
    ::waitpid(core, nullptr, 0);
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

BENCHMARK(BM_IdleWhileConnected)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
