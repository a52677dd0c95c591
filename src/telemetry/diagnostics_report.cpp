/*
 * Collects the state around a failure into one JSON document, stores it redacted, and then
 * announces it to the service. store_and_notify drives this: it picks the category, has
 * build_report merge the summaries with the results of the source callbacks, writes the file, and
 * only then creates a client and sends the notice. The readers of the readiness report and the
 * core configuration turn a missing or unusable file into none or null, so a partial report can
 * still be built. The notice carries the category, not the reason text or the message.
 */
#include "telemetry/diagnostics_report.hpp"

#include "model/app_version.hpp"
#include "storage/data_dir.hpp"
#include "storage/logs_store.hpp"
#include "support/text.hpp"
#include "telemetry/diagnostics_snapshot.hpp"
#include "telemetry/operational_metrics.hpp"

namespace zilvo::diagnostics_commands {

using backend_client::BackendClientError;
using nlohmann::json;

namespace {

// Only an excerpt of the readiness report and a summary of the configuration are kept.
constexpr std::size_t kReadinessReportLimit = 1024 * 1024;
constexpr std::size_t kCoreConfigLimit = 4 * 1024 * 1024;

}  // namespace

// Compares exactly, so "auth_error" is kept while "Auth_error" becomes "connection_error". The
// view returned points at a string literal rather than at `reason`, so it stays valid after the
// caller's string is gone.
std::string_view event_category(std::string_view reason) {
    for (std::string_view known : {"auth_error", "storage_error", "network_error",
                                   "device_conflict", "update_verification_error"}) {
        if (reason == known) {
            return known;
        }
    }
    return "connection_error";
}

std::filesystem::path desktop_report_path() {
    return data_dir::with_current_folder() / data_dir::kDiagnosticsFolder / kReportFileName;
}

std::optional<std::string> recent_tun_failure_snapshot() {
    // Unlike desktop_report_path, the readers do not fall back to the current folder, so a file
    // that happens to lie there is not taken for the engine's.
    const auto base = data_dir::without_fallback();
    if (!base) {
        return std::nullopt;
    }
    auto bytes = data_dir::read_file(*base / data_dir::kDiagnosticsFolder / kReadinessReportName,
                                     kReadinessReportLimit);
    // The whole file is checked, so one bad byte after the excerpt also gives none. Invalid UTF-8
    // must not enter the report, because the JSON library throws by default when it serialises
    // such a string.
    if (!bytes || !text::is_valid_utf8(*bytes)) {
        return std::nullopt;
    }
    return std::string(text::first_chars(*bytes, kReadinessExcerptChars));
}

json summarize_xray_config(const json& config) {
    // Looks up one value and gives null where the path does not exist: with an empty "inbounds"
    // array, "/inbounds/0/protocol" is null. The pointer is built outside the try, so a malformed
    // pointer literal would throw instead of reading as null.
    const auto at = [&](const char* pointer) {
        const json::json_pointer where(pointer);
        try {
            return config.contains(where) ? config.at(where) : json(nullptr);
        } catch (const json::exception&) {
            return json(nullptr);  // a step through a value that is not a container
        }
    };
    // Only the number of rules is kept. Three rules give 3 and an empty array gives 0, while null
    // means that there was no array at all.
    const json rules = at("/routing/rules");
    // The builder records the transport network as streamSettings.network.
    return {
        {"inboundProtocol", at("/inbounds/0/protocol")},
        {"outboundProtocol", at("/outbounds/0/protocol")},
        {"routeRules", rules.is_array() ? json(rules.size()) : json(nullptr)},
        {"security", at("/outbounds/0/streamSettings/security")},
        {"transport", at("/outbounds/0/streamSettings/network")},
    };
}

json xray_config_summary() {
    const auto base = data_dir::without_fallback();
    if (!base) {
        return nullptr;
    }
    const auto bytes = data_dir::read_file(*base / kCoreConfigName, kCoreConfigLimit);
    if (!bytes) {
        return nullptr;
    }
    // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
    // tested before the result is used.
    auto config = json::parse(*bytes, nullptr, false);
    if (config.is_discarded()) {
        return nullptr;
    }
    return summarize_xray_config(config);
}

// The profile token is reduced to whether one is set, so its text does not enter the report. A
// token that is set but empty still counts as true.
json settings_summary(const settings_store::DesktopSettings& settings) {
    return {
        {"backendBaseUrl", settings.backend_base_url},
        {"connectionMode", settings.connection_mode},
        {"hasProfileToken", settings.profile_token.has_value()},
        {"lastGoodRoute", settings.last_good_route
                              ? zilvo::json::to_untyped(*settings.last_good_route)
                              : json(nullptr)},
        {"routingMode", settings.routing_mode},
        {"routingProfile", settings.routing_profile},
        {"ruBypassEnabled", settings.ru_bypass_enabled},
        {"selectedServerCode", settings.selected_server_code},
        {"selectedTransportId",
         settings.selected_transport_id ? json(*settings.selected_transport_id) : json(nullptr)},
        {"selectedTransportMode", settings.selected_transport_mode},
        {"splitMode", settings.split_mode},
        {"splitTunneling", settings.split_tunneling},
    };
}

json profile_summary(const profile_service::ProfileV2& profile) {
    // The JSON library makes an object of a braced list when every element is a pair that starts
    // with a string, as here. An element of another shape would turn the whole result into an
    // array. The servers are only counted; their records stay out.
    return {
        {"deviceAccess", profile.device_access
                             ? profile_service::device_access_to_untyped(*profile.device_access)
                             : json(nullptr)},
        {"profileSchema", profile.profile_schema},
        {"serversCount", profile.servers.size()},
        {"subscriptionStatus", profile.user.subscription_status},
        {"userStatus", profile.user.status ? json(*profile.user.status) : json(nullptr)},
    };
}

std::string short_report_error(std::string_view failure) {
    // Redaction runs on the full text, before the cut, since a cut through the middle of a secret
    // could leave a piece that is no longer recognised. The HTML markers are also searched before
    // the cut, so one beyond the first 220 characters still counts.
    const std::string redacted = logs_store::LogsStore::redact_text(failure);
    if (redacted.find("HTML error page") != std::string::npos ||
        redacted.find("<!DOCTYPE html") != std::string::npos) {
        return std::string(kHtmlAnswer);
    }
    return std::string(text::first_chars(redacted, kReplyErrorChars));
}

// The result is not redacted yet, so a caller must pass it through redacted_document before
// storing it, as store_and_notify does.
json build_report(const DiagnosticsReportInput& input,
                  const settings_store::DesktopSettings& settings,
                  const runtime_state::CoreRuntimeState& runtime,
                  const std::optional<profile_service::ProfileV2>& profile,
                  const ReportSources& sources) {
    json report = json::object();
    report["schema"] = kReportSchema;
    report["reason"] = input.reason;
    report["message"] = input.message ? json(*input.message) : json(nullptr);
    report["runtime"] = runtime_state::to_untyped(runtime);
    report["settings"] = settings_summary(settings);
    report["profile"] = profile ? profile_summary(*profile) : json(nullptr);
    // Calling an empty std::function throws, so each source is tested first. An unset source gives
    // null here and for the configuration summary, and an empty string for the network report and
    // the core log.
    const auto snapshot = sources.failure_snapshot ? sources.failure_snapshot() : std::nullopt;
    report["failureSnapshot"] = snapshot ? json(*snapshot) : json(nullptr);
    report["platformNetwork"] = sources.platform_network ? sources.platform_network() : "";
    report["coreLog"] = sources.core_log ? sources.core_log() : "";
    report["xrayConfigSummary"] = sources.xray_summary ? sources.xray_summary() : json(nullptr);
    return report;
}

json diagnostics_notice(std::string_view category, std::string_view event_id) {
    return {
        {"appVersion", app_version()},
        {"event", category},
        {"eventId", event_id},
        {"platform", "windows"},
    };
}

std::expected<void, BackendClientError> send_notice(const backend_client::BackendClient& client,
                                                    std::string_view configured,
                                                    const std::optional<std::string>& token,
                                                    std::string_view category) {
    const auto event_id = operational_metrics::random_event_id();
    // Without an event id nothing is sent; the caller sees this as an ordinary delivery failure.
    if (!event_id) {
        return std::unexpected(BackendClientError::message("diagnostic event ID unavailable"));
    }
    std::optional<std::string_view> sign_in;
    if (token) {
        // Only a view of the caller's token, which outlives the call below.
        sign_in = *token;
    }
    return client.send_desktop_diagnostics(configured, sign_in,
                                           diagnostics_notice(category, *event_id));
}

std::expected<ActionOutcome, std::string> store_and_notify(
    const DiagnosticsReportInput& input, const settings_store::DesktopSettings& settings,
    const runtime_state::CoreRuntimeState& runtime,
    const std::optional<profile_service::ProfileV2>& profile, const ReportSources& sources,
    const ClientFactory& make_client) {
    const std::string_view category = event_category(input.reason);
    const json report = build_report(input, settings, runtime, profile, sources);
    const auto path = desktop_report_path();
    // The file comes before the network: if writing fails, the function returns here and no client
    // is created.
    if (auto error = diagnostics_service::write_diagnostics_file(
            path, diagnostics_service::redacted_document(report))) {
        return std::unexpected(error.message());
    }
    const std::string shown = diagnostics_service::path_text(path);

    // Called on the spot, so that failing to create the client and failing to send end in the same
    // error type and share one branch below.
    auto sent = [&]() -> std::expected<void, BackendClientError> {
        auto client = make_client();
        if (!client) {
            return std::unexpected(std::move(client.error()));
        }
        return send_notice(*client, settings.backend_base_url, settings.profile_token, category);
    }();
    // The report is already on disk at this point, so a failed delivery is still a normal outcome:
    // "unavailable", with the shortened error in the message and the path of the stored file.
    if (!sent) {
        return ActionOutcome{
            "unavailable", std::string(kNotDelivered) + short_report_error(sent.error().display()),
            shown};
    }
    return ActionOutcome{"completed", std::string(kDelivered), shown};
}

}  // namespace zilvo::diagnostics_commands
