/*
 * Checks how a whole profile is read from JSON text and written back. A parameterised table asks
 * only whether read_profile accepts each document, and the tests after it look at the values, the
 * exact text and the two layouts. Most of these go from text to record to text, so defaults, key
 * order and the missing credential are pinned together. The last tables cover the health value,
 * which may arrive in several shapes, and the choice of the bound device. The tests share no
 * state, since each one reads or builds its own record.
 */
#include "model/profile_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zilvo::profile_service {
namespace {

// Pairs a document with the verdict expected for it. The name becomes the suffix of the test's own
// name, so GoogleTest needs it to be unique and made of letters, digits or underscores.
struct ReadCase {
    const char* name;
    // Owned as a string because many documents are joined at run time by the two helpers below,
    // and a pointer into their temporary results would dangle by the time the test runs.
    std::string document;
    bool ok;
};

// Each document is a whole profile; the cases name the record that is at fault.
class ProfileReadTest : public testing::TestWithParam<ReadCase> {};

// Records may come as objects or as arrays read by position, and for arrays the length decides. A
// server has thirteen keys when written, yet an array of 12 passes because the closing list of
// transports may be left out, while 11 and 14 fail. A legacy device needs 13 values, a canonical
// one takes 9 but not 10, and deviceAccess takes exactly 9 where 8 and 10 are refused.
TEST_P(ProfileReadTest, AcceptsOrRejectsWholeDocument) {
    const ReadCase& c = GetParam();
    // The document stands or falls as a whole: one bad value deep in a server, device or session
    // turns the entire result into an error, and the caller gets no partly filled profile.
    auto profile = read_profile(c.document);
    EXPECT_EQ(profile.has_value(), c.ok) << c.document;
}

// Puts the given text unchanged into the servers list, so a case can pass an object or an array.
// For example {"load":256} becomes {"servers":[{"load":256}]}.
std::string with_server(const std::string& server) {
    return R"({"servers":[)" + server + "]}";
}
// The surrounding server is itself acceptable, so when one of these documents is refused the cause
// lies in the transport.
std::string with_transport(const std::string& transport) {
    return with_server(R"({"code":"de","transports":[)" + transport + "]}");
}

// Limits are tried on both sides: 255 passes and 256 fails for profileSchema and load, and
// 18446744073709551615 passes as a latency while one more fails as a traffic limit. Whole numbers
// must also be spelled as integers, so 2e0 and 1.0 fail. A record key given twice is refused even
// if both values are null, but a repeat inside a health object is allowed. Unknown keys are
// skipped with all they hold, and a key that differs only in case, such as Servers, counts as
// unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileReadTest,
    testing::Values(
        ReadCase{"empty", "{}", true}, ReadCase{"whitespace_after", "{} \t\r\n", true},
        ReadCase{"garbage_after", "{} x", false}, ReadCase{"bom", "\xEF\xBB\xBF{}", false},
        ReadCase{"not_object", "\"x\"", false},
        ReadCase{"schema_max", R"({"profileSchema":255})", true},
        ReadCase{"schema_over", R"({"profileSchema":256})", false},
        ReadCase{"schema_negative", R"({"profileSchema":-1})", false},
        ReadCase{"schema_fraction", R"({"profileSchema":2.5})", false},
        ReadCase{"schema_exponent", R"({"profileSchema":2e0})", false},
        ReadCase{"schema_string", R"({"profileSchema":"2"})", false},
        ReadCase{"schema_null", R"({"profileSchema":null})", false},
        ReadCase{"version_max", R"({"app":{"profileVersion":18446744073709551615}})", true},
        ReadCase{"version_negative", R"({"app":{"profileVersion":-1}})", false},
        ReadCase{"app_null", R"({"app":null})", false},
        ReadCase{"user_null", R"({"user":null})", false},
        ReadCase{"links_null", R"({"links":null})", false},
        ReadCase{"links_null_element", R"({"links":[null]})", false},
        ReadCase{"links_number_element", R"({"links":[1]})", false},
        ReadCase{"servers_twice", R"({"servers":[],"servers":[]})", false},
        ReadCase{"servers_other_case", R"({"Servers":5})", true},
        ReadCase{"unknown_deep", R"({"x":{"a":[[{"b":[1,{"c":null}]}]]},"x":1})", true},
        ReadCase{"optional_nulls",
                 R"({"currentDevice":null,"deviceAccess":null,"subscription":null})", true},
        ReadCase{"array_form_eleven", R"([2,{},{},[],[],[],[],null,null,null,null])", true},
        ReadCase{"array_form_ten", R"([2,{},{},[],[],[],[],null,null,null])", false},
        ReadCase{"app_array_two", R"({"app":[1,null]})", true},
        ReadCase{"app_array_one", R"({"app":[1]})", false},
        // Server record.
        ReadCase{"server_code_null", with_server(R"({"code":null})"), false},
        ReadCase{"server_code_twice", with_server(R"({"code":"a","code":"a"})"), false},
        ReadCase{"server_health_null_twice", with_server(R"({"health":null,"health":null})"),
                 false},
        ReadCase{"server_load_max", with_server(R"({"load":255})"), true},
        ReadCase{"server_load_over", with_server(R"({"load":256})"), false},
        ReadCase{"server_load_negative", with_server(R"({"load":-1})"), false},
        ReadCase{"server_load_fraction", with_server(R"({"load":1.0})"), false},
        ReadCase{"server_load_string", with_server(R"({"load":"5"})"), false},
        ReadCase{"server_sort_negative", with_server(R"({"sortOrder":-5})"), true},
        ReadCase{"server_latency_negative", with_server(R"({"latencyMs":-1})"), false},
        ReadCase{"server_latency_max", with_server(R"({"latencyMs":18446744073709551615})"), true},
        ReadCase{"server_transports_null", with_server(R"({"transports":null})"), false},
        ReadCase{"server_array_12",
                 with_server(R"(["c","t",null,null,null,null,null,null,null,null,null,null])"),
                 true},
        ReadCase{"server_array_11",
                 with_server(R"(["c","t",null,null,null,null,null,null,null,null,null])"), false},
        ReadCase{"server_array_14",
                 with_server(R"(["c","t",null,null,null,null,null,null,null,null,null,null,[],1])"),
                 false},
        ReadCase{"health_repeated_inside", with_server(R"({"health":{"status":"a","status":"b"}})"),
                 true},
        // Transport record.
        ReadCase{"transport_capabilities_null", with_transport(R"({"capabilities":null})"), false},
        ReadCase{"transport_capabilities_mixed", with_transport(R"({"capabilities":["a",1]})"),
                 false},
        ReadCase{"transport_priority_negative", with_transport(R"({"priority":-3})"), true},
        ReadCase{"transport_priority_over", with_transport(R"({"priority":2147483648})"), false},
        ReadCase{"transport_enabled_string", with_transport(R"({"enabled":"true"})"), false},
        ReadCase{"transport_array_11",
                 with_transport(R"(["i","m","p",null,null,null,null,null,null,[],null])"), true},
        ReadCase{"transport_array_10",
                 with_transport(R"(["i","m","p",null,null,null,null,null,null,[]])"), false},
        ReadCase{"transport_array_empty", with_transport("[]"), false},
        // Account records.
        ReadCase{"user_status_null", R"({"user":{"subscriptionStatus":null}})", false},
        ReadCase{"user_telegram_number", R"({"user":{"telegramId":123456789}})", false},
        ReadCase{"user_traffic_over", R"({"user":{"trafficLimitBytes":18446744073709551616}})",
                 false},
        ReadCase{"user_traffic_exponent", R"({"user":{"trafficLimitBytes":1e9}})", false},
        ReadCase{"user_id_null_then_value", R"({"user":{"id":null,"id":"x"}})", false},
        ReadCase{"user_Id_nested", R"({"user":{"Id":{"a":[1]}}})", true},
        ReadCase{
            "user_array_16",
            R"({"user":[null,null,null,null,null,"active",null,null,null,null,null,null,null,null,null,null]})",
            true},
        ReadCase{
            "user_array_15",
            R"({"user":[null,null,null,null,null,"active",null,null,null,null,null,null,null,null,null]})",
            false},
        ReadCase{"subscription_soon_string", R"({"subscription":{"expiringSoon":"true"}})", false},
        // Device access, devices, sessions.
        ReadCase{"access_string", R"({"deviceAccess":"x"})", false},
        ReadCase{"access_used_negative", R"({"deviceAccess":{"used":-1}})", false},
        ReadCase{"access_array_9",
                 R"({"deviceAccess":[null,null,null,null,null,null,null,null,null]})", true},
        ReadCase{"access_array_8", R"({"deviceAccess":[null,null,null,null,null,null,null,null]})",
                 false},
        ReadCase{"access_array_10",
                 R"({"deviceAccess":[null,null,null,null,null,null,null,null,null,null]})", false},
        ReadCase{"device_id_number", R"({"devices":[{"id":42}]})", false},
        ReadCase{"device_null_element", R"({"devices":[null]})", false},
        ReadCase{"device_count_over", R"({"devices":[{"serverCount":18446744073709551616}]})",
                 false},
        ReadCase{
            "device_array_13",
            R"({"devices":[[null,null,null,null,null,null,null,null,null,null,null,null,null]]})",
            true},
        ReadCase{"device_array_12",
                 R"({"devices":[[null,null,null,null,null,null,null,null,null,null,null,null]]})",
                 false},
        ReadCase{"canonical_array_9",
                 R"({"currentDevice":[null,null,null,null,null,null,null,null,null]})", true},
        ReadCase{"canonical_array_10",
                 R"({"currentDevice":[null,null,null,null,null,null,null,null,null,null]})", false},
        ReadCase{"session_device_string", R"({"sessions":[{"device":"x"}]})", false},
        ReadCase{"session_device_empty_array", R"({"sessions":[{"device":[]}]})", false},
        ReadCase{"session_device_twice", R"({"sessions":[{"device":null,"device":null}]})", false},
        ReadCase{"session_id_number", R"({"sessions":[{"id":7}]})", false},
        ReadCase{"session_array_10",
                 R"({"sessions":[[null,null,null,null,null,null,null,null,null,null]]})", true},
        ReadCase{"session_array_9",
                 R"({"sessions":[[null,null,null,null,null,null,null,null,null]]})", false},
        ReadCase{"invalid_utf8_text", "{\"links\":[\"\xC3\"]}", false}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// An empty object is a valid profile. Comparing the complete text fixes the key order and shows
// that unset values are written as null or an empty list instead of being dropped, so a consumer
// finds the same keys whatever the input held.
TEST(ProfileDocument, EmptyObjectTakesDefaultsAndWritesEveryKeyButCredential) {
    auto profile = read_profile("{}");
    // An ASSERT ends the test here, because the lines below read through the result and there is
    // no profile behind it after a failed read.
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->profile_schema, 2);
    // The default covers a missing key alone. An explicit null is refused by the table above, and
    // an empty string is kept as it is by the round trip below.
    EXPECT_EQ(profile->user.subscription_status, "active");
    EXPECT_EQ(
        write_profile(*profile),
        R"({"profileSchema":2,"app":{"profileVersion":0,"minDesktopVersion":null,)"
        R"("configTtlSeconds":null,"capabilities":[]},"user":{"id":null,"externalUserId":null,)"
        R"("telegramId":null,"telegramChatId":null,"handle":null,"subscriptionStatus":"active",)"
        R"("status":null,"tier":null,"subscriptionTariff":null,"expiresAt":null,"createdAt":null,)"
        R"("updatedAt":null,"trafficLimitBytes":null,"trafficUsedBytes":null,"displayName":null,)"
        R"("clientId":null},"servers":[],"links":[],"devices":[],"sessions":[],)"
        R"("currentDevice":null,"deviceAccess":null,"subscription":null})");
}

// Absence inside nested records follows the same rule as at the top: every key is written even if
// the input gave none. The identifying texts, such as a server's code and title or a transport's
// id, mode and protocol, fall back to an empty string, the other single values to null, and
// capabilities to an empty list.
TEST(ProfileDocument, EmptyRecordsWriteAllTheirKeys) {
    auto profile = read_profile(
        R"({"servers":[{"transports":[{}]}],"devices":[{}],"sessions":[{"device":{}}]})");
    ASSERT_TRUE(profile);
    // An ordered_json object keeps keys in the order of the text. Parsing into a plain
    // nlohmann::json would sort them, and the comparisons below could then no longer notice a
    // changed order.
    auto written = nlohmann::ordered_json::parse(write_profile(*profile));
    EXPECT_EQ(written["servers"][0].dump(),
              R"({"code":"","title":"","country":null,"city":null,"flag":null,"serverLabel":null,)"
              R"("label":null,"health":null,"load":null,"latencyMs":null,"capacity":null,)"
              R"("sortOrder":null,"transports":[{"id":"","mode":"","protocol":"","network":null,)"
              R"("security":null,"priority":null,"enabled":null,"health":null,"label":null,)"
              R"("capabilities":[],"uri":null}]})");
    // A legacy device keeps lastSeenAt before firstSeenAt; the canonical one the other way round.
    EXPECT_EQ(written["devices"][0].dump(),
              R"({"id":null,"fingerprint":null,"label":null,"name":null,"platform":null,)"
              R"("clientApp":null,"clientVersion":null,"status":null,"isCurrent":null,)"
              R"("lastSeenAt":null,"firstSeenAt":null,"createdAt":null,"serverCount":null})");
    // Thirteen keys match the devices entry above, so a session writes its device in the legacy
    // shape and not in the canonical one, which has room for only nine values in array form.
    EXPECT_EQ(written["sessions"][0]["device"].size(), 13u);
}

// The credential lives in the record but not in its written form. Reading fills the field, both
// layouts leave out the key, and reading that output back gives a profile without a credential.
// Code that needs it after a write and a read has to carry it over separately.
TEST(ProfileDocument, CredentialIsReadButNeverWritten) {
    auto profile = read_profile(R"({"deviceCredential":"secret-cred"})");
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->device_credential, "secret-cred");
    for (auto style : {json::Style::Compact, json::Style::Indented}) {
        const std::string text = write_profile(*profile, style);
        EXPECT_EQ(text.find("deviceCredential"), std::string::npos);
        auto back = read_profile(text);
        ASSERT_TRUE(back);
        EXPECT_FALSE(back->device_credential);
    }
}

