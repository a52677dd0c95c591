// The engine's state and the connect operation: the lifecycle lock, the operation counter, the
// start checks, up to three route attempts within one budget, each watched every 100 ms for a
// newer operation, and the runtime record written on every way out.

#include "engine/vpn_engine.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "service/device_access.hpp"

namespace zilvo::vpn_engine {
namespace {

using runtime_state::ConnectionStatus;
using Clock = std::chrono::steady_clock;

// Stands in the list of failures when the budget is gone before an attempt begins; an attempt cut
// off midway gets a text of its own that names the route.
constexpr std::string_view kBudgetUsedUp = "превышено время проверки подключения";
constexpr std::string_view kSignInRefused = "Доступ для этого устройства отключён.";

// Cancels the attempt's token when the operation is superseded or its budget has run out; tells
// afterwards which of the two fired, if any.
class AttemptWatch {
  public:
    // None is what remains when the attempt ends by itself before either test has fired.
    enum class Verdict { None, Superseded, OutOfTime };

    // The thread starts in the body, when all members are already initialised, because watch()
    // reads them straight away.
    AttemptWatch(std::function<bool()> superseded, Clock::time_point deadline, Duration period,
                 CancelToken attempt)
        : superseded_(std::move(superseded)),
          deadline_(deadline),
          period_(period),
          attempt_(std::move(attempt)) {
        thread_ = std::thread([this] { watch(); });
    }
    // The thread holds `this`, so the object must stay where it was built.
    AttemptWatch(const AttemptWatch&) = delete;
    AttemptWatch& operator=(const AttemptWatch&) = delete;
    // Covers the way out by exception: if the attempt throws, the thread is still joined, as
    // destroying a joinable std::thread would end the process.
    ~AttemptWatch() { finish(); }

    // Cancelling done_ wakes the watch from its sleep and the join makes it safe to read verdict_
    // without a lock. The destructor's second call finds nothing to join. The verdict may be set
    // even though the attempt succeeded, if the watch fired just as it ended.
    Verdict finish() {
        done_.cancel();
        if (thread_.joinable()) {
            thread_.join();
        }
        return verdict_;
    }

  private:
    void watch() {
        while (true) {
            // Tested before the deadline, so an attempt that is both superseded and out of time
            // counts as superseded.
            if (superseded_()) {
                verdict_ = Verdict::Superseded;
                attempt_.cancel();
                return;
            }
            const auto now = Clock::now();
            if (now >= deadline_) {
                verdict_ = Verdict::OutOfTime;
                attempt_.cancel();
                return;
            }
            // With a period of 100 ms and 30 ms left, the sleep lasts 30 ms, so the deadline is
            // not overrun by a whole period. A false result means finish() was called, and the
            // verdict stays None.
            if (!done_.sleep_until(std::min(deadline_, now + period_))) {
                return;
            }
        }
    }

    // Runs on the watch thread while the attempt runs on the connect's, so whatever it reads must
    // bear that.
    std::function<bool()> superseded_;
    Clock::time_point deadline_;
    Duration period_;
    CancelToken attempt_;
    CancelToken done_;
    Verdict verdict_ = Verdict::None;
    std::thread thread_;
};

// {"a", "b"} with " | " gives "a | b"; an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) {
            joined += separator;
        }
        joined += part;
    }
    return joined;
}

}  // namespace

// `options` is read for core_ and then moved into options_, so the class must declare core_ before
// options_: members are initialised in the order of declaration, not of this list.
VpnEngine::VpnEngine(RuntimeHandle runtime, SettingsHandle settings, ProfileHandle profile,
                     ClientHandle client, EngineOptions options)
    : core_(options.process, options.supervisor_program),
      runtime_(std::move(runtime)),
      settings_(std::move(settings)),
      profile_(std::move(profile)),
      client_(std::move(client)),
      options_(std::move(options)) {}

// fetch_add returns the old value: from 4 the counter goes to 5 and the caller gets 5, while a
// holder of 4 stops being current at once, without any lock.
std::uint64_t VpnEngine::begin_operation() {
    return operations_.fetch_add(1) + 1;
}

bool VpnEngine::is_operation_current(std::uint64_t operation) const {
    return operations_.load() == operation;
}

Result<> VpnEngine::ensure_current(std::uint64_t operation) const {
    if (!is_operation_current(operation)) {
        return std::unexpected(VpnEngineError::superseded());
    }
    return {};
}

// A failed query counts as not running.
bool VpnEngine::is_core_running() {
    const auto running = core_.is_running();
    return running && *running;
}

// Takes the counter's present value instead of drawing a new one, so a connect does not supersede
// anything by number; a disconnect or repair that begins later does supersede it.
Result<> VpnEngine::connect(const ConnectRequest& request, CurrencyTest is_current,
                            std::optional<CoreRuntimeState> before) {
    if (!is_current()) {
        return std::unexpected(VpnEngineError::superseded());
    }
    return connect_inner(request, is_current, operations_.load(), false, std::move(before));
}

