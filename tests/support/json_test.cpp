/*
 * Exercises the JSON reader and writer on small record types whose json_fields tuples tie keys to
 * members. Reading goes from text through the field list, with nested records, codecs and an
 * after-read hook on the way, and ends in either a value or an error with path, reason and offset.
 * Writing walks the same list in its order. The tables compare exact error texts and exact output,
 * so a changed message or field order shows up here. The tests share no mutable state and can run
 * in any order.
 */
#include "support/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zilvo {
namespace {

// A small health-like codec: any value is accepted; strings pass, objects give their "status".
struct StatusCodec {
    // Three outcomes are kept apart: a string is a value, nullopt is an accepted value with
    // nothing to show, and unexpected makes the whole read fail. The returned error text becomes
    // the reason, while the reader supplies the path.
    static std::expected<std::optional<std::string>, std::string> read(const nlohmann::json& v) {
        if (v.is_string()) {
            return v.get<std::string>();
        }
        // The contains check must come before the lookup, because operator[] on a const json
        // object has undefined behaviour for a missing key.
        if (v.is_object() && v.contains("status") && v["status"].is_string()) {
            return v["status"].get<std::string>();
        }
        if (v.is_number()) {
            return std::unexpected(std::string("numbers are refused"));
        }
        // Null, booleans, arrays and objects without a string status end up here and still count
        // as a successful read.
        return std::nullopt;
    }
    // An empty optional is written as null rather than left out. Both branches build an
    // ordered_json so that the conditional has a single type.
    static nlohmann::ordered_json write(const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    }
};

// Nested record used inside Node, readable as an object or as an array of exactly three values.
struct Leaf {
    std::string id;
    std::optional<bool> enabled;
    std::vector<std::string> tags;

    // The order here matters twice: it is the order of keys in the output and the meaning of
    // positions in array form. Thus ["b",null,[]] gives id "b", no enabled flag and no tags.
    static constexpr auto json_fields = std::tuple{
        json::field("id", &Leaf::id),
        json::field("enabled", &Leaf::enabled),
        json::field("tags", &Leaf::tags),
    };
    // Lowest and highest accepted length. With both at 3, a shorter array such as ["a",true] is
    // refused instead of being filled with defaults.
    static constexpr json::ArrayForm json_array_form{3, 3};
};

// Covers the member kinds in one record: plain, defaulted, optional, codec-backed, nested, untyped
// and read-only.
struct Node {
    std::string code;
    std::string title = "untitled";
    std::optional<std::string> label;
    std::optional<std::string> health;
    std::optional<std::uint8_t> load;
    std::optional<std::int64_t> order;
    std::vector<Leaf> leaves;
    std::optional<Leaf> main;
    // Holds any JSON value untouched by the field rules. nlohmann::json keeps object keys sorted,
    // so the input's key order is lost here.
    nlohmann::json extra;
    // Accepted on reading but left out on writing through skip_write, so it does not survive a
    // round trip.
    std::optional<std::string> secret;

    static constexpr auto json_fields = std::tuple{
        json::field("code", &Node::code),
        json::field("title", &Node::title),
        json::field("label", &Node::label),
        json::field("health", &Node::health, StatusCodec{}),
        json::field("load", &Node::load),
        json::field("order", &Node::order),
        json::field("leaves", &Node::leaves),
        json::field("main", &Node::main),
        json::field("extra", &Node::extra),
        json::field("secret", &Node::secret, json::skip_write),
    };
    // The upper bound equals the number of fields above and has to follow when one is added. With
    // two values, code and title are set and the other eight members keep their defaults.
    static constexpr json::ArrayForm json_array_form{2, 10};
};

struct Route {
    std::string server;
    std::string at;

