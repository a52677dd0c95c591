/*
 * Translates between the page's JSON text and typed messages, and bounds how much of it is in
 * flight. `parse_message` checks size, nesting, repeated keys and shape, so `command_key` and
 * `check_arguments` can work on a well-formed message. `InFlight` counts messages between `admit`
 * and `release` under one mutex. In the other direction `ok_reply` and `error_reply` build the
 * text that the injected script turns into a resolved or rejected promise, and `emit_script` calls
 * that script's `__emit`.
 */
#include "app/bridge.hpp"

#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/permissions.hpp"
#include "support/json.hpp"

namespace zilvo::bridge {

namespace {

std::unexpected<std::string> invalid() {
    return std::unexpected(std::string(kInvalidMessage));
}

// Builds the message keeping key order, refusing a key repeated within one object and nesting
// past the strict reader's bound. It stops at the first fault, and it appends members without a
// lookup: the ordered object's own insertion searches its keys and is quadratic in their number.
class MessageReader {
  public:
    using Json = nlohmann::ordered_json;

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return add(value); }
    bool string(std::string& value) { return add(std::move(value)); }
    // JSON text has no binary values; the parser's interface merely requires this callback.
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(std::string& name) {
        // The set belongs to the innermost open object, so {"a":{"a":1}} passes and {"a":1,"a":2}
        // stops the parse. The name is copied into the set before it is moved into `key_`.
        if (!open_keys_.back().insert(name).second) {
            return false;
        }
        key_ = std::move(name);
        return true;
    }
    bool end_object() {
        // Undoes both pushes made by `open` for an object. Arrays have no key set, so `end_array`
        // pops only `stack_`; mixing the two up would check later keys against the wrong object.
        open_keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        // Leaves `too_deep_` unset, so `parse_message` reports a syntax error as invalid rather
        // than too deep.
        return false;
    }

    bool too_deep() const { return too_deep_; }
    // Empties the reader; meant to be called once, after a successful parse.
    Json take() { return std::move(root_); }

  private:
    // Where the next value goes: the root, the end of the open array or the open object's key.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& array = parent.get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        auto& object = parent.get_ref<Json::object_t&>();
        // The cast reaches the underlying vector's `emplace_back`, which does no search.
        // Uniqueness therefore rests on `key` having refused repeats beforehand.
        static_cast<Json::object_t::Container&>(object).emplace_back(std::move(key_),
                                                                     std::move(value));
        return &object.back().second;
    }
    template <class V>
    bool add(V&& value) {
        place(Json(std::forward<V>(value)));
        return true;
    }
    bool open(Json container) {
        // Checked before the container is placed: with `kMaxDepth` containers open the next one is
        // refused, while plain values at that depth are still taken.
        if (stack_.size() >= json::kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        // Read before the move, which leaves `container` null.
        const bool object = container.is_object();
        stack_.push_back(place(std::move(container)));
        if (object) {
            open_keys_.emplace_back();
        }
        return true;
    }

    Json root_;
    // These pointers stay valid although the vectors holding their targets grow: a parent gains a
    // new member only after its open child has been closed and popped.
    std::vector<Json*> stack_;  // the open containers, innermost last
    std::vector<std::unordered_set<std::string>> open_keys_;
    // Name set by `key` and used up by `place` for the value that follows.
    std::string key_;
    bool too_deep_ = false;
};

enum class ArgType { Record, Text };

struct CommandArgument {
    std::string_view command;
    std::string_view key;
    ArgType type;
};

// Arguments required per command. A command without a row here passes `check_arguments` whatever
// it was sent.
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
        // A null counts as missing, so a handler behind this check finds a real value under each
        // listed key.
        if (it == args.end() || it->is_null()) {
            return std::unexpected(argument_error(key, "missing"));
        }
        // For "open_external_url", {"rawUrl":5} is refused with "invalid_arguments: rawUrl:
        // expected a string".
        const bool fits =
            argument.type == ArgType::Text ? it->is_string() : it->is_object() || it->is_array();
        if (!fits) {
            return std::unexpected(argument_error(
                key, argument.type == ArgType::Text ? "expected a string" : "expected an object"));
        }
    }
    return {};
}

