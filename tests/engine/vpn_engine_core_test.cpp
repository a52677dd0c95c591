// The engine against the real fake core under the real supervisor, each test in a private network
// namespace of its own (the local proxy's fixed port, the supervisor's machine-wide name, the
// tunnel device). The desktop proxy lives in a key file of the test's own, so the engine and the
// supervisor both set and restore it for real; the probes reach the substitute service through
// the core's local proxy.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>
#include <tuple>

#include "config/xray_config_builder.hpp"
#include "engine/core_process_fixture.hpp"
#include "engine/core_start_options.hpp"
#include "engine/vpn_engine.hpp"
#include "fake_core_path.hpp"
#include "platform/single_instance.hpp"
#include "platform/system.hpp"
#include "supervisor_host_path.hpp"
#include "support/fake_core/private_network.hpp"
#include "support/test_guards.hpp"
#include "telemetry/traffic_service.hpp"
#include "vpn_engine_fixture.hpp"

namespace zilvo::vpn_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core_process_testing::alive;
using core_process_testing::gone_eventually;
using nlohmann::json;
using test_service::Answer;
using testing::always_current;
using testing::ConnectionStatus;

constexpr std::string_view kManagedPath = "/api/app/profile/session";
const ConnectRequest kAuto{"auto", "auto", std::nullopt};

const char* const kSelectionUser =
    "Не удалось подобрать рабочий сервер. Попробуйте позже или выберите другой сервер.";

// The product's waits, except that every wait which ends with its event (a core's exit, a
// supervisor's, a route) gets a limit that a busy machine never reaches; a row whose subject is a
// limit shortens that one. The early-exit check of the product is a bare 180 ms, after which each
// probe pass gives the local proxy at most 1.5 s; the sanitised supervisor (which hashes the 25 MB
// fake core first) and core may need longer than that on a busy machine before the local proxy
// listens, so here the check also ends when the core says it has started.
EngineOptions core_options() {
    EngineOptions options = testing::quick_options();
    options.supervisor_program = fs::path(ZILVO_SUPERVISOR_HOST_PATH);
    options.limits.connect_budget = 300s;
    options.limits.supervisor_wait = 60s;
    options.limits.tun_route_limit = 60s;
    options.limits.tun_route_poll = 50ms;
    core_start_testing::wait_for_started_core(options.process);
    options.resolver = [](const std::string&, std::uint16_t) {
        return std::expected<std::vector<ResolvedAddress>, std::string>(
            std::vector<ResolvedAddress>{{true, "198.51.100.7"}});
    };
    return options;
}

// The substitute service's routes with every HTTP time limit stretched: no probe here is about a
// time-out.
http::TestHooks patient_routes(const test_service::TestService& service) {
    http::TestHooks hooks = testing::routed_to(service);
    hooks.time_scale = 10;
    return hooks;
}

// Made inside the namespace, once its loopback is up.
class CoreWorld : public testing::EngineFixture {
  public:
    explicit CoreWorld(EngineOptions options = core_options()) : EngineFixture(std::move(options)) {
        env.set("GSETTINGS_BACKEND", "keyfile");
        env.set("ZILVO_RESOURCE_DIR", ZILVO_FAKE_CORE_RESOURCE_DIR);
        env.set("ZILVO_FAKE_CORE_CONTROL", (env.root() / "control.json").string());
        script({});
    }
    ~CoreWorld() { (void)engine->stop_and_restore_network(); }

    // The fake core's script ("test", "run" sections as its control file takes them).
    void script(json sections) {
        sections["record"] = (env.root() / "starts.jsonl").string();
        std::ofstream(env.root() / "control.json") << sections.dump();
    }
    struct CoreStart {
        int pid = 0;
        int supervisor = 0;  // its parent
    };
    // The serving cores started so far (not the configuration tests).
    std::vector<CoreStart> core_starts() const {
        std::vector<CoreStart> starts;
        std::ifstream file(env.root() / "starts.jsonl");
        for (std::string line; std::getline(file, line);) {
            if (file.eof()) {
                break;  // a line still being written
            }
            const auto entry = json::parse(line);
            if (std::ranges::find(entry["args"], "-test") == entry["args"].end()) {
                starts.push_back({entry["pid"].get<int>(), entry["ppid"].get<int>()});
            }
        }
        return starts;
    }
    std::vector<int> core_pids() const {
        std::vector<int> pids;
        for (const auto& start : core_starts()) {
            pids.push_back(start.pid);
        }
        return pids;
    }
    bool any_core_alive() const {
        return std::ranges::any_of(core_pids(), [](int pid) { return alive(pid); });
    }
    static std::string desktop_proxy() {
        auto get = [](const char* schema, const char* key) {
            auto run = process::run_and_capture({"gsettings", "get", schema, key});
            return run ? run->stdout_text.substr(0, run->stdout_text.find('\n')) : "?";
        };
        return get("org.gnome.system.proxy", "mode") + " " +
               get("org.gnome.system.proxy.http", "host") + ":" +
               get("org.gnome.system.proxy.http", "port");
    }
    fs::path proxy_backup() const { return env.data_folder() / "proxy-state.json"; }

