#pragma once

// The error report "latest-error-report.json": one failure with the runtime record, summaries of
// the settings, the profile and the core configuration, the last readiness report, a live network
// report and the tail of the core's output, redacted and kept on this computer. The service only
// hears of it through a four-key notice. Also the reply record of the diagnostics and repair
// commands.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "model/profile_records.hpp"
#include "model/runtime_state.hpp"
#include "service/backend_client.hpp"
#include "storage/settings_store.hpp"
#include "support/json.hpp"

namespace zilvo::diagnostics_commands {

inline constexpr std::string_view kReportFileName = "latest-error-report.json";
inline constexpr std::string_view kReportSchema = "zilvo.desktop.diagnostics.v1";
inline constexpr std::string_view kReadinessReportName = "latest-platform-network.txt";
inline constexpr std::string_view kCoreConfigName = "desktop-next-xray.json";
inline constexpr std::size_t kReadinessExcerptChars = 4000;
inline constexpr std::size_t kReplyErrorChars = 220;

inline constexpr std::string_view kDelivered = "Отчет отправлен на хост ZILVO.";
inline constexpr std::string_view kNotDelivered =
    "Отчет сохранен локально. Отправка на хост не прошла: ";
inline constexpr std::string_view kHtmlAnswer = "backend вернул HTML-страницу вместо API-ответа.";

// The reply of the diagnostics and repair commands; compact, `path` null when absent.
struct ActionOutcome {
    std::string status;  // "completed" or "unavailable"
    std::string message;
    std::optional<std::string> path;

    static constexpr auto json_fields = std::tuple{
        json::field("status", &ActionOutcome::status),
        json::field("message", &ActionOutcome::message),
        json::field("path", &ActionOutcome::path),
    };
    bool operator==(const ActionOutcome&) const = default;
};

struct DiagnosticsReportInput {
    std::string reason;
    std::optional<std::string> message;

    static constexpr auto json_fields = std::tuple{
        json::field("reason", &DiagnosticsReportInput::reason, json::required),
        json::field("message", &DiagnosticsReportInput::message),
    };
    static constexpr json::ArrayForm json_array_form{2, 2};
};

// The exact reason for the five known kinds, "connection_error" for anything else.
std::string_view event_category(std::string_view reason);

// "<APPDATA or .>/ZILVO VPN/diagnostics/latest-error-report.json".
std::filesystem::path desktop_report_path();
// The first 4000 characters of the engine's last readiness report; none without APPDATA or when
// the file is missing, unreadable or not UTF-8.
std::optional<std::string> recent_tun_failure_snapshot();
// The summary of the written core configuration; null without APPDATA or a readable JSON file.
nlohmann::json xray_config_summary();
// The summary of one configuration document (what `xray_config_summary` returns for a file).
nlohmann::json summarize_xray_config(const nlohmann::json& config);

nlohmann::json settings_summary(const settings_store::DesktopSettings& settings);
nlohmann::json profile_summary(const profile_service::ProfileV2& profile);

// Redacted; the fixed Russian sentence for an HTML answer, else at most 220 characters.
std::string short_report_error(std::string_view failure);

// What the report holds besides the input and the three copies, gathered in this order.
struct ReportSources {
    std::function<std::optional<std::string>()> failure_snapshot = recent_tun_failure_snapshot;
    std::function<std::string()> platform_network;  // the live network report
    std::function<std::string()> core_log;          // the tail of the core's output
    std::function<nlohmann::json()> xray_summary = xray_config_summary;
};

nlohmann::json build_report(const DiagnosticsReportInput& input,
                            const settings_store::DesktopSettings& settings,
                            const runtime_state::CoreRuntimeState& runtime,
                            const std::optional<profile_service::ProfileV2>& profile,
                            const ReportSources& sources);

// {appVersion, event, eventId, platform}.
nlohmann::json diagnostics_notice(std::string_view category, std::string_view event_id);

// Draws the event id and posts the notice; "/preauth" without a non-empty token.
std::expected<void, backend_client::BackendClientError> send_notice(
    const backend_client::BackendClient& client, std::string_view configured,
    const std::optional<std::string>& token, std::string_view category);

using ClientFactory = std::function<
    std::expected<backend_client::BackendClient, backend_client::BackendClientError>()>;

// Stores the report, then sends the notice through a client of its own. Fails only when the
// report cannot be stored (the file system's text; nothing is sent then).
std::expected<ActionOutcome, std::string> store_and_notify(
    const DiagnosticsReportInput& input, const settings_store::DesktopSettings& settings,
    const runtime_state::CoreRuntimeState& runtime,
    const std::optional<profile_service::ProfileV2>& profile, const ReportSources& sources,
    const ClientFactory& make_client = [] { return backend_client::BackendClient::try_create(); });

}  // namespace zilvo::diagnostics_commands
