/*
 * Turns the current settings and runtime record into a JSON report with secrets redacted and
 * stores it on disk. `DiagnosticsService::run` copies the chosen fields into a payload, has
 * `redacted_document` turn that into text, and hands the text to `write_diagnostics_file`.
 * Redaction comes before writing, so the writer gets finished text and does no filtering itself.
 * Nothing is kept between runs.
 */
#include "telemetry/diagnostics_snapshot.hpp"

#include "storage/data_dir.hpp"
#include "storage/logs_store.hpp"
#include "storage/secure_storage.hpp"
#include "support/path_text.hpp"
#include "support/text.hpp"

namespace zilvo::diagnostics_service {

using logs_store::LogsStore;

DiagnosticsError DiagnosticsError::io(const std::error_code& error) {
    return {Kind::Io, error.message()};
}

std::string DiagnosticsError::display() const {
    switch (kind) {
        case Kind::Io:
            return "diagnostics io error: " + text;
        case Kind::Json:
            return "diagnostics json error: " + text;
        // Leaves the switch for the shared return below, which also gives a kind outside the
        // enumerators a usable text.
        case Kind::Message:
            break;
    }
    return "diagnostics error: " + text;
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    // Tested before the cast to unsigned, where a time before the epoch would turn into a huge
    // positive number.
    if (since.count() < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

DiagnosticsPayload DiagnosticsPayload::from_state(const settings_store::DesktopSettings& settings,
                                                  const runtime_state::CoreRuntimeState& runtime,
                                                  std::chrono::system_clock::time_point now) {
    DiagnosticsPayload payload;
    payload.generated_at_unix_ms = unix_ms(now);
    // Filled by position, so the order must follow the fields of `DiagnosticsRuntime`. The two
    // rates have the same type, and swapping them would still compile.
    payload.runtime = {runtime.status,     runtime.selected_route, runtime.latency_ms,
                       runtime.upload_bps, runtime.download_bps,   runtime.last_error};
    auto& s = payload.settings;
    s.backend_base_url = settings.backend_base_url;
    s.selected_server_code = settings.selected_server_code;
    s.selected_transport_mode = settings.selected_transport_mode;
    s.selected_transport_id = settings.selected_transport_id;
    s.routing_mode = settings.routing_mode;
    s.routing_profile = settings.routing_profile;
    s.connection_mode = settings.connection_mode;
    s.auto_connect = settings.auto_connect;
    s.launch_on_boot = settings.launch_on_boot;
    s.reconnect_on_server_select = settings.reconnect_on_server_select;
    s.split_tunneling = settings.split_tunneling;
    s.split_mode = settings.split_mode;
    s.split_apps = settings.split_apps;
    s.split_sites = settings.split_sites;
    s.diagnostics_enabled = settings.diagnostics_enabled;
    s.last_good_route = settings.last_good_route;
    s.has_profile_token = settings.profile_token.has_value();
    return payload;
}

std::filesystem::path diagnostics_report_path() {
    return data_dir::with_fallbacks() / data_dir::kDiagnosticsFolder / kSnapshotFileName;
}

namespace {

template <class Json>
void redact_strings(Json& value) {
    if (value.is_string()) {
        value = LogsStore::redact_text(value.template get_ref<const std::string&>());
    } else if (value.is_structured()) {
        // Iterating an object yields its values only, so keys keep their text here;
        // `redact_members` is the one that rewrites keys.
        for (auto& member : value) {
            redact_strings(member);
        }
    }
}

// What the whole-text pass does to members, done member by member: keys are redacted like
// values, and a member that the field passes take for a secret's ("token": ...) loses its whole
// value. For the text kept when the whole-text pass breaks the document, which would otherwise
// keep such members in the clear.
template <class Json>
void redact_members(Json& value) {
    if (value.is_array()) {
        for (auto& element : value) {
            redact_members(element);
        }
        return;
    }
    // A plain string needs nothing more at this point, because `redact_whole` has already run
    // `redact_strings` over the document.
    if (!value.is_object()) {
        return;
    }
    Json redacted = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Tests a key by pairing it with a harmless value. For the key `token` the probe is
        // `"token":"x"`; if the redacted probe no longer ends in `:"x"`, the patterns took the
        // value for a secret. Only the ending is compared, since the key's own text may be
        // redacted too.
        const std::string probe = json::dump(Json(it.key())) + ":\"x\"";
        if (!LogsStore::redact_text(probe).ends_with(":\"x\"")) {
            it.value() = "[REDACTED]";
        } else {
            redact_members(it.value());
        }
        redacted[LogsStore::redact_text(it.key())] = std::move(it.value());
    }
    value = std::move(redacted);
}

template <class Json>
std::string redact_whole(Json document) {
    redact_strings(document);
    std::string text = json::dump(document, json::Style::Indented);
    std::string again = LogsStore::redact_text(text);
    // The parse is needed only if the second pass changed something. The fallback works on
    // `document`, whose strings are already redacted, and not on the damaged text.
    if (again != text && !json::parse(again)) {
        redact_members(document);
        return json::dump(document, json::Style::Indented);
    }
    return again;
}

}  // namespace

std::string redacted_document(nlohmann::ordered_json document) {
    return redact_whole(std::move(document));
}

std::string redacted_document(nlohmann::json document) {
    return redact_whole(std::move(document));
}

std::error_code write_diagnostics_file(const std::filesystem::path& path, std::string_view text) {
    // A bare file name has no parent, so there is no folder to create. A folder error returns
    // before the file is touched.
    if (path.has_parent_path()) {
        if (auto error = data_dir::create_private_folders(path.parent_path())) {
            return error;
        }
    }
    return secure_storage::write_private_file_atomic(path, text);
}

std::string path_text(const std::filesystem::path& path) {
    return text::from_utf8_lossy(zilvo::path_text::to_utf8(path));
}

std::expected<std::string, DiagnosticsError> DiagnosticsService::run(
    const settings_store::DesktopSettings& settings, const runtime_state::CoreRuntimeState& runtime,
    std::chrono::system_clock::time_point now) {
    const auto payload = DiagnosticsPayload::from_state(settings, runtime, now);
    const std::string text = redacted_document(json::to_ordered(payload));
    const auto path = diagnostics_report_path();
    // The path is returned only after the write succeeded, so a caller holding a path knows this
    // run's report was stored.
    if (auto error = write_diagnostics_file(path, text)) {
        return std::unexpected(DiagnosticsError::io(error));
    }
    return path_text(path);
}

}  // namespace zilvo::diagnostics_service