    static constexpr auto json_fields = std::tuple{
        json::field("server", &Route::server, json::required),
        json::field("at", &Route::at, json::required),
    };
    // Runs on the filled record and can still refuse it, which suits rules that a single field's
    // type cannot express. Its text is passed on as the error's reason.
    static std::expected<void, std::string> json_after_read(Route& r) {
        if (r.at == "never") {
            return std::unexpected(std::string("at is never"));
        }
        return {};
    }
};

// No array form: arrays are refused where this record is expected.
struct Plain {
    std::string name;
    static constexpr auto json_fields = std::tuple{json::field("name", &Plain::name)};
};

// One member per integer width and sign under test, plus a double, so that each limit can be
// checked by its own key.
struct Numbers {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int8_t i8 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    double real = 0;

    static constexpr auto json_fields = std::tuple{
        json::field("u8", &Numbers::u8),   json::field("u16", &Numbers::u16),
        json::field("u32", &Numbers::u32), json::field("u64", &Numbers::u64),
        json::field("i8", &Numbers::i8),   json::field("i32", &Numbers::i32),
        json::field("i64", &Numbers::i64), json::field("real", &Numbers::real),
    };
};

// The key holds both characters that JSON Pointer escapes, to check how paths are built.
struct Odd {
    int v = 0;
    static constexpr auto json_fields = std::tuple{json::field("a/b~c", &Odd::v)};
};

// Puts all openers before all closers: nested(2, "[", "]") gives "[[]]", and depth 0 gives an
// empty string.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
        out += open;
    }
    for (std::size_t i = 0; i < depth; ++i) {
        out += close;
    }
    return out;
}

TEST(JsonRead, ObjectWithDefaultsAndNesting) {
    auto node =
        json::read<Node>(R"({"code":"de-1","label":null,"load":255,"order":-5,)"
                         R"("leaves":[{"id":"a","enabled":false,"tags":["x","x"]},["b",null,[]]],)"
                         R"("main":{"id":"m"},"extra":{"b":[1,2.5,"s"],"a":null},"secret":"s3"})");
    // Stops the test on failure, since the dereferences below need a value. The streamed error()
    // is evaluated only when the assertion fails.
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->code, "de-1");
    EXPECT_EQ(node->title, "untitled");  // missing key keeps the member's default
    EXPECT_FALSE(node->label);
    EXPECT_FALSE(node->health);
    EXPECT_EQ(node->load, 255);
    EXPECT_EQ(node->order, -5);
    ASSERT_EQ(node->leaves.size(), 2u);
    // Compares with false instead of testing for falseness, because an empty optional does not
    // equal false: the flag must be present and false.
    EXPECT_EQ(node->leaves[0].enabled, false);
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(node->leaves[0].tags, (std::vector<std::string>{"x", "x"}));
    // This leaf came in array form, side by side with an object-form leaf in the same list.
    EXPECT_EQ(node->leaves[1].id, "b");
    EXPECT_FALSE(node->leaves[1].enabled);
    ASSERT_TRUE(node->main);
    EXPECT_EQ(node->main->id, "m");
    // The keys are in another order than in the input; comparison of untyped objects does not
    // depend on it.
    EXPECT_EQ(node->extra, nlohmann::json::parse(R"({"a":null,"b":[1,2.5,"s"]})"));
    EXPECT_EQ(node->secret, "s3");
}

TEST(JsonRead, EmptyObjectGivesDefaults) {
    auto node = json::read<Node>("{}");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->code, "");
    EXPECT_EQ(node->title, "untitled");
    EXPECT_TRUE(node->leaves.empty());
    // A default json value is null, so a missing "extra" and an explicit null read the same.
    EXPECT_TRUE(node->extra.is_null());
}

TEST(JsonRead, KeysMatchExactlyAfterUnescaping) {
    // The escapes spell "code" and "title", which match. "Title" and "LOAD" differ in case, so
    // they are unknown keys, and "Title" does not count as a repeat of "title".
    auto node = json::read<Node>(R"({"\u0063ode":"c","Title":"t","ti\u0074le":"u","LOAD":1})");
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->code, "c");
    EXPECT_EQ(node->title, "u");
    EXPECT_FALSE(node->load);
}

