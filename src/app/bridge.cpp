#include "app/bridge.hpp"

#include <optional>
#include <set>
#include <vector>

#include "app/permissions.hpp"

namespace zilvo::bridge {

namespace {

std::unexpected<std::string> invalid() {
    return std::unexpected(std::string(kInvalidMessage));
}

// Parses keeping key order; a key repeated within one object fails the parse.
std::optional<nlohmann::ordered_json> parse_unique_keys(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    auto watch = [&](int, nlohmann::ordered_json::parse_event_t event,
                     nlohmann::ordered_json& parsed) {
        using Event = nlohmann::ordered_json::parse_event_t;
        if (event == Event::object_start) {
            open_objects.emplace_back();
        } else if (event == Event::object_end && !open_objects.empty()) {
            open_objects.pop_back();
        } else if (event == Event::key && !open_objects.empty() &&
                   !open_objects.back().insert(parsed.get<std::string>()).second) {
            repeated = true;
        }
        return true;
    };
    auto json = nlohmann::ordered_json::parse(text, watch, false);
    if (json.is_discarded() || repeated) {
        return std::nullopt;
    }
    return json;
}

enum class ArgType { Record, Text };

struct CommandArgument {
    std::string_view command;
    std::string_view key;
    ArgType type;
};

constexpr CommandArgument kArguments[] = {
    {"vpn_connect", "input", ArgType::Record},
    {"settings_update", "patch", ArgType::Record},
    {"desktop_auth", "input", ArgType::Record},
    {"open_account_section", "section", ArgType::Text},
    {"open_external_url", "rawUrl", ArgType::Text},
    {"diagnostics_run", "input", ArgType::Record},
    {"diagnostics_report", "input", ArgType::Record},
    {"repair_run", "input", ArgType::Record},
};

}  // namespace

std::string argument_error(std::string_view key, std::string_view reason) {
    return "invalid_arguments: " + std::string(key) + ": " + std::string(reason);
}

std::expected<void, std::string> check_arguments(std::string_view command,
                                                 const nlohmann::ordered_json& args) {
    for (const auto& argument : kArguments) {
        if (argument.command != command) {
            continue;
        }
        const std::string key(argument.key);
        auto it = args.find(key);
        if (it == args.end() || it->is_null()) {
            return std::unexpected(argument_error(key, "missing"));
        }
        const bool fits = argument.type == ArgType::Text ? it->is_string()
                                                         : it->is_object() || it->is_array();
        if (!fits) {
            return std::unexpected(argument_error(
                key, argument.type == ArgType::Text ? "expected a string" : "expected an object"));
        }
    }
    return {};
}

std::expected<Message, std::string> parse_message(std::string_view text) {
    auto parsed = parse_unique_keys(text);
    if (!parsed || !parsed->is_object()) {
        return invalid();
    }
    auto& json = *parsed;
    auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string()) {
        return invalid();
    }
    auto string_member = [&](const char* name) -> std::optional<std::string> {
        auto it = json.find(name);
        if (it == json.end() || !it->is_string()) {
            return std::nullopt;
        }
        return it->get<std::string>();
    };
    auto args_member = [&]() -> std::optional<nlohmann::ordered_json> {
        auto it = json.find("args");
        if (it == json.end() || it->is_null()) {
            return nlohmann::ordered_json::object();
        }
        if (!it->is_object()) {
            return std::nullopt;
        }
        return *it;
    };
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "invoke") {
        auto command = string_member("command");
        auto args = args_member();
        if (!command || !args) {
            return invalid();
        }
        return Invoke{std::move(*command), std::move(*args)};
    }
    if (name == "window") {
        auto op = string_member("op");
        auto args = args_member();
        if (!op || !args) {
            return invalid();
        }
        return WindowOp{std::move(*op), std::move(*args)};
    }
    if (name == "listen") {
        auto event = string_member("event");
        if (!event) {
            return invalid();
        }
        return Listen{std::move(*event)};
    }
    if (name == "unlisten") {
        auto it = json.find("id");
        if (it == json.end() || !it->is_number_unsigned()) {
            return invalid();
        }
        return Unlisten{it->get<std::uint64_t>()};
    }
    return invalid();
}

std::string command_key(const Message& message) {
    struct Visitor {
        std::string operator()(const Invoke& m) const { return m.command; }
        std::string operator()(const WindowOp& m) const {
            return permissions::window_command_key(m.op);
        }
        std::string operator()(const Listen&) const {
            return permissions::event_command_key("listen");
        }
        std::string operator()(const Unlisten&) const {
            return permissions::event_command_key("unlisten");
        }
    };
    return std::visit(Visitor{}, message);
}

std::string ok_reply(const nlohmann::ordered_json& value) {
    nlohmann::ordered_json reply;
    reply["ok"] = true;
    reply["value"] = value;
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_reply(std::string_view error) {
    nlohmann::ordered_json reply;
    reply["ok"] = false;
    reply["error"] = std::string(error);
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    // The payload must be one JSON value; anything else is sent as null rather than as code.
    auto payload = nlohmann::ordered_json::parse(payload_json, nullptr, false);
    if (payload.is_discarded()) {
        payload = nullptr;
    }
    const auto replace = nlohmann::json::error_handler_t::replace;
    return "window.__ZILVO__&&window.__ZILVO__.__emit(" +
           nlohmann::json(std::string(event)).dump(-1, ' ', false, replace) + "," +
           payload.dump(-1, ' ', false, replace) + ");";
}

std::string_view injected_script() {
    return R"js((() => {
  "use strict";
  if (typeof window.__ZILVO__ === "object" && window.__ZILVO__ !== null) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zilvo;
  const post = channel ? channel.postMessage.bind(channel) : null;
  const listeners = new Map();
  const send = (message) => {
    if (!post) return Promise.reject("desktop_shell_unavailable");
    return Promise.resolve(post(JSON.stringify(message))).then((text) => {
      const reply = JSON.parse(String(text));
      if (reply && reply.ok === true) return reply.value;
      throw reply && typeof reply.error === "string" ? reply.error : "invalid_reply";
    });
  };
  const op = (name, args) => send({ kind: "window", op: name, args: args || {} });
  const api = {
    invoke: (command, args) => send({ kind: "invoke", command: command, args: args || {} }),
    listen: (event, handler) =>
      send({ kind: "listen", event: event }).then((id) => {
        listeners.set(id, { event: event, handler: handler });
        return () => {
          if (!listeners.delete(id)) return Promise.resolve();
          return send({ kind: "unlisten", id: id });
        };
      }),
    window: Object.freeze({
      center: () => op("center"),
      hide: () => op("hide"),
      minimize: () => op("minimize"),
      setBackgroundColor: (r, g, b) => op("set_background_color", { r: r, g: g, b: b }),
      setFocus: () => op("set_focus"),
      setSize: (width, height) => op("set_size", { width: width, height: height }),
      show: () => op("show"),
      startDragging: () => op("start_dragging"),
      toggleMaximize: () => op("toggle_maximize"),
    }),
    __emit: (event, payload) => {
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== event) continue;
        try {
          entry.handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(window, "__ZILVO__", {
    value: Object.freeze(api),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";
}

}  // namespace zilvo::bridge