    SelectedRoute first_route() {
        auto built = route_selector::RouteSelector{}.build_attempts(**profile->read(), kAuto,
                                                                    *settings->read());
        EXPECT_TRUE(built && !built->empty());
        return built && !built->empty() ? built->front() : SelectedRoute{};
    }
    // The connect's joined text when every one of the routes fails with `user`.
    std::string all_failed(const std::string& user) {
        auto built = route_selector::RouteSelector{}.build_attempts(**profile->read(), kAuto,
                                                                    *settings->read());
        std::string text = "route selection failed: all connection attempts failed: ";
        for (std::size_t i = 0; built && i < built->size(); ++i) {
            text += (i ? " | " : "") + (*built)[i].server_code + " / " +
                    (*built)[i].transport_mode + ": " + user;
        }
        return text;
    }

    http::ScopedTestHooks patient_hooks{patient_routes(service)};
    platform::system::ScopedProgramRunner real_programs{platform::system_program_runner()};

    // The desktop's settings cannot be written: a file stands where their folder would be.
    void refuse_proxy_changes() {
        const fs::path folder = env.root() / "xdg-config" / "glib-2.0";
        fs::create_directories(folder);
        std::ofstream(folder / "settings") << "not a folder";
    }
    // Helpers of one test that must end before the rest of the world.
    std::vector<std::shared_ptr<void>> helpers;
};

TEST(EngineCoreConnect, ConnectsInProxyModeWithRecordLastGoodRouteAndTrafficBaseline) {
    if (!private_network::enter())
        return;
    CoreWorld w;
    auto& engine = w.engine;
    const std::string before = w.desktop_proxy();
    auto connected = engine->connect(kAuto, always_current());
    ASSERT_TRUE(connected) << connected.error().display();
    const SelectedRoute route = w.first_route();
    const auto r = w.record();
    EXPECT_EQ(r.status, ConnectionStatus::Connected);
    ASSERT_TRUE(r.selected_route);
    EXPECT_EQ(r.selected_route->server_code, route.server_code);
    EXPECT_EQ(r.selected_route->transport_id, route.transport_id);
    EXPECT_EQ(r.last_error, std::nullopt);
    EXPECT_TRUE(r.connected_at);
    EXPECT_EQ(r.session_elapsed_seconds, 0u);
    ASSERT_TRUE(r.traffic_session);
    ASSERT_TRUE(r.traffic_session->metrics_port);
    ASSERT_TRUE(r.traffic_session->baseline);
    EXPECT_TRUE(r.traffic_available);
    // The probe that proved the route went through the core and was counted.
    EXPECT_GT(r.traffic_session->baseline->downlink_bytes, 0u);
    const auto now = traffic_service::read_counters(*r.traffic_session->metrics_port);
    ASSERT_TRUE(now);
    EXPECT_GE(now->downlink_bytes, r.traffic_session->baseline->downlink_bytes);

    ASSERT_TRUE(w.settings->read()->last_good_route);
    EXPECT_EQ(w.settings->read()->last_good_route->server_code, route.server_code);
    EXPECT_EQ(w.settings->read()->last_good_route->transport_id, route.transport_id);
    EXPECT_EQ(w.desktop_proxy(), "'manual' '127.0.0.1':2080");
    EXPECT_TRUE(fs::exists(w.proxy_backup()));
    ASSERT_EQ(w.core_pids().size(), 1u);
    EXPECT_TRUE(alive(w.core_pids()[0]));
    const auto config = xray_config_builder::XrayConfigBuilder::runtime_config_path();
    ASSERT_TRUE(config && fs::exists(*config));

    ASSERT_TRUE(engine->disconnect());
    EXPECT_TRUE(gone_eventually(w.core_pids()[0]));
    // The server's credentials in the core's configuration do not outlast the connection.
    EXPECT_FALSE(fs::exists(*config));
    EXPECT_EQ(w.desktop_proxy(), before);
    EXPECT_FALSE(fs::exists(w.proxy_backup()));
    EXPECT_EQ(w.record().status, ConnectionStatus::Disconnected);
}

// Stands in for the local proxy of a core that never opens it, and ends that core while the
// engine's probes wait on it. A connection that sends a request is held, and the core of the
// supervisor then running is told to end (SIGUSR1); the held requests are dropped once that
// supervisor's exit can be collected, so the engine's next look finds its core stopped. A request
// that comes while no supervisor runs (the rest of a pass whose core has ended) is dropped at
// once. The order comes from the processes themselves, whatever the load.
class EndCoreWhenProbed {
  public:
    explicit EndCoreWhenProbed(const CoreWorld& world) : world_(world) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(xray_config_builder::kProxyPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        thread_ = std::thread([this] { run(); });
    }
    ~EndCoreWhenProbed() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