TEST(JsonRead, UnknownKeysAreSkippedEvenWhenRepeated) {
    // The "code":5 deep inside x must not reach the typed field, where a number would be refused.
    // Skipping has to pass over the complete nested value and resume at the right key.
    auto node = json::read<Node>(
        R"({"x":1,"x":{"deep":[[{"code":5}]]},"code":"c","x":[null,true,"s"],"label":"l"})");
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_EQ(node->code, "c");
    EXPECT_EQ(node->label, "l");
}

TEST(JsonRead, CodecSeesEveryValueIncludingNull) {
    struct Case {
        std::string text;
        std::optional<std::string> health;
    };
    // An empty string is a present value, distinct from nullopt. The array case holds an object
    // with a status, but the codec does not look inside arrays.
    const Case cases[] = {
        {R"({"health":"online"})", "online"},
        {R"({"health":""})", ""},
        {R"({"health":null})", std::nullopt},
        {R"({"health":{"status":"degraded","x":[1]}})", "degraded"},
        {R"({"health":[{"status":"ok"}]})", std::nullopt},
        {R"({"health":true})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto node = json::read<Node>(c.text);
        ASSERT_TRUE(node) << c.text << ": " << node.error().message();
        EXPECT_EQ(node->health, c.health) << c.text;
    }
    // The codec returns only the reason; "/health" shows that the reader adds the location to a
    // codec's refusal.
    auto refused = json::read<Node>(R"({"code":"c","health":42})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().path, "/health");
    EXPECT_EQ(refused.error().reason, "numbers are refused");
}

// An input that must be refused, with the exact path and reason. An empty path means the
// document's root.
struct Failure {
    std::string text;
    std::string path;
    std::string reason;
};

// Reads each text as a Node. The fatal assertion returns from this helper only: an input that is
// wrongly accepted ends the rest of its table, but the calling test goes on.
void expect_failures(const std::vector<Failure>& cases) {
    for (const auto& c : cases) {
        auto node = json::read<Node>(c.text);
        ASSERT_FALSE(node) << c.text;
        EXPECT_EQ(node.error().path, c.path) << c.text;
        EXPECT_EQ(node.error().reason, c.reason) << c.text;
    }
}

TEST(JsonRead, NullOnlyWhereOptional) {
    // Elements are checked like members, with the array index as a path step, so the null tag is
    // found at /leaves/0/tags/0. A missing key would give a default, but an explicit null does
    // not.
    expect_failures({
        {R"({"code":null})", "/code", "expected a string, got null"},
        {R"({"leaves":null})", "/leaves", "expected an array, got null"},
        {R"({"leaves":[null]})", "/leaves/0", "expected an object, got null"},
        {R"({"leaves":[{"tags":[null]}]})", "/leaves/0/tags/0", "expected a string, got null"},
        {R"(null)", "", "expected an object, got null"},
    });
    // The untyped member accepts null as well, as an ordinary JSON value.
    auto node = json::read<Node>(R"({"label":null,"load":null,"main":null,"extra":null})");
    ASSERT_TRUE(node);
    EXPECT_FALSE(node->main);
}

TEST(JsonRead, WrongTypesFail) {
    // For an optional member the reason names the inner type alone, as with label, and does not
    // mention null. Nothing is converted: "true", 1 and "5" are refused for boolean and integer
    // members.
    expect_failures({
        {R"({"code":5})", "/code", "expected a string, got a number"},
        {R"({"code":["c"]})", "/code", "expected a string, got an array"},
        {R"({"label":{}})", "/label", "expected a string, got an object"},
        {R"({"leaves":{}})", "/leaves", "expected an array, got an object"},
        {R"({"leaves":[{"enabled":"true"}]})", "/leaves/0/enabled",
         "expected a boolean, got a string"},
        {R"({"leaves":[{"enabled":1}]})", "/leaves/0/enabled", "expected a boolean, got a number"},
        {R"({"main":"m"})", "/main", "expected an object, got a string"},
        {R"({"load":"5"})", "/load", "expected an unsigned 8-bit integer, got a string"},
        {R"("node")", "", "expected an object, got a string"},
    });
}

TEST(JsonRead, KnownKeyTwiceFails) {
    // Repeats are counted by key, not by value: two nulls fail although neither sets anything, and
    // other keys in between make no difference.
    expect_failures({
        {R"({"code":"a","code":"a"})", "/code", "key \"code\" given twice"},
        {R"({"label":null,"label":null})", "/label", "key \"label\" given twice"},
        {R"({"main":{"id":"a","x":1,"id":"b"}})", "/main/id", "key \"id\" given twice"},
        {R"({"health":null,"code":"c","health":null})", "/health", "key \"health\" given twice"},
    });
    // Inside an untyped value a repeated key is no fault: the later value counts.
    auto node = json::read<Node>(R"({"extra":{"a":1,"a":2}})");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->extra["a"], 2);
}

TEST(JsonRead, RequiredKeysAndAfterReadHook) {
    // Keys may come in any order, and unknown ones do not disturb the check for required keys.
    auto ok = json::read<Route>(R"({"at":"1","server":"s","other":null})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->server, "s");

    auto missing = json::read<std::vector<Route>>(R"([{"server":"s","at":"1"},{"server":"s"}])");
    ASSERT_FALSE(missing);
    // The path names the record that lacks the key, here the second element, since the key itself
    // has no place in the input.
    EXPECT_EQ(missing.error().path, "/1");
    EXPECT_EQ(missing.error().reason, "required key \"at\" is missing");

    auto refused = json::read<Route>(R"({"server":"s","at":"never"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, "at is never");
}

TEST(JsonRead, ArrayFormLengths) {
    struct Case {
        std::string text;
        bool ok;
        std::string reason;
    };
    // The array with one value and the empty one fall below the minimum of 2, and the one with
    // eleven values exceeds 10. In the last case the length is fine, but position 1 is title,
    // which is not optional, so null is refused there.
    const Case cases[] = {
        {R"(["c","t"])", true, ""},
        {R"(["c","t",null,"h",7,-1,[],null,{"k":1},"s"])", true, ""},
        {R"(["c"])", false, "invalid length 1: array form needs 2 to 10 values"},
        {R"([])", false, "invalid length 0: array form needs 2 to 10 values"},
        {R"(["c","t",null,null,null,null,[],null,null,null,null])", false,
         "array form holds more than 10 values"},
        {R"(["c",null])", false, "expected a string, got null"},
    };
    for (const auto& c : cases) {
        auto node = json::read<Node>(c.text);
        EXPECT_EQ(node.has_value(), c.ok) << c.text;
        // The reason is read only on failure, because error() requires that no value is held.
        if (!node) {
            EXPECT_EQ(node.error().reason, c.reason) << c.text;
        }
    }
    // All ten positions are filled. Position 3 still passes through the codec, and position 6
    // holds a leaf that is itself in array form.
    auto full = json::read<Node>(R"(["c","t",null,"h",7,-1,[["i",true,["x"]]],null,{"k":1},"s"])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->health, "h");
    EXPECT_EQ(full->load, 7);
    ASSERT_EQ(full->leaves.size(), 1u);
    EXPECT_EQ(full->leaves[0].tags, std::vector<std::string>{"x"});
    EXPECT_EQ(full->secret, "s");

    auto leaf = json::read<Node>(R"({"leaves":[["a",true]]})");
    ASSERT_FALSE(leaf);
    EXPECT_EQ(leaf.error().path, "/leaves/0");
    // When both bounds are equal the message gives one number instead of a range.
    EXPECT_EQ(leaf.error().reason, "invalid length 2: array form needs 3 values");

    auto plain = json::read<Plain>(R"(["n"])");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().reason, "expected an object, got an array");
}

TEST(JsonRead, IntegerWidthsAndNonIntegers) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Each limit is paired with its neighbour just outside, such as 255 and 256 for u8. Integers
    // are judged by spelling as well: 1.0 and 1e2 are refused although their values are whole,
    // while -0 fits an unsigned member. The double takes both integers and fractions.
    const Case cases[] = {
        {R"({"u8":255})", true},
        {R"({"u8":256})", false},
        {R"({"u8":-1})", false},
        {R"({"u8":-0})", true},
        {R"({"u8":1.0})", false},
        {R"({"u8":1e2})", false},
        {R"({"u8":"5"})", false},
        {R"({"u16":65535})", true},
        {R"({"u16":65536})", false},
        {R"({"u32":4294967295})", true},
        {R"({"u32":4294967296})", false},
        {R"({"u64":18446744073709551615})", true},
        {R"({"u64":18446744073709551616})", false},
        {R"({"i8":-128})", true},
        {R"({"i8":-129})", false},
        {R"({"i8":128})", false},
        {R"({"i32":-2147483648})", true},
        {R"({"i32":2147483647})", true},
        {R"({"i32":2147483648})", false},
        {R"({"i32":-2147483649})", false},
        {R"({"i64":-9223372036854775808})", true},
        {R"({"i64":9223372036854775807})", true},
        {R"({"i64":9223372036854775808})", false},
        {R"({"i64":-9223372036854775809})", false},
        {R"({"i64":3.0})", false},
        {R"({"real":1})", true},
        {R"({"real":-1})", true},
        {R"({"real":2.5e3})", true},
        {R"({"real":"1"})", false},
    };
    for (const auto& c : cases) {
        auto n = json::read<Numbers>(c.text);
        EXPECT_EQ(n.has_value(), c.ok) << c.text;
    }
    auto n = json::read<Numbers>(
        R"({"u64":18446744073709551615,"i64":-9223372036854775808,"i8":-7,"real":2.5e3})");
    ASSERT_TRUE(n);
    // Shows that the number does not pass through a double, which would round it to
    // 18446744073709551616.
    EXPECT_EQ(n->u64, 18446744073709551615u);
    EXPECT_EQ(n->i64, INT64_MIN);
    EXPECT_EQ(n->i8, -7);
    EXPECT_EQ(n->real, 2500.0);

    // The reason quotes the number as it was spelled, so 1.0 is not shortened to 1.
    auto fraction = json::read<Numbers>(R"({"u8":1.0})");
    EXPECT_EQ(fraction.error().reason, "1.0 is not an integer");
    auto range = json::read<Numbers>(R"({"i8":-129})");
    EXPECT_EQ(range.error().reason, "-129 is out of range for a signed 8-bit integer");
    // One more than the largest 64-bit value is still reported as out of range with its digits
    // intact, not as a non-integer.
    auto wide = json::read<Numbers>(R"({"u64":18446744073709551616})");
    EXPECT_EQ(wide.error().reason,
              "18446744073709551616 is out of range for an unsigned 64-bit integer");
    auto exponent = json::read<Numbers>(R"({"u64":1e2})");
    EXPECT_EQ(exponent.error().reason, "1e2 is not an integer");
}

TEST(JsonRead, DocumentFraming) {
    struct Case {
        std::string text;
        bool ok;
    };
    // JSON's own whitespace is allowed around the value, and nothing else is. The two texts with a
    // zero byte are given an explicit length, because a string built from a plain literal would
    // end at that byte and hide the case.
    const Case cases[] = {
        {"{}", true},
        {" \t\r\n{} \t\r\n", true},
        {"\xEF\xBB\xBF{}", false},
        {"{} x", false},
        {"{}{}", false},
        {"{},", false},
        {std::string("{}\0", 3), false},
        {std::string("{\"code\":\"a\0\"}", 13), false},
        {"", false},
        {"   ", false},
        {"{\"code\":\"a\",}", false},
        {"{'code':'a'}", false},
        {"{\"code\":\"a\"} // note", false},
        {"{\"code\":\"\xC3\x28\"}", false},      // invalid UTF-8
        {"{\"code\":\"\xED\xA0\x80\"}", false},  // an encoded surrogate
        {"{\"code\":\"\\ud800\"}", false},       // a lone escaped surrogate
        {"{\"code\":\"\xF0\x9F\x98\x80\"}", true},
    };
    for (const auto& c : cases) {
        auto node = json::read<Node>(c.text);
        EXPECT_EQ(node.has_value(), c.ok) << c.text;
    }
    auto bom = json::read<Node>("\xEF\xBB\xBF{}");
    EXPECT_EQ(bom.error().reason, "byte-order mark before the value");
    // The offset is that of the mark itself, at the very start of the input.
    EXPECT_EQ(bom.error().offset, 0u);
}

TEST(JsonRead, NestingDepthLimit) {
    // 128 levels in an unknown key (skipped), in an untyped member, and as the whole document.
    EXPECT_TRUE(json::read<Node>("{\"x\":" + nested(127, "[", "]") + "}"));
    // The outer object is level 1, so 127 arrays inside it reach exactly 128.
    EXPECT_TRUE(json::read<Node>("{\"extra\":" + nested(127, "[", "]") + "}"));
    // Object, leaves array and leaf object take three levels, which leaves 125 for the arrays. The
    // limit therefore counts typed and skipped levels together.
    EXPECT_TRUE(json::read<Node>("{\"leaves\":[{\"x\":" + nested(125, "[", "]") + "}]}"));
    EXPECT_TRUE(json::parse(nested(128, "[", "]")));
    EXPECT_FALSE(json::parse(nested(129, "[", "]")));

    // The same three shapes with one more level each, for example 3 + 126 = 129.
    for (const std::string& text :
         {"{\"x\":" + nested(128, "[", "]") + "}", "{\"extra\":" + nested(128, "[", "]") + "}",
          "{\"leaves\":[{\"x\":" + nested(126, "[", "]") + "}]}"}) {
        auto node = json::read<Node>(text);
        ASSERT_FALSE(node);
        EXPECT_EQ(node.error().reason, "nesting deeper than 128 levels");
    }
    // A hostile document fails cleanly without using the stack per level.
    const std::string deep = "{\"x\":" + nested(1'000'000, "[", "]") + "}";
    auto node = json::read<Node>(deep);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().reason, "nesting deeper than 128 levels");
    EXPECT_FALSE(json::parse(nested(1'000'000, "{\"a\":", "}")));
}

TEST(JsonRead, ErrorCarriesPathAndOffset) {
    const std::string text = R"({"leaves":[{"id":"a"},{"id":7}]})";
    // The 7 stands at byte 28, counted from 0, so the bounds below allow an offset of 29 or 30.
    auto node = json::read<Node>(text);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().path, "/leaves/1/id");
    // The offset lies just past the offending token (the lexer may have looked one byte ahead).
    EXPECT_GE(node.error().offset, text.find('7') + 1);
    EXPECT_LE(node.error().offset, text.find('7') + 2);
    // The offset is taken from the error, since either of the two values is acceptable in the
    // text.
    EXPECT_EQ(node.error().message(),
              fmt::format("json error: expected a string, got a number at /leaves/1/id (byte {})",
                          node.error().offset));

    auto syntax = json::read<Node>(R"({"leaves":[{"id":"a"},{"id" 7}]})");
    ASSERT_FALSE(syntax);
    // The missing colon is noticed at the 7 on byte 28, and the offset points just past it.
    EXPECT_EQ(syntax.error().offset, 29u);
    EXPECT_NE(syntax.error().reason.find("syntax error"), std::string::npos);
    // The JSON library's own exception prefix must not leak into the reason.
    EXPECT_EQ(syntax.error().reason.find("[json.exception"), std::string::npos);

    // Keys holding the pointer's own separators are escaped in the path.
    auto odd = json::read<Odd>(R"({"a/b~c":"x"})");
    ASSERT_FALSE(odd);
    // The slash in the key becomes ~1 and the tilde ~0; the leading slash is the path's separator.
    EXPECT_EQ(odd.error().path, "/a~1b~0c");
}

