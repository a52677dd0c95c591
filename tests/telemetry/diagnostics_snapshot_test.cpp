/*
 * Writes diagnostics snapshots from hand-built settings and runtime state, then reads the result
 * back as text and as parsed JSON. Most cases go through DiagnosticsService::run, which puts the
 * document in a folder chosen by environment variables, so TempEnv has to exist before the path is
 * worked out. Redaction is checked by searching the whole text for fragments of planted values and
 * then parsing it, since a document can hide a value and still be broken. The last case lets
 * several writers replace one file while the test thread reads it.
 */
#include "telemetry/diagnostics_snapshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "storage/data_dir.hpp"
#include "support/json.hpp"
#include "support/temp_env.hpp"

namespace zilvo::diagnostics_service {
namespace {

using runtime_state::ConnectionStatus;
using runtime_state::CoreRuntimeState;
using settings_store::DesktopSettings;
using testing_support::TempEnv;

// 2024-01-01 12:00:00.123 UTC. The odd 123 ms show up in generatedAtUnixMs, so a conversion that
// cut the time to whole seconds would fail.
const auto kNoon =
    std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1'704'110'400'123);

// A file that cannot be read becomes "<missing>", so a comparison fails with readable text instead
// of dereferencing an empty optional.
std::string file_text(const std::filesystem::path& path) {
    return data_dir::read_file(path).value_or("<missing>");
}

TEST(DiagnosticsSnapshot, DocumentHoldsTheListedFieldsInOrderAndNoToken) {
    TempEnv env;
    DesktopSettings settings;
    settings.profile_token = "tok_secret_value";
    settings.split_apps = {"telegram.exe"};
    settings.last_good_route = settings_store::LastGoodRoute{"de-fra-1", "de-fra-1-ws", "ws", "17"};
    CoreRuntimeState runtime;
    runtime.status = ConnectionStatus::Connected;
    runtime.latency_ms = 42;
    runtime.upload_bps = 7;
    runtime.session_upload_bytes = 99;  // not part of the snapshot
    runtime.connected_at = "1704110400";

    auto written = DiagnosticsService::run(settings, runtime, kNoon);
    ASSERT_TRUE(written) << written.error().display();
    // Spelled out instead of taken from diagnostics_report_path(), so a changed location fails
    // here.
    const auto path = env.appdata() / "ZILVO VPN" / "diagnostics" / "latest-diagnostics.json";
    EXPECT_EQ(*written, path.string());
    // Compared as one string, so member order, indentation and the lack of a final line break all
    // count. Optional members without a value are written as null, not left out, and the token is
    // visible only through hasProfileToken.
    EXPECT_EQ(file_text(path), R"({
  "generatedAtUnixMs": 1704110400123,
  "runtime": {
    "status": "Connected",
    "selectedRoute": null,
    "latencyMs": 42,
    "uploadBps": 7,
    "downloadBps": 0,
    "lastError": null
  },
  "settings": {
    "backendBaseUrl": "https://app.zilvo.example",
    "selectedServerCode": "auto",
    "selectedTransportMode": "auto",
    "selectedTransportId": null,
    "routingMode": "smart",
    "routingProfile": "auto",
    "connectionMode": "tun",
    "autoConnect": false,
    "launchOnBoot": false,
    "reconnectOnServerSelect": true,
    "splitTunneling": false,
    "splitMode": "off",
    "splitApps": [
      "telegram.exe"
    ],
    "splitSites": [],
    "diagnosticsEnabled": true,
    "lastGoodRoute": {
      "serverCode": "de-fra-1",
      "transportId": "de-fra-1-ws",
      "transportMode": "ws",
      "lastConnectedAt": "17"
    },
    "hasProfileToken": true
  }
})");
}

TEST(DiagnosticsSnapshot, HasProfileTokenCountsAnEmptyTokenAndTimeBeforeTheEpochIsZero) {
    DesktopSettings settings;
    settings.profile_token = "";
    // The flag follows whether the optional is set, not whether its text has any length.
    EXPECT_TRUE(DiagnosticsPayload::from_state(settings, {}).settings.has_profile_token);
    settings.profile_token.reset();
    EXPECT_FALSE(DiagnosticsPayload::from_state(settings, {}).settings.has_profile_token);
    // Five seconds before the epoch would be -5000 ms, which an unsigned field cannot hold; the
    // result is 0 instead of a huge wrapped number.
    const auto before = std::chrono::system_clock::time_point{} - std::chrono::seconds(5);
    EXPECT_EQ(DiagnosticsPayload::from_state(settings, {}, before).generated_at_unix_ms, 0u);
}

TEST(DiagnosticsSnapshot, PathRulesFallBackToHomeThenToTheRelativeConfigFolder) {
    TempEnv env;
    env.unset("APPDATA");
    EXPECT_EQ(diagnostics_report_path(), env.root() / "home" / ".config" / "ZILVO VPN" /
                                             "diagnostics" / "latest-diagnostics.json");
    // Both home variables have to go before the last fallback applies. The path is then relative
    // to the working directory.
    env.unset("HOME");
    env.unset("USERPROFILE");
    EXPECT_EQ(diagnostics_report_path(), std::filesystem::path(".") / ".config" / "ZILVO VPN" /
                                             "diagnostics" / "latest-diagnostics.json");
}

