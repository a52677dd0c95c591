/*
 * Checks what three on-disk stores keep, reject and delete: the profile cache, the managed
 * configuration cache and the legacy device id. Each test works in its own temporary environment
 * and often writes files by hand, to show how a load treats contents that the code would not have
 * written itself. The stores react differently to bad data: the caches load nothing and leave a
 * damaged file in place, while a malformed device id is replaced. Expiry is tested with a fake
 * clock whose time the tests set.
 */
#include <gtest/gtest.h>

#include "storage/data_dir.hpp"
#include "storage/device_id.hpp"
#include "storage/managed_config_cache.hpp"
#include "storage/profile_cache.hpp"
#include "support/temp_env.hpp"
#include "support/text.hpp"

namespace zilvo {
namespace {

using testing_support::TempEnv;

// Carries a credential so that saving has something to leave out. ASSERT macros only work in
// functions returning void, hence the EXPECT before the dereference.
profile_service::ProfileV2 sample_profile() {
    auto profile = profile_service::read_profile(
        R"({"servers":[{"code":"de","transports":[{"id":"de-1"}]}],"deviceCredential":"dc"})");
    EXPECT_TRUE(profile);
    return *profile;
}

TEST(ProfileCache, BoundToTheTrimmedTokenAndNeverHoldsTheCredential) {
    TempEnv env;
    using profile_cache::ProfileCache;
    // Saved under a padded token and loaded below with the plain one, which works because the
    // fingerprint is taken after trimming.
    ASSERT_TRUE(ProfileCache::save(sample_profile(), "  tok \n"));
    const auto text = data_dir::read_file(profile_cache::profile_cache_path());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("deviceCredential"), std::string::npos);
    EXPECT_EQ(text->rfind("{\n  \"tokenFingerprint\": \"", 0), 0u);

    auto loaded = ProfileCache::load_for_token("tok");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->servers.at(0).code, "de");
    EXPECT_FALSE(loaded->device_credential);
    // A different token gets nothing, but the file stays for its owner.
    EXPECT_FALSE(ProfileCache::load_for_token("other"));
    EXPECT_TRUE(std::filesystem::exists(profile_cache::profile_cache_path()));
    EXPECT_FALSE(ProfileCache::load_for_token("  "));
    EXPECT_EQ(ProfileCache::save(sample_profile(), " \t").error().message(),
              "profile cache token is missing");
    EXPECT_EQ(profile_cache::token_fingerprint(" a "), profile_cache::token_fingerprint("a"));
    EXPECT_EQ(profile_cache::token_fingerprint("a")->size(), 64u);
}

TEST(ProfileCache, DamagedOrForeignEnvelopesLoadAsNone) {
    TempEnv env;
    using profile_cache::ProfileCache;
    const std::string fp = *profile_cache::token_fingerprint("tok");
    struct Case {
        std::string file;
        bool loads;
    };
    // Extra keys and the array form are accepted, and a credential edited into the file is still
    // dropped on load. A missing or repeated field, an invalid profile, an empty file and a
    // cut-off one all load as none.
    const Case cases[] = {
        {R"({"tokenFingerprint":")" + fp + R"(","profile":{},"extra":1})", true},
        {R"([")" + fp + R"(",{"deviceCredential":"edited"}])", true},
        {R"({"profile":{}})", false},
        {R"({"tokenFingerprint":")" + fp + R"("})", false},
        {R"({"tokenFingerprint":")" + fp + R"(","tokenFingerprint":")" + fp + R"(","profile":{}})",
         false},
        {R"({"tokenFingerprint":")" + fp + R"(","profile":{"servers":[{"code":null}]}})", false},
        {"", false},
        {R"({"tokenFingerprint":")" + fp, false},
    };
    for (const Case& c : cases) {
        // These helpers return an error value, so false means success.
        ASSERT_FALSE(
            data_dir::create_private_folders(profile_cache::profile_cache_path().parent_path()));
        ASSERT_FALSE(data_dir::write_file(profile_cache::profile_cache_path(), c.file));
        auto loaded = ProfileCache::load_for_token("tok");
        EXPECT_EQ(loaded.has_value(), c.loads) << c.file;
        if (loaded) {
            EXPECT_FALSE(loaded->device_credential);
        }
        EXPECT_TRUE(std::filesystem::exists(profile_cache::profile_cache_path()));
    }
    EXPECT_TRUE(ProfileCache::clear());
    EXPECT_FALSE(std::filesystem::exists(profile_cache::profile_cache_path()));
    // Clearing when the file is already gone is a success too.
    EXPECT_TRUE(ProfileCache::clear());
}

