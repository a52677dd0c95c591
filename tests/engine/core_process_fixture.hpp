#pragma once

// The core process tests' world: a temporary data folder, the fake core found through
// ZILVO_RESOURCE_DIR and scripted through its control file, a core configuration in place, and
// the desktop proxy in a key file of the test's own (GSETTINGS_BACKEND=keyfile), so the
// supervisor's network restore has something real to put back without touching the host.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/xray_config_builder.hpp"
#include "fake_core_path.hpp"
#include "platform/proxy_backup.hpp"
#include "platform/system.hpp"
#include "support/fake_core/fake_core_harness.hpp"
#include "support/temp_env.hpp"

namespace zilvo::core_process_testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Start {
    std::vector<std::string> args;
    int pid = 0;
};

class CoreProcessTest : public ::testing::Test {
  protected:
    CoreProcessTest() {
        env.set("GSETTINGS_BACKEND", "keyfile");
        env.set("ZILVO_RESOURCE_DIR", ZILVO_FAKE_CORE_RESOURCE_DIR);
        env.set("ZILVO_FAKE_CORE_CONTROL", control_path().string());
        script({});
    }

    fs::path control_path() const { return env.root() / "control.json"; }
    fs::path record_path() const { return env.root() / "starts.jsonl"; }

    // The fake core's script: sections "version", "test", "run" as its control file takes them.
    void script(Json sections) {
        sections["record"] = record_path().string();
        fake_core_harness::write_file(control_path(), sections.dump());
    }

    // A proxy-mode document where the supervisor looks for it; the path.
    fs::path write_runtime_config() {
        const auto path = xray_config_builder::XrayConfigBuilder::runtime_config_path();
        EXPECT_TRUE(path);
        fs::create_directories(path->parent_path());
        fake_core_harness::write_file(
            *path, fake_core_harness::document(
                       fake_core_harness::http_inbound(fake_core_harness::free_port()),
                       fake_core_harness::reality_outbound())
                       .dump(2));
        return *path;
    }

    // Every start of the fake core so far.
    std::vector<Start> starts() const {
        std::vector<Start> out;
        std::ifstream file(record_path());
        for (std::string line; std::getline(file, line);) {
            const auto entry = Json::parse(line);
            out.push_back({entry["args"].get<std::vector<std::string>>(), entry["pid"].get<int>()});
        }
        return out;
    }

    // Points the desktop proxy at the local proxy, as a connect does, keeping a backup.
    void point_proxy_at_core() {
        auto set = platform::system::set_system_proxy(true, "127.0.0.1", 2080);
        ASSERT_TRUE(set) << set.error().display();
        ASSERT_TRUE(fs::exists(env.data_folder() / "proxy-state.json"));
    }

    // True once the proxy is back as it was: the backup consumed and the mode switched back.
    bool proxy_restored() const {
        if (fs::exists(env.data_folder() / "proxy-state.json")) {
            return false;
        }
        auto mode =
            process::run_and_capture({"gsettings", "get", "org.gnome.system.proxy", "mode"});
        return mode && mode->stdout_text == "'none'\n";
    }

  public:
    testing_support::TempEnv env;
};

// The state letter and parent of a process, from /proc/<pid>/stat (none once it is gone).
struct ProcessStat {
    char state = 0;
    int parent = 0;
};
inline std::optional<ProcessStat> process_stat(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name in parentheses may itself hold spaces and parentheses.
    const auto close = text.rfind(')');
    ProcessStat fields;
    if (close == std::string::npos ||
        std::sscanf(text.c_str() + close + 1, " %c %d", &fields.state, &fields.parent) != 2) {
        return std::nullopt;
    }
    return fields;
}

// Whether the process still runs (a zombie does not count).
inline bool alive(int pid) {
    if (::kill(pid, 0) != 0) {
        return false;
    }
    const auto stat = process_stat(pid);
    return stat && stat->state != 'Z';
}

inline bool gone_eventually(int pid) {
    return fake_core_harness::eventually([pid] { return !alive(pid); }, 20s);
}

inline int parent_of(int pid) {
    const auto stat = process_stat(pid);
    return stat ? stat->parent : 0;
}

// The children of this process that run `program` and have not ended (a zombie does not count:
// its program can no longer be read).
inline std::vector<int> running_children(const std::filesystem::path& program) {
    std::vector<int> pids;
    const std::filesystem::path wanted = std::filesystem::canonical(program);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "exe", error) != wanted || error) {
            continue;
        }
        const int pid = std::stoi(name);
        if (const auto stat = process_stat(pid);
            stat && stat->parent == ::getpid() && stat->state != 'Z') {
            pids.push_back(pid);
        }
    }
    return pids;
}

// The libraries of the window (toolkit, web view, tray) that the process has mapped.
inline std::vector<std::string> window_libraries(int pid) {
    std::vector<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        for (const char* library : {"/libgtk-3.so", "/libgdk-3.so", "/libwebkit2gtk-4.1.so",
                                    "/libjavascriptcoregtk-4.1.so", "/libayatana-appindicator3"}) {
            if (line.find(library) != std::string::npos &&
                std::find(found.begin(), found.end(), library) == found.end()) {
                found.emplace_back(library);
            }
        }
    }
    return found;
}

}  // namespace zilvo::core_process_testing
