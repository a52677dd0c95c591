/*
 * Checks how a server list turns into TCP latency rows, and how the shared runtime record turns
 * into a speed snapshot. Small builders make servers and transports, which go either straight to
 * endpoint selection or into a locked profile handed to the measuring call. Where servers need
 * probing, the test injects its own probe, so results depend on chosen hosts and ports and not on
 * a network. Probes may overlap, so state they share with the test sits behind a mutex.
 */
#include "telemetry/speed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace zilvo::speed_commands {
namespace {

using namespace std::chrono_literals;
using profile_service::ProfileV2;
using profile_service::ZilvoServer;
using profile_service::ZilvoTransport;

// An unset enabled flag is the default and differs from false: the cases below expect a transport
// without the flag to be usable and one set to false to be skipped.
ZilvoTransport transport(std::string protocol, std::optional<std::string> uri,
                         std::optional<std::string> network = std::nullopt,
                         std::optional<bool> enabled = std::nullopt) {
    ZilvoTransport t;
    // Both copies must be taken before protocol is moved from on the third assignment.
    t.id = protocol + "-1";
    t.mode = protocol;
    t.protocol = std::move(protocol);
    t.uri = std::move(uri);
    t.network = std::move(network);
    t.enabled = enabled;
    return t;
}

ZilvoServer server(std::string code, std::vector<ZilvoTransport> transports) {
    ZilvoServer s;
    s.code = std::move(code);
    // Copies from s.code because the parameter was moved from on the line above.
    s.title = s.code;
    s.transports = std::move(transports);
    return s;
}

const std::string kVless =
    "vless://5f3c1b2a-8d4e-4f6a-9b0c-1d2e3f405162@de1.zilvo.example:8443"
    "?security=reality&type=tcp#DE";

TEST(SpeedEndpoint, FirstUsableTransportWithHostAndPort) {
    struct Case {
        const char* name;
        std::vector<ZilvoTransport> transports;
        std::optional<Endpoint> expected;
    };
    // Rows pin one rule each. Protocol and network names compare case-sensitively, so "udp" is
    // refused while "UDP" passes. Port 99999 exceeds 65535, so that link fails to parse and the
    // next transport is tried. https is a special scheme in the URL standard, whose parser drops
    // the default port 443, which leaves no port to use; 8443 is kept. "vless:opaque:443" has no
    // authority part and therefore no host.
    const std::vector<Case> cases = {
        {"vless link", {transport("vless", kVless)}, Endpoint{"de1.zilvo.example", 8443}},
        {"disabled first",
         {transport("vless", "vless://u@skip.example:1", {}, false), transport("vless", kVless)},
         Endpoint{"de1.zilvo.example", 8443}},
        {"enabled true counts",
         {transport("vless", kVless, {}, true)},
         Endpoint{"de1.zilvo.example", 8443}},
        {"only hysteria",
         {transport("hy2", "hy2://p@h.example:443"),
          transport("hysteria2", "hysteria2://p@h.example:443")},
         std::nullopt},
        {"only udp", {transport("vless", kVless, "udp")}, std::nullopt},
        {"UDP in capitals passes",
         {transport("vless", kVless, "UDP")},
         Endpoint{"de1.zilvo.example", 8443}},
        {"Hysteria2 in capitals passes",
         {transport("Hysteria2", "hy://p@h.example:9")},
         Endpoint{"h.example", 9}},
        {"no uri", {transport("vless", std::nullopt)}, std::nullopt},
        {"no port", {transport("vless", "vless://u@noport.example?type=tcp")}, std::nullopt},
        {"does not parse then good",
         {transport("vless", "vless://u@bad.example:99999"),
          transport("vless", "vless://u@ok.example:7")},
         Endpoint{"ok.example", 7}},
        {"no host", {transport("vless", "vless:opaque:443")}, std::nullopt},
        {"special default port dropped",
         {transport("vless", "https://web.example:443/")},
         std::nullopt},
        {"special other port",
         {transport("vless", "https://web.example:8443/")},
         Endpoint{"web.example", 8443}},
        {"ipv6 keeps brackets",
         {transport("vless", "vless://u@[2001:db8::1]:443")},
         Endpoint{"[2001:db8::1]", 443}},
        {"no transports", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tcp_endpoint(server("x", c.transports)), c.expected) << c.name;
    }
}

using SharedProfileLock = runtime::RwLock<std::optional<ProfileV2>>;

// Returned through a pointer so the lock itself never has to be moved or copied.
std::unique_ptr<SharedProfileLock> profile_with(std::vector<ZilvoServer> servers) {
    ProfileV2 profile;
    profile.servers = std::move(servers);
    return std::make_unique<SharedProfileLock>(std::optional<ProfileV2>(std::move(profile)));
}

TEST(SpeedMeasure, NoProfileOrNoServersGiveAnEmptyReply) {
    SharedProfileLock none;
    // Here the optional profile is absent; the next line has a profile whose server list is empty.
    // Both must give an empty list and not an error.
    EXPECT_TRUE(vpn_measure_servers_tcp(none).empty());
    EXPECT_TRUE(vpn_measure_servers_tcp(*profile_with({})).empty());
    EXPECT_EQ(to_ordered({}).dump(), "[]");
}

// Five servers go in and four rows come out. The server with no usable transport keeps its row
// with a null latency, while the one whose probe throws loses its row entirely. Uppercase sorts
// before lowercase by byte value, so "A1" precedes "a", and the two "a" rows stay in input order:
// null first, then 40.
TEST(SpeedMeasure, RowsAreSortedByteByByteAndStable) {
    auto profile = profile_with({
        server("b", {transport("vless", "vless://u@b.example:1")}),
        server("A1", {transport("vless", "vless://u@a1.example:2")}),
        server("a", {transport("hy2", "hy2://p@a.example:3")}),  // not probed
        server("a", {transport("vless", "vless://u@a2.example:4")}),
        server("A1", {transport("vless", "vless://u@broken.example:5")}),
    });
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint16_t>> probed;
    MeasureOptions options;
    options.probe = [&](const std::string& host, std::uint16_t port,
                        const cancel::CancelToken&) -> latency_service::Measurement {
        std::lock_guard lock(mutex);
        probed.emplace_back(host, port);
        if (host == "broken.example") {
            throw std::runtime_error("probe broke");
        }
        // Deriving the figure from the port ties each row to its own probe: port 2 must show up as
        // 20.
        return port * 10;
    };
    const auto rows = vpn_measure_servers_tcp(*profile, options);
    const std::vector<ServerTcpLatency> expected = {
        {"A1", 20}, {"a", std::nullopt}, {"a", 40}, {"b", 10}};
    EXPECT_EQ(rows, expected);
    // Four of the five servers are probed, since the hy2 one has no endpoint; the throwing probe
    // still counts.
    EXPECT_EQ(probed.size(), 4U);
    EXPECT_EQ(to_ordered(rows).dump(),
              R"([{"code":"A1","latencyMs":20},{"code":"a","latencyMs":null},)"
              R"({"code":"a","latencyMs":40},{"code":"b","latencyMs":10}])");
}

TEST(SpeedMeasure, AtMostSixProbesRunAtATime) {
    std::vector<ZilvoServer> servers;
    // Thirteen is two full groups of six plus one left over, so the cap has to hold while finished
    // probes are being replaced.
    for (int i = 0; i < 13; ++i) {
        servers.push_back(
            server(fmt::format("s{:02}", i),
                   {transport("vless", fmt::format("vless://u@h{}.example:443", i))}));
    }
    auto profile = profile_with(std::move(servers));
    struct Count {
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        int most = 0;
        int started = 0;
        int groups = 0;
    };
    // The probe captures this pointer by value, so the counters live as long as any copy of the
    // probe does.
    auto count = std::make_shared<Count>();
    MeasureOptions options;
    // Far longer than the 30 second wait below, so the limit cannot end a probe that is still
    // waiting for its group.
    options.probe_limit = std::chrono::hours(1);
    // A probe returns once six run together (or every server has started): a cap below six
    // would leave the probes waiting (bounded) and `most` short of six.
    options.probe = [count](const std::string&, std::uint16_t,
                            const cancel::CancelToken&) -> latency_service::Measurement {
        std::unique_lock lock(count->mutex);
        ++count->running;
        ++count->started;
        count->most = std::max(count->most, count->running);
        // Read before the increment, so the sixth probe sees the group number change at once and
        // does not wait for itself.
        const int group = count->groups;
        if (count->running == 6) {
            ++count->groups;
            count->changed.notify_all();
        }
        count->changed.wait_for(lock, 30s,
                                [&] { return count->groups != group || count->started == 13; });
        // Wakes probes left in an incomplete group: when the thirteenth starts, no sixth partner
        // may ever come, and the waiters must recheck the started count.
        count->changed.notify_all();
        --count->running;
        return 7;
    };
    const auto rows = vpn_measure_servers_tcp(*profile, options);
    ASSERT_EQ(rows.size(), 13U);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].code, fmt::format("s{:02}", i));
        EXPECT_EQ(rows[i].latency_ms, 7U);
    }
    std::lock_guard lock(count->mutex);
    // A higher figure would mean that more than six ran together.
    EXPECT_EQ(count->most, 6);
}

