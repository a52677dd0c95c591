/*
 * Runs the connect, disconnect and sign-out commands through a CoreAppFixture and checks what they
 * leave behind in the page events, the runtime record, the core process, the desktop proxy and the
 * files on disk. Each test first enters a private network and only then builds its fixture. After
 * a connect the tests wait for an event before they read the record or the pids, since the null
 * reply alone says nothing about the outcome. Two tests share one helper that connects twice and
 * makes the second attempt fail, before or after routes are tried.
 */
#include "commands/connectivity_service.hpp"
#include "core_app_fixture.hpp"

namespace zilvo::commands::testing {
namespace {

using core_process_testing::alive;
using core_process_testing::gone_eventually;

TEST(VpnCommandsOnCore, ConnectAndDisconnectInProxyMode) {
    if (!private_network::enter())
        return;
    CoreAppFixture f;
    // Set before the connect, because the telemetry kinds and the queued outcome checked below
    // come from this attempt.
    f.state().settings->write()->operational_telemetry = true;
    // The disconnect must bring back whatever the desktop had, so the value is recorded rather
    // than assumed.
    const std::string before = f.desktop_proxy();

    EXPECT_EQ(f.call("vpn_connect", kProxyConnect), nlohmann::ordered_json(nullptr));
    ASSERT_TRUE(f.events.wait_for(R"("status":"Connected")"));
    EXPECT_EQ(f.events.statuses(),
              (std::vector<std::string>{"Preparing", "Connecting", "Connected"}));
    const auto texts = f.events.texts();
    // Four texts for three statuses: the profile update stands between Preparing and Connecting,
    // which puts the Connected snapshot at index 3.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_NE(texts[1].find(R"({"type":"profile.updated")"), std::string::npos) << texts[1];
    // The record reaches the page in its own key order, the type first.
    EXPECT_TRUE(texts[3].starts_with(R"({"type":"runtime.snapshot","state":{"status":"Connected")"))
        << texts[3];

    const auto record = f.state().runtime_copy();
    ASSERT_TRUE(record.selected_route);
    EXPECT_TRUE(record.connected_at);
    EXPECT_EQ(record.last_error, std::nullopt);
    auto status = f.call("vpn_get_status");
    ASSERT_TRUE(status);
    // Compared as text, so the command must give the keys in the order the writer uses, not just
    // equal values.
    EXPECT_EQ(status->dump(), runtime_state::write(record));
    EXPECT_EQ(f.desktop_proxy(), "'manual' '127.0.0.1':2080");
    EXPECT_TRUE(fs::exists(f.proxy_backup()));
    ASSERT_EQ(f.core_pids().size(), 1u);
    EXPECT_TRUE(alive(f.core_pids()[0]));
    EXPECT_EQ(f.telemetry_kinds(), (std::vector<std::string>{"connect_attempt", "connect_result"}));
    EXPECT_EQ(f.state().metrics.queue()->lock()->queued_events[1].outcome, "ok");

    // Without this the statuses checked next would still start with the three from the connect.
    f.events.clear();
    EXPECT_EQ(f.call("vpn_disconnect"), nlohmann::ordered_json(nullptr));
    ASSERT_TRUE(f.events.wait_for(R"("status":"Disconnected")"));
    EXPECT_EQ(f.events.statuses(), (std::vector<std::string>{"Disconnecting", "Disconnected"}));
    EXPECT_TRUE(gone_eventually(f.core_pids()[0]));
    EXPECT_EQ(f.desktop_proxy(), before);
    EXPECT_FALSE(fs::exists(f.proxy_backup()));
    EXPECT_EQ(f.state().runtime_copy().status, ConnectionStatus::Disconnected);
}

TEST(VpnCommandsOnCore, SignOutWhileConnectedLeavesNoServerCredentialOnDisk) {
    if (!private_network::enter())
        return;
    CoreAppFixture f;
    const fs::path data = f.env.data_folder();
    const fs::path managed = data / "managed-configs";
    EXPECT_EQ(f.call("vpn_connect", kProxyConnect), nlohmann::ordered_json(nullptr));
    ASSERT_TRUE(f.events.wait_for(R"("status":"Connected")"));
    // These files must exist while connected, or the checks for their absence after the sign-out
    // would prove nothing.
    ASSERT_TRUE(fs::exists(data / "desktop-next-xray.json"));
    ASSERT_FALSE(fs::is_empty(managed));
    // Not a cache entry: left alone.
    std::ofstream(managed / "notes.txt") << "kept";

    // No vpn_disconnect comes first: the sign-out itself has to end the connection.
    EXPECT_EQ(f.call("account_logout"), nlohmann::ordered_json("completed"));
    EXPECT_FALSE(fs::exists(data / "desktop-next-xray.json"));
    EXPECT_FALSE(fs::exists(data / "desktop-next-profile-cache.json"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(managed)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(f.state().runtime_copy().status, ConnectionStatus::Disconnected);
}

// A connect from the page that fails while an earlier connection is up. Refused before any route
// is tried, the earlier connection shows again with the refusal as its last error, and its core,
// the desktop proxy and the monitor go on; once routes were tried, the earlier core is gone, the
// proxy restored and the record in Error.
void connect_fails_while_connected(const std::function<void(CoreAppFixture&)>& arrange,
                                   bool earlier_kept) {
    CoreAppFixture f;
    const std::string before = f.desktop_proxy();
    ASSERT_EQ(f.call("vpn_connect", kProxyConnect), nlohmann::ordered_json(nullptr));
    ASSERT_TRUE(f.events.wait_for(R"("status":"Connected")"));
    const auto connected = f.state().runtime_copy();
    ASSERT_EQ(f.core_pids().size(), 1u);
    const int earlier = f.core_pids()[0];

    // Runs after the first connect has succeeded, so that the arranged fault hits the second one
    // alone.
    arrange(f);
    f.events.clear();
    // The reply is null even for a connect that fails; the failure shows in last_error.
    ASSERT_EQ(f.call("vpn_connect", kProxyConnect), nlohmann::ordered_json(nullptr));
    // Preparing, Connecting and the final record.
    ASSERT_TRUE(f.events.wait_for_snapshots(3));
    const auto record = f.state().runtime_copy();
    ASSERT_TRUE(record.last_error);
    int probes = 0;
    connectivity_service::MonitorSeams seams;
    // Counts the call, then reports success through the comma operator. One tick by hand thus
    // gives 1 when the monitor has a connection to watch and 0 when it has none.
    seams.probe = [&](const std::string&, bool) { return ++probes, true; };
    connectivity_service::Monitor monitor(f.app, f.state(), seams);
    monitor.tick();
    if (earlier_kept) {
        EXPECT_EQ(f.events.statuses(),
                  (std::vector<std::string>{"Preparing", "Connecting", "Connected"}));
        EXPECT_EQ(record.status, ConnectionStatus::Connected);
        // An unchanged start time shows the connection was kept, not replaced by a new one.
        EXPECT_EQ(record.connected_at, connected.connected_at);
        ASSERT_TRUE(record.selected_route);
        EXPECT_EQ(runtime_state::write(*record.selected_route),
                  runtime_state::write(*connected.selected_route));
        EXPECT_TRUE(alive(earlier));
        EXPECT_TRUE(f.state().vpn_engine->is_core_running());
        EXPECT_EQ(f.desktop_proxy(), "'manual' '127.0.0.1':2080");
        EXPECT_EQ(probes, 1) << "the monitor watches the connection that runs";
    } else {
        EXPECT_EQ(record.status, ConnectionStatus::Error);
        EXPECT_TRUE(record.last_error->starts_with("route selection failed: "))
            << *record.last_error;
        EXPECT_TRUE(gone_eventually(earlier));
        EXPECT_FALSE(f.state().vpn_engine->is_core_running());
        EXPECT_EQ(f.desktop_proxy(), before);
        EXPECT_EQ(probes, 0);
    }
}

TEST(VpnCommandsOnCore, RefusedConnectWhileConnectedKeepsTheEarlierConnection) {
    if (!private_network::enter())
        return;
    connect_fails_while_connected(
        [](CoreAppFixture& f) {
            // Makes the service refuse the profile, so the second connect ends before a route is
            // tried.
            f.service.set_subscription_disabled(*f.state().settings_copy().profile_token, true);
        },
        true);
}

TEST(VpnCommandsOnCore, FailedRoutesWhileConnectedEndTheEarlierConnection) {
    if (!private_network::enter())
        return;
    connect_fails_while_connected(
        [](CoreAppFixture& f) {
            // Lets the core's test step end with a non-zero exit code, so the connect gets as far
            // as the routes and fails there.
            f.script({{"test", {{"exit_code", 23}}}});
        },
        false);
}

}  // namespace
}  // namespace zilvo::commands::testing