// The values are ones a writer could easily lose or change: 0 and false, which must stay apart
// from null, empty strings, negative numbers, the largest 64-bit count, text outside ASCII, and a
// capabilities list whose order and duplicate "b" have to survive.
TEST(ProfileDocument, RoundTripKeepsEveryValueInBothLayouts) {
    const std::string source = R"({
      "profileSchema": 3,
      "app": {"profileVersion": 7, "minDesktopVersion": "2.0.0", "configTtlSeconds": 600,
              "capabilities": ["b", "a", "b"]},
      "user": {"id": "u1", "telegramId": "123", "subscriptionStatus": "", "trafficLimitBytes": 0,
               "trafficUsedBytes": 18446744073709551615},
      "servers": [{"code": "de", "title": "Германия", "load": 255, "sortOrder": -5,
                   "health": {"online": false},
                   "transports": [{"id": "de-1", "mode": "reality", "protocol": "vless",
                                   "priority": -3, "enabled": false, "health": " Online ",
                                   "capabilities": [], "uri": "vless://x@h:1"}]}],
      "links": ["vless://a"],
      "devices": [{"id": "d1", "isCurrent": true, "serverCount": 0}],
      "sessions": [{"id": "", "device": {"name": "pc"}}],
      "currentDevice": {"id": "c1", "firstSeenAt": "f", "lastSeenAt": "l"},
      "deviceAccess": {"status": "active", "used": 5, "limit": 5},
      "subscription": {"daysLeft": -2, "expiringSoon": true}
    })";
    auto profile = read_profile(source);
    ASSERT_TRUE(profile) << profile.error().message();
    // Reading changes this one value. The object {"online":false} is reduced to the word offline,
    // and from then on it is written as a plain string.
    EXPECT_EQ(profile->servers[0].health, "offline") << "a health object comes back as its word";
    // A health string, unlike an object, is stored with its spaces and capitals, so any code that
    // compares it with a known word must do its own trimming and case folding.
    EXPECT_EQ(profile->servers[0].transports[0].health, " Online ");
    EXPECT_EQ(profile->user.subscription_status, "");
    for (auto style : {json::Style::Compact, json::Style::Indented}) {
        auto back = read_profile(write_profile(*profile, style));
        ASSERT_TRUE(back);
        // Records are compared here and not texts, because the written form already differs from
        // the source where the health object became a word. Equality after the second read shows
        // that nothing changes any further.
        EXPECT_EQ(*back, *profile);
    }
}

