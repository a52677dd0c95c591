/*
 * Tests the speed snapshot and the server latency measurement without a network. The fixture
 * supplies a probe whose result follows from the host and port, so expected rows can be read from
 * the test data. Each call runs once through the dispatcher and once directly on the shared state,
 * and the two answers are compared before the direct one is returned.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/speed.hpp"

namespace zilvo::speed_commands {
namespace {

using nlohmann::ordered_json;
using profile_service::ProfileV2;
using profile_service::ZilvoServer;

// Builds the command state by hand, with just the runtime record and the held profile, instead of
// starting an application.
class SpeedCommands : public ::testing::Test {
  protected:
    SpeedCommands() {
        state.runtime = std::make_shared<runtime::RwLock<runtime_state::CoreRuntimeState>>();
        state.profile = std::make_shared<runtime::RwLock<std::optional<ProfileV2>>>();
        // Returns the port as the latency, so a server on port 30 must appear with latencyMs 30.
        // The host down.example stands for a server that does not answer.
        options.probe = [](const std::string& host, std::uint16_t port,
                           const cancel::CancelToken&) -> std::optional<std::uint32_t> {
            if (host == "down.example") {
                return std::nullopt;
            }
            return port;
        };
        register_speed_commands(commands, state, options);
    }

    // Through the dispatcher, then the entry function itself (which keeps the key order).
    CommandReply call(const std::string& command) {
        std::promise<std::expected<nlohmann::json, std::string>> answer;
        auto future = answer.get_future();
        // The reply arrives through a callback, and the promise turns it into something to wait
        // for. The callback refers to local variables, so future.get() has to come before the
        // function returns.
        EXPECT_TRUE(commands.dispatch(
            {command, nlohmann::json::object(), [&](auto r) { answer.set_value(std::move(r)); }}));
        auto dispatched = future.get();
        auto direct = command == "speed_snapshot" ? speed_snapshot_command(state)
                                                  : vpn_measure_servers_tcp_command(state, options);
        EXPECT_TRUE(dispatched && direct);
        if (dispatched && direct) {
            // Converts the direct reply to plain json, which sorts its keys, so this compares
            // values; the key order is checked by the tests on the returned reply.
            EXPECT_EQ(*dispatched, nlohmann::json(*direct));
        }
        return direct;
    }

    // Makes a server with one transport. An empty host leaves the transport without an address,
    // which gives the measurement nothing to probe.
    static ZilvoServer server(std::string code, std::string host, int port) {
        ZilvoServer s;
        s.code = std::move(code);
        profile_service::ZilvoTransport t;
        t.protocol = "vless";
        if (!host.empty()) {
            t.uri = "vless://u@" + host + ":" + std::to_string(port) + "?type=tcp";
        }
        s.transports.push_back(std::move(t));
        return s;
    }

    diagnostics_commands::CommandState state;
    // Kept as a member so the direct call uses the same probe as the registered command.
    MeasureOptions options;
    dispatcher::Dispatcher commands;
};

TEST_F(SpeedCommands, SnapshotWhileDisconnectedCopiesTheRecord) {
    {
        // The write lock ends with the block, before the command reads the record.
        auto r = state.runtime->write();
        r->upload_bps = 10;
        r->session_download_bytes = 77;
    }
    auto reply = call("speed_snapshot");
    ASSERT_TRUE(reply);
    // Fields that were not set show their defaults, and the message is a fixed text. Comparing the
    // dump also pins the key order the page receives.
    EXPECT_EQ(reply->dump(),
              R"({"status":"Disconnected","selectedRoute":null,"latencyMs":null,"uploadBps":10,)"
              R"("downloadBps":0,"sessionUploadBytes":0,"sessionDownloadBytes":77,)"
              R"("benchmarkRunning":false,"message":"Live runtime metrics snapshot; active )"
              R"(upload/download benchmark is not implemented"})");
}

TEST_F(SpeedCommands, MeasureAnswersRowsSortedByCodeAndNothingWithoutAProfile) {
    auto empty = call("vpn_measure_servers_tcp");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), "[]");

    ProfileV2 held;
    // Given out of order on purpose. Codes sort by byte value, so "A1" comes before "a" and "a"
    // before "b". Both servers called "a" keep their rows: one does not answer and the other has
    // no address, and both report null instead of being left out.
    held.servers = {server("b", "b.example", 30), server("A1", "a1.example", 10),
                    server("a", "down.example", 20), server("a", "", 0)};
    *state.profile->write() = held;
    auto rows = call("vpn_measure_servers_tcp");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->dump(), R"([{"code":"A1","latencyMs":10},{"code":"a","latencyMs":null},)"
                            R"({"code":"a","latencyMs":null},{"code":"b","latencyMs":30}])");
}

}  // namespace
}  // namespace zilvo::speed_commands
