/*
 * Checks how core events become JSON text and how that text reaches the shell. An event is written
 * by write() and handed by emit_core_event() to the emitter that the application handle holds at
 * that moment; with no emitter, or with one that throws, the event is lost without an error.
 * Snapshots also carry the order in which they were copied from a record, and one that is not
 * newer than the last delivered is dropped. The Recorder stands in for the shell and keeps the
 * delivered pairs in order.
 */
#include "model/events.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zilvo::events {
namespace {

using runtime_state::CoreRuntimeState;

// Records what the shell would have delivered.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;

    // The returned function keeps a pointer to this recorder, so the recorder must outlive its use
    // as an emitter. The lock is needed because events may be sent from several threads at once.
    Emitter emitter() {
        return [this](std::string_view name, const std::string& payload) {
            std::lock_guard lock(mutex);
            seen.emplace_back(std::string(name), payload);
        };
    }
};

// Compares the whole text, so the order of the fields counts as well as their values. A missing
// optional is written as null and not left out, and 4294967295, the largest 32-bit unsigned
// number, must not turn negative.
TEST(CoreEvent, EveryVariantWritesTypeFirstThenItsFields) {
    const std::pair<CoreEvent, std::string_view> cases[] = {
        {{CoreEvent::ProfileUpdated{2, 0}},
         R"({"type":"profile.updated","profileSchema":2,"serversCount":0})"},
        {{CoreEvent::ConnectionStatusChanged{"Diagnostics", std::nullopt}},
         R"({"type":"connection.status.changed","status":"Diagnostics","stage":null})"},
        {{CoreEvent::ConnectionStatusChanged{"Diagnostics", "done"}},
         R"({"type":"connection.status.changed","status":"Diagnostics","stage":"done"})"},
        {{CoreEvent::RouteSelectedChanged{{"de-1", "t", "reality", "vless"}}},
         R"({"type":"route.selected.changed","route":{"serverCode":"de-1","transportId":"t",)"
         R"("transportMode":"reality","protocol":"vless"}})"},
        {{CoreEvent::LatencyUpdated{4294967295u, std::nullopt}},
         R"({"type":"latency.updated","latency_ms":4294967295,"route_id":null})"},
        {{CoreEvent::TrafficUpdated{1, 2}},
         R"({"type":"traffic.updated","upload_bps":1,"download_bps":2})"},
        {{CoreEvent::CoreError{"x", "m\"", true}},
         R"({"type":"core.error","code":"x","message":"m\"","recoverable":true})"},
    };
    for (const auto& [event, text] : cases) {
        EXPECT_EQ(write(event), text);
    }
}

TEST(CoreEvent, SnapshotOfInitialRecordEmbedsTheWholeRecord) {
    const CoreEvent event{CoreEvent::RuntimeSnapshot{CoreRuntimeState{}}};
    EXPECT_EQ(write(event),
              R"({"type":"runtime.snapshot","state":{"status":"Disconnected",)"
              R"("selectedRoute":null,"latencyMs":null,"uploadBps":0,"downloadBps":0,)"
              R"("sessionUploadBytes":0,"sessionDownloadBytes":0,"connectedAt":null,)"
              R"("sessionElapsedSeconds":null,"trafficAvailable":false,"lastError":null}})");
}

TEST(EmitCoreEvent, DeliversCompactTextUnderTheEventName) {
    Recorder recorder;
    AppHandle app;
    app.set_emitter(recorder.emitter());
    const CoreEvent event{CoreEvent::ProfileUpdated{2, 3}};
    emit_core_event(app, event);
    AppHandle copy = app;  // copies share the shell's emitter
    emit_core_event(copy, event);
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0].first, "zilvo://core-event");
    EXPECT_EQ(recorder.seen[0].second,
              R"({"type":"profile.updated","profileSchema":2,"serversCount":3})");
    EXPECT_EQ(recorder.seen[1], recorder.seen[0]);
}

