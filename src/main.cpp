#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app_config.hpp"
#include "app/assets.hpp"
#include "app/dispatcher.hpp"
#include "app_version.hpp"
#include "core/core_supervisor.hpp"
#include "events.hpp"
#include "platform/single_instance.hpp"
#include "shell/shell.hpp"
#include "storage/data_dir.hpp"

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

zilvo::dispatcher::Dispatcher make_dispatcher() {
    zilvo::dispatcher::Dispatcher commands;
    commands.set_handler("app_quit", [](zilvo::dispatcher::Invocation invocation) {
        invocation.resolve(nullptr);
        zilvo::shell::request_quit();
    });
    return commands;
}

}  // namespace

int main(int argc, char** argv) {
    // The core supervisor is this same program; in that mode nothing below runs.
    zilvo::xray_process::run_supervisor_if_requested(argc, argv);

    // Before any thread exists: everything below finds the data folder through APPDATA.
    zilvo::data_dir::ensure_appdata_set();

    auto instance = zilvo::platform::SingleInstance::acquire(kInstanceName);
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().display().c_str());
        return 0;
    }

    zilvo::events::AppHandle app;
    auto context = build_context();
    auto ran = zilvo::shell::run(std::move(context), make_dispatcher(), app);
    if (!ran) {
        stop("failed to run ZILVO VPN Desktop " + std::string(zilvo::app_version()) + ": " +
             ran.error().display());
    }
    return 0;
}