  private:
    void run() {
        std::vector<int> fresh;  // taken, nothing read yet
        std::vector<int> held;   // requests made while `owner` ran
        int owner = 0;
        bool told = false;  // whether the owner's core was told to end
        while (!stop_) {
            std::vector<pollfd> polled{{listener_, POLLIN, 0}};
            for (const int fd : fresh) {
                polled.push_back({fd, POLLIN, 0});
            }
            ::poll(polled.data(), polled.size(), 5);
            if (owner != 0 && reapable(owner)) {
                // Its requests fail now, and the engine's next look finds it ended.
                for (const int fd : held) {
                    ::close(fd);
                }
                held.clear();
                owner = 0;
                told = false;
            }
            if (owner == 0) {
                const std::vector<int> supervisors =
                    core_process_testing::running_children(ZILVO_SUPERVISOR_HOST_PATH);
                owner = supervisors.empty() ? 0 : supervisors.front();
            }
            std::vector<int> waiting;
            for (std::size_t i = 1; i < polled.size(); ++i) {
                const int fd = polled[i].fd;
                char byte = 0;
                if (polled[i].revents == 0) {
                    waiting.push_back(fd);
                } else if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 && owner != 0) {
                    held.push_back(fd);  // a probe's request, while its core runs
                } else {
                    ::close(fd);  // the engine's look at the port, or a probe after its core
                }
            }
            fresh = std::move(waiting);
            if (polled[0].revents & POLLIN) {
                if (const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
                    fresh.push_back(fd);
                }
            }
            // The core records its start a moment after the supervisor has started it.
            if (!held.empty() && !told) {
                told = end_core_of(owner);
            }
        }
        for (const int fd : fresh) {
            ::close(fd);
        }
        for (const int fd : held) {
            ::close(fd);
        }
    }

    // Whether our child has ended so that a wait would collect it now (not collecting it: that
    // is the engine's). Its main thread shows as a zombie before its other threads have ended.
    static bool reapable(int child) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return errno == ECHILD;  // already collected
        }
        return info.si_pid == child;
    }

    // False while that supervisor's core has not recorded its start.
    bool end_core_of(int supervisor) const {
        for (const auto& start : world_.core_starts()) {
            if (start.supervisor == supervisor) {
                return ::kill(start.pid, SIGUSR1) == 0;
            }
        }
        return false;
    }

    const CoreWorld& world_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t next = text.find(separator, at);
        parts.push_back(text.substr(at, next - at));
        if (next == std::string::npos) {
            return parts;
        }
        at = next + separator.size();
    }
}

const char* const kRuntimeUser =
    "Не удалось запустить VPN runtime. Пробуем другой маршрут или повторите позже.";
const char* const kReadinessUser =
    "VPN-ядро запустилось, но Linux TUN не подтвердил выход в интернет. Проверьте диагностику "
    "или выберите другой сервер.";
const char* const kPlatformUser =
    "Не удалось применить сетевые настройки Linux. Запустите восстановление сети.";

const std::string kPing = "https://app.zilvo.example/api/ping";
const std::string kGoogle = "https://connectivitycheck.gstatic.com/generate_204";
const std::string kCloudflare = "https://cp.cloudflare.com/generate_204";

// The client's text for a connection closed without any answer.
std::string empty_reply(const std::string& url) {
    const std::string origin = url.substr(0, url.find('/', 8));
    return url + ": http request error: " + origin + ": Empty reply from server";
}

struct FailureRow {
    const char* name;
    json script;                            // the fake core's control sections
    std::function<void(CoreWorld&)> setup;  // anything else the row needs
    // The attempt's own text: "{route}" stands for "<server> / <mode>"; "{tail}" for ": " and the
    // core's log tail at the end. Parts after " | " may come in any order.
    std::string attempt_text;
    const char* user;  // the Russian text of each route in the connect's joined text
    bool core_started = true;
    std::function<void(EngineOptions&)> limits = nullptr;  // the one limit a row is about
};

void PrintTo(const FailureRow& row, std::ostream* out) {
    *out << row.name;
}

std::string expand(std::string text, const SelectedRoute& route, const std::string& tail) {
    const std::string label = route.server_code + " / " + route.transport_mode;
    if (const auto at = text.find("{route}"); at != std::string::npos) {
        text.replace(at, 7, label);
    }
    if (const auto at = text.find("{tail}"); at != std::string::npos) {
        text.replace(at, 6, tail.empty() ? "" : ": " + tail);
    }
    return text;
}

