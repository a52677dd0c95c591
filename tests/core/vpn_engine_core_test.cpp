// The engine against the real fake core under the real supervisor, each test in a private network
// namespace of its own (the local proxy's fixed port, the supervisor's machine-wide name, the
// tunnel device). The desktop proxy lives in a key file of the test's own, so the engine and the
// supervisor both set and restore it for real; the probes reach the substitute service through
// the core's local proxy.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/core_process_fixture.hpp"
#include "core/traffic_service.hpp"
#include "core/vpn_engine.hpp"
#include "fake_core_path.hpp"
#include "platform/system.hpp"
#include "supervisor_host_path.hpp"
#include "support/fake_core/private_network.hpp"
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

// The programs of the desktop as they are, except that switching the proxy on can be refused.
class RefusingDesktop final : public platform::ProgramRunner {
  public:
    std::expected<platform::CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) override {
        if (refuse && program == "gsettings" && args.size() == 4 && args[0] == "set" &&
            args[3] == "'manual'") {
            return platform::CapturedRun{process::ExitStatus::exited(1), {},
                                         "GLib-GIO-Message: the settings are read-only\n"};
        }
        return real_->run_and_capture(program, args);
    }
    std::expected<process::ExitStatus, std::string> run_and_wait(
        std::string_view program, std::span<const std::string> args) override {
        return real_->run_and_wait(program, args);
    }
    std::atomic<bool> refuse{false};

  private:
    std::shared_ptr<platform::ProgramRunner> real_ = platform::system_program_runner();
};

EngineOptions core_options() {
    EngineOptions options = testing::quick_options();
    options.supervisor_program = fs::path(ZILVO_SUPERVISOR_HOST_PATH);
    options.process.check_timeout = 1s;
    // The product looks 180 ms after the start; the sanitised test programs need longer before
    // the supervisor has hashed and started the core and the core listens (or, scripted to exit
    // at once, before the supervisor has restored the network and ended too).
    options.process.early_exit_check = 1s;
    options.limits.tun_route_limit = 2s;
    options.resolver = [](const std::string&, std::uint16_t) {
        return std::expected<std::vector<ResolvedAddress>, std::string>(
            std::vector<ResolvedAddress>{{true, "198.51.100.7"}});
    };
    return options;
}

// Made inside the namespace, once its loopback is up.
class CoreWorld : public testing::EngineFixture {
  public:
    CoreWorld() : EngineFixture(core_options()) {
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
    std::vector<int> core_pids() const {
        std::vector<int> pids;
        std::ifstream file(env.root() / "starts.jsonl");
        for (std::string line; std::getline(file, line);) {
            const auto entry = json::parse(line);
            if (std::ranges::find(entry["args"], "-test") == entry["args"].end()) {
                pids.push_back(entry["pid"].get<int>());
            }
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

    std::shared_ptr<RefusingDesktop> programs = std::make_shared<RefusingDesktop>();
    platform::system::ScopedProgramRunner real_programs{programs};
    // Helpers of one test that must end before the rest of the world.
    std::vector<std::shared_ptr<void>> helpers;
};

TEST(EngineCoreTest, ConnectsInProxyModeWithRecordLastGoodRouteAndTrafficBaseline) {
    if (!private_network::enter()) return;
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

    ASSERT_TRUE(engine->disconnect());
    EXPECT_TRUE(gone_eventually(w.core_pids()[0]));
    EXPECT_EQ(w.desktop_proxy(), before);
    EXPECT_FALSE(fs::exists(w.proxy_backup()));
    EXPECT_EQ(w.record().status, ConnectionStatus::Disconnected);
}


// The local proxy's port held by the test where the core never opens it: connections are taken
// and kept unanswered until `release` closes them.
class HeldProxyPort {
  public:
    HeldProxyPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(xray_config_builder::kProxyPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    return;
                }
                std::lock_guard lock(mutex_);
                clients_.push_back(client);
            }
        });
    }
    ~HeldProxyPort() {
        release();
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    void release() {
        std::lock_guard lock(mutex_);
        for (const int client : clients_) {
            ::close(client);
        }
        clients_.clear();
    }

  private:
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> clients_;
};

// The parent of `pid` while it runs.
int parent_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    int parent = 0;
    char state = 0;
    std::istringstream(text.substr(close + 2)) >> state >> parent;
    return parent;
}