// Running out of time keeps the row with a null latency, unlike a throwing probe, whose row is
// dropped.
TEST(SpeedMeasure, AProbePastItsLimitGivesNoFigure) {
    auto profile = profile_with({server("de", {transport("vless", kVless)}),
                                 server("nl", {transport("vless", "vless://u@nl.example:443")})});
    MeasureOptions options;
    // Long enough that the answering probe never meets it, even on a busy machine.
    options.probe_limit = 2s;
    options.probe = [](const std::string& host, std::uint16_t,
                       const cancel::CancelToken& token) -> latency_service::Measurement {
        if (host == "nl.example") {
            return 12;
        }
        token.sleep_for(std::chrono::hours(1));  // only the limit ends it
        // This value must not reach the row, because the limit has already passed by the time it
        // is returned.
        return 1;
    };
    const std::vector<ServerTcpLatency> expected = {{"de", std::nullopt}, {"nl", 12}};
    EXPECT_EQ(vpn_measure_servers_tcp(*profile, options), expected);
}

TEST(SpeedSnapshotCommand, CopiesTheRecordWithTheFixedMessage) {
    runtime::RwLock<runtime_state::CoreRuntimeState> record;
    {
        // The inner scope releases the write guard before the same lock is handed to
        // speed_snapshot.
        auto s = record.write();
        s->upload_bps = 5;
        s->download_bps = 6;
        s->session_upload_bytes = 7;
        s->session_download_bytes = 8;
    }
    EXPECT_EQ(json::write(speed_snapshot(record)),
              R"({"status":"Disconnected","selectedRoute":null,"latencyMs":null,"uploadBps":5,)"
              R"("downloadBps":6,"sessionUploadBytes":7,"sessionDownloadBytes":8,)"
              R"("benchmarkRunning":false,"message":"Live runtime metrics snapshot; active )"
              R"(upload/download benchmark is not implemented"})");
    {
        auto s = record.write();
        s->status = runtime_state::ConnectionStatus::Connected;
        s->latency_ms = 31;
        s->selected_route = runtime_state::SelectedRoute{"de1", "t1", "vless-reality", "vless"};
    }
    // Filling in the route and latency replaces the nulls seen above, while the benchmark flag
    // stays false even when connected.
    const auto snapshot = speed_snapshot(record);
    EXPECT_EQ(snapshot.status, runtime_state::ConnectionStatus::Connected);
    EXPECT_EQ(snapshot.latency_ms, 31U);
    ASSERT_TRUE(snapshot.selected_route);
    EXPECT_EQ(snapshot.selected_route->server_code, "de1");
    EXPECT_FALSE(snapshot.benchmark_running);
}

}  // namespace
}  // namespace zilvo::speed_commands