TEST(JsonRead, TopLevelShapes) {
    auto list = json::read<std::vector<std::optional<std::uint32_t>>>("[1,null,3]");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<std::optional<std::uint32_t>>{1, std::nullopt, 3}));
    auto none = json::read<std::optional<Plain>>("null");
    // The outer result says that the read succeeded, and the inner optional that the document was
    // null.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto text = json::read<std::string>(R"("a\"b")");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "a\"b");
    auto any = json::parse(R"({"b":1,"a":[true,null]})");
    ASSERT_TRUE(any);
    // An untyped document comes out with its keys sorted, not in input order.
    EXPECT_EQ(any->dump(), R"({"a":[true,null],"b":1})");
}

TEST(JsonWrite, GoldenCompactAndIndented) {
    Node node;
    node.code = "c\"1";
    node.label = "Zürich\n";
    node.load = 7;
    node.order = -3;
    node.leaves.push_back(Leaf{"l", true, {"a", "b"}});
    node.extra = nlohmann::json::parse(R"({"z":1,"a":{"y":[],"b":{}}})");
    // Set to a value that must be absent from the expected text below.
    node.secret = "never written";

    // Record keys follow json_fields, and empty optionals appear as null. Keys inside extra are
    // sorted instead. The quote and newline are escaped, while the non-ASCII letter stays as it
    // is.
    EXPECT_EQ(json::write(node),
              R"({"code":"c\"1","title":"untitled","label":"Zürich\n","health":null,"load":7,)"
              R"("order":-3,"leaves":[{"id":"l","enabled":true,"tags":["a","b"]}],"main":null,)"
              R"("extra":{"a":{"b":{},"y":[]},"z":1}})");
    EXPECT_EQ(json::write(node.leaves[0], json::Style::Indented),
              "{\n"
              "  \"id\": \"l\",\n"
              "  \"enabled\": true,\n"
              "  \"tags\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ]\n"
              "}");
    // An empty array stays on one line as [] even in indented style.
    EXPECT_EQ(json::write(Leaf{}, json::Style::Indented),
              "{\n  \"id\": \"\",\n  \"enabled\": null,\n  \"tags\": []\n}");

    // Untyped: the record's keys come out sorted.
    EXPECT_EQ(json::dump(json::to_untyped(Leaf{"l", false, {}})),
              R"({"enabled":false,"id":"l","tags":[]})");
}

TEST(JsonWrite, RoundTripAndInvalidUtf8) {
    Node node;
    node.code = "x";
    node.health = "online";
    node.main = Leaf{"m", std::nullopt, {"t"}};
    // Both styles must read back to the same record, including the nulls written for empty
    // members.
    for (auto style : {json::Style::Compact, json::Style::Indented}) {
        auto back = json::read<Node>(json::write(node, style));
        ASSERT_TRUE(back) << back.error().message();
        // The records are compared through their compact text, as Node defines no equality.
        // Members that are not written, such as secret, are outside this comparison.
        EXPECT_EQ(json::write(*back), json::write(node));
    }
    // The byte FF cannot occur in UTF-8. The writer replaces it with U+FFFD, the bytes EF BF BD,
    // and still gives valid output, whereas the reader refuses such input.
    Plain bad{"a\xFF"};
    EXPECT_EQ(json::write(bad), "{\"name\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace zilvo
