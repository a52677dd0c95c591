#pragma once

// What the engine's tests share: a desktop whose proxy settings and tunnel device exist only in
// memory (the programs the platform layer runs are answered here), the substitute service with
// the probe endpoints routed to it, a signed-in account with its profile, and the engine built
// on them with the product's waits shortened where a test asks.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/vpn_engine.hpp"
#include "platform/program_runner.hpp"
#include "platform/system.hpp"
#include "service/backend_client.hpp"
#include "support/http_testing.hpp"
#include "support/temp_env.hpp"
#include "support/test_guards.hpp"
#include "support/test_service/test_service.hpp"

namespace zilvo::vpn_engine::testing {

using namespace std::chrono_literals;
using runtime_state::ConnectionStatus;

inline constexpr std::string_view kGoogleHost = "connectivitycheck.gstatic.com";
inline constexpr std::string_view kCloudflareHost = "cp.cloudflare.com";

// ip and resolvectl as the Linux layer uses them, against values kept here; the desktop proxy is
// the key file of the test's environment (GSETTINGS_BACKEND=keyfile), changed in the process.
class FakeDesktop final : public platform::ProgramRunner {
  public:
    std::expected<platform::CapturedRun, std::string> run_and_capture(
        std::string_view program, std::span<const std::string> args) override {
        if (on_run) {
            on_run();
        }
        std::lock_guard lock(mutex_);
        const std::vector<std::string> a(args.begin(), args.end());
        if (program == "ip" && !a.empty() && a[0] == "-json") {
            if (a.size() > 1 && a[1] == "link") {
                if (!tunnel_) {
                    return fails("Device \"zilvo-tun0\" does not exist.");
                }
                return ok(R"([{"ifname":"zilvo-tun0","flags":["POINTOPOINT","UP"]}])");
            }
            return ok(tunnel_route_ ? R"([{"dst":"0.0.0.0/1","table":"main"}])" : "[]");
        }
        if (program == "ip" && a.size() > 3 && a[1] == "route" && a[2] == "del") {
            if (refuse_route_delete_) {
                return fails("RTNETLINK answers: Operation not permitted");
            }
            tunnel_route_ = false;
            return ok("");
        }
        if (program == "resolvectl" && !a.empty() && a[0] == "dns") {
            return fails("Failed to resolve interface");
        }
        return ok(std::string(program) + " report\n");
    }

    std::expected<process::ExitStatus, std::string> run_and_wait(
        std::string_view, std::span<const std::string>) override {
        return std::unexpected(std::string("No such file or directory"));
    }

    // Called at the start of every program run (set before the engine runs anything).
    std::function<void()> on_run;

    // The desktop proxy as the user sees it: mode and HTTP host:port.
    static std::string proxy() {
        auto get = [](const char* schema, const char* key) {
            auto run = process::run_and_capture({"gsettings", "get", schema, key});
            return run && run->status.success()
                       ? run->stdout_text.substr(0, run->stdout_text.find('\n'))
                       : std::string("?");
        };
        return get("org.gnome.system.proxy", "mode") + " " +
               get("org.gnome.system.proxy.http", "host") + ":" +
               get("org.gnome.system.proxy.http", "port");
    }
    static void set_user_proxy(const std::string& host, const std::string& port) {
        for (const auto& [schema, key, value] :
             {std::tuple{"org.gnome.system.proxy", "mode", std::string("manual")},
              std::tuple{"org.gnome.system.proxy.http", "host", host},
              std::tuple{"org.gnome.system.proxy.http", "port", port}}) {
            auto run = process::run_and_capture({"gsettings", "set", schema, key, value});
            EXPECT_TRUE(run && run->status.success()) << schema << " " << key;
        }
    }
    void refuse_route_delete(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_route_delete_ = refuse;
    }
    void set_tunnel(bool device, bool route) {
        std::lock_guard lock(mutex_);
        tunnel_ = device;
        tunnel_route_ = route;
    }

  private:
    static std::expected<platform::CapturedRun, std::string> ok(std::string out) {
        return platform::CapturedRun{process::ExitStatus::exited(0), std::move(out) + "\n", {}};
    }
    static std::expected<platform::CapturedRun, std::string> fails(std::string err) {
        return platform::CapturedRun{process::ExitStatus::exited(1), {}, std::move(err)};
    }
    std::mutex mutex_;
    bool refuse_route_delete_ = false;
    bool tunnel_ = false;
    bool tunnel_route_ = false;
};

inline test_service::ServiceOptions probe_hosts() {
    test_service::ServiceOptions options;
    options.extra_hosts = {std::string(kGoogleHost), std::string(kCloudflareHost)};
    return options;
}

// The service's hosts and the probe hosts to the substitute service on `port`, trusting `ca_pem`.
inline http::TestHooks routed_to(std::uint16_t port, std::string ca_pem) {
    http::TestHooks hooks;
    for (std::string_view host : test_service::hosts::kServiceHosts) {
        hooks.routes.emplace_back(std::string(host), port);
    }
    hooks.routes.emplace_back(std::string(kGoogleHost), port);
    hooks.routes.emplace_back(std::string(kCloudflareHost), port);
    hooks.extra_ca_pem = std::move(ca_pem);
    return hooks;
}

inline http::TestHooks routed_to(const test_service::TestService& service) {
    return routed_to(service.port(), service.ca_pem());
}

// Waits short enough that a test of a time limit stays quick; every other wait keeps the
// product's value. The supervisor guard is this test program's own.
inline EngineOptions quick_options() {
    EngineOptions options;
    options.limits.supervisor_wait = 3s;
    options.supervisor_guard = test_guards::kSupervisor;
    return options;
}

class EngineFixture {
  public:
    explicit EngineFixture(EngineOptions options = quick_options()) {
        env.set("COMPUTERNAME", "Рабочий ПК");
        env.set("USERNAME", "tester");
        service.set_answer("GET", "/generate_204", test_service::Answer::empty(204));
        token = service.add_account();
        settings->write()->profile_token = token;
        settings->write()->connection_mode = "proxy";
        auto fetched = client->fetch_profile(settings->read()->backend_base_url, token);
        EXPECT_TRUE(fetched) << (fetched ? "" : fetched.error().display());
        if (fetched) {
            *profile->write() = std::move(*fetched);
        }
        engine =
            std::make_unique<VpnEngine>(runtime, settings, profile, client, std::move(options));
    }

    CoreRuntimeState record() const { return runtime->read()->clone(); }

    testing_support::TempEnv env;
    test_service::TestService service{probe_hosts()};
    http::ScopedTestHooks hooks{routed_to(service)};
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    platform::system::ScopedProgramRunner runner{desktop};
    VpnEngine::RuntimeHandle runtime = std::make_shared<runtime::RwLock<CoreRuntimeState>>();
    VpnEngine::SettingsHandle settings = std::make_shared<runtime::RwLock<DesktopSettings>>();
    VpnEngine::ProfileHandle profile =
        std::make_shared<runtime::RwLock<std::optional<ProfileV2>>>();
    VpnEngine::ClientHandle client = std::make_shared<const BackendClient>(BackendClient::create());
    std::string token;
    std::unique_ptr<VpnEngine> engine;
};

inline CurrencyTest always_current() {
    return [] { return true; };
}

}  // namespace zilvo::vpn_engine::testing
