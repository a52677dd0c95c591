#pragma once

// The one channel through which the back end pushes changes to the page: the event
// "zilvo://core-event" carrying CoreEvent payloads, told apart by their "type".

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "model/runtime_state.hpp"
#include "support/json.hpp"

namespace zilvo::events {

inline constexpr std::string_view kCoreEventName = "zilvo://core-event";

struct CoreEvent {
    struct ProfileUpdated {
        static constexpr std::string_view type = "profile.updated";
        std::uint8_t profile_schema = 0;
        std::uint64_t servers_count = 0;
        static constexpr auto json_fields = std::tuple{
            json::field("profileSchema", &ProfileUpdated::profile_schema),
            json::field("serversCount", &ProfileUpdated::servers_count),
        };
    };
    struct RuntimeSnapshot {
        static constexpr std::string_view type = "runtime.snapshot";
        runtime_state::CoreRuntimeState state;  // a complete copy, taken under the read lock
        static constexpr auto json_fields = std::tuple{
            json::field("state", &RuntimeSnapshot::state),
        };
    };
    struct ConnectionStatusChanged {
        static constexpr std::string_view type = "connection.status.changed";
        std::string status;
        std::optional<std::string> stage;
        static constexpr auto json_fields = std::tuple{
            json::field("status", &ConnectionStatusChanged::status),
            json::field("stage", &ConnectionStatusChanged::stage),
        };
    };
    struct RouteSelectedChanged {
        static constexpr std::string_view type = "route.selected.changed";
        runtime_state::SelectedRoute route;
        static constexpr auto json_fields = std::tuple{
            json::field("route", &RouteSelectedChanged::route),
        };
    };
    struct LatencyUpdated {
        static constexpr std::string_view type = "latency.updated";
        std::uint32_t latency_ms = 0;
        std::optional<std::string> route_id;
        static constexpr auto json_fields = std::tuple{
            json::field("latency_ms", &LatencyUpdated::latency_ms),
            json::field("route_id", &LatencyUpdated::route_id),
        };
    };
    struct TrafficUpdated {
        static constexpr std::string_view type = "traffic.updated";
        std::uint64_t upload_bps = 0;
        std::uint64_t download_bps = 0;
        static constexpr auto json_fields = std::tuple{
            json::field("upload_bps", &TrafficUpdated::upload_bps),
            json::field("download_bps", &TrafficUpdated::download_bps),
        };
    };
    struct CoreError {
        static constexpr std::string_view type = "core.error";
        std::string code;
        std::string message;
        bool recoverable = false;
        static constexpr auto json_fields = std::tuple{
            json::field("code", &CoreError::code),
            json::field("message", &CoreError::message),
            json::field("recoverable", &CoreError::recoverable),
        };
    };

    std::variant<ProfileUpdated, RuntimeSnapshot, ConnectionStatusChanged, RouteSelectedChanged,
                 LatencyUpdated, TrafficUpdated, CoreError>
        value;
};

// One object: "type" first, then the variant's fields in order; absent values as null.
nlohmann::ordered_json to_ordered(const CoreEvent& event);
std::string write(const CoreEvent& event);  // compact

// Delivers one event (name, JSON text) to every listener in every web view. Called from any
// thread; must not wait for the page.
using Emitter = std::function<void(std::string_view name, const std::string& payload)>;

// The back end's handle on the window shell. Copies share one emitter slot, which the shell
// fills once its web view exists and empties when its event loop ends; until then events are
// dropped.
class AppHandle {
  public:
    AppHandle();

    void set_emitter(Emitter emitter) const;
    void clear_emitter() const;
    // Hands the text to the emitter, if any; whatever goes wrong there is dropped.
    void emit(std::string_view name, const std::string& payload) const noexcept;
    // The same for a copy of the shared state numbered `order` (0: not ordered): one older than
    // a copy already handed over is dropped, so a sender that took its copy before a change but
    // lost the race to the emitter never puts the page back to the state before it.
    void emit_ordered(std::uint64_t order, std::string_view name,
                      const std::string& payload) const noexcept;

  private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

// Sends `event` as "zilvo://core-event". Never fails; the caller keeps the event.
void emit_core_event(const AppHandle& app, const CoreEvent& event);

}  // namespace zilvo::events