void expect_same_text(const std::string& actual, const std::string& expected, const char* name) {
    // The probes' failures are listed in the order they finished.
    const std::string list = "internet probe failed: ";
    const auto head = [&](const std::string& text) { return text.substr(0, text.find(list)); };
    const auto parts = [&](const std::string& text) {
        const auto at = text.find(list);
        auto out = split(at == std::string::npos ? "" : text.substr(at + list.size()), " | ");
        std::ranges::sort(out);
        return out;
    };
    EXPECT_EQ(head(actual), head(expected)) << name;
    EXPECT_EQ(parts(actual), parts(expected))
        << name << "\nactual:   " << actual << "\nexpected: " << expected;
}

// Each way an attempt can fail, first as one attempt (its exact text), then as a whole connect
// over every route: the record says Error with the Russian text, no core runs and the desktop
// proxy is as it was. One suite per step, so that the steps run side by side.
class EngineCoreFailure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(EngineCoreFailure, EndsInErrorWithTheNetworkRestored) {
    if (!private_network::enter())
        return;
    const FailureRow& row = GetParam();
    EngineOptions options = core_options();
    if (row.limits) {
        row.limits(options);
    }
    CoreWorld w(std::move(options));
    w.script(row.script);
    if (row.setup) {
        row.setup(w);
    }
    if (w.settings->read()->connection_mode == "tun" && !fs::exists("/dev/net/tun")) {
        GTEST_SKIP() << "no TUN device support here";
    }
    const std::string before = w.desktop_proxy();
    const SelectedRoute route = w.first_route();
    auto attempt = w.engine->try_route(w.token, *w.settings->read(), route, {});
    ASSERT_FALSE(attempt);
    expect_same_text(attempt.error().display(),
                     expand(row.attempt_text, route, w.engine->core_log_tail()), row.name);

    auto connected = w.engine->connect(kAuto, always_current());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().display(), w.all_failed(row.user));
    const auto r = w.record();
    EXPECT_EQ(r.status, ConnectionStatus::Error);
    EXPECT_EQ(r.last_error, kSelectionUser);
    EXPECT_EQ(r.connected_at, std::nullopt);
    EXPECT_FALSE(r.traffic_available);
    EXPECT_EQ(r.traffic_session, std::nullopt);
    EXPECT_FALSE(w.engine->is_core_running());
    EXPECT_EQ(w.core_pids().empty(), !row.core_started);
    for (const int pid : w.core_pids()) {
        EXPECT_TRUE(gone_eventually(pid));
    }
    EXPECT_EQ(w.desktop_proxy(), before);
    EXPECT_FALSE(fs::exists(w.proxy_backup()));
}

std::string row_name(const ::testing::TestParamInfo<FailureRow>& info) {
    std::string name = info.param.name;
    std::ranges::replace(name, ' ', '_');
    return name;
}

void answer_all(CoreWorld& w, Answer answer) {
    w.service.set_answer("GET", "/generate_204", answer);
    w.service.set_answer("GET", "/api/ping", answer);
}

INSTANTIATE_TEST_SUITE_P(
    CoreCheck, EngineCoreFailure,
    ::testing::Values(
        FailureRow{
            "configuration test fails",
            {{"test",
              {{"output", "bad outbound\n"}, {"stderr", "  line 3  \n"}, {"exit_code", 23}}}},
            nullptr,
            "xray process failed: xray process error: xray check failed: bad outboundline 3",
            kRuntimeUser,
            false},
        FailureRow{"configuration test hangs",
                   {{"test", {{"hang", true}}}},
                   nullptr,
                   "xray process failed: xray process error: xray check timeout",
                   kRuntimeUser,
                   false,
                   [](EngineOptions& o) { o.process.check_timeout = 1s; }}),
    row_name);

INSTANTIATE_TEST_SUITE_P(
    CoreStart, EngineCoreFailure,
    ::testing::Values(
        // The check ends when the supervisor does, within its long limit whatever the load.
        FailureRow{"core exits at once",
                   {{"run", {{"output", "panic: no route\n"}, {"exit_code", 3}}}},
                   nullptr,
                   "xray process failed: xray process error: xray exited immediately after start "
                   "(exit code: 3){tail}",
                   kRuntimeUser},
        FailureRow{
            "core dies during the probe",
            {{"run",
              {{"listen", false},
               {"output", "core: lost the server\n"},
               {"exit_code", 9},
               {"exit_on_signal", true}}}},
            [](CoreWorld& w) { w.helpers.push_back(std::make_shared<EndCoreWhenProbed>(w)); },
            "vpn readiness failed: xray stopped during the connectivity probe{tail}",
            kReadinessUser,
            true,
            // The product's bare check (this core never says it started); the core ends
            // only once a probe has reached its port.
            [](EngineOptions& o) {
                o.process.early_exit_check = 180ms;
                o.process.started_when = nullptr;
            }}),
    row_name);

