#pragma once

// The page bridge's wire format: the messages the injected script posts to the handler "zilvo",
// the replies it resolves or rejects with, and the script that delivers an event.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace zilvo::bridge {

struct Invoke {
    std::string command;
    nlohmann::ordered_json args;  // always an object, keys in the page's order
};
struct WindowOp {
    std::string op;  // snake case: "set_size"
    nlohmann::ordered_json args;
};
struct Listen {
    std::string event;
};
struct Unlisten {
    std::uint64_t id = 0;
};
using Message = std::variant<Invoke, WindowOp, Listen, Unlisten>;

inline constexpr std::string_view kInvalidMessage = "invalid_message";

// The largest message taken, and the deepest nesting (the strict JSON reader's bound). Every
// reader after the bridge walks the arguments recursively; within these bounds that is safe.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{1} << 20;
inline constexpr std::string_view kMessageTooLarge = "invalid_message: larger than 1048576 bytes";
inline constexpr std::string_view kMessageTooDeep =
    "invalid_message: nesting deeper than 128 levels";

// One message as posted by the page; the error is the page's rejection text. A key given twice
// anywhere in the message makes it invalid: every later reader would see only one of them.
std::expected<Message, std::string> parse_message(std::string_view text);

// The page's messages taken and not yet answered, by number and by bytes of text: a flood is
// refused with `kTooManyMessages` as soon as it arrives, so what waits stays bounded. The user's
// own actions (see `is_user_action`) have a few places of their own beside the shared ones, so
// that page work holding every shared place never refuses a click; once their own places are
// taken they share the rest. Safe from any thread.
inline constexpr std::size_t kMaxMessagesInFlight = 256;
inline constexpr std::size_t kMaxBytesInFlight = std::size_t{4} << 20;
inline constexpr std::size_t kMaxReservedInFlight = 16;
// A user action larger than this is none the page sends: it takes shared places only.
inline constexpr std::size_t kMaxUserActionBytes = 4096;
inline constexpr std::string_view kTooManyMessages = "too_many_messages";

// The commands that change the connection or the program's life, and the window operations.
bool is_user_action(const Message& message);

class InFlight {
  public:
    enum class Lane { Shared, Reserved };

    // Counts a message of `bytes` in, or refuses it; the lane it took is given back on release.
    std::expected<Lane, std::string> admit(std::size_t bytes, bool user_action = false);
    // Counts an admitted message out once it is answered.
    void release(std::size_t bytes, Lane lane = Lane::Shared);

  private:
    std::mutex mutex_;
    std::size_t messages_ = 0;
    std::size_t bytes_ = 0;
    std::size_t reserved_ = 0;
};

// The permission key of a message: the command's name, "plugin:window|<op>" or
// "plugin:event|listen" / "plugin:event|unlisten".
std::string command_key(const Message& message);

// The arguments a command takes from the page, by key: each must be present with its type
// (records are objects, or arrays in their positional form). The error is the bridge's
// argument error; other keys are ignored.
std::expected<void, std::string> check_arguments(std::string_view command,
                                                 const nlohmann::ordered_json& args);

// "invalid_arguments: <key>: <reason>", the text of every refused argument.
std::string argument_error(std::string_view key, std::string_view reason);

// {"ok":true,"value":...} and {"ok":false,"error":"..."}; the value keeps its key order.
std::string ok_reply(const nlohmann::ordered_json& value);
std::string error_reply(std::string_view error);

// Script that hands `payload` (JSON text) to the page's listeners of `event`, keys in the order
// of the text.
std::string emit_script(std::string_view event, std::string_view payload_json);

// The script injected at document start that defines `window.__ZILVO__`.
std::string_view injected_script();

}  // namespace zilvo::bridge
