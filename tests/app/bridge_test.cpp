#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"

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
    int quits = 0;
    commands.set_handler("app_quit", [&](dispatcher::Invocation invocation) {
        ++quits;
        invocation.resolve(nullptr);
    });
    commands.set_handler("not_a_command", [](dispatcher::Invocation) { FAIL(); });

    std::vector<std::expected<nlohmann::json, std::string>> answers;
    auto call = [&](const char* name) {
        return commands.dispatch({name, nlohmann::json::object(),
                                  [&](auto result) { answers.push_back(std::move(result)); }});
    };
    EXPECT_TRUE(call("app_quit"));
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(call("vpn_get_status"));
    EXPECT_FALSE(call("APP_QUIT"));
    EXPECT_FALSE(call("app_quit "));
    EXPECT_FALSE(call("not_a_command"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], nlohmann::json(nullptr));
    EXPECT_EQ(answers[1], std::unexpected(std::string(dispatcher::kNotImplemented)));
}

}  // namespace
}  // namespace zilvo::bridge
