#include "app/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace zilvo::permissions {
namespace {

const char* kWindowOps[] = {"center",         "hide",     "minimize", "set_background_color",
                            "set_focus",      "set_size", "show",     "start_dragging",
                            "toggle_maximize"};

TEST(Permissions, ExactlyTheGrantedKeysAreAdmittedForMainLocally) {
    std::set<std::string> expected(kAppCommands.begin(), kAppCommands.end());
    expected.insert({"plugin:event|listen", "plugin:event|unlisten"});
    for (auto op : kWindowOps) {
        expected.insert(window_command_key(op));
    }
    ASSERT_EQ(expected.size(), 33u);

    std::vector<std::string> keys;
    for (const auto& grant : resolved_grants()) {
        keys.emplace_back(grant.command_key);
    }
    // The resolved grants are ordered by the key's bytes.
    EXPECT_TRUE(std::ranges::is_sorted(keys));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);

    for (const auto& key : expected) {
        EXPECT_TRUE(admits(key, "main", ExecutionContext::Local)) << key;
        EXPECT_FALSE(admits(key, "other", ExecutionContext::Local)) << key;
        EXPECT_FALSE(admits(key, "main", ExecutionContext::Remote)) << key;
        EXPECT_FALSE(admits(key, "Main", ExecutionContext::Local)) << key;
    }
}

TEST(Permissions, EverythingElseIsRefused) {
    const char* refused[] = {
        "plugin:window|close",
        "plugin:window|maximize",
        "plugin:window|unmaximize",
        "plugin:window|set_title",
        "plugin:window|destroy",
        "plugin:event|emit",
        "plugin:event|emit_to",
        "plugin:tray|new",
        "plugin:webview|create_webview",
        "VPN_CONNECT",
        "vpn_connect ",
        "",
        "plugin:window|",
        "vpn",
        "zzz",
    };
    for (auto key : refused) {
        EXPECT_FALSE(admits(key, "main", ExecutionContext::Local)) << key;
    }
    EXPECT_EQ(refusal_text("plugin:window|close"), "plugin:window|close not allowed");
}

TEST(Permissions, ManifestHasAnAllowAndDenyPerCommand) {
    auto manifest = app_manifest();
    ASSERT_EQ(manifest.size(), 44u);
    EXPECT_EQ(manifest[0].identifier, "allow-vpn-connect");
    EXPECT_EQ(manifest[0].allowed_commands, std::vector<std::string>{"vpn_connect"});
    EXPECT_TRUE(manifest[0].denied_commands.empty());
    EXPECT_EQ(manifest[1].identifier, "deny-vpn-connect");
    EXPECT_EQ(manifest[1].denied_commands, std::vector<std::string>{"vpn_connect"});
    auto measure = std::ranges::find(manifest, std::string("allow-vpn-measure-servers-tcp"),
                                     &Permission::identifier);
    ASSERT_NE(measure, manifest.end());
    EXPECT_EQ(measure->allowed_commands, std::vector<std::string>{"vpn_measure_servers_tcp"});
}

}  // namespace
}  // namespace zilvo::permissions
