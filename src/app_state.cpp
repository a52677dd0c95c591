/*
 * Builds the shared handles in order of need: the settings come first because their stored token
 * picks the cached profile, and the metrics and the engine are then given the same settings handle
 * that the state keeps.
 */
#include "app_state.hpp"

#include "engine/xray_process.hpp"
#include "storage/profile_cache.hpp"

namespace zilvo::app_state {

AppState AppState::create(AppStateOptions options) {
    auto runtime = std::make_shared<Runtime>();
    auto loaded = settings_store::SettingsStore::load_or_default();
    std::optional<profile_service::ProfileV2> cached;
    // Without a stored token no cache is read and the profile starts empty.
    if (loaded.profile_token) {
        cached = profile_cache::ProfileCache::load_for_token(*loaded.profile_token);
        if (cached) {
            // The device credential lives in the secret store only.
            cached->device_credential.reset();
        }
    }
    auto settings = std::make_shared<Settings>(std::move(loaded));
    auto profile = std::make_shared<Profile>(std::move(cached));
    auto backend = std::make_shared<const backend_client::BackendClient>(
        backend_client::BackendClient::create());
    // A source supplied by the caller wins. The default must be set before the options are moved
    // into the metrics below.
    if (!options.metrics.core_version) {
        options.metrics.core_version = [] { return xray_process::observed_xray_version(); };
    }
    OperationalMetrics metrics(settings, *backend, std::move(options.metrics));
    auto engine = std::make_shared<vpn_engine::VpnEngine>(runtime, settings, profile, backend,
                                                          std::move(options.engine));
    // The handles are moved out here, so whatever needs them is built above; the values follow the
    // member order of `AppState`.
    return AppState{
        std::move(runtime),
        std::move(settings),
        std::move(profile),
        std::move(backend),
        std::move(engine),
        std::move(metrics),
        std::make_shared<runtime::Mutex<auth_commands::AuthFlow>>(),
        std::make_shared<runtime::Mutex<>>(),
        std::make_shared<std::atomic<std::uint64_t>>(0),
    };
}

// The callback captures its own copy of the metrics and so does not point back at this object.
auth_commands::LocalLoginState AppState::local_login() const {
    return auth_commands::LocalLoginState{*settings, [metrics = metrics] { metrics.clear(); },
                                          *profile};
}

}  // namespace zilvo::app_state
