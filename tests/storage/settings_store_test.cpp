/*
 * Pins the exact JSON that a save writes, the reply built from the settings, and what loading
 * makes of missing, partial, damaged or oversized files. Loading hands back usable settings in
 * each of these cases instead of an error, but it can also rewrite the file, move it aside or
 * delete an old secret entry, so the tests look at the disk after a load as well as at the result.
 * The profile token stays out of the file and is filled in from the session credential in secure
 * storage.
 */
#include "storage/settings_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"
#include "support/file_shapes.hpp"
#include "support/temp_env.hpp"

namespace zilvo::settings_store {
namespace {

using testing_support::TempEnv;

// The comparison is byte for byte: two-space indent, empty lists as [], null for unset optionals
// and no newline at the end. A new setting or a changed default has to be entered here at its
// place in the order.
const char* kDefaultFile = R"({
  "backendBaseUrl": "https://app.zilvo.example",
  "selectedServerCode": "auto",
  "selectedTransportMode": "auto",
  "selectedTransportId": null,
  "routingMode": "smart",
  "routingProfile": "auto",
  "connectionMode": "tun",
  "language": "ru",
  "autoConnect": false,
  "launchOnBoot": false,
  "reconnectOnServerSelect": true,
  "showDiagnostics": true,
  "minimizeToTray": true,
  "startMinimized": false,
  "splitTunneling": false,
  "splitMode": "off",
  "splitApps": [],
  "splitSites": [],
  "ruBypassEnabled": true,
  "favoriteServers": [],
  "recentServers": [],
  "showPublicIp": false,
  "compactServerList": false,
  "reducedPerformanceMode": false,
  "diagnosticsEnabled": true,
  "operationalTelemetry": false,
  "betaFeaturesEnabled": false,
  "lastGoodRoute": null
})";

// An ASSERT returns from the function it stands in, so a failure here ends this helper and not the
// test that called it.
void write_settings(const std::string& text) {
    ASSERT_FALSE(data_dir::create_private_folders(settings_path().parent_path()));
    ASSERT_FALSE(data_dir::write_file(settings_path(), text));
}

std::optional<std::string> settings_file() {
    return data_dir::read_file(settings_path());
}

TEST(SettingsStore, GoldenFileAndReply) {
    TempEnv env;
    DesktopSettings settings;
    // The token is set so that the comparison with the default text proves that saving leaves it
    // out.
    settings.profile_token = "secret-token";
    ASSERT_TRUE(SettingsStore::save(settings));
    EXPECT_EQ(settings_file(), kDefaultFile);

    // Duplicates and empty strings must come through unchanged and in order, both in the reply and
    // in the file.
    settings.split_apps = {"a.exe", "a.exe", ""};
    settings.last_good_route = LastGoodRoute{"de", "de-ws-0", "ws", "1700000000"};
    const std::string reply = settings_reply(settings);
    // Even the key is absent from the reply, although the settings object still holds the token.
    EXPECT_EQ(reply.find("profileToken"), std::string::npos);
    EXPECT_NE(reply.find(R"("splitApps":["a.exe","a.exe",""])"), std::string::npos);
    EXPECT_NE(reply.find(R"("lastGoodRoute":{"serverCode":"de","transportId":"de-ws-0",)"
                         R"("transportMode":"ws","lastConnectedAt":"1700000000"})"),
              std::string::npos);
    ASSERT_TRUE(SettingsStore::save(settings));
    EXPECT_NE(
        settings_file()->find("  \"splitApps\": [\n    \"a.exe\",\n    \"a.exe\",\n    \"\"\n  ],"),
        std::string::npos);
}