INSTANTIATE_TEST_SUITE_P(
    Probe, EngineCoreFailure,
    ::testing::Values(
        FailureRow{"probes answer 500", json::object(),
                   [](CoreWorld& w) { answer_all(w, Answer::empty(500)); },
                   "vpn readiness failed: {route}: internet probe failed: " + kPing +
                       " returned 500 Internal Server Error | " + kGoogle +
                       " returned 500 Internal Server Error | " + kCloudflare +
                       " returned 500 Internal Server Error",
                   kReadinessUser},
        FailureRow{
            "probes are redirected", json::object(),
            [](CoreWorld& w) { answer_all(w, Answer::redirect(302, "https://portal.example/")); },
            "vpn readiness failed: {route}: internet probe failed: " + kPing +
                " returned 302 Found | " + kGoogle + " returned 302 Found | " + kCloudflare +
                " returned 302 Found",
            kReadinessUser},
        FailureRow{"probes get nothing", json::object(),
                   [](CoreWorld& w) { answer_all(w, Answer::dropped()); },
                   "vpn readiness failed: {route}: internet probe failed: " + empty_reply(kPing) +
                       " | " + empty_reply(kGoogle) + " | " + empty_reply(kCloudflare),
                   kReadinessUser}),
    row_name);

// A real adapter without its routes: the route wait runs out (its limit is the subject here).
INSTANTIATE_TEST_SUITE_P(
    Tunnel, EngineCoreFailure,
    ::testing::Values(FailureRow{
        "tunnel route never appears",
        {{"run", {{"tunnel_routes", false}}}},
        [](CoreWorld& w) { w.settings->write()->connection_mode = "tun"; },
        "vpn readiness failed: Windows TUN route did not appear within 12s{tail}",
        kReadinessUser,
        true,
        [](EngineOptions& o) { o.limits.tun_route_limit = 1s; }}),
    row_name);

INSTANTIATE_TEST_SUITE_P(
    Platform, EngineCoreFailure,
    ::testing::Values(FailureRow{
        "system proxy cannot be set", json::object(),
        [](CoreWorld& w) { w.refuse_proxy_changes(); },
        "platform failed: platform error: linux platform error: gsettings failed: "
        "org.gnome.system.proxy mode is not writable",
        kPlatformUser}),
    row_name);

bool adapter_exists() {
    auto link = process::run_and_capture({"ip", "link", "show", "dev", "zilvo-tun0"});
    return link && link->status.success();
}

// Tunnel mode on the real adapter: the route check sees its routes, the probes go out directly,
// and a disconnect takes the routes away again (the adapter is scripted to outlive its core, so
// the clean-up is what removes them).
TEST(EngineCoreTunnel, ConnectsOverTheAdapterAndDisconnectRemovesItsRoutes) {
    if (!private_network::enter())
        return;
    if (!fs::exists("/dev/net/tun")) {
        GTEST_SKIP() << "no TUN device support here";
    }
    CoreWorld w;
    w.script({{"run", {{"tunnel_persist", true}}}});
    w.settings->write()->connection_mode = "tun";
    const std::string before = w.desktop_proxy();
    auto connected = w.engine->connect(kAuto, always_current());
    ASSERT_TRUE(connected) << connected.error().display();
    EXPECT_EQ(w.record().status, ConnectionStatus::Connected);
    EXPECT_EQ(w.record().selected_route->server_code, w.first_route().server_code);
    EXPECT_TRUE(platform::system::tun_route_ready());
    EXPECT_EQ(w.desktop_proxy(), before);  // tunnel mode leaves the desktop proxy alone
    ASSERT_EQ(w.core_pids().size(), 1u);
    const int core = w.core_pids()[0];

    ASSERT_TRUE(w.engine->disconnect());
    EXPECT_TRUE(gone_eventually(core));
    EXPECT_EQ(w.record().status, ConnectionStatus::Disconnected);
    EXPECT_TRUE(adapter_exists());
    EXPECT_FALSE(platform::system::tun_route_ready());
    auto routes = process::run_and_capture({"ip", "-4", "route", "show", "dev", "zilvo-tun0"});
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->stdout_text.find("/1"), std::string::npos) << routes->stdout_text;
    EXPECT_EQ(w.desktop_proxy(), before);
    (void)process::run_and_capture({"ip", "tuntap", "del", "dev", "zilvo-tun0", "mode", "tun"});
}

// The programs the platform layer runs, counted, run for real.
class CountedPrograms final : public platform::ProgramRunner {
  public:
    std::expected<platform::CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) override {
        ++runs;
        return platform::system_program_runner()->run_and_capture(program, args);
    }
    std::expected<process::ExitStatus, std::string> run_and_wait(
        std::string_view program, std::span<const std::string> args) override {
        ++runs;
        return platform::system_program_runner()->run_and_wait(program, args);
    }
    std::atomic<int> runs = 0;
};

