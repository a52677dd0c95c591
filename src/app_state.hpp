#pragma once

// The one state object of the interface process. Every member is a shared handle, so a copy is
// cheap and all copies see the same data. The lifecycle intent is a generation number: work that
// must yield to newer user actions remembers the value it began under and gives up once a newer
// one exists.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vpn_engine.hpp"
#include "model/profile_records.hpp"
#include "model/runtime_state.hpp"
#include "service/auth_records.hpp"
#include "service/auth_session.hpp"
#include "service/backend_client.hpp"
#include "storage/settings_store.hpp"
#include "support/runtime.hpp"
#include "telemetry/operational_metrics.hpp"

namespace zilvo::app_state {

using Clock = std::chrono::steady_clock;

using operational_metrics::OperationalMetrics;

struct AppStateOptions {
    vpn_engine::EngineOptions engine;
    // The core version source defaults to the installed core's own answer.
    operational_metrics::Options metrics;
};

struct AppState {
    using Runtime = runtime::RwLock<runtime_state::CoreRuntimeState>;
    using Settings = runtime::RwLock<settings_store::DesktopSettings>;
    using Profile = runtime::RwLock<std::optional<profile_service::ProfileV2>>;

    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<Profile> profile;
    std::shared_ptr<const backend_client::BackendClient> backend;
    std::shared_ptr<vpn_engine::VpnEngine> vpn_engine;
    OperationalMetrics metrics;
    std::shared_ptr<runtime::Mutex<auth_commands::AuthFlow>> auth_flow;
    std::shared_ptr<runtime::Mutex<>> auth_lock;
    std::shared_ptr<std::atomic<std::uint64_t>> lifecycle_intent_counter;

    // Loads the settings (with the stored sign-in) and the cached profile of that sign-in;
    // never fails.
    static AppState create(AppStateOptions options = {});

    std::uint64_t begin_lifecycle_intent() const {
        return lifecycle_intent_counter->fetch_add(1) + 1;
    }
    std::uint64_t lifecycle_intent() const { return lifecycle_intent_counter->load(); }
    bool is_lifecycle_intent_current(std::uint64_t intent) const {
        return lifecycle_intent_counter->load() == intent;
    }
    vpn_engine::CurrencyTest currency_test(std::uint64_t intent) const {
        return [counter = lifecycle_intent_counter, intent] { return counter->load() == intent; };
    }

    runtime_state::CoreRuntimeState runtime_copy() const { return runtime->read()->clone(); }
    settings_store::DesktopSettings settings_copy() const { return *settings->read(); }

    // The members a local sign-out empties.
    auth_commands::LocalLoginState local_login() const;
};

}  // namespace zilvo::app_state