TEST(SettingsStore, NoFileGivesDefaultsAndCreatesNothing) {
    TempEnv env;
    ASSERT_TRUE(secure_storage::SecureStorage::save_session_credential("stored-token"));
    DesktopSettings settings = SettingsStore::load_or_default();
    EXPECT_EQ(settings.profile_token, "stored-token");
    // The token is the one expected difference. Once it is cleared, a single comparison covers all
    // the other fields.
    settings.profile_token.reset();
    EXPECT_EQ(settings, DesktopSettings{});
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST(SettingsStore, DamagedFilesGiveTheCompleteDefaultsAndStayUntouched) {
    // One bad part discards the whole file: a wrong type, null for a list, a known key given
    // twice, a byte order mark, invalid UTF-8, a route with three of its four fields, or text
    // after the object. The last array fits the 29 fields by type and position, counting the
    // token, and fails only because a 30th value follows.
    const char* damaged[] = {
        R"({"autoConnect":"yes"})",
        R"({"splitApps":null})",
        R"({"language":5})",
        R"({"language":"ru","language":"ru"})",
        "",
        "\xEF\xBB\xBF{}",
        "{\"language\":\"\xFF\"}",
        R"({"lastGoodRoute":{"serverCode":"a","transportId":"b","transportMode":"c"}})",
        R"({"lastGoodRoute":["a","b","c"]})",
        R"({"autoConnect":true} x)",
        R"([1])",
        R"(["a",null,"a","a",null,"a","a","a","a",false,false,false,false,false,false,false,"a",[],[],false,[],[],false,false,false,false,false,false,null,1])",
    };
    for (const char* text : damaged) {
        TempEnv env;
        write_settings(text);
        EXPECT_EQ(SettingsStore::load_or_default(), DesktopSettings{}) << text;
        EXPECT_EQ(settings_file(), text) << text;
    }
}

TEST(SettingsStore, PartialObjectsArraysAndUnknownKeys) {
    TempEnv env;
    // Keys match by exact case, so "AutoConnect":false does not undo the true before it. Unknown
    // keys are skipped even when repeated, whereas a repeated known key is damage.
    write_settings(R"({"autoConnect":true,"AutoConnect":false,"extra":{"x":[1]},"extra":2,)"
                   R"("selectedTransportId":null})");
    DesktopSettings settings = SettingsStore::load_or_default();
    EXPECT_TRUE(settings.auto_connect);
    settings.auto_connect = false;
    EXPECT_EQ(settings, DesktopSettings{});
    EXPECT_NE(settings_file()->find("AutoConnect"), std::string::npos) << "not rewritten";

    // An array fills the fields by position, and the null in second place belongs to the token,
    // which the file format otherwise leaves out. Five values are given here, so routing_mode and
    // everything after it keep their defaults.
    write_settings(R"(["https://app.zilvo.example",null,"de","ws","de-ws-1"])");
    settings = SettingsStore::load_or_default();
    EXPECT_EQ(settings.selected_server_code, "de");
    EXPECT_EQ(settings.selected_transport_id, "de-ws-1");
    EXPECT_EQ(settings.routing_mode, "smart");

    // The nested route accepts the array form too, but needs all four values.
    write_settings(R"({"lastGoodRoute":["de","de-1","reality","5"]})");
    settings = SettingsStore::load_or_default();
    ASSERT_TRUE(settings.last_good_route);
    EXPECT_EQ(settings.last_good_route->last_connected_at, "5");
}

TEST(SettingsStore, PlaintextTokenAndForeignBaseAreRewrittenAway) {
    struct Case {
        const char* file;
        bool rewritten;
    };
    // An empty token still counts as a token in the file and forces a rewrite, while null counts
    // as none. The base address must match exactly, so a trailing slash alone is enough to have it
    // replaced.
    const Case cases[] = {
        {R"({"profileToken":"leaked"})", true},
        {R"({"profileToken":""})", true},
        {R"({"profileToken":null})", false},
        {R"({"backendBaseUrl":"https://app.zilvo.example/"})", true},
        {R"({"backendBaseUrl":"https://evil.example"})", true},
        {R"({"backendBaseUrl":"https://app.zilvo.example"})", false},
    };
    for (const Case& c : cases) {
        TempEnv env;
        write_settings(c.file);
        DesktopSettings settings = SettingsStore::load_or_default();
        EXPECT_FALSE(settings.profile_token) << "the file's token is never used: " << c.file;
        EXPECT_EQ(settings.backend_base_url, "https://app.zilvo.example");
        // This compares the text, not pointers. A file left alone keeps its short one-key form,
        // and a rewritten one becomes the full default file.
        EXPECT_EQ(settings_file() != c.file, c.rewritten) << c.file;
        if (c.rewritten) {
            EXPECT_EQ(settings_file(), kDefaultFile) << c.file;
        }
    }
}

TEST(SettingsStore, LegacyTokenEntryIsDeletedAtLoad) {
    TempEnv env;
    ASSERT_TRUE(secure_storage::save_secret("profile-token", "old"));
    (void)SettingsStore::load_or_default();
    // The old entry goes even though this environment has no settings file, so the clean-up cannot
    // depend on finding one.
    EXPECT_EQ(secure_storage::get_secret("profile-token").value(), std::nullopt);
}

TEST(SettingsStore, SaveCreatesTheFolderChain) {
    TempEnv env;
    // Neither of these two folders exists yet, so saving has to create them as well as the
    // program's own folder.
    env.set("APPDATA", (env.root() / "deep" / "er").string());
    ASSERT_TRUE(SettingsStore::save(DesktopSettings{}));
    EXPECT_TRUE(std::filesystem::exists(env.root() / "deep" / "er" / "ZILVO VPN" /
                                        "desktop-next-settings.json"));
}

TEST(SettingsStore, UnwritableFileIsAnIoError) {
    TempEnv env;
    // A folder the client may not write in; root's override is dropped so the bits count.
    const auto folder = settings_path().parent_path();
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0500);
    // Declared outside the block so that only the save runs without the override and the checks
    // come after it is restored. A default-constructed result means success, so the ASSERT_FALSE
    // below depends on the save having reported a failure.
    std::expected<void, SettingsStoreError> result;
    {
        testing_support::WithoutFileOverride without_override;
        ASSERT_TRUE(without_override.active());
        result = SettingsStore::save(DesktopSettings{});
    }
    ::chmod(folder.c_str(), 0700);
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("settings io error: ", 0), 0u);
}

TEST(SettingsStore, AFilePastTheBoundIsDamagedAndKeptAsideAndNoSaveWritesOne) {
    TempEnv env;
    // Valid, but far more than any user keeps: reading it whole would hold up every start.
    DesktopSettings large;
    // Serves as a marker: the default is false, so reading false later shows that nothing from
    // this file was used.
    large.auto_connect = true;
    // The site name is 16 characters, so the names alone add up to about the limit, and their
    // quotes, commas and indentation push the text past it whatever the limit is.
    large.split_sites.assign(kSettingsFileLimit / 16, "site.example.com");
    const std::string text = json::write(large, json::Style::Indented);
    ASSERT_GT(text.size(), kSettingsFileLimit);
    std::filesystem::create_directories(settings_path().parent_path());
    ASSERT_FALSE(data_dir::write_file(settings_path(), text));

    EXPECT_FALSE(SettingsStore::load_or_default().auto_connect);
    // The file has to be moved and not copied, or the next start would meet it again.
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(settings_path().parent_path())) {
        kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u) << "the large file is kept beside, under a name of its own";
    // The read gets a bound of its own, twice the text's size, so that the whole file can be
    // compared.
    EXPECT_EQ(data_dir::read_file(kept[0], 2 * text.size()), text);

    // A save that would write such a file keeps the last one instead.
    DesktopSettings saved;
    // Differs from the default "ru", so finding "en" at the end shows that the refused save left
    // the earlier file in place and did not merely fall back to defaults.
    saved.language = "en";
    ASSERT_TRUE(SettingsStore::save(saved));
    EXPECT_FALSE(SettingsStore::save(large));
    EXPECT_EQ(SettingsStore::load_or_default().language, "en");
}

}  // namespace
}  // namespace zilvo::settings_store