// The clock hook takes a plain function pointer, which cannot capture anything, so the time lives
// in a global. It keeps its value from one test to the next; set it before any check that depends
// on age.
std::uint64_t g_now = 0;
std::optional<std::uint64_t> fake_clock() {
    return g_now;
}

class ManagedConfigCacheTest : public testing::Test {
  protected:
    void SetUp() override { managed_config_cache::set_clock_for_testing(&fake_clock); }
    // Takes the fake clock out again, so that it does not stay installed for tests outside this
    // fixture.
    void TearDown() override { managed_config_cache::set_clock_for_testing(nullptr); }
    TempEnv env;
};

TEST_F(ManagedConfigCacheTest, EntriesLiveExactlyOneDay) {
    using managed_config_cache::ManagedConfigCache;
    const nlohmann::json config = {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}};
    g_now = 1000;
    ASSERT_FALSE(ManagedConfigCache::save("tok", "de:de-1:managed-only", config));
    auto path = *managed_config_cache::cache_path("tok", "de:de-1:managed-only");
    // The entry is written without whitespace and with the configuration's keys sorted at each
    // level, whatever order they were given in.
    EXPECT_EQ(data_dir::read_file(path),
              R"({"savedAtEpochSeconds":1000,"config":{"a":{"y":null,"z":true},"b":1}})");

    // The limit is inclusive: saved at 1000, the entry still loads at 87400 and is expired at
    // 87401. Expiry also deletes the file.
    g_now = 1000 + 86400;
    EXPECT_EQ(ManagedConfigCache::load("tok", "de:de-1:managed-only"), config);
    g_now = 1000 + 86401;
    EXPECT_FALSE(ManagedConfigCache::load("tok", "de:de-1:managed-only"));
    EXPECT_FALSE(std::filesystem::exists(path)) << "an expired entry is removed";

    g_now = 500;
    ASSERT_FALSE(ManagedConfigCache::save("tok", "k", config));
    // The clock is now 400 seconds before the save. A plain unsigned subtraction would wrap to a
    // huge age and expire the entry at once.
    g_now = 100;
    EXPECT_TRUE(ManagedConfigCache::load("tok", "k")) << "a future time counts as age 0";
}

TEST_F(ManagedConfigCacheTest, KeysAddressFilesAsTrimmedFirstAndExactSecond) {
    using managed_config_cache::cache_path;
    // Only the token is trimmed. Spaces around the second key make a different entry, although a
    // key that is entirely blank has no path at all.
    EXPECT_EQ(cache_path(" tok\t", "k"), cache_path("tok", "k"));
    EXPECT_NE(cache_path("tok", " k"), cache_path("tok", "k"));
    EXPECT_NE(cache_path("tok2", "k"), cache_path("tok", "k"));
    EXPECT_FALSE(cache_path("tok", "  "));
    EXPECT_FALSE(cache_path(" ", "k"));
    EXPECT_EQ(cache_path("tok", "k")->filename().string().size(), 64u + 5u);
    // Saving returns an error or nothing, so a blank token is skipped without being reported.
    EXPECT_FALSE(managed_config_cache::ManagedConfigCache::save(" ", "k", 1));
}

