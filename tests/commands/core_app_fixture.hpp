#pragma once

// The application without a window over the real engine, the real supervisor and the fake core.
// Each test using it runs in a private network namespace of its own (the local proxy's fixed
// port, the supervisor's machine-wide name); the desktop proxy lives in a key file of the test's
// own, so connect and disconnect set and restore it for real.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "engine/core_process_fixture.hpp"
#include "engine/core_start_options.hpp"
#include "fake_core_path.hpp"
#include "platform/system.hpp"
#include "supervisor_host_path.hpp"
#include "support/fake_core/private_network.hpp"

namespace zilvo::commands::testing {

namespace fs = std::filesystem;

inline const char* const kProxyConnect =
    R"({"input":{"serverCode":"auto","transportMode":"auto"}})";

inline vpn_engine::EngineOptions core_engine_options() {
    auto options = vpn_engine::testing::quick_options();
    options.supervisor_program = fs::path(ZILVO_SUPERVISOR_HOST_PATH);
    core_start_testing::wait_for_started_core(options.process);
    options.resolver = [](const std::string&, std::uint16_t) {
        return std::expected<std::vector<vpn_engine::ResolvedAddress>, std::string>(
            std::vector<vpn_engine::ResolvedAddress>{{true, "198.51.100.7"}});
    };
    return options;
}

// Made inside the namespace, once its loopback is up.
struct CoreAppFixture : AppFixture {
    CoreAppFixture() {
        // A route out of the namespace, as a computer on a network has; a reconnect looks for it.
        auto route = process::run_and_capture({"ip", "route", "add", "default", "dev", "lo"});
        EXPECT_TRUE(route && route->status.success())
            << (route ? route->stderr_text : route.error().display());
        env.set("GSETTINGS_BACKEND", "keyfile");
        env.set("ZILVO_RESOURCE_DIR", ZILVO_FAKE_CORE_RESOURCE_DIR);
        env.set("ZILVO_FAKE_CORE_CONTROL", (env.root() / "control.json").string());
        script({});
        start(core_engine_options());
        sign_in();
        state().settings->write()->connection_mode = "proxy";
    }
    ~CoreAppFixture() { (void)state().vpn_engine->stop_and_restore_network(); }

    // The fake core's script, read by each start of the core.
    void script(nlohmann::json sections) {
        sections["record"] = (env.root() / "starts.jsonl").string();
        std::ofstream(env.root() / "control.json") << sections.dump();
    }
    // The cores started so far (their checks not counted), oldest first.
    std::vector<int> core_pids() const {
        std::vector<int> pids;
        std::ifstream file(env.root() / "starts.jsonl");
        for (std::string line; std::getline(file, line);) {
            const auto entry = nlohmann::json::parse(line);
            if (std::ranges::find(entry["args"], "-test") == entry["args"].end()) {
                pids.push_back(entry["pid"].get<int>());
            }
        }
        return pids;
    }
    // The supervisors this process started that still run.
    static std::vector<int> supervisor_pids() {
        return core_process_testing::running_children(ZILVO_SUPERVISOR_HOST_PATH);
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

    platform::system::ScopedProgramRunner real_programs{platform::system_program_runner()};
};

}  // namespace zilvo::commands::testing