// Before its core starts, a connect restores the network only when something of ours is left: a
// connect from rest runs no program, and what a crash leaves behind is still put back first.
TEST(EngineCoreStart, TheRestoreBeforeTheStartRunsOnlyWhenSomethingOfOursIsLeft) {
    if (!private_network::enter())
        return;
    const bool tun = fs::exists("/dev/net/tun");
    auto set = [](const char* schema, const char* key, const char* value) {
        auto run = process::run_and_capture({"gsettings", "set", schema, key, value});
        ASSERT_TRUE(run && run->status.success()) << schema << " " << key;
    };
    auto ip = [](std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        auto run = process::run_and_capture(args);
        ASSERT_TRUE(run && run->status.success()) << (run ? run->stderr_text : "");
    };
    struct Case {
        const char* name;
        bool needs_tun;
        std::function<void()> arrange;
        bool runs_programs;
    };
    const std::vector<Case> cases{
        {"nothing of ours", false, [] {}, false},
        // A client killed with the supervisor, its backup lost: the proxy still points at us.
        {"our proxy without a backup", false,
         [&] {
             set("org.gnome.system.proxy", "mode", "manual");
             set("org.gnome.system.proxy.http", "host", "127.0.0.1");
             set("org.gnome.system.proxy.http", "port", "2080");
         },
         true},
        {"a tunnel device with its route", true,
         [&] {
             ip({"tuntap", "add", "dev", "zilvo-tun0", "mode", "tun"});
             ip({"link", "set", "zilvo-tun0", "up"});
             ip({"route", "add", "0.0.0.0/1", "dev", "zilvo-tun0"});
         },
         true},
    };
    for (const auto& c : cases) {
        if (c.needs_tun && !tun) {
            continue;
        }
        CoreWorld w;
        c.arrange();
        auto programs = std::make_shared<CountedPrograms>();
        std::optional<platform::system::ScopedProgramRunner> counted(std::in_place, programs);
        auto connected = w.engine->connect(kAuto, always_current());
        ASSERT_TRUE(connected) << c.name << ": " << connected.error().display();
        EXPECT_EQ(programs->runs > 0, c.runs_programs) << c.name;
        EXPECT_FALSE(platform::system::tun_route_ready()) << c.name;
        counted.reset();
        ASSERT_TRUE(w.engine->disconnect()) << c.name;
        // What the user had before the crash: no proxy.
        EXPECT_EQ(w.desktop_proxy().substr(0, 6), "'none'") << c.name << ": " << w.desktop_proxy();
        (void)process::run_and_capture({"ip", "tuntap", "del", "dev", "zilvo-tun0", "mode", "tun"});
    }
}

// A core that opens its local proxy only some time after the start's fixed check still connects:
// the probes give the port their own connect limit (stretched here, so that no load reaches it)
// instead of failing at the first refusal. A core that ends before it listens fails as stopped.
TEST(EngineCoreStart, ProbesWaitForALocalProxyThatListensAfterTheStartCheck) {
    if (!private_network::enter())
        return;
    struct Case {
        const char* name;
        json run;
        std::string error;  // empty: connects
    };
    const std::vector<Case> cases{
        {"listens 400 ms after its start", {{"listen_delay_ms", 400}}, ""},
        {"ends before it listens",
         {{"listen_delay_ms", 60'000}, {"exit_code", 7}, {"exit_after_ms", 600}},
         "vpn readiness failed: xray stopped during the connectivity probe"},
    };
    for (const auto& c : cases) {
        EngineOptions options = core_options();
        options.process.early_exit_check = 180ms;
        options.process.started_when = nullptr;
        options.limits.probe_connect = 60s;
        CoreWorld w(std::move(options));
        w.script({{"run", c.run}});
        const SelectedRoute route = w.first_route();
        auto settings = *w.settings->read();
        auto attempt = w.engine->try_route(w.token, settings, route, CancelToken());
        if (c.error.empty()) {
            ASSERT_TRUE(attempt) << c.name << ": " << attempt.error().display();
            EXPECT_EQ(w.desktop_proxy(), "'manual' '127.0.0.1':2080") << c.name;
        } else {
            ASSERT_FALSE(attempt) << c.name;
            EXPECT_TRUE(attempt.error().display().starts_with(c.error))
                << c.name << ": " << attempt.error().display();
        }
    }
}

// The core configuration holds the server's credentials, and after this process is killed only a
// supervisor that owns the file deletes it: while the old core is stopped (a wait of seconds, at
// worst) it is not on disk. An attempt that fails there leaves no file behind; one that goes on
// writes it again for the new supervisor.
TEST(EngineCoreStart, TheConfigurationIsNotOnDiskWhileTheOldCoreIsStopped) {
    if (!private_network::enter())
        return;
    EngineOptions options = core_options();
    options.limits.supervisor_wait = 300ms;
    CoreWorld w(std::move(options));
    const fs::path config = *xray_config_builder::XrayConfigBuilder::runtime_config_path();
    const SelectedRoute route = w.first_route();
    const auto settings = *w.settings->read();
    {
        // Another supervisor holds the name: the stop before the start fails.
        auto held = platform::SingleInstance::acquire(test_guards::kSupervisor);
        ASSERT_TRUE(held);
        auto attempt = w.engine->try_route(w.token, settings, route, CancelToken());
        ASSERT_FALSE(attempt);
        EXPECT_EQ(attempt.error().display(),
                  "xray process failed: xray process error: ZILVO VPN is already running");
        EXPECT_EQ(w.core_starts().size(), 0u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(config)));
    }
    auto attempt = w.engine->try_route(w.token, settings, route, CancelToken());
    ASSERT_TRUE(attempt) << attempt.error().display();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config)));
}

