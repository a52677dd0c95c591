/*
 * Takes numbered copies of the connection record and turns records into JSON. A `clone` made under
 * the record's lock can be written after the lock is released, so slow text building need not hold
 * up writers.
 */
#include "model/runtime_state.hpp"

#include <atomic>

namespace zilvo::runtime_state {

CoreRuntimeState CoreRuntimeState::clone() const {
    static std::atomic<std::uint64_t> copies{0};
    CoreRuntimeState copy = *this;
    // `fetch_add` returns the value before the addition, so the first copy gets 1 and 0 stays free
    // for "never cloned". Relaxed order still gives unique, rising numbers.
    copy.copy_order = copies.fetch_add(1, std::memory_order_relaxed) + 1;
    return copy;
}

std::string_view status_name(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::Disconnected:
            return "Disconnected";
        case ConnectionStatus::Preparing:
            return "Preparing";
        case ConnectionStatus::Connecting:
            return "Connecting";
        case ConnectionStatus::Connected:
            return "Connected";
        case ConnectionStatus::Reconnecting:
            return "Reconnecting";
        case ConnectionStatus::Disconnecting:
            return "Disconnecting";
        case ConnectionStatus::WaitingForNetwork:
            return "WaitingForNetwork";
        case ConnectionStatus::Repairing:
            return "Repairing";
        case ConnectionStatus::Error:
            return "Error";
    }
    // Reached only by a value outside the enumeration; with no `default` above, compilers can warn
    // about a status without a case.
    return "Error";
}

std::string write(const CoreRuntimeState& state, json::Style style) {
    return json::write(state, style);
}

std::string write(const SelectedRoute& route, json::Style style) {
    return json::write(route, style);
}

nlohmann::ordered_json to_ordered(const CoreRuntimeState& state) {
    return json::to_ordered(state);
}

nlohmann::ordered_json to_ordered(const SelectedRoute& route) {
    return json::to_ordered(route);
}

nlohmann::json to_untyped(const CoreRuntimeState& state) {
    return json::to_untyped(state);
}

nlohmann::json to_untyped(const SelectedRoute& route) {
    return json::to_untyped(route);
}

}  // namespace zilvo::runtime_state