// Secrets that only a value-by-value pass catches: after serialising, a line break is "\n" (so a
// key or UUID no longer starts a word) and a quote is "\"" (which the quoted-value rule eats).
TEST(DiagnosticsSnapshot, EverySecretInsideValuesIsRedactedAndTheFileStillParses) {
    TempEnv env;
    const std::vector<std::string> errors = {
        R"(xray exited: password="hunter2-secret" while dialing)",
        "route failed\ntoken=tok_line_start_secret\n5f3c1b2a-8d4e-4f6a-9b0c-1d2e3f405162 gone",
        "auth said \"secret\": \"quoted-secret-value\" end",
        "authorization: Bearer bearer-secret-123\r\nnext",
    };
    for (const auto& error : errors) {
        CoreRuntimeState runtime;
        runtime.last_error = error;
        runtime.selected_route = runtime_state::SelectedRoute{
            "de-fra-1", "0c9a4d4e-7b61-4d38-9a2c-5e8f7a6b5c4d", "ws", "vless"};
        auto written = DiagnosticsService::run({}, runtime, kNoon);
        ASSERT_TRUE(written) << written.error().display();
        const std::string text = file_text(*written);
        // Short fragments are enough, and they also catch a value that was only partly replaced.
        // Each document is searched for all six, though only the transport id occurs in every
        // round.
        for (std::string_view secret : {"hunter2", "tok_line_start_secret", "5f3c1b2a",
                                        "quoted-secret-value", "bearer-secret-123", "0c9a4d4e"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
        }
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed) << text;
        // The closing bracket is left out so that both "[REDACTED]" and "[REDACTED_UUID]" match.
        EXPECT_NE((*parsed)["runtime"]["lastError"].get<std::string>().find("[REDACTED"),
                  std::string::npos);
        EXPECT_EQ((*parsed)["runtime"]["selectedRoute"]["transportId"], "[REDACTED_UUID]");
    }
}

// A value whose redaction breaks the written text (the field pass takes the backslash of an
// escaped quote along) leaves the document to the member-by-member pass, which still hides the
// members beside it and the secrets in keys.
TEST(DiagnosticsSnapshot, ADocumentTheWholeTextPassWouldBreakStillHidesSecretMembers) {
    // Serialised, this value reads authorization=x\"y. Once the backslash is gone, the bare quote
    // ends the string early and y is left as stray text that no parser accepts.
    const std::string breaker = "authorization=x\"y";
    const nlohmann::json plain = {
        {"deviceCredential", "dc-secret-1"},
        {"note", breaker},
        {"nested", {{"list", {1, {{"token", {{"a", "tok-secret-2"}}}}}}}},
        {"id password=key-secret-3", "kept"},
        {"ok", "value"},
    };
    // The same members in the other JSON type, so that redacted_document is exercised for both.
    nlohmann::ordered_json ordered;
    for (auto it = plain.begin(); it != plain.end(); ++it) {
        ordered[it.key()] = it.value();
    }
    for (const std::string& text : {redacted_document(plain), redacted_document(ordered)}) {
        for (std::string_view secret : {"dc-secret-1", "tok-secret-2", "key-secret-3"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
        }
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ((*parsed)["deviceCredential"], "[REDACTED]");
        EXPECT_EQ((*parsed)["nested"]["list"][1]["token"], "[REDACTED]");
        // Only the secret part of the key changes; the value under it stays.
        EXPECT_EQ((*parsed)["id password=[REDACTED]"], "kept");
        EXPECT_EQ((*parsed)["ok"], "value");
    }
}

TEST(DiagnosticsSnapshot, AFolderThatCannotBeCreatedFailsAsIoAndLeavesNoFile) {
    TempEnv env;
    // A regular file stands where a parent folder is needed, so creating folders below it fails
    // whatever rights the user has. The unnamed stream closes at the end of the statement, before
    // run is called.
    std::ofstream(env.root() / "blocker") << "x";
    env.set("APPDATA", (env.root() / "blocker").string());
    auto written = DiagnosticsService::run({}, {}, kNoon);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, DiagnosticsError::Kind::Io);
    EXPECT_TRUE(written.error().display().starts_with("diagnostics io error: "));
}

// A reader never sees a half-written file while runs overlap, and no temporary is left over.
TEST(DiagnosticsSnapshot, OverlappingRunsReplaceTheFileWhole) {
    TempEnv env;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        // The index is captured by value because the loop goes on changing it; the rest is shared
        // by reference. A failed ASSERT inside the lambda ends only that writer.
        writers.emplace_back([&, w] {
            DesktopSettings settings;
            // 6000 names of 14 characters give more than 80 KB, long enough for a reader to catch
            // a write made in place halfway.
            settings.split_sites.assign(6000, "site-" + std::to_string(w) + ".example");
            while (!stop) {
                ASSERT_TRUE(DiagnosticsService::run(settings, {}, kNoon));
            }
        });
    }
    const auto path = diagnostics_report_path();
    // Waits up to 60,000 naps of 1 ms for the first complete file, so the reads below do not all
    // run before it exists.
    for (int i = 0; i < 60'000 && !std::filesystem::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int seen = 0;
    for (int i = 0; i < 100; ++i) {
        // A read that yields nothing is skipped; the check on seen below keeps the test from
        // passing without one successful read.
        if (auto text = data_dir::read_file(path)) {
            ++seen;
            ASSERT_TRUE(json::parse(*text)) << "torn file of " << text->size() << " bytes";
        }
    }
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_GT(seen, 0);
    // Counted only after the joins, since a running writer may still have a temporary beside the
    // report.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(path.parent_path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace zilvo::diagnostics_service