// ---- kill -9 of the client -----------------------------------------------------------------

// The client of the crash test, started by it inside its namespace with its environment: the
// engine connects in proxy mode to the test's service and says so, then waits to be killed.
constexpr const char* kCrashClientPort = "ZILVO_TEST_CRASH_CLIENT_PORT";
constexpr const char* kCrashClientCa = "ZILVO_TEST_CRASH_CLIENT_CA";
constexpr const char* kCrashClientToken = "ZILVO_TEST_CRASH_CLIENT_TOKEN";

TEST(EngineCoreCrash, DISABLED_ClientThatIsKilled) {
    const char* port = std::getenv(kCrashClientPort);
    if (port == nullptr) {
        GTEST_SKIP() << "run only by the crash test";
    }
    std::ifstream ca_file(std::getenv(kCrashClientCa));
    http::TestHooks hooks =
        testing::routed_to(static_cast<std::uint16_t>(std::stoi(port)),
                           std::string(std::istreambuf_iterator<char>(ca_file), {}));
    hooks.time_scale = 10;
    http::ScopedTestHooks routed(hooks);

    auto runtime = std::make_shared<runtime::RwLock<CoreRuntimeState>>();
    auto settings = std::make_shared<runtime::RwLock<DesktopSettings>>();
    auto profile = std::make_shared<runtime::RwLock<std::optional<ProfileV2>>>();
    auto client = std::make_shared<const BackendClient>(BackendClient::create());
    settings->write()->profile_token = std::getenv(kCrashClientToken);
    settings->write()->connection_mode = "proxy";
    auto fetched =
        client->fetch_profile(settings->read()->backend_base_url, *settings->read()->profile_token);
    ASSERT_TRUE(fetched) << fetched.error().display();
    *profile->write() = std::move(*fetched);
    VpnEngine engine(runtime, settings, profile, client, core_options());
    auto connected = engine.connect(kAuto, always_current());
    ASSERT_TRUE(connected) << connected.error().display();
    std::fputs("connected\n", stdout);
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}

// The client dies by SIGKILL while connected: its supervisor sees the end of its input, ends the
// core and puts the user's own proxy back, and the next start's repair leaves exactly that. When
// the supervisor dies with it, the core still goes (the kill-on-close job) and the repair restores
// the proxy from the backup left behind.
TEST(EngineCoreCrash, AKilledClientLeavesNoCoreAndTheNextRepairRestoresTheProxy) {
    if (!private_network::enter())
        return;
    for (const bool supervisor_too : {false, true}) {
        SCOPED_TRACE(supervisor_too ? "client and supervisor killed" : "client killed");
        CoreWorld w;
        for (const auto& [schema, key, value] :
             {std::tuple{"org.gnome.system.proxy", "mode", "manual"},
              std::tuple{"org.gnome.system.proxy.http", "host", "10.9.8.7"},
              std::tuple{"org.gnome.system.proxy.http", "port", "3128"}}) {
            auto set = process::run_and_capture({"gsettings", "set", schema, key, value});
            ASSERT_TRUE(set && set->status.success());
        }
        const std::string users = w.desktop_proxy();
        ASSERT_EQ(users, "'manual' '10.9.8.7':3128");

        const fs::path ca = w.env.root() / "service-ca.pem";
        std::ofstream(ca) << w.service.ca_pem();
        process::Options options;
        options.stdout_stream = process::Stdio::piped();
        options.environment = {{kCrashClientPort, std::to_string(w.service.port())},
                               {kCrashClientCa, ca.string()},
                               {kCrashClientToken, w.token}};
        auto self = platform::current_executable_path();
        ASSERT_TRUE(self);
        auto client = process::spawn({*self, "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=EngineCoreCrash.DISABLED_ClientThatIsKilled"},
                                     options);
        ASSERT_TRUE(client) << client.error().display();
        std::string said;
        while (said.find("connected\n") == std::string::npos) {
            auto more = client->read_stdout(4096, 120s);
            ASSERT_TRUE(more && !more->empty()) << said;
            said += *more;
        }
        ASSERT_EQ(w.core_starts().size(), 1u);
        const int core = w.core_starts()[0].pid;
        const int supervisor = w.core_starts()[0].supervisor;
        ASSERT_TRUE(alive(core));
        ASSERT_TRUE(alive(supervisor));
        ASSERT_EQ(w.desktop_proxy(), "'manual' '127.0.0.1':2080");

        if (supervisor_too) {
            ::kill(supervisor, SIGKILL);
        }
        ASSERT_TRUE(client->kill());
        EXPECT_EQ(client->wait(60s), process::ExitStatus::killed_by(SIGKILL));
        EXPECT_TRUE(fake_core_harness::eventually([&] { return !alive(core); }, 60s));
        EXPECT_TRUE(fake_core_harness::eventually([&] { return !alive(supervisor); }, 60s));
        const fs::path config = w.env.data_folder() / "desktop-next-xray.json";
        if (supervisor_too) {
            EXPECT_TRUE(fs::exists(w.proxy_backup()));
            EXPECT_EQ(w.desktop_proxy(), "'manual' '127.0.0.1':2080");
        } else {
            EXPECT_FALSE(fs::exists(w.proxy_backup()));
            EXPECT_EQ(w.desktop_proxy(), users);
            // The server's credentials went with the core, before any next start.
            EXPECT_FALSE(fs::exists(config));
        }

        // The next start: a new engine's repair.
        auto repaired = w.engine->repair_network();
        ASSERT_TRUE(repaired) << repaired.error().display();
        EXPECT_EQ(w.desktop_proxy(), users);
        EXPECT_FALSE(fs::exists(w.proxy_backup()));
        EXPECT_EQ(w.record().status, ConnectionStatus::Disconnected);
        EXPECT_FALSE(fs::exists(config));
    }
}

