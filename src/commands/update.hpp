#pragma once

// The page's two update commands.
//
// `update_check` runs the release check, records its outcome and always answers an `UpdateInfo`.
// `update_install` checks again, downloads and verifies the installer, takes a new lifecycle
// intent, disconnects the VPN, starts the installer silently and asks the application to exit
// with code 0. Installs are single-flight: a call made while one runs gets that one's result,
// so two screens asking at once download once and start one installer.
//
// The engine, the lifecycle counter, telemetry and the exit request belong to the application
// state; it hands them in as `UpdateHooks`.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/dispatcher.hpp"
#include "support/json.hpp"
#include "update/installer_launcher.hpp"
#include "update/update_service.hpp"

namespace zilvo::update_commands {

// Put into `changelog` once the installer has started.
inline constexpr std::string_view kHandOverText =
    "Установщик проверен и запущен. ZILVO VPN перезапустится после обновления.";

struct UpdateInfo {
    std::string current_version;
    std::optional<std::string> available_version;
    bool update_required = false;
    std::optional<std::string> download_url;
    std::optional<std::string> changelog;
    std::string status;  // "ok", "unavailable" or "installing"
    std::optional<std::string> sha256;
    bool mandatory = false;

    static constexpr auto json_fields = std::tuple{
        json::field("currentVersion", &UpdateInfo::current_version),
        json::field("availableVersion", &UpdateInfo::available_version),
        json::field("updateRequired", &UpdateInfo::update_required),
        json::field("downloadUrl", &UpdateInfo::download_url),
        json::field("changelog", &UpdateInfo::changelog),
        json::field("status", &UpdateInfo::status),
        json::field("sha256", &UpdateInfo::sha256),
        json::field("mandatory", &UpdateInfo::mandatory),
    };

    bool operator==(const UpdateInfo&) const = default;
};

struct UpdateHooks {
    // Telemetry "update_result" with the outcome ("ok", "integrity", "network") measured from
    // `started`; returns once recorded.
    std::function<void(std::string_view outcome, std::chrono::steady_clock::time_point started)>
        record_update_result;
    // Takes a new lifecycle intent, so that older background work gives up.
    std::function<void()> take_lifecycle_intent;
    // Disconnects the engine; fails with the display text of the engine's error.
    std::function<std::expected<void, std::string>()> disconnect;
    // Asks the application to end with this code; does not wait for it.
    std::function<void(int code)> exit_process;
    // Starts the installer; the system's own when absent.
    std::shared_ptr<installer_launcher::InstallerLauncher> launcher;
};

class UpdateCommands {
  public:
    explicit UpdateCommands(UpdateHooks hooks);

    // Never fails: a failed check answers status "unavailable".
    UpdateInfo update_check();
    // The reply with status "installing", or the display text of the failure.
    std::expected<UpdateInfo, std::string> update_install();
    // Calls waiting for the install that is running to answer them.
    std::size_t waiting_installs() const;

  private:
    struct Flight;
    std::expected<UpdateInfo, std::string> install_once();

    UpdateHooks hooks_;
    std::shared_ptr<installer_launcher::InstallerLauncher> launcher_;
    mutable std::mutex mutex_;
    std::shared_ptr<Flight> flight_;
    std::size_t waiting_ = 0;
};

// The outcome word of a failed or successful check, as telemetry records it.
std::string_view check_outcome(
    const std::expected<update_service::UpdateCheck, update_service::UpdateServiceError>& result);

// Installs the handlers of "update_check" and "update_install"; each call runs as a task of its
// own and answers through the invocation's resolver.
void register_update_commands(dispatcher::Dispatcher& dispatcher, UpdateHooks hooks);

}  // namespace zilvo::update_commands
