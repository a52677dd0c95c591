#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_config.hpp"
#include "app/assets.hpp"
#include "app/dispatcher.hpp"
#include "app_state.hpp"
#include "commands/app_commands.hpp"
#include "commands/context.hpp"
#include "commands/link_commands.hpp"
#include "engine/core_supervisor.hpp"
#include "model/app_version.hpp"
#include "model/events.hpp"
#include "platform/single_instance.hpp"
#include "shell/shell.hpp"
#include "storage/data_dir.hpp"

#ifdef ZILVO_DEV_SERVICE
namespace zilvo::test_service_routes {
void route_to_test_service();
zilvo::app_state::AppStateOptions app_state_options();
}  // namespace zilvo::test_service_routes
#endif

namespace {

constexpr const char* kInstanceName = "Global\\ZILVO VPN Desktop";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

struct ContextJob {
    zilvo::assets::AssetTable table;
    std::optional<std::expected<zilvo::app_config::AppContext, zilvo::app_config::Error>> result;
};

// The context is built on a thread of its own with a large stack, as the shell's builder expects.
zilvo::app_config::AppContext build_context() {
    ContextJob job{zilvo::assets::embedded_table(), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* job = static_cast<ContextJob*>(data);
            job->result = zilvo::run::inner(job->table);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        stop("unable to create thread with 8MiB stack");
    }
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        std::fprintf(stderr, "building the generated application context failed%s%s\n",
                     job.result ? ": " : "",
                     job.result ? job.result->error().display().c_str() : "");
        std::exit(101);
    }
    return std::move(**job.result);
}

// The folder of this executable; the core supervisor, started from here, finds the core there.
void publish_resource_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        ::setenv("ZILVO_RESOURCE_DIR", exe.parent_path().c_str(), 1);
    }
}

// The tray's quit: the same routine as the page's, reported on standard error when it fails.
void tray_quit(const zilvo::commands::CommandContext& context) {
    auto started = zilvo::runtime::spawn("tray-quit", [context] {
        if (auto done = zilvo::app_commands::quit(context); !done) {
            std::fprintf(stderr, "ZILVO VPN tray exit failed: %s\n", done.error().c_str());
            zilvo::shell::show_main_window();
        }
    });
    if (!started) {
        std::fprintf(stderr, "ZILVO VPN tray exit failed: %s\n", started.error().display().c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The client's threads allocate little and seldom; one heap for all of them, instead of one
    // per thread that each keeps its freed memory.
#ifdef __GLIBC__
    ::mallopt(M_ARENA_MAX, 1);
#endif
    // The core supervisor is this same program; in that mode nothing below runs.
    zilvo::xray_process::run_supervisor_if_requested(argc, argv);

    // Before any thread exists: everything below finds the data folder through APPDATA.
    zilvo::data_dir::ensure_appdata_set();
    zilvo::window_commands::restore_for_opened_programs(zilvo::shell::prepare_web_processes());

    auto instance = zilvo::platform::SingleInstance::acquire(kInstanceName);
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().display().c_str());
        return 0;
    }

    publish_resource_dir();
#ifdef ZILVO_DEV_SERVICE
    zilvo::test_service_routes::route_to_test_service();
#endif
    zilvo::events::AppHandle app;
#ifdef ZILVO_DEV_SERVICE
    auto options = zilvo::test_service_routes::app_state_options();
#else
    zilvo::app_state::AppStateOptions options;
#endif
    const zilvo::commands::CommandContext commands_context{
        app, zilvo::app_state::AppState::create(std::move(options)),
        [] { zilvo::shell::request_quit(); }};
    zilvo::dispatcher::Dispatcher commands;
    zilvo::commands::register_all(commands, commands_context);

    auto context = build_context();
    zilvo::shell::Hooks hooks{
        [commands_context] { zilvo::app_commands::start_background_tasks(commands_context); },
        [commands_context] { tray_quit(commands_context); },
    };
    auto ran = zilvo::shell::run(std::move(context), std::move(commands), app, std::move(hooks));
    if (!ran) {
        stop("failed to run ZILVO VPN Desktop " + std::string(zilvo::app_version()) + ": " +
             ran.error().display());
    }
    return 0;
}