// The managed configuration as the core gets it: rejected by the service (no core is started),
// from the cache once the service fails, and built offline from the share link without either.
TEST(EngineCoreManaged, ManagedConfigurationRejectedCachedOrFromTheShareLink) {
    if (!private_network::enter())
        return;
    {
        CoreWorld w;
        w.service.set_answer("GET", std::string(kManagedPath), Answer::json(401, {{"e", "no"}}));
        auto connected = w.engine->connect(kAuto, always_current());
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().display(),
                  "device access denied: Доступ для этого устройства отключён.");
        EXPECT_EQ(w.record().status, ConnectionStatus::Error);
        EXPECT_EQ(w.record().last_error, "Доступ для этого устройства отключён.");
        EXPECT_TRUE(w.core_pids().empty());
    }
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "share link");
        CoreWorld w;
        if (cached) {
            ASSERT_TRUE(w.engine->connect(kAuto, always_current()));
            ASSERT_TRUE(w.engine->disconnect());
        }
        w.service.set_answer("GET", std::string(kManagedPath), Answer::json(500, {{"e", "down"}}));
        auto connected = w.engine->connect(kAuto, always_current());
        ASSERT_TRUE(connected) << connected.error().display();
        EXPECT_EQ(w.record().status, ConnectionStatus::Connected);
        EXPECT_EQ(w.record().selected_route->server_code, w.first_route().server_code);
        EXPECT_EQ(w.desktop_proxy(), "'manual' '127.0.0.1':2080");
        ASSERT_FALSE(w.core_pids().empty());
        EXPECT_TRUE(alive(w.core_pids().back()));
    }
}

// A lease the service refuses ends the live connection: the core is stopped, the desktop proxy
// restored and the record says Error with the refusal.
TEST(EngineCoreLease, ARefusedLeaseEndsTheConnection) {
    if (!private_network::enter())
        return;
    CoreWorld w;
    const std::string before = w.desktop_proxy();
    ASSERT_TRUE(w.engine->connect(kAuto, always_current()));
    const int core = w.core_pids().back();
    w.service.set_answer("POST", "/api/v2/devices/lease", Answer::json(403, {{"e", "no"}}));
    auto verdict = w.engine->check_active_lease();
    ASSERT_TRUE(verdict) << verdict.error().display();
    ASSERT_EQ(*verdict, "Доступ для этого устройства отключён.");
    ASSERT_TRUE(w.engine->stop_rejected_lease(**verdict, always_current()));
    const auto r = w.record();
    EXPECT_EQ(r.status, ConnectionStatus::Error);
    EXPECT_EQ(r.last_error, **verdict);
    EXPECT_EQ(r.connected_at, std::nullopt);
    EXPECT_EQ(r.traffic_session, std::nullopt);
    EXPECT_TRUE(gone_eventually(core));
    EXPECT_EQ(w.desktop_proxy(), before);
    EXPECT_FALSE(fs::exists(w.proxy_backup()));
}

}  // namespace
}  // namespace zilvo::vpn_engine