TEST(ProfileDocument, IndentedLayoutUsesTwoSpacesAndNoTrailingNewline) {
    // A record built in code without any read starts from the same defaults as one read from an
    // empty object, here schema 2 and version 0.
    ProfileV2 profile;
    const std::string text = write_profile(profile, json::Style::Indented);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test that ignores the rest of the text.
    EXPECT_EQ(text.rfind("{\n  \"profileSchema\": 2,\n  \"app\": {\n    \"profileVersion\": 0,", 0),
              0u);
    EXPECT_NE(text.back(), '\n');
}

// Reading must give an ordinary error for extreme nesting and not exhaust the stack, which would
// end the whole test program.
TEST(ProfileDocument, DeeplyNestedReplyFailsCleanly) {
    // The brackets are balanced, so the text is well-formed JSON and its depth alone is the reason
    // to refuse it. The nesting sits under an unknown key, which shows that the limit also holds
    // for values the reader would otherwise skip; the few levels of unknown_deep in the table
    // above pass.
    const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(read_profile(deep));
}

struct HealthCase {
    const char* json;
    // No value means the input said nothing usable about health, which is kept apart from an empty
    // string that was really sent.
    std::optional<std::string> expected;
};

// A string is taken as it stands, even if empty or padded. In an object a textual status wins over
// online; if status has another type, as with 5, it is passed over and a boolean online gives
// online or offline. Everything else, including the string "true" for online, yields no value and
// no error, so an odd health shape does not cost the caller the whole profile.
TEST(HealthReader, ShapesTable) {
    const HealthCase cases[] = {
        {R"(null)", std::nullopt},
        {R"("")", ""},
        {R"(" Degraded ")", " Degraded "},
        {R"({"status":"maintenance","online":true})", "maintenance"},
        {R"({"status":5,"online":true})", "online"},
        {R"({"online":false})", "offline"},
        {R"({"online":"true"})", std::nullopt},
        {R"(true)", std::nullopt},
        {R"(42)", std::nullopt},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["online"])", std::nullopt},
    };
    for (const HealthCase& c : cases) {
        EXPECT_EQ(deserialize_health(nlohmann::json::parse(c.json)), c.expected) << c.json;
    }
}

