#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "app/dispatcher.hpp"
#include "support/json.hpp"

namespace zilvo::bridge {
namespace {

TEST(Bridge, MessagesAndTheirPermissionKeys) {
    struct Case {
        const char* text;
        const char* key;
    } cases[] = {
        {R"({"kind":"invoke","command":"vpn_connect","args":{"input":{}}})", "vpn_connect"},
        {R"({"kind":"invoke","command":"settings_get"})", "settings_get"},
        {R"({"kind":"window","op":"set_size","args":{"width":900,"height":600}})",
         "plugin:window|set_size"},
        {R"({"kind":"window","op":"close"})", "plugin:window|close"},
        {R"({"kind":"listen","event":"zilvo://core-event"})", "plugin:event|listen"},
        {R"({"kind":"unlisten","id":3})", "plugin:event|unlisten"},
    };
    for (const auto& c : cases) {
        auto message = parse_message(c.text);
        ASSERT_TRUE(message) << c.text;
        EXPECT_EQ(command_key(*message), c.key) << c.text;
    }
    auto invoke = std::get<Invoke>(*parse_message(R"({"kind":"invoke","command":"x"})"));
    EXPECT_TRUE(invoke.args.is_object());
}

TEST(Bridge, MalformedMessagesAreRefused) {
    const char* cases[] = {
        "",
        "not json",
        "[]",
        R"({"command":"vpn_connect"})",
        R"({"kind":"emit","event":"x"})",
        R"({"kind":"invoke"})",
        R"({"kind":"invoke","command":7})",
        R"({"kind":"invoke","command":"vpn_connect","args":[1]})",
        R"({"kind":"window","args":{}})",
        R"({"kind":"listen"})",
        R"({"kind":"unlisten","id":-1})",
        R"({"kind":"unlisten","id":"1"})",
    };
    for (auto text : cases) {
        auto message = parse_message(text);
        ASSERT_FALSE(message) << text;
        EXPECT_EQ(message.error(), kInvalidMessage);
    }
    // Nothing may follow the message, not even after a NUL byte.
    using namespace std::string_view_literals;
    EXPECT_EQ(parse_message("{\"kind\":\"unlisten\",\"id\":1}\0{\"x\":1}"sv),
              std::unexpected(std::string(kInvalidMessage)));
}

TEST(Bridge, RepliesAndEventScripts) {
    EXPECT_EQ(ok_reply(nullptr), R"({"ok":true,"value":null})");
    EXPECT_EQ(ok_reply({{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(error_reply("vpn \"busy\""), R"({"ok":false,"error":"vpn \"busy\""})");
    EXPECT_EQ(emit_script("zilvo://core-event", R"({"type":"latency.updated"})"),
              R"(window.__ZILVO__&&window.__ZILVO__.__emit("zilvo://core-event",)"
              R"({"type":"latency.updated"});)");
    // A payload that is not JSON never becomes code.
    EXPECT_EQ(emit_script("e\");alert(1);//", "1);alert(2"),
              R"(window.__ZILVO__&&window.__ZILVO__.__emit("e\");alert(1);//",null);)");
    EXPECT_NE(injected_script().find("messageHandlers.zilvo"), std::string_view::npos);
}

TEST(Dispatcher, KnownNamesOnlyAndExactly) {
    dispatcher::Dispatcher commands;
    std::atomic<int> quits = 0;
    commands.set_handler("app_quit", [&](const nlohmann::ordered_json&) -> dispatcher::Reply {
        ++quits;
        return nullptr;
    });
    commands.set_handler("not_a_command", [](const nlohmann::ordered_json&) -> dispatcher::Reply {
        ADD_FAILURE();
        return nullptr;
    });

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<dispatcher::Reply> answers;
    auto call = [&](const char* name) {
        return commands.dispatch({name, nlohmann::ordered_json::object(), [&](auto result) {
                                      std::lock_guard lock(mutex);
                                      answers.push_back(std::move(result));
                                      changed.notify_all();
                                  }});
    };
    auto wait_for = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return answers.size() >= count; });
    };
    EXPECT_TRUE(call("app_quit"));
    wait_for(1);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(call("vpn_get_status"));
    wait_for(2);
    EXPECT_FALSE(call("APP_QUIT"));
    EXPECT_FALSE(call("app_quit "));
    EXPECT_FALSE(call("not_a_command"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], nlohmann::ordered_json(nullptr));
    EXPECT_EQ(answers[1], std::unexpected(std::string(dispatcher::kNotImplemented)));
}

// A handler runs on a task of its own: the dispatching thread is free while it works.
TEST(Dispatcher, HandlersRunAsTasks) {
    dispatcher::Dispatcher commands;
    std::promise<void> release;
    auto released = release.get_future().share();
    commands.set_handler("vpn_get_status", [released](const nlohmann::ordered_json&) {
        released.wait();
        return dispatcher::Reply(nlohmann::ordered_json("done"));
    });
    commands.set_handler("settings_get", [](const nlohmann::ordered_json&) -> dispatcher::Reply {
        throw std::runtime_error("boom");
    });
    std::promise<dispatcher::Reply> slow, failing;
    ASSERT_TRUE(commands.dispatch(
        {"vpn_get_status", {}, [&](dispatcher::Reply r) { slow.set_value(std::move(r)); }}));
    ASSERT_TRUE(commands.dispatch(
        {"settings_get", {}, [&](dispatcher::Reply r) { failing.set_value(std::move(r)); }}));
    EXPECT_EQ(failing.get_future().get(), std::unexpected(std::string("command failed: boom")));
    release.set_value();
    EXPECT_EQ(slow.get_future().get(), nlohmann::ordered_json("done"));
}

// Replies and events keep the order in which their keys were written.
TEST(Bridge, KeyOrderSurvivesRepliesAndEvents) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["zeta"] = 1;
    value["alpha"] = {{"b", 1}, {"a", 2}};
    EXPECT_EQ(ok_reply(value), R"({"ok":true,"value":{"zeta":1,"alpha":{"b":1,"a":2}}})");
    EXPECT_EQ(
        emit_script("e", R"({"type":"runtime.snapshot","state":{"status":"Connected","a":1}})"),
        R"(window.__ZILVO__&&window.__ZILVO__.__emit("e",{"type":"runtime.snapshot","state":{"status":"Connected","a":1}});)");
    auto message =
        parse_message(R"({"kind":"invoke","command":"x","args":{"z":1,"a":{"y":1,"b":2}}})");
    ASSERT_TRUE(message);
    EXPECT_EQ(std::get<Invoke>(*message).args.dump(), R"({"z":1,"a":{"y":1,"b":2}})");
}

TEST(Bridge, RepeatedKeysMakeTheMessageInvalid) {
    for (
        const char* text : {
            R"({"kind":"invoke","kind":"invoke","command":"x"})",
            R"({"kind":"invoke","command":"settings_update","args":{"patch":{"language":"ru","language":"en"}}})",
            R"({"kind":"invoke","command":"x","args":{"patch":[{"a":1,"a":2}]}})",
        }) {
        EXPECT_EQ(parse_message(text), std::unexpected(std::string(kInvalidMessage))) << text;
    }
    // The same key in sibling objects is no repetition.
    EXPECT_TRUE(
        parse_message(R"({"kind":"invoke","command":"x","args":{"a":{"k":1},"b":{"k":2}}})"));
}

// A message nested deeper than the strict reader's bound, or larger than the bound on a message,
// is refused with its reason; within both bounds it is read whole.
TEST(Bridge, DepthAndSizeBounds) {
    // The message itself and `args` take two levels; `x` holds the rest.
    auto nested = [](std::size_t levels, const char* command = "x") {
        return std::string(R"({"kind":"invoke","command":")") + command + R"(","args":{"x":)" +
               std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    auto padded = [](std::size_t size) {
        std::string head = R"({"kind":"invoke","command":"vpn_get_status","args":{"x":")";
        std::string tail = "\"}}";
        return head + std::string(size - head.size() - tail.size(), 'a') + tail;
    };
    const std::string too_deep(kMessageTooDeep), too_large(kMessageTooLarge),
        invalid(kInvalidMessage);
    struct Case {
        std::string text;
        const std::string* error;  // nullptr: read
    } const cases[] = {
        {nested(126), nullptr},
        {nested(127), &too_deep},
        {nested(6000), &too_deep},
        {nested(6000, "vpn_get_status"), &too_deep},
        {"[" + nested(125) + "]", &invalid},  // within the depth, refused for its shape
        {std::string(200000, '['), &too_deep},
        {padded(kMaxMessageBytes), nullptr},
        {padded(kMaxMessageBytes + 1), &too_large},
        {padded(12u << 20), &too_large},
    };
    for (const auto& c : cases) {
        auto message = parse_message(c.text);
        const std::string shown = c.text.substr(0, 80) + " (" + std::to_string(c.text.size()) + ")";
        if (c.error == nullptr) {
            EXPECT_TRUE(message) << shown;
        } else {
            EXPECT_EQ(message, std::unexpected(*c.error)) << shown;
        }
    }
    auto deepest = parse_message(nested(126));
    ASSERT_TRUE(deepest);
    const auto* inner = &std::get<Invoke>(*deepest).args.at("x");
    std::size_t depth = 2;
    for (; inner->is_array() && !inner->empty(); inner = &inner->front()) {
        ++depth;
    }
    EXPECT_EQ(depth + 1, json::kMaxDepth);
}

// An object of many keys is read in one pass, and a key repeated far apart is still found.
TEST(Bridge, ManyKeysInOneObject) {
    std::string text = R"({"kind":"invoke","command":"x","args":{)";
    for (int i = 0; i < 20000; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    auto many = parse_message(text + R"("last":true}})");
    ASSERT_TRUE(many);
    const auto& args = std::get<Invoke>(*many).args;
    ASSERT_EQ(args.size(), 20001u);
    EXPECT_EQ(args.begin().key(), "k0");
    EXPECT_EQ(args.at("k19999"), 19999);
    EXPECT_EQ(parse_message(text + R"("k0":1}})"), std::unexpected(std::string(kInvalidMessage)));
}

// Messages in flight are bounded by number and by bytes; an answered one makes room again.
TEST(Bridge, MessagesInFlight) {
    InFlight in_flight;
    for (std::size_t i = 0; i < kMaxMessagesInFlight; ++i) {
        ASSERT_TRUE(in_flight.admit(10)) << i;
    }
    EXPECT_EQ(in_flight.admit(10), std::unexpected(std::string(kTooManyMessages)));
    for (std::size_t i = 0; i < kMaxMessagesInFlight; ++i) {
        in_flight.release(10);
    }
    const std::size_t large = kMaxMessageBytes;
    for (std::size_t i = 0; i < kMaxBytesInFlight / large; ++i) {
        ASSERT_TRUE(in_flight.admit(large)) << i;
    }
    EXPECT_EQ(in_flight.admit(1), std::unexpected(std::string(kTooManyMessages)));
    in_flight.release(large);
    EXPECT_TRUE(in_flight.admit(large));
}

// The user's own actions: the commands that change the connection or the program's life, and
// operations on the window.
TEST(Bridge, UserActions) {
    struct Case {
        const char* text;
        bool action;
    } cases[] = {
        {R"({"kind":"invoke","command":"vpn_connect","args":{"input":{}}})", true},
        {R"({"kind":"invoke","command":"vpn_disconnect"})", true},
        {R"({"kind":"invoke","command":"app_quit"})", true},
        {R"({"kind":"invoke","command":"account_logout"})", true},
        {R"({"kind":"window","op":"hide"})", true},
        {R"({"kind":"window","op":"set_size","args":{"width":900,"height":600}})", true},
        {R"({"kind":"invoke","command":"vpn_measure_servers_tcp"})", false},
        {R"({"kind":"invoke","command":"settings_update","args":{"patch":{}}})", false},
        {R"({"kind":"invoke","command":"VPN_DISCONNECT"})", false},
        {R"({"kind":"listen","event":"zilvo://core-event"})", false},
        {R"({"kind":"unlisten","id":3})", false},
    };
    for (const auto& c : cases) {
        auto message = parse_message(c.text);
        ASSERT_TRUE(message) << c.text;
        EXPECT_EQ(is_user_action(*message), c.action) << c.text;
    }
}

// With every shared place taken, by number or by bytes, the user's actions still get in, up to
// their own few places; past those they wait for shared room like any message.
TEST(Bridge, UserActionsHavePlacesOfTheirOwn) {
    using Lane = InFlight::Lane;
    const std::string refused(kTooManyMessages);
    for (const std::size_t size : {std::size_t{10}, kMaxMessageBytes}) {
        InFlight in_flight;
        const std::size_t shared = std::min(kMaxMessagesInFlight, kMaxBytesInFlight / size);
        for (std::size_t i = 0; i < shared; ++i) {
            ASSERT_EQ(in_flight.admit(size), Lane::Shared) << i;
        }
        EXPECT_EQ(in_flight.admit(10), std::unexpected(refused));
        EXPECT_EQ(in_flight.admit(kMaxUserActionBytes + 1, true), std::unexpected(refused));
        for (std::size_t i = 0; i < kMaxReservedInFlight; ++i) {
            ASSERT_EQ(in_flight.admit(kMaxUserActionBytes, true), Lane::Reserved) << i;
        }
        EXPECT_EQ(in_flight.admit(100, true), std::unexpected(refused));

        in_flight.release(kMaxUserActionBytes, Lane::Reserved);
        EXPECT_EQ(in_flight.admit(100, true), Lane::Reserved);
        EXPECT_EQ(in_flight.admit(100, true), std::unexpected(refused));
        // Shared room made by page work is open to an action too.
        in_flight.release(size);
        EXPECT_EQ(in_flight.admit(100, true), Lane::Shared);
    }
}

TEST(Bridge, ArgumentKeysAndTypes) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;  // nullptr: admitted
    };
    const Case cases[] = {
        {"open_external_url", R"({"rawUrl":"https://x"})", nullptr},
        {"open_external_url", R"({"url":"https://x"})", "invalid_arguments: rawUrl: missing"},
        {"open_external_url", R"({"rawUrl":null})", "invalid_arguments: rawUrl: missing"},
        {"open_external_url", R"({"rawUrl":5})", "invalid_arguments: rawUrl: expected a string"},
        {"open_account_section", R"({"section":["overview"]})",
         "invalid_arguments: section: expected a string"},
        {"settings_update", R"({"patch":{}})", nullptr},
        {"settings_update", R"({"settings":{}})", "invalid_arguments: patch: missing"},
        {"settings_update", R"({"patch":"{}"})", "invalid_arguments: patch: expected an object"},
        {"vpn_connect", R"({"input":["auto","auto",null]})", nullptr},
        {"vpn_connect", R"({})", "invalid_arguments: input: missing"},
        {"desktop_auth", R"({"input":true})", "invalid_arguments: input: expected an object"},
        {"vpn_get_status", R"({"anything":1})", nullptr},
    };
    for (const auto& c : cases) {
        auto checked = check_arguments(c.command, nlohmann::ordered_json::parse(c.args));
        if (c.error == nullptr) {
            EXPECT_TRUE(checked) << c.command << " " << c.args;
        } else {
            EXPECT_EQ(checked, std::unexpected(std::string(c.error))) << c.command << " " << c.args;
        }
    }
}

}  // namespace
}  // namespace zilvo::bridge
