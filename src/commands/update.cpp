/*
 * Checks for a new release and installs it, letting concurrent install calls share one run. The
 * first caller creates a Flight, does the work on its own thread and leaves the result there;
 * later callers wait on that Flight and copy the result. UpdateCommands' mutex guards the current
 * flight and the count of waiters, while the Flight's own mutex guards its result. The two are not
 * held at the same time, so they need no locking order.
 */
#include "commands/update.hpp"

#include <condition_variable>
#include <utility>

#include "model/app_version.hpp"
#include "support/runtime.hpp"

namespace zilvo::update_commands {

using update_service::UpdateCheck;
using update_service::UpdateService;
using update_service::UpdateServiceError;

// One running install. `result` stays empty until the run ends, and then holds success or failure
// alike. Shared ownership keeps it alive for waiters after the leader has dropped flight_.
struct UpdateCommands::Flight {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<UpdateInfo, std::string>> result;
};

namespace {

UpdateInfo info_from(const UpdateCheck& check) {
    UpdateInfo info;
    info.current_version = check.current_version;
    info.available_version = check.available_version;
    // Says that an update is available; whether it is compulsory is carried separately by
    // `mandatory`.
    info.update_required = check.update_available;
    info.download_url = check.download_url;
    info.changelog = check.changelog;
    info.status = "ok";
    info.sha256 = check.sha256;
    info.mandatory = check.mandatory;
    return info;
}

std::string start_failure(std::string_view cause) {
    return UpdateServiceError::install("не удалось запустить установщик: " + std::string(cause))
        .display();
}

}  // namespace

std::string_view check_outcome(const std::expected<UpdateCheck, UpdateServiceError>& result) {
    if (result) {
        return "ok";
    }
    // Only a failed integrity check is told apart; every other kind of error counts as "network".
    return result.error().kind == UpdateServiceError::Kind::IntegrityFailed ? "integrity"
                                                                            : "network";
}

// hooks_ is declared before launcher_ and so is initialised first. The launcher must be taken from
// hooks_, as the parameter has been moved from by then.
UpdateCommands::UpdateCommands(UpdateHooks hooks)
    : hooks_(std::move(hooks)),
      launcher_(hooks_.launcher ? hooks_.launcher
                                : installer_launcher::system_installer_launcher()) {}

UpdateInfo UpdateCommands::update_check() {
    const auto started = std::chrono::steady_clock::now();
    const auto result = UpdateService::check(app_version());
    if (hooks_.record_update_result) {
        hooks_.record_update_result(check_outcome(result), started);
    }
    if (result) {
        return info_from(*result);
    }
    // The cause of the failure is not passed to the page; the fields not set here keep their
    // defaults.
    UpdateInfo unavailable;
    unavailable.current_version = std::string(app_version());
    unavailable.status = "unavailable";
    return unavailable;
}

std::expected<UpdateInfo, std::string> UpdateCommands::update_install() {
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard lock(mutex_);
        // Testing and creating the flight under one lock lets just one caller become leader. If A,
        // B and C call together, A may lead while B and C wait, and waiting_ reaches 2.
        if (!flight_) {
            flight_ = std::make_shared<Flight>();
            leader = true;
        }
        flight = flight_;
        if (!leader) {
            ++waiting_;
        }
    }
    if (!leader) {
        std::unique_lock lock(flight->mutex);
        // The predicate covers spurious wake-ups and a result that was stored before this wait
        // began.
        flight->done.wait(lock, [&] { return flight->result.has_value(); });
        auto result = *flight->result;
        lock.unlock();
        std::lock_guard count(mutex_);
        --waiting_;
        return result;
    }
    // Runs with no lock held, so that other calls can join during the download.
    auto result = install_once();
    {
        // A later call, after this one has answered, installs anew.
        std::lock_guard lock(mutex_);
        // Dropped before the result is handed out: a waiter that wakes and calls again then starts
        // a new install instead of getting the old result.
        flight_.reset();
    }
    {
        std::lock_guard lock(flight->mutex);
        flight->result = result;
    }
    flight->done.notify_all();
    return result;
}

std::size_t UpdateCommands::waiting_installs() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

// The steps that can fail without touching the VPN come first: check, download, launcher
// availability. Each failure returns at once, and empty hooks are skipped.
std::expected<UpdateInfo, std::string> UpdateCommands::install_once() {
    auto check = UpdateService::check(app_version());
    if (!check) {
        return std::unexpected(check.error().display());
    }
    auto downloaded = UpdateService::download(*check);
    if (!downloaded) {
        return std::unexpected(downloaded.error().display());
    }
    // Refused here, before the connection is touched, where no installer can run.
    if (auto reason = launcher_->unavailable()) {
        return std::unexpected(start_failure(*reason));
    }

    // Taken before the disconnect, so background work that is still running is already outdated
    // when the connection goes down.
    if (hooks_.take_lifecycle_intent) {
        hooks_.take_lifecycle_intent();
    }
    if (hooks_.disconnect) {
        if (auto disconnected = hooks_.disconnect(); !disconnected) {
            return std::unexpected(disconnected.error());
        }
    }
    // The file is read again through the handle held since it was written, and must still be
    // the one at its path, so what starts is exactly what was verified.
    if (auto held = downloaded->verify_held(*check->sha256); !held) {
        return std::unexpected(held.error().display());
    }
    if (auto started = launcher_->start(downloaded->file()); !started) {
        return std::unexpected(start_failure(started.error()));
    }
    // Reached only once the installer has started; on the earlier failures `downloaded` is
    // destroyed without this call.
    downloaded->keep();

    UpdateInfo reply = info_from(*check);
    reply.changelog = std::string(kHandOverText);
    reply.status = "installing";
    if (hooks_.exit_process) {
        // The reply is built beforehand, and the hook does not wait for the exit, so the page can
        // still be answered.
        hooks_.exit_process(0);
    }
    return reply;
}

void register_update_commands(dispatcher::Dispatcher& dispatcher, UpdateHooks hooks) {
    // Both handlers share this one object, which is what makes installs single-flight across
    // separate calls.
    auto commands = std::make_shared<UpdateCommands>(std::move(hooks));
    dispatcher.set_handler("update_check", [commands](const nlohmann::ordered_json&) {
        return dispatcher::Reply(json::to_ordered(commands->update_check()));
    });
    dispatcher.set_handler("update_install",
                           [commands](const nlohmann::ordered_json&) -> dispatcher::Reply {
                               auto reply = commands->update_install();
                               if (!reply) {
                                   return std::unexpected(reply.error());
                               }
                               return json::to_ordered(*reply);
                           });
}

}  // namespace zilvo::update_commands