std::expected<Message, std::string> parse_message(std::string_view text) {
    // Size is tested first, so an oversized text costs no parsing.
    if (text.size() > kMaxMessageBytes) {
        return std::unexpected(std::string(kMessageTooLarge));
    }
    // The library's reader takes a NUL byte for the end of the text and would ignore the rest.
    if (text.find('\0') != std::string_view::npos) {
        return invalid();
    }
    MessageReader reader;
    // False means either a fault in the text or a callback that stopped the parse; `too_deep`
    // tells the nesting case apart.
    if (!nlohmann::ordered_json::sax_parse(text, &reader)) {
        if (reader.too_deep()) {
            return std::unexpected(std::string(kMessageTooDeep));
        }
        return invalid();
    }
    auto json = reader.take();
    if (!json.is_object()) {
        return invalid();
    }
    auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string()) {
        return invalid();
    }
    // Moves the string out and leaves the member in place, so each name may be read only once.
    auto string_member = [&](const char* name) -> std::optional<std::string> {
        auto it = json.find(name);
        if (it == json.end() || !it->is_string()) {
            return std::nullopt;
        }
        return std::move(it->get_ref<std::string&>());
    };
    // Moved out, never copied: the arguments are the one part of a message that may be large.
    auto args_member = [&]() -> std::optional<nlohmann::ordered_json> {
        auto it = json.find("args");
        // Absent or null arguments become an empty object, which keeps `args` an object for every
        // later reader; an array or a plain value is refused.
        if (it == json.end() || it->is_null()) {
            return nlohmann::ordered_json::object();
        }
        if (!it->is_object()) {
            return std::nullopt;
        }
        return std::move(*it);
    };
    // Refers into `json`. It stays valid because the helpers move out other members' values and
    // erase nothing.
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
        // Takes only non-negative whole numbers: -1, 1.0 and "1" are refused, and so is a number
        // past 64 bits, which the parser reads as floating point.
        if (it == json.end() || !it->is_number_unsigned()) {
            return invalid();
        }
        return Unlisten{it->get<std::uint64_t>()};
    }
    return invalid();
}

bool is_user_action(const Message& message) {
    if (const auto* invoke = std::get_if<Invoke>(&message)) {
        return dispatcher::is_user_action(invoke->command);
    }
    // Window operations all count as the user's own; listen and unlisten never do.
    return std::holds_alternative<WindowOp>(message);
}

std::expected<InFlight::Lane, std::string> InFlight::admit(std::size_t bytes, bool user_action) {
    std::lock_guard lock(mutex_);
    // Reserved places count no bytes, since the two limits already bound them: 16 messages of 4096
    // bytes are 65536 bytes. An action that fails this test competes for a shared place below.
    if (user_action && bytes <= kMaxUserActionBytes && reserved_ < kMaxReservedInFlight) {
        ++reserved_;
        return Lane::Reserved;
    }
    // Subtracting avoids an overflowing sum, and cannot wrap because `bytes_` never passes the
    // limit. With 4194304 allowed and 4000000 held, 194304 remain, so a message of 200000 is
    // refused.
    if (messages_ >= kMaxMessagesInFlight || bytes > kMaxBytesInFlight - bytes_) {
        return std::unexpected(std::string(kTooManyMessages));
    }
    ++messages_;
    bytes_ += bytes;
    return Lane::Shared;
}

// Needs the same `bytes` and the lane that `admit` returned, once per admitted message. The
// counters are unsigned, so a wrong lane or a second release could wrap them and upset later
// admissions.
void InFlight::release(std::size_t bytes, Lane lane) {
    std::lock_guard lock(mutex_);
    if (lane == Lane::Reserved) {
        --reserved_;
        return;
    }
    --messages_;
    bytes_ -= bytes;
}

std::string command_key(const Message& message) {
    // One overload per alternative: a new message type does not compile until it has a permission
    // key.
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
    // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw and leave no
    // reply text.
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
    // The event name is written as a JSON string, so quotes in it stay inside the literal. The
    // leading test makes the script do nothing in a document without the bridge. A payload of "{"
    // for event "x" ends as __emit("x",null).
    return "window.__ZILVO__&&window.__ZILVO__.__emit(" +
           nlohmann::json(std::string(event)).dump(-1, ' ', false, replace) + "," +
           payload.dump(-1, ' ', false, replace) + ");";
}

// A second run returns early, keeping the first object and its listeners. The object is frozen and
// its property fixed, so page code cannot swap out a method. Without the message handler each call
// rejects with "desktop_shell_unavailable". `__emit` walks a copy of the listeners, so a handler
// may unlisten meanwhile, and one that throws is logged without stopping the rest. Calling an
// unlisten function twice sends only one message.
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
