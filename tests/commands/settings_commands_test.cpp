/*
 * Checks that a settings patch is applied completely or not at all, in memory and on disk.
 * Accepted patches must agree in three places: the state's copy, the command's reply and the
 * settings file. Refused patches and a failed autostart change must leave the settings as they
 * were. The last test interleaves an update with a sign-out and shows which settings the file ends
 * up with.
 */
#include "commands/settings_commands.hpp"

#include <fstream>
#include <future>

#include "command_fixture.hpp"

namespace zilvo::commands::testing {
namespace {

// Parses with exceptions turned off: a missing or broken file gives a discarded value, so a
// comparison fails instead of the test being thrown out of.
nlohmann::ordered_json settings_file(const AppFixture& f) {
    std::ifstream in(f.env.data_folder() / "desktop-next-settings.json");
    return nlohmann::ordered_json::parse(in, nullptr, false);
}

TEST(SettingsCommands, PatchTable) {
    struct Case {
        const char* name;
        const char* patch;
        std::function<void(const settings_store::DesktopSettings&)> check;
    };
    // For the transport id, a missing key, null and an empty text mean three things: keep, clear
    // and store "". For a flag, null means keep. Lists are replaced, not merged, and duplicates
    // stay, so ["b","b"] comes back with two entries.
    const Case cases[] = {
        {"transport id kept when missing", R"({})",
         [](const auto& s) { EXPECT_EQ(s.selected_transport_id, "pinned"); }},
        {"transport id cleared by null", R"({"selectedTransportId":null})",
         [](const auto& s) { EXPECT_EQ(s.selected_transport_id, std::nullopt); }},
        {"transport id empty text stays a text", R"({"selectedTransportId":""})",
         [](const auto& s) { EXPECT_EQ(s.selected_transport_id, ""); }},
        {"null leaves a flag", R"({"autoConnect":null})",
         [](const auto& s) { EXPECT_TRUE(s.auto_connect); }},
        {"lists replace whole", R"({"splitApps":["b","b"],"favoriteServers":[]})",
         [](const auto& s) {
             EXPECT_EQ(s.split_apps, (std::vector<std::string>{"b", "b"}));
             EXPECT_TRUE(s.favorite_servers.empty());
         }},
        {"unknown and fixed keys ignored",
         R"({"backendBaseUrl":"https://evil.example","profileToken":"x","lastGoodRoute":null,"bogus":1,"connectionMode":"whatever"})",
         [](const auto& s) {
             EXPECT_EQ(s.backend_base_url, "https://app.zilvo.example");
             EXPECT_EQ(s.profile_token, std::nullopt);
             EXPECT_EQ(s.connection_mode, "whatever");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture f;
        f.start();
        {
            // The inner block releases the write lock before the command runs, which needs the
            // settings itself.
            auto s = f.state().settings->write();
            s->selected_transport_id = "pinned";
            s->auto_connect = true;
            s->split_apps = {"a"};
            s->favorite_servers = {"de"};
        }
        auto reply = f.call("settings_update", std::string(R"({"patch":)") + c.patch + "}");
        ASSERT_TRUE(reply) << reply.error();
        c.check(f.state().settings_copy());
        // The answer and the file are the patched settings, without the token.
        EXPECT_EQ(reply->dump(), settings_store::settings_reply(f.state().settings_copy()));
        // Compares the text, so the key order of the file must match the reply as well as the
        // values.
        EXPECT_EQ(settings_file(f).dump(), reply->dump());
        EXPECT_EQ(reply->find("profileToken"), reply->end());
    }
}

TEST(SettingsCommands, RefusedPatchesChangeNothing) {
    // Wrong types, one bad element in a list, a repeated key and a patch that is no object. A
    // repeated key is refused rather than letting the last one win.
    for (const char* patch : {
             R"({"autoConnect":"yes"})",
             R"({"splitApps":["a",1]})",
             R"({"language":"ru","language":"en"})",
             R"({"selectedTransportId":5})",
             R"(["auto"])",
         }) {
        SCOPED_TRACE(patch);
        AppFixture f;
        f.start();
        const auto before = f.state().settings_copy();
        auto reply = f.call("settings_update", std::string(R"({"patch":)") + patch + "}");
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().starts_with("invalid_")) << reply.error();
        EXPECT_EQ(f.state().settings_copy(), before);
        // No file exists before the first accepted change, so its absence shows that nothing was
        // saved.
        EXPECT_FALSE(std::filesystem::exists(f.env.data_folder() / "desktop-next-settings.json"));
    }
}

TEST(SettingsCommands, AutostartFailureChangesNothing) {
    AppFixture f;
    f.start();
    // The autostart entry's folder cannot be made: a file stands where it would go.
    std::filesystem::create_directories(f.env.root() / "xdg-config");
    // Creating the autostart folder fails because a plain file has its name, which makes the
    // platform step fail without needing special permissions.
    std::ofstream(f.env.root() / "xdg-config" / "autostart") << "not a folder";
    auto reply = f.call("settings_update", R"({"patch":{"launchOnBoot":true,"splitApps":["x"]}})");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("platform error: ")) << reply.error();
    EXPECT_FALSE(f.state().settings_copy().launch_on_boot);
    // The list in the same patch was valid, yet it is not applied either: a platform failure
    // rejects the whole patch.
    EXPECT_TRUE(f.state().settings_copy().split_apps.empty());
}

TEST(SettingsCommands, TelemetrySwitchedOffClearsTheQueue) {
    AppFixture f;
    f.start();
    f.sign_in();
    f.state().settings->write()->operational_telemetry = true;
    f.state().metrics.record("app_start", std::nullopt, false);
    // Patching the flag to the value it already has must keep the queued event; switching it off
    // empties the queue.
    ASSERT_TRUE(f.call("settings_update", R"({"patch":{"operationalTelemetry":true}})"));
    EXPECT_EQ(f.telemetry_kinds(), std::vector<std::string>{"app_start"});
    ASSERT_TRUE(f.call("settings_update", R"({"patch":{"operationalTelemetry":false}})"));
    EXPECT_TRUE(f.telemetry_kinds().empty());
    // The recipient goes along with the events, so nothing is left that ties the queue to an
    // account.
    EXPECT_EQ(f.state().metrics.queue()->lock()->recipient, std::nullopt);

    auto got = f.call("settings_get");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["operationalTelemetry"], false);
    // Keys come in the settings' declaration order.
    EXPECT_EQ(got->begin().key(), "backendBaseUrl");
}

// A patch whose copy was made before a sign-out and whose command ends after it: the file keeps
// the sign-out's settings.
TEST(SettingsCommands, AnOlderCopyNeverWinsOnDisk) {
    AppFixture f;
    f.start();
    f.sign_in();
    {
        // Sets values the sign-out resets. If the update's older copy reached the disk last,
        // autoConnect true and this route would reappear in the file.
        auto s = f.state().settings->write();
        s->auto_connect = true;
        s->last_good_route = settings_store::LastGoodRoute{"de", "t1", "auto", "1"};
    }
    // Declared outside the block because the destructor of a std::async future waits for its
    // thread; the queue lock is thus released before any such wait.
    std::future<dispatcher::Reply> updating;
    {
        // The update stops where it empties the telemetry queue.
        auto queue = f.state().metrics.queue()->lock();
        updating = std::async(std::launch::async, [&] {
            return f.call("settings_update", R"({"patch":{"operationalTelemetry":false}})");
        });
        // Waits until the update is blocked on the queue, by which time its patched copy exists.
        // Without this the sign-out might run first and the test would prove nothing.
        while (f.state().metrics.queue()->waiting() == 0) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(f.call("account_logout"), nlohmann::ordered_json("completed"));
    }
    // Must come after the block: waiting here with the queue still locked would never end.
    ASSERT_TRUE(updating.get());
    const auto file = settings_file(f);
    EXPECT_EQ(file["autoConnect"], false);
    EXPECT_TRUE(file["lastGoodRoute"].is_null()) << file.dump();
    // The patch itself is not lost: the file holds the sign-out's values together with the
    // switched-off flag.
    EXPECT_EQ(file["operationalTelemetry"], false);
}

}  // namespace
}  // namespace zilvo::commands::testing
