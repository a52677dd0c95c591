/*
 * Pins the JSON form of the connection's runtime state, in ordered, indented and untyped variants.
 * Most tests build a record, write it and compare the exact text, so names, order and null values
 * count as part of the contract. The record also carries a traffic session for internal use, and
 * the tests make sure that it stays out of the output but is included in a deep copy.
 */
#include "model/runtime_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zilvo::runtime_state {
namespace {

// Rates and byte counts start at 0, while values that have no meaning before a connection, such as
// latency or connectedAt, start as null. Consumers can therefore tell "nothing yet" from a
// measured zero.
constexpr std::string_view kInitial =
    R"({"status":"Disconnected","selectedRoute":null,"latencyMs":null,"uploadBps":0,)"
    R"("downloadBps":0,"sessionUploadBytes":0,"sessionDownloadBytes":0,"connectedAt":null,)"
    R"("sessionElapsedSeconds":null,"trafficAvailable":false,"lastError":null})";

SelectedRoute route() {
    return {"de-1", "de-1-reality-0", "reality", "vless"};
}

// Fills every field except last_error, with values that differ from one another, so that two
// swapped fields would change the expected text.
CoreRuntimeState connected_with_session() {
    CoreRuntimeState state;
    state.status = ConnectionStatus::Connected;
    state.selected_route = route();
    state.latency_ms = 42;
    state.upload_bps = 1000;
    // The largest unsigned 64-bit number shows that the writer neither wraps it to a negative
    // value nor rounds it through a floating-point type.
    state.download_bps = 18446744073709551615u;
    state.session_upload_bytes = 7;
    state.session_download_bytes = 8;
    state.connected_at = "1700000000";
    state.session_elapsed_seconds = 12;
    state.traffic_available = true;
    // The numbers 111 and 54321 occur nowhere else in this record, which lets a later test search
    // the output for them.
    state.traffic_session = TrafficSession{TrafficCounters{111, 222}, {}, 54321};
    return state;
}

TEST(RuntimeState, InitialRecordWritesElevenKeysInOrder) {
    EXPECT_EQ(write(CoreRuntimeState{}), kInitial);
}

TEST(RuntimeState, EveryStatusIsWrittenByItsName) {
    const std::pair<ConnectionStatus, std::string_view> cases[] = {
        {ConnectionStatus::Disconnected, "Disconnected"},
        {ConnectionStatus::Preparing, "Preparing"},
        {ConnectionStatus::Connecting, "Connecting"},
        {ConnectionStatus::Connected, "Connected"},
        {ConnectionStatus::Reconnecting, "Reconnecting"},
        {ConnectionStatus::Disconnecting, "Disconnecting"},
        {ConnectionStatus::WaitingForNetwork, "WaitingForNetwork"},
        {ConnectionStatus::Repairing, "Repairing"},
        {ConnectionStatus::Error, "Error"},
    };
    int value = 0;
    for (const auto& [status, name] : cases) {
        CoreRuntimeState state;
        state.status = status;
        EXPECT_EQ(to_ordered(state)["status"], name);
        // Walks the table in declaration order and expects the numeric values 0 to 8, so inserting
        // or moving a status breaks the test even if its name is still right.
        EXPECT_EQ(static_cast<int>(status), value++);  // the one-byte values are fixed too
    }
}

TEST(RuntimeState, ConnectedRecordNeverWritesTheTrafficSession) {
    const CoreRuntimeState state = connected_with_session();
    EXPECT_EQ(write(state),
              R"({"status":"Connected","selectedRoute":{"serverCode":"de-1",)"
              R"("transportId":"de-1-reality-0","transportMode":"reality","protocol":"vless"},)"
              R"("latencyMs":42,"uploadBps":1000,"downloadBps":18446744073709551615,)"
              R"("sessionUploadBytes":7,"sessionDownloadBytes":8,"connectedAt":"1700000000",)"
              R"("sessionElapsedSeconds":12,"trafficAvailable":true,"lastError":null})");
    // All three ways of writing the state are searched, since each could leak the session on its
    // own.
    for (const std::string& text :
         {write(state), write(state, json::Style::Indented), to_untyped(state).dump()}) {
        EXPECT_EQ(text.find("54321"), std::string::npos);
        EXPECT_EQ(text.find("111"), std::string::npos);
        // The first letter is left out so that the search finds the name with either a small or a
        // capital T.
        EXPECT_EQ(text.find("raffic_session"), std::string::npos);
    }
    EXPECT_EQ(to_untyped(state).size(), 11u);
}

// Moving to Error does not blank the route on output: the selected route is written next to the
// error text, so a consumer can still show which server failed.
TEST(RuntimeState, ErrorRecordKeepsRouteAndLastError) {
    CoreRuntimeState state;
    state.status = ConnectionStatus::Error;
    state.selected_route = route();
    state.last_error = "Не удалось подключиться";
    const auto value = to_ordered(state);
    EXPECT_EQ(value["status"], "Error");
    EXPECT_EQ(value["selectedRoute"]["serverCode"], "de-1");
    EXPECT_EQ(value["lastError"], "Не удалось подключиться");
}

// A connected state without traffic figures writes the rates as 0 and not as null, so
// trafficAvailable is the field that says whether those zeros mean anything. The elapsed time is
// written independently of it.
TEST(RuntimeState, UnreadableStatisticsStillAdvanceTheSession) {
    CoreRuntimeState state;
    state.status = ConnectionStatus::Connected;
    state.session_elapsed_seconds = 3;
    const auto value = to_ordered(state);
    EXPECT_EQ(value["trafficAvailable"], false);
    EXPECT_EQ(value["uploadBps"], 0);
    EXPECT_EQ(value["sessionElapsedSeconds"], 3);
}

TEST(RuntimeState, IndentedAndUntypedForms) {
    EXPECT_EQ(write(route(), json::Style::Indented),
              "{\n"
              "  \"serverCode\": \"de-1\",\n"
              "  \"transportId\": \"de-1-reality-0\",\n"
              "  \"transportMode\": \"reality\",\n"
              "  \"protocol\": \"vless\"\n"
              "}");
    // The untyped form sorts its keys, so protocol comes first here although it is last in the
    // written form above.
    EXPECT_EQ(to_untyped(route()).dump(),
              R"({"protocol":"vless","serverCode":"de-1","transportId":"de-1-reality-0",)"
              R"("transportMode":"reality"})");
    EXPECT_EQ(json::dump(to_untyped(CoreRuntimeState{})),
              R"({"connectedAt":null,"downloadBps":0,"lastError":null,"latencyMs":null,)"
              R"("selectedRoute":null,"sessionDownloadBytes":0,"sessionElapsedSeconds":null,)"
              R"("sessionUploadBytes":0,"status":"Disconnected","trafficAvailable":false,)"
              R"("uploadBps":0})");
    // Indented and compact carry the same values.
    const auto state = connected_with_session();
    // Both texts are parsed before comparing, which removes spacing and line breaks and leaves
    // only the values to differ.
    EXPECT_EQ(nlohmann::json::parse(write(state, json::Style::Indented)),
              nlohmann::json::parse(write(state)));
}

// Changes go through the copy into the nested route and baseline, the places where a shared
// pointer would show up in the original. The untouched port confirms that the clone keeps the
// traffic session, although the written form omits it.
TEST(RuntimeState, CloneIsDeep) {
    const CoreRuntimeState original = connected_with_session();
    CoreRuntimeState copy = original.clone();
    copy.selected_route->server_code = "fi-2";
    copy.traffic_session->baseline->uplink_bytes = 0;
    EXPECT_EQ(original.selected_route->server_code, "de-1");
    EXPECT_EQ(original.traffic_session->baseline->uplink_bytes, 111u);
    EXPECT_EQ(copy.traffic_session->metrics_port, 54321);
    EXPECT_EQ(original.selected_route->clone().transport_id, "de-1-reality-0");
}

}  // namespace
}  // namespace zilvo::runtime_state