Result<> VpnEngine::reconnect(const ConnectRequest& request, CurrencyTest is_current) {
    return connect_inner(request, is_current, operations_.load(), true, std::nullopt);
}

Result<> VpnEngine::connect_inner(const ConnectRequest& request, const CurrencyTest& is_current,
                                  std::uint64_t operation, bool reconnect,
                                  std::optional<CoreRuntimeState> before) {
    auto lifecycle = lifecycle_.lock();
    // Asked again under the lock, since the wait for it may have been long enough for a newer
    // intent to arrive.
    if (!is_operation_current(operation) || !is_current()) {
        return std::unexpected(VpnEngineError::superseded());
    }
    // Set once the lock is held, so waiting for it costs no budget; a reconnect's stop and all
    // route attempts share this one deadline.
    const auto deadline = Clock::now() + options_.limits.connect_budget;

    // Every other operation that could have changed the connection since the caller's copy takes
    // the lifecycle lock under a newer intent, and `is_current` has just held; so the caller's
    // copy still describes the core that runs, if any.
    const CoreRuntimeState previous = before ? std::move(*before) : runtime_->read()->clone();
    // The status alone is not enough, because the core may have died while the record still says
    // Connected.
    const bool previous_core_running =
        previous.status == ConnectionStatus::Connected && is_core_running();
    {
        // The block releases the record before later steps lock it again.
        auto record = runtime_->write();
        record->status = reconnect ? ConnectionStatus::Reconnecting : ConnectionStatus::Connecting;
        record->last_error.reset();
    }
    if (!is_operation_current(operation)) {
        return std::unexpected(VpnEngineError::superseded());
    }
    if (reconnect) {
        // The stop comes first so that the route check below runs after the tunnel's routes have
        // been taken back.
        if (auto stopped = stop_and_restore_network(); !stopped) {
            return stopped;
        }
        if (!physical_route_available()) {
            return std::unexpected(VpnEngineError::of(VpnEngineError::Kind::NoPhysicalRoute));
        }
    }

    // Copies, so every attempt works from the same settings and no lock is held for the length of
    // the connect; mark_connected needs the settings lock for writing.
    const DesktopSettings settings = *settings_->read();
    const std::optional<ProfileV2> profile = *profile_->read();
    // For refusals before the first attempt. In a plain connect the old core is still untouched
    // here, so its record can come back with the error added; after a reconnect's stop the record
    // becomes Error.
    auto refuse = [&](VpnEngineError error) -> Result<> {
        fail_or_restore_runtime(user_facing_error(error), previous, previous_core_running);
        return std::unexpected(std::move(error));
    };
    if (!profile) {
        // Run only for its message: if the request cannot be met even without a profile, that
        // reason is reported instead of the general one.
        auto selected = selector_.select(std::nullopt, request, settings);
        return refuse(VpnEngineError::route_selection(
            selected ? "profile is not loaded; refresh profile before connect"
                     : selected.error().message));
    }
    if (profile_service::device_access_denied(*profile)) {
        return refuse(
            VpnEngineError::device_denied(profile_service::device_access_message(*profile).value_or(
                profile_service::kDeviceAccessDisabledText)));
    }
    if (subscription_is_inactive(*profile)) {
        return refuse(VpnEngineError::of(VpnEngineError::Kind::SubscriptionInactive));
    }
    auto attempts = selector_.build_attempts(*profile, request, settings);
    if (!attempts) {
        return refuse(VpnEngineError::route_selection(attempts.error().message));
    }
    // The attempts dereference the token, so its absence has to end the connect here.
    if (!settings.profile_token) {
        return refuse(VpnEngineError::of(VpnEngineError::Kind::ProfileTokenNotConnected));
    }

    // Holds is_current by reference, which is sound because each watch is joined before this
    // function returns.
    auto superseded = [this, operation, &is_current] {
        return !is_operation_current(operation) || !is_current();
    };
    std::vector<std::string> failures;
    for (std::size_t index = 0; index < attempts->size(); ++index) {
        const SelectedRoute& route = (*attempts)[index];
        if (!is_operation_current(operation)) {
            return std::unexpected(VpnEngineError::superseded());
        }
        {
            auto record = runtime_->write();
            record->status = index > 0 || reconnect ? ConnectionStatus::Reconnecting
                                                    : ConnectionStatus::Connecting;
            record->last_error.reset();
        }
        // Also ends the loop when the routes before used up the time; the stop and the joined
        // report after the loop still follow.
        if (Clock::now() >= deadline) {
            failures.emplace_back(kBudgetUsedUp);
            break;
        }

        // The attempt runs here; the watch cancels it from its own thread, and every wait in the
        // attempt returns at once, so when try_route returns nothing of it runs any more.
        const CancelToken attempt_token;
        // Default-constructed it holds a value and would read as success; the try or the catch
        // assigns it before it is looked at.
        Result<TrafficBaseline> outcome;
        AttemptWatch::Verdict verdict = AttemptWatch::Verdict::None;
        try {
            AttemptWatch watch(superseded, deadline, options_.limits.supersede_watch,
                               attempt_token);
            outcome = try_route(*settings.profile_token, settings, route, attempt_token);
            // On an exception this line is skipped and the verdict stays None, so a thread that
            // could not be started counts as an ordinary route failure and the next route is
            // tried.
            verdict = watch.finish();
        } catch (const std::system_error& error) {
            outcome = std::unexpected(VpnEngineError::route_selection(
                fmt::format("cannot watch the attempt: {}", error.what())));
        }

        if (outcome) {
            // Asked afresh rather than read from the verdict, since a newer operation may have
            // come after the watch's last look.
            if (!superseded()) {
                mark_connected(route, *outcome);
                return {};
            }
            (void)stop_and_restore_network();
            return std::unexpected(VpnEngineError::superseded());
        }
        // The verdict is consulted before the error, because a cancelled attempt reports only that
        // it was cancelled and not why.
        if (verdict == AttemptWatch::Verdict::Superseded) {
            (void)stop_and_restore_network();
            return std::unexpected(VpnEngineError::superseded());
        }
        if (verdict == AttemptWatch::Verdict::OutOfTime) {
            failures.push_back(
                fmt::format("{} / {}: маршрут не подтвердил интернет за отведённое время",
                            route.server_code, route.transport_mode));
            break;
        }
        VpnEngineError error = std::move(outcome.error());
        // Every route would use the same profile token, so no other route is tried.
        if (error.is_sign_in_rejected()) {
            if (auto stopped = stop_and_restore_network(); !stopped) {
                return stopped;
            }
            // Under a newer intent the record is left alone.
            if (is_current()) {
                fail_runtime(std::string(kSignInRefused));
            }
            return std::unexpected(VpnEngineError::device_denied(std::string(kSignInRefused)));
        }
        if (error.is_cancelled()) {
            return std::unexpected(std::move(error));
        }
        // No stop is needed between routes: the next try_route stops the old core before it starts
        // its own.
        failures.push_back(fmt::format("{} / {}: {}", route.server_code, route.transport_mode,
                                       user_facing_error(error)));
    }

    if (auto stopped = stop_and_restore_network(); !stopped) {
        fail_runtime(stopped.error().display());
        return stopped;
    }
    VpnEngineError error =
        VpnEngineError::route_selection("all connection attempts failed: " + join(failures, " | "));
    fail_or_restore_runtime(user_facing_error(error), previous, previous_core_running);
    return std::unexpected(std::move(error));
}