TEST(EmitCoreEvent, WithoutShellOrAfterItEndedNothingHappens) {
    AppHandle app;
    const CoreEvent event{CoreEvent::TrafficUpdated{1, 2}};
    emit_core_event(app, event);  // no web view yet

    Recorder recorder;
    app.set_emitter(recorder.emitter());
    app.clear_emitter();  // event loop ended
    emit_core_event(app, event);
    EXPECT_TRUE(recorder.seen.empty());

    app.set_emitter(
        [](std::string_view, const std::string&) { throw std::runtime_error("event loop gone"); });
    emit_core_event(app, event);  // the failure is dropped
}

// Two senders copy the shared record, one before a change and one after; the first one's
// snapshot reaches the emitter last. The page must not be put back to the state before.
TEST(EmitCoreEvent, ASnapshotCopiedBeforeANewerOneIsDroppedWhenItArrivesLater) {
    Recorder recorder;
    AppHandle app;
    app.set_emitter(recorder.emitter());
    CoreRuntimeState record;
    record.status = runtime_state::ConnectionStatus::Connected;
    // clone() stamps the copy with its place in the order of copies, which is what the emitter
    // side compares later, not the status or the time of sending.
    const CoreRuntimeState before = record.clone();
    record.status = runtime_state::ConnectionStatus::Reconnecting;
    const CoreRuntimeState after = record.clone();
    ASSERT_LT(before.copy_order, after.copy_order);

    emit_core_event(app, {CoreEvent::RuntimeSnapshot{after}});
    emit_core_event(app, {CoreEvent::RuntimeSnapshot{before}});
    emit_core_event(app, {CoreEvent::RuntimeSnapshot{after}});  // the same copy again: no news
    // Copies not taken from a record carry no order and always go.
    emit_core_event(app, {CoreEvent::RuntimeSnapshot{CoreRuntimeState{}}});
    // The status has not changed since the last copy, but the copy itself is newer, so it must be
    // delivered.
    const CoreRuntimeState later = record.clone();
    emit_core_event(app, {CoreEvent::RuntimeSnapshot{later}});

    std::vector<std::string> statuses;
    for (const auto& [name, payload] : recorder.seen) {
        statuses.push_back(nlohmann::json::parse(payload)["state"]["status"]);
    }
    // Of five snapshots three arrive: after, the one without an order, and later. The older copy
    // and the repeated one are missing. The unordered one in between does not reset the order.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Reconnecting", "Disconnected", "Reconnecting"}));
    EXPECT_EQ(recorder.seen[0].second.find("copy"), std::string::npos);  // never written
}

// Four threads send 200 events each while the emitter is set and cleared 50 times. How many arrive
// depends on timing, so the test checks that nothing breaks and that each delivered text is whole.
// These snapshots carry no order, so none is dropped as old.
TEST(EmitCoreEvent, ConcurrentSendersWhileTheShellComesAndGoes) {
    Recorder recorder;
    AppHandle app;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&app] {
            const CoreEvent event{CoreEvent::RuntimeSnapshot{CoreRuntimeState{}}};
            for (int i = 0; i < 200; ++i) {
                emit_core_event(app, event);
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        app.set_emitter(recorder.emitter());
        app.clear_emitter();
    }
    app.set_emitter(recorder.emitter());
    for (auto& sender : senders) {
        sender.join();
    }
    // Sent after the joins with the emitter set, so at least this event is sure to be recorded
    // even if the senders met a cleared emitter each time.
    emit_core_event(app, CoreEvent{CoreEvent::TrafficUpdated{0, 0}});
    std::lock_guard lock(recorder.mutex);
    ASSERT_FALSE(recorder.seen.empty());
    for (const auto& [name, payload] : recorder.seen) {
        EXPECT_EQ(name, kCoreEventName);
        EXPECT_TRUE(nlohmann::json::accept(payload));
    }
}

}  // namespace
}  // namespace zilvo::events