// An id in currentDevice wins as soon as it is present, even if it is empty. Without one, the
// first devices entry whose isCurrent is true decides alone: in the third case that entry has no
// id, so the answer is no value and the search does not go on to "e". A null isCurrent does not
// count as true, and is_current is just an unknown key.
TEST(ProfileDocument, BoundDeviceIdPrefersCurrentDeviceThenFirstCurrentEntry) {
    struct Case {
        const char* document;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"currentDevice":{"id":""},"devices":[{"id":"d","isCurrent":true}]})", ""},
        {R"({"currentDevice":{},"devices":[{"id":"d","isCurrent":true}]})", "d"},
        {R"({"devices":[{"isCurrent":true},{"id":"e","isCurrent":true}]})", std::nullopt},
        {R"({"devices":[{"id":"a","isCurrent":false},{"id":"b","isCurrent":null}]})", std::nullopt},
        {R"({"devices":[{"id":"a","is_current":true}]})", std::nullopt},
    };
    for (const Case& c : cases) {
        auto profile = read_profile(c.document);
        ASSERT_TRUE(profile) << c.document;
        EXPECT_EQ(profile->bound_device_id(), c.expected) << c.document;
    }
}

// The untyped form lists its nine keys alphabetically, from canUseDesktop to used, as
// nlohmann::json does for its objects. Unset fields still appear as null, so a reader of this form
// can rely on the keys being there.
TEST(DeviceAccess, UntypedValueHasSortedKeys) {
    DeviceAccessState access;
    access.used = 5;
    EXPECT_EQ(device_access_to_untyped(access).dump(),
              R"({"canUseDesktop":null,"deviceBound":null,"deviceLimitExceeded":null,)"
              R"("deviceRevoked":null,"limit":null,"message":null,"rebindRequired":null,)"
              R"("status":null,"used":5})");
}

}  // namespace
}  // namespace zilvo::profile_service
