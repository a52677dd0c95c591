// The messages the page posts to the window shell, as a hostile page could write them. Reading
// one never fails for anything but one of the bridge's refusals; what it takes is nested no
// deeper than the strict reader's bound, holds no repeated key, carries its arguments exactly as
// the text gave them, and survives the argument check, the readers after it and the reply.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "app/bridge.hpp"
#include "app/permissions.hpp"
#include "fuzz_check.hpp"
#include "support/json.hpp"

namespace {

namespace bridge = zilvo::bridge;
using nlohmann::ordered_json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::size_t depth_of(const ordered_json& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& item : value) {
            deepest = std::max(deepest, depth_of(item));
        }
        return deepest + 1;
    }
    return 0;
}

void check_args(const ordered_json& args, const ordered_json& whole, std::string_view text) {
    ZILVO_FUZZ_CHECK(args.is_object(), text);
    // The reader's own build of the arguments is the library's, key order included.
    auto given = whole.find("args");
    ZILVO_FUZZ_CHECK(given == whole.end() || given->is_null() ? args.empty() : args == *given,
                     text);
    // One level for the message itself.
    ZILVO_FUZZ_CHECK(depth_of(args) + 1 <= zilvo::json::kMaxDepth, text);
    // What later readers of the arguments do: dump, read strictly, answer.
    const std::string dumped = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ZILVO_FUZZ_CHECK(zilvo::json::parse(dumped).has_value(), dumped);
    const std::string reply = bridge::ok_reply(args);
    ZILVO_FUZZ_CHECK(ordered_json::parse(reply, nullptr, false).is_object(), reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zilvo::fuzz::as_text(data, size);
    auto message = bridge::parse_message(text);
    if (!message) {
        const std::string& error = message.error();
        ZILVO_FUZZ_CHECK(error == bridge::kInvalidMessage || error == bridge::kMessageTooDeep ||
                             error == bridge::kMessageTooLarge,
                         error);
        if (error == bridge::kMessageTooDeep) {
            // The strict reader refuses the same text.
            ZILVO_FUZZ_CHECK(!zilvo::json::parse(text).has_value(), text);
        }
        return 0;
    }
    // Taken: the strict reader (repeated keys aside, which the bridge already refused) reads it
    // too, unless it begins with a byte-order mark, which only the strict reader refuses.
    ZILVO_FUZZ_CHECK(text.starts_with(kBom) || zilvo::json::parse(text).has_value(), text);
    const ordered_json whole = ordered_json::parse(text, nullptr, false);
    ZILVO_FUZZ_CHECK(whole.is_object(), text);

    const std::string key = bridge::command_key(*message);
    ZILVO_FUZZ_CHECK(
        !zilvo::permissions::admits(key, "main", zilvo::permissions::ExecutionContext::Remote),
        key);
    if (const auto* invoke = std::get_if<bridge::Invoke>(&*message)) {
        ZILVO_FUZZ_CHECK(key == invoke->command, key);
        check_args(invoke->args, whole, text);
        auto checked = bridge::check_arguments(invoke->command, invoke->args);
        ZILVO_FUZZ_CHECK(checked || checked.error().starts_with("invalid_arguments: "),
                         checked.error());
    } else if (const auto* op = std::get_if<bridge::WindowOp>(&*message)) {
        check_args(op->args, whole, text);
    }
    return 0;
}