// Holds the probes on the local proxy's port until the supervisor of each new core has ended, so
// that the core is known to be gone when the next pass would begin.
class ReleaseWhenSupervisorEnds {
  public:
    explicit ReleaseWhenSupervisorEnds(const CoreWorld& world)
        : thread_([this, &world] {
              std::vector<int> handled;
              while (!stop_) {
                  for (const int pid : world.core_pids()) {
                      if (std::ranges::find(handled, pid) != handled.end()) {
                          continue;
                      }
                      handled.push_back(pid);
                      const int supervisor = alive(pid) ? parent_of(pid) : 0;
                      while (!stop_ && supervisor > 1 && alive(supervisor)) {
                          std::this_thread::sleep_for(5ms);
                      }
                      port_.release();
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~ReleaseWhenSupervisorEnds() {
        stop_ = true;
        thread_.join();
    }

  private:
    HeldProxyPort port_;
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
    "VPN-ядро запустилось, но Windows TUN не подтвердил выход в интернет. Проверьте диагностику "
    "или выберите другой сервер.";
const char* const kPlatformUser =
    "Не удалось применить сетевые настройки Windows. Запустите восстановление сети.";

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
    json script;                           // the fake core's control sections
    std::function<void(CoreWorld&)> setup;  // anything else the row needs
    // The attempt's own text: "{route}" stands for "<server> / <mode>"; "{tail}" for ": " and the
    // core's log tail at the end. Parts after " | " may come in any order.
    std::string attempt_text;
    const char* user;  // the Russian text of each route in the connect's joined text
    bool core_started = true;
};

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
// proxy is as it was.
TEST(EngineCoreTest, FailureTable) {
    if (!private_network::enter()) return;
    const auto answer_all = [](Answer answer) {
        return [answer](CoreWorld& w) {
            w.service.set_answer("GET", "/generate_204", answer);
            w.service.set_answer("GET", "/api/ping", answer);
        };
    };
    const std::vector<FailureRow> rows = {
        {"configuration test fails",
         {{"test", {{"output", "bad outbound\n"}, {"stderr", "  line 3  \n"}, {"exit_code", 23}}}},
         nullptr,
         "xray process failed: xray process error: xray check failed: bad outboundline 3",
         kRuntimeUser, false},
        {"configuration test hangs", {{"test", {{"hang", true}}}}, nullptr,
         "xray process failed: xray process error: xray check timeout", kRuntimeUser, false},
        {"core exits at once", {{"run", {{"output", "panic: no route\n"}, {"exit_code", 3}}}},
         nullptr,
         "xray process failed: xray process error: xray exited immediately after start (exit "
         "code: 3){tail}",
         kRuntimeUser},
        {"core dies during the probe",
         {{"run", {{"listen", false}, {"output", "core: lost the server\n"}, {"exit_code", 9},
                   {"exit_after_ms", 1500}}}},
         [](CoreWorld& w) { w.helpers.push_back(std::make_shared<ReleaseWhenSupervisorEnds>(w)); },
         "vpn readiness failed: xray stopped during the connectivity probe{tail}", kReadinessUser},
        {"probes answer 500", json::object(), answer_all(Answer::empty(500)),
         "vpn readiness failed: {route}: internet probe failed: " + kPing +
             " returned 500 Internal Server Error | " + kGoogle +
             " returned 500 Internal Server Error | " + kCloudflare +
             " returned 500 Internal Server Error",
         kReadinessUser},
        {"probes are redirected", json::object(),
         answer_all(Answer::redirect(302, "https://portal.example/")),
         "vpn readiness failed: {route}: internet probe failed: " + kPing + " returned 302 Found | " +
             kGoogle + " returned 302 Found | " + kCloudflare + " returned 302 Found",
         kReadinessUser},
        {"probes get nothing", json::object(), answer_all(Answer::dropped()),
         "vpn readiness failed: {route}: internet probe failed: " + empty_reply(kPing) + " | " +
             empty_reply(kGoogle) + " | " + empty_reply(kCloudflare),
         kReadinessUser},
        {"system proxy cannot be set", json::object(),
         [](CoreWorld& w) { w.programs->refuse = true; },
         "platform failed: platform error: linux platform error: gsettings returned exit code: 1: "
         "GLib-GIO-Message: the settings are read-only", kPlatformUser},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CoreWorld w;
        w.script(row.script);
        if (row.setup) {
            row.setup(w);
        }
        const std::string before = w.desktop_proxy();
        const SelectedRoute route = w.first_route();
        auto attempt = w.engine->try_route(w.token, *w.settings->read(), route, {});
        ASSERT_FALSE(attempt) << row.name;
        expect_same_text(attempt.error().display(),
                         expand(row.attempt_text, route, w.engine->core_log_tail()), row.name);

        auto connected = w.engine->connect(kAuto, always_current());
        ASSERT_FALSE(connected) << row.name;
        EXPECT_EQ(connected.error().display(), w.all_failed(row.user)) << row.name;
        const auto r = w.record();
        EXPECT_EQ(r.status, ConnectionStatus::Error) << row.name;
        EXPECT_EQ(r.last_error, kSelectionUser) << row.name;
        EXPECT_EQ(r.connected_at, std::nullopt) << row.name;
        EXPECT_FALSE(r.traffic_available) << row.name;
        EXPECT_EQ(r.traffic_session, std::nullopt) << row.name;
        EXPECT_FALSE(w.engine->is_core_running()) << row.name;
        EXPECT_EQ(w.core_pids().empty(), !row.core_started) << row.name;
        for (const int pid : w.core_pids()) {
            EXPECT_TRUE(gone_eventually(pid)) << row.name;
        }
        EXPECT_EQ(w.desktop_proxy(), before) << row.name;
        EXPECT_FALSE(fs::exists(w.proxy_backup())) << row.name;
    }
}


// The managed configuration as the core gets it: rejected by the service (no core is started),
// from the cache once the service fails, and built offline from the share link without either.
TEST(EngineCoreTest, ManagedConfigurationRejectedCachedOrFromTheShareLink) {
    if (!private_network::enter()) return;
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
TEST(EngineCoreTest, ARefusedLeaseEndsTheConnection) {
    if (!private_network::enter()) return;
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
