/*
 * Answers the two diagnostics page commands and provides the command installer and snapshot event
 * that the repair commands use too. A call's arguments are first read into a typed input, and a
 * reading error becomes the rejection text. The snapshot run then moves to a background task and
 * is answered at once, while the report is built and sent before the reply. Both work on copies of
 * the shared records, so no lock is held during file or network work.
 */
#include "commands/diagnostics.hpp"

#include <cstdio>

#include "platform/system.hpp"
#include "telemetry/diagnostics_snapshot.hpp"

namespace zilvo::diagnostics_commands {

void emit_runtime_snapshot(const events::AppHandle& app,
                           const runtime::RwLock<runtime_state::CoreRuntimeState>& runtime) {
    // The read lock lasts only for this statement; the event is sent from the copy with the lock
    // already released.
    auto copy = runtime.read()->clone();
    events::emit_core_event(app, {events::CoreEvent::RuntimeSnapshot{std::move(copy)}});
}

void collect_snapshot(const CommandState& state, const std::string& mode) {
    // Settings and record are copied under separate locks, one after the other, so a change
    // between the two lines shows up in the second copy only.
    const auto settings = *state.settings->read();
    const auto runtime = state.runtime->read()->clone();
    // Announced before the collection runs, so the page receives this event even when writing the
    // snapshot fails.
    events::emit_core_event(state.app,
                            {events::CoreEvent::ConnectionStatusChanged{"Diagnostics", mode}});
    auto written = diagnostics_service::DiagnosticsService::run(settings, runtime);
    if (!written) {
        // A string_view need not end in a null character, so the prefix is printed with an
        // explicit length.
        std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kSnapshotFailedPrefix.size()),
                     kSnapshotFailedPrefix.data(), written.error().display().c_str());
    }
}

ActionOutcome diagnostics_run(const CommandState& state, DiagnosticsInput input) {
    // The task owns a copy of the state handles and the moved mode text, because the command's own
    // input is gone once the reply is sent.
    auto started = runtime::spawn(
        "zilvo-diag-run", [state, mode = std::move(input.mode)] { collect_snapshot(state, mode); });
    if (!started) {
        std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kSnapshotFailedPrefix.size()),
                     kSnapshotFailedPrefix.data(), started.error().display().c_str());
    }
    return {"completed", "Diagnostics collection started", std::nullopt};
}

std::expected<ActionOutcome, std::string> diagnostics_report(const CommandState& state,
                                                             const DiagnosticsReportInput& input,
                                                             const ClientFactory& make_client) {
    const auto settings = *state.settings->read();
    const auto runtime = state.runtime->read()->clone();
    // Copies the optional as well: before any profile has been stored, the report is built with an
    // empty one.
    const auto profile = *state.profile->read();
    ReportSources sources;
    sources.platform_network = [] { return platform::system::network_diagnostics_snapshot(); };
    // Holds its own engine handle. Without an engine the log source gives empty text instead of
    // failing the report.
    sources.core_log = [engine = state.engine] {
        return engine ? engine->core().last_output() : std::string();
    };
    return store_and_notify(input, settings, runtime, profile, sources, make_client);
}

void install_command(dispatcher::Dispatcher& commands, std::string_view name,
                     CommandHandler handler) {
    // The dispatcher runs every handler on a task of its own.
    commands.set_handler(name, std::move(handler));
}

CommandReply diagnostics_run_command(const CommandState& state,
                                     const nlohmann::ordered_json& args) {
    // Arguments without an "input" key reject the call with "invalid_arguments: input: missing",
    // and no task is started.
    auto input = read_input<DiagnosticsInput>(args);
    if (!input) {
        return std::unexpected(std::move(input.error()));
    }
    return json::to_ordered(diagnostics_run(state, std::move(*input)));
}

CommandReply diagnostics_report_command(const CommandState& state,
                                        const nlohmann::ordered_json& args) {
    auto input = read_input<DiagnosticsReportInput>(args);
    if (!input) {
        return std::unexpected(std::move(input.error()));
    }
    auto outcome = diagnostics_report(state, *input);
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return json::to_ordered(*outcome);
}

void register_diagnostics_commands(dispatcher::Dispatcher& commands, const CommandState& state) {
    // The handler copies the state; a reference would dangle, as the handler stays installed after
    // this function returns.
    install_command(commands, "diagnostics_run",
                    [state](const auto& args) { return diagnostics_run_command(state, args); });
    install_command(commands, "diagnostics_report",
                    [state](const auto& args) { return diagnostics_report_command(state, args); });
}

}  // namespace zilvo::diagnostics_commands