TEST_F(ManagedConfigCacheTest, DamagedEntriesLoadAsNoneAndStay) {
    using managed_config_cache::ManagedConfigCache;
    const auto path = *managed_config_cache::cache_path("tok", "k");
    ASSERT_FALSE(data_dir::create_private_folders(path.parent_path()));
    // The time must be a non-negative JSON integer: -1, "1" and 1.0 are all refused. Unlike
    // expired entries, these files are not deleted.
    for (const char* text :
         {R"({"savedAtEpochSeconds":-1,"config":{}})", R"({"savedAtEpochSeconds":"1","config":{}})",
          R"({"savedAtEpochSeconds":1.0,"config":{}})", R"({"config":{}})", "{"}) {
        ASSERT_FALSE(data_dir::write_file(path, text));
        EXPECT_FALSE(ManagedConfigCache::load("tok", "k")) << text;
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    // The array form holds the time first, then the configuration. Saved at 5 and read at 6, the
    // entry is one second old.
    ASSERT_FALSE(data_dir::write_file(path, R"([5,{"x":1}])"));
    g_now = 6;
    EXPECT_EQ(ManagedConfigCache::load("tok", "k"), nlohmann::json({{"x", 1}}));
}

TEST(DeviceId, CreatedOnceAndAcceptedWhenWellFormed) {
    TempEnv env;
    env.unset("COMPUTERNAME");
    env.unset("USERNAME");
    auto first = device_id::load_or_create_legacy_id();
    ASSERT_TRUE(first);
    const auto path = data_dir::with_fallbacks() / "device-id";
    EXPECT_EQ(data_dir::read_file(path), first->legacy_device_id);
    // The seven-character prefix "zilvod_" followed by 32 hex digits.
    EXPECT_EQ(first->legacy_device_id.size(), 7u + 32u);
    EXPECT_EQ(first->legacy_device_id.find_first_not_of("zilvod_0123456789abcdef"),
              std::string::npos);
    EXPECT_EQ(device_id::load_or_create_legacy_id()->legacy_device_id, first->legacy_device_id);
    EXPECT_EQ(first->platform, "windows");

    struct Case {
        const char* content;
        bool kept;
    };
    // An existing id needs the exact prefix and, after trimming, at least 14 ASCII letters or
    // digits: "abcdefghijklmn" passes and one letter fewer fails. Capitals are accepted although
    // new ids use lower-case hex. The invalid-byte literal is split because a hex escape would
    // otherwise swallow the letters after it.
    const Case cases[] = {
        {"zilvod_ABCDEFGHIJ1234\n", true},
        {"  zilvod_abcdefghijklmn  ", true},
        {"zilvod_abcdefghijklm", false},
        {"zilvod_abcdefg-ijklmn", false},
        {"zilvod_abcdefgжijklmn", false},
        {"zilvoX_abcdefghijklmn", false},
        {"zilvod_\xFF\xFE"
         "abcdefghijklmn",
         false},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(data_dir::write_file(path, c.content));
        auto id = device_id::load_or_create_legacy_id();
        ASSERT_TRUE(id);
        // An accepted id is returned trimmed while its file keeps the original spacing. A rejected
        // one is overwritten, so the file must hold the newly returned id.
        if (c.kept) {
            EXPECT_EQ(id->legacy_device_id, std::string(text::trim(c.content)));
            EXPECT_EQ(data_dir::read_file(path), c.content) << "an accepted file is not rewritten";
        } else {
            EXPECT_NE(id->legacy_device_id, c.content);
            EXPECT_EQ(data_dir::read_file(path), id->legacy_device_id);
        }
    }
}

TEST(DeviceId, DeviceNameFromTheEnvironment) {
    TempEnv env;
    struct Case {
        const char* computer;
        const char* host;
        const char* expected;
    };
    // HOSTNAME is consulted only when COMPUTERNAME is unset. A COMPUTERNAME of spaces goes
    // straight to the default name, even with a host name available.
    const Case cases[] = {
        {"  ПК-Офис ", "h", "ПК-Офис"},
        {"   ", "h", "ZILVO Desktop"},
        {nullptr, " host ", "host"},
        {nullptr, nullptr, "ZILVO Desktop"},
    };
    for (const Case& c : cases) {
        c.computer ? env.set("COMPUTERNAME", c.computer) : env.unset("COMPUTERNAME");
        c.host ? env.set("HOSTNAME", c.host) : env.unset("HOSTNAME");
        EXPECT_EQ(device_id::identity("zilvod_x").device_name, c.expected);
    }
}

}  // namespace
}  // namespace zilvo
