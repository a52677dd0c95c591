/*
 * Runs network repairs and targeted repairs in the background. A command takes a new lifecycle
 * intent, marks the record as Repairing, publishes it and starts a task that carries the intent.
 * Before the task writes an error or a profile it compares that intent, and after a refresh also
 * the sign-in token, with the current ones; if they differ it only publishes the record as it
 * stands. The intent must be taken before the task starts, because it is the task's sole proof of
 * ownership.
 */
#include "commands/repair.hpp"

#include <functional>

#include "profiles/profile_service.hpp"
#include "service/auth_gate.hpp"

namespace zilvo::diagnostics_commands {

using runtime_state::ConnectionStatus;

namespace {

// The write lock ends with this function, so callers can publish right afterwards;
// emit_runtime_snapshot takes the read lock on the same record. Clearing the error keeps an old
// failure from appearing beside the new status.
void set_repairing(const CommandState& state) {
    auto record = state.runtime->write();
    record->status = ConnectionStatus::Repairing;
    record->last_error.reset();
}

// A newer lifecycle intent, or another stored sign-in than the one the task worked with, means
// newer work owns the record: the task then only publishes what it finds.
bool still_owned(const CommandState& state, std::uint64_t intent,
                 const std::optional<std::optional<std::string>>& token_used = std::nullopt) {
    // A task started with intent 7 loses the record as soon as another command raises the counter
    // to 8.
    if (state.current_lifecycle_intent() != intent) {
        return false;
    }
    // The outer optional says whether to compare tokens at all; the inner one is the token itself,
    // where empty means signed out. Passing an empty stored token is therefore a real comparison,
    // not a skipped one.
    return !token_used || state.settings->read()->profile_token == *token_used;
}

void write_error(const CommandState& state, std::uint64_t intent, std::string text,
                 const std::optional<std::optional<std::string>>& token_used = std::nullopt) {
    // An outdated task drops its error text, so it cannot overwrite the status of newer work.
    if (!still_owned(state, intent, token_used)) {
        return;
    }
    auto record = state.runtime->write();
    record->status = ConnectionStatus::Error;
    record->last_error = std::move(text);
}

void start_task(std::string name, std::move_only_function<void()> task, const CommandState& state) {
    if (auto started = runtime::spawn(std::move(name), std::move(task)); !started) {
        // No thread: the record must not stay at Repairing with nothing left to move it.
        {
            // This block ends before the snapshot is published, which releases the write lock that
            // the read lock there would otherwise wait for.
            auto record = state.runtime->write();
            record->status = ConnectionStatus::Error;
            record->last_error = started.error().display();
        }
        emit_runtime_snapshot(state.app, *state.runtime);
    }
}

}  // namespace

// Returns the matching literal, not the caller's view. The repair task keeps the word after the
// input string is gone, so returning the argument would leave it dangling. The match is exact:
// "DNS" is refused.
std::expected<std::string_view, std::string> normalize_repair_target(std::string_view target) {
    for (std::string_view known : {"dns", "tun", "core", "all"}) {
        if (target == known) {
            return known;
        }
    }
    return std::unexpected("unsupported repair target: " + std::string(target));
}

ActionOutcome repair_network(const CommandState& state) {
    // The order matters: the new intent outdates earlier tasks before the status changes, and the
    // Repairing snapshot goes out before a task exists that could publish a later one.
    const std::uint64_t intent = state.begin_lifecycle_intent();
    set_repairing(state);
    emit_runtime_snapshot(state.app, *state.runtime);
    start_task(
        "zilvo-repair-net", [state, intent] { repair_network_task(state, intent); }, state);
    return {"completed", "Network repair started", std::nullopt};
}

std::expected<ActionOutcome, std::string> repair_run(const CommandState& state,
                                                     const RepairInput& input) {
    // Checked first, so an unsupported target neither outdates running work nor touches the
    // record.
    auto target = normalize_repair_target(input.target);
    if (!target) {
        return std::unexpected(std::move(target.error()));
    }
    const std::uint64_t intent = state.begin_lifecycle_intent();
    set_repairing(state);
    emit_runtime_snapshot(state.app, *state.runtime);
    start_task(
        "zilvo-repair-run",
        [state, word = *target, intent] { repair_run_task(state, word, intent); }, state);
    return ActionOutcome{"completed", "Repair started for " + std::string(*target), std::nullopt};
}

void repair_network_task(const CommandState& state, std::uint64_t intent) {
    auto repaired = state.engine->repair_network();
    // Cancellation is not reported as a failure. In that case, and after success, nothing is
    // written here and the record is published as it stands.
    if (!repaired && !repaired.error().is_cancelled()) {
        write_error(state, intent, repaired.error().display());
    }
    emit_runtime_snapshot(state.app, *state.runtime);
}

void repair_run_task(const CommandState& state, std::string_view target, std::uint64_t intent) {
    const auto publish = [&] { emit_runtime_snapshot(state.app, *state.runtime); };
    auto disconnected = state.engine->disconnect();
    // The repair goes no further if the connection could not be brought down; every way out of
    // this task still publishes a snapshot.
    if (!disconnected) {
        if (!disconnected.error().is_cancelled()) {
            write_error(state, intent, disconnected.error().display());
        }
        return publish();
    }
    // For "dns" and "tun" the disconnect is the whole repair. "core" and "all" go on to fetch a
    // new profile, provided no newer intent has appeared.
    if (!still_owned(state, intent) || target == "dns" || target == "tun") {
        return publish();
    }

    // The epoch is taken with the settings copy, so a sign-out in between counts too.
    const auth_gate::SignInScope scope;
    const auto settings = *state.settings->read();
    // Without a stored sign-in there is nothing to refresh with, so the task ends without an
    // error.
    if (!settings.profile_token) {
        return publish();
    }
    auto fresh = profile_service::ProfileService::refresh_profile(*state.backend, settings, scope);
    if (!fresh) {
        // The token used is compared as well: a failure under the old sign-in says nothing about
        // one stored since.
        write_error(state, intent, fresh.error().display(), settings.profile_token);
        return publish();
    }
    fresh->device_credential.reset();  // stored in the secret store, never held in memory
    {
        // Ownership is checked again because the refresh took time. The guard is held across check
        // and write, so a sign-out cannot fall between them; without a guard the fetched profile
        // is dropped.
        const auto guard = scope.lock_for_store();
        if (guard && still_owned(state, intent, settings.profile_token)) {
            *state.profile->write() = std::move(*fresh);
        }
    }
    publish();
}

CommandReply repair_network_command(const CommandState& state, const nlohmann::ordered_json&) {
    return json::to_ordered(repair_network(state));
}

CommandReply repair_run_command(const CommandState& state, const nlohmann::ordered_json& args) {
    // A reading error and an unsupported target both reject the call with their text, before any
    // repair starts.
    auto input = read_input<RepairInput>(args);
    if (!input) {
        return std::unexpected(std::move(input.error()));
    }
    auto outcome = repair_run(state, *input);
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    return json::to_ordered(*outcome);
}

void register_repair_commands(dispatcher::Dispatcher& commands, const CommandState& state) {
    // Each handler holds its own copy of the state handles, and the tasks it starts copy them
    // again.
    install_command(commands, "repair_network",
                    [state](const auto& args) { return repair_network_command(state, args); });
    install_command(commands, "repair_run",
                    [state](const auto& args) { return repair_run_command(state, args); });
}

}  // namespace zilvo::diagnostics_commands
