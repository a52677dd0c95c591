/*
 * Checks the commands that collect a diagnostics snapshot and write an error report. Tests call
 * the handlers directly for input rules and immediate replies, go through the dispatcher for a
 * full round trip, or run collect_snapshot on their own thread to avoid waiting for a task.
 * Results are read back from the JSON files in the test's data folder and from the events gathered
 * in the log.
 */
#include "commands/diagnostics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/diagnostics_command_fixture.hpp"
#include "storage/data_dir.hpp"

namespace zilvo::diagnostics_commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class DiagnosticsCommands : public testing_support::CommandFixture {
  protected:
    // Registers the commands with the dispatcher for dispatch() and also puts their entry
    // functions into handlers, so that call() sees a reply the moment it is returned.
    DiagnosticsCommands() {
        register_diagnostics_commands(commands, state);
        handlers["diagnostics_run"] = [this](const auto& a) {
            return diagnostics_run_command(state, a);
        };
        handlers["diagnostics_report"] = [this](const auto& a) {
            return diagnostics_report_command(state, a);
        };
    }

    std::filesystem::path snapshot_path() const {
        return env.data_folder() / "diagnostics" / "latest-diagnostics.json";
    }
};

TEST_F(DiagnosticsCommands, RunReadsItsInputAsObjectOrOneElementList) {
    struct Case {
        ordered_json args;
        bool accepted;
    };
    // The input is either an object with a string "mode" or a list holding just that string. An
    // empty mode and extra keys are accepted; a missing or null mode, a list of two and a missing
    // "input" are not.
    const std::vector<Case> cases = {
        {{{"input", {{"mode", "manual"}}}}, true},
        {{{"input", {{"mode", ""}}}}, true},
        {{{"input", {{"mode", "x"}, {"extra", 1}}}}, true},
        {{{"input", {"listed"}}}, true},
        {{{"input", ordered_json::object()}}, false},
        {{{"input", {{"mode", nullptr}}}}, false},
        {{{"input", {"a", "b"}}}, false},
        {ordered_json::object(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_input<DiagnosticsInput>(c.args).has_value(), c.accepted) << c.args.dump();
    }
}

TEST_F(DiagnosticsCommands, RunAnswersAtOnceAndTheTaskWritesTheFile) {
    // Bad input is refused in the reply itself. It starts no task, so the log holds a single event
    // at the end.
    EXPECT_FALSE(call("diagnostics_run", {{"input", {{"mode", 5}}}}));
    {
        // The task waits for the settings held here; the reply does not wait for the task.
        auto held = settings->write();
        auto reply = call("diagnostics_run", {{"input", {{"mode", "later"}}}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(
            reply->dump(),
            R"({"status":"completed","message":"Diagnostics collection started","path":null})");
        EXPECT_TRUE(log->all().empty());
    }
    // Up to 6000 waits of 10 ms, about a minute. File and event come from the task at different
    // moments, so the loop waits for both.
    for (int i = 0;
         i < 6000 && !(std::filesystem::exists(snapshot_path()) && log->all().size() == 1); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(snapshot_path()));
    const auto events = log->all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["stage"], "later");
}

TEST_F(DiagnosticsCommands, TheRunAnnouncesItselfThenWritesTheSnapshot) {
    // A recognisable token, searched for in the written file: the snapshot may tell that a token
    // exists but not what it is.
    settings->write()->profile_token = "tok_must_not_appear";
    collect_snapshot(state, "manual");
    const auto events = log->all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(),
              R"({"stage":"manual","status":"Diagnostics","type":"connection.status.changed"})");
    const auto text = data_dir::read_file(snapshot_path());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("tok_must_not_appear"), std::string::npos);
    EXPECT_EQ(json::parse(*text)["settings"]["hasProfileToken"], true);
}

TEST_F(DiagnosticsCommands, ASnapshotFailureIsPrintedToStandardError) {
    // A plain file in place of the data folder makes creating anything beneath it fail, even for a
    // user whom permissions would not stop.
    std::ofstream(env.root() / "blocker") << "x";
    env.set("APPDATA", (env.root() / "blocker").string());
    ::testing::internal::CaptureStderr();
    collect_snapshot(state, "manual");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(
        printed.starts_with("ZILVO VPN diagnostics snapshot failed: diagnostics io error: "))
        << printed;
    EXPECT_EQ(log->all().size(), 1u);  // the announcement only
}

TEST_F(DiagnosticsCommands, ReportReadsTheSharedStateAndAnswersWithThePath) {
    // Set in the shared runtime record, so finding it in the report shows that the command reads
    // the live state.
    runtime->write()->last_error = "dial failed";
    auto reply = dispatch("diagnostics_report",
                          {{"input", {{"reason", "network_error"}, {"message", nullptr}}}});
    ASSERT_TRUE(reply) << reply.error();
    const auto path = env.data_folder() / "diagnostics" / "latest-error-report.json";
    // Both sides are json objects with sorted keys, so their dumps can be compared as text.
    EXPECT_EQ(reply->dump(), json({{"status", "completed"},
                                   {"message", "Отчет отправлен на хост ZILVO."},
                                   {"path", path.string()}})
                                 .dump());
    const auto doc = json::parse(data_dir::read_file(path).value());
    EXPECT_EQ(doc["runtime"]["lastError"], "dial failed");
    EXPECT_EQ(doc["profile"]["serversCount"], profile->read()->value().servers.size());
    EXPECT_NE(doc["platformNetwork"].get<std::string>().find("ip report"), std::string::npos);
    EXPECT_TRUE(log->all().empty());  // the report emits nothing

    // In list form the reason comes first and the message second, and the message may be null.
    for (ordered_json args : {ordered_json{{"input", {"auth_error", "typed"}}},
                              ordered_json{{"input", {"auth_error", nullptr}}}}) {
        EXPECT_TRUE(call("diagnostics_report", args)) << args.dump();
    }
    // A list must have both elements, so the reason alone is refused. An object needs a reason,
    // and neither a numeric reason nor a numeric message is converted to text.
    for (ordered_json args :
         {ordered_json{{"input", {"auth_error"}}}, ordered_json{{"input", {{"message", "m"}}}},
          ordered_json{{"input", {{"reason", 5}}}},
          ordered_json{{"input", {{"reason", "x"}, {"message", 1}}}}}) {
        EXPECT_FALSE(call("diagnostics_report", args)) << args.dump();
    }
}

}  // namespace
}  // namespace zilvo::diagnostics_commands
