#pragma once

// The page commands "diagnostics_run" (a local snapshot written in the background) and
// "diagnostics_report" (the error report and its notice to the service), and the shared state
// handles that these, the repair and the speed commands work on.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/dispatcher.hpp"
#include "engine/vpn_engine.hpp"
#include "model/events.hpp"
#include "model/profile_records.hpp"
#include "model/runtime_state.hpp"
#include "service/backend_client.hpp"
#include "storage/settings_store.hpp"
#include "support/json.hpp"
#include "support/runtime.hpp"
#include "telemetry/diagnostics_report.hpp"

namespace zilvo::diagnostics_commands {

// The members of the application state these commands use; every one a shared handle, so a
// copy sees the same data.
struct CommandState {
    events::AppHandle app;
    std::shared_ptr<runtime::RwLock<runtime_state::CoreRuntimeState>> runtime;
    std::shared_ptr<runtime::RwLock<settings_store::DesktopSettings>> settings;
    std::shared_ptr<runtime::RwLock<std::optional<profile_service::ProfileV2>>> profile;
    std::shared_ptr<const backend_client::BackendClient> backend;
    std::shared_ptr<vpn_engine::VpnEngine> engine;
    std::shared_ptr<std::atomic<std::uint64_t>> lifecycle_intent;

    std::uint64_t begin_lifecycle_intent() const { return lifecycle_intent->fetch_add(1) + 1; }
    std::uint64_t current_lifecycle_intent() const { return lifecycle_intent->load(); }
};

struct DiagnosticsInput {
    std::string mode;  // only the stage of the event the run emits

    static constexpr auto json_fields = std::tuple{
        json::field("mode", &DiagnosticsInput::mode, json::required),
    };
    static constexpr json::ArrayForm json_array_form{1, 1};
};

inline constexpr std::string_view kSnapshotFailedPrefix = "ZILVO VPN diagnostics snapshot failed: ";

// The typed record under "input" of the page's arguments, or the argument error.
template <class T>
std::expected<T, std::string> read_input(const nlohmann::ordered_json& args) {
    const auto it = args.find("input");
    if (it == args.end()) {
        return std::unexpected(std::string("invalid_arguments: input: missing"));
    }
    auto value = json::read<T>(it->dump());
    if (!value) {
        return std::unexpected("invalid_arguments: input: " + value.error().detail());
    }
    return std::move(*value);
}

// A command's answer: a JSON value in the order it was built, or the error text the page's call
// rejects with.
using CommandReply = std::expected<nlohmann::ordered_json, std::string>;
using CommandHandler = std::function<CommandReply(const nlohmann::ordered_json& args)>;

// Installs `handler` for `name`; each call runs on a task of its own and answers through the
// invocation's resolver.
void install_command(dispatcher::Dispatcher& commands, std::string_view name,
                     CommandHandler handler);

// Copies the runtime record under its read lock and sends it as "runtime.snapshot".
void emit_runtime_snapshot(const events::AppHandle& app,
                           const runtime::RwLock<runtime_state::CoreRuntimeState>& runtime);

// The snapshot task: copies the settings and the record, announces "Diagnostics" with `mode` as
// the stage, writes the file. A failure is printed to standard error, nobody else hears of it.
void collect_snapshot(const CommandState& state, const std::string& mode);

// Starts `collect_snapshot` in the background and answers at once.
ActionOutcome diagnostics_run(const CommandState& state, DiagnosticsInput input);

// Stores the error report and sends its notice; waits for both.
std::expected<ActionOutcome, std::string> diagnostics_report(
    const CommandState& state, const DiagnosticsReportInput& input,
    const ClientFactory& make_client = [] { return backend_client::BackendClient::try_create(); });

// The two commands as the page calls them, with the arguments object.
CommandReply diagnostics_run_command(const CommandState& state, const nlohmann::ordered_json& args);
CommandReply diagnostics_report_command(const CommandState& state,
                                        const nlohmann::ordered_json& args);

// "diagnostics_run" and "diagnostics_report".
void register_diagnostics_commands(dispatcher::Dispatcher& commands, const CommandState& state);

}  // namespace zilvo::diagnostics_commands