void VpnEngine::mark_connected(const SelectedRoute& route, const TrafficBaseline& baseline) {
    {
        auto record = runtime_->write();
        record->selected_route = route.clone();
        record->status = ConnectionStatus::Connected;
        record->latency_ms.reset();
        record->last_error.reset();
        record->connected_at = chrono_like_now();
        record->traffic_session = baseline;
        // False when there was no metrics port or its counters could not be read; the connection
        // counts as up all the same.
        record->traffic_available = baseline.baseline.has_value();
        record->session_elapsed_seconds = 0;
        record->upload_bps = 0;
        record->download_bps = 0;
        record->session_upload_bytes = 0;
        record->session_download_bytes = 0;
    }
    auto settings = settings_->write();
    settings->last_good_route = settings_store::LastGoodRoute{
        route.server_code, route.transport_id, route.transport_mode, chrono_like_now()};
    // A failed save leaves the last good route in memory only; the connection stays up.
    (void)settings_store::SettingsStore::save(*settings);
}

namespace {

// Takes the record itself, so both callers apply it under the lock they already hold. The selected
// route and byte counts stay, unlike in reset_runtime.
void fail_record(CoreRuntimeState& record, const std::string& text) {
    record.status = ConnectionStatus::Error;
    record.connected_at.reset();
    record.session_elapsed_seconds.reset();
    record.traffic_available = false;
    record.traffic_session.reset();
    record.last_error = text;
}

}  // namespace

void VpnEngine::fail_runtime(const std::string& text) {
    auto record = runtime_->write();
    fail_record(*record, text);
}

// The old record returns only if its core ran before and one runs now; otherwise a dead connection
// would be shown as Connected.
void VpnEngine::fail_or_restore_runtime(const std::string& text, const CoreRuntimeState& previous,
                                        bool previous_core_running) {
    auto record = runtime_->write();
    if (previous_core_running && is_core_running()) {
        *record = previous.clone();
        // Set after the copy, which would overwrite it.
        record->last_error = text;
        return;
    }
    fail_record(*record, text);
}

// Connecting a UDP socket sends no packet; it only makes the system choose a route, and fails if
// there is none. The target, from a range reserved for documentation, therefore need not exist.
bool physical_route_available() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    // A failed bind skips the connect, and the socket is closed either way.
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return ok;
}

}  // namespace zilvo::vpn_engine
