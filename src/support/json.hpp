#pragma once

// Strict JSON reading and ordered writing of typed records.
//
// A record is a plain struct that lists its members once, in key order:
//
//     struct LastRoute {
//         std::string server_code;                 // default when the key is missing: ""
//         std::optional<std::string> label;        // null or missing: absent
//         std::uint8_t load = 0;                   // integer token 0..255 only
//         std::vector<std::string> tags;           // array of strings; null is an error
//         std::optional<std::string> secret;       // read, never written
//         nlohmann::json extra;                    // any value, kept as-is (sorted keys)
//
//         static constexpr auto json_fields = std::tuple{
//             json::field("serverCode", &LastRoute::server_code, json::required),
//             json::field("label", &LastRoute::label),
//             json::field("load", &LastRoute::load),
//             json::field("tags", &LastRoute::tags),
//             json::field("secret", &LastRoute::secret, json::skip_write),
//             json::field("extra", &LastRoute::extra),
//         };
//         // Optional: also accept the values by position in field order, skip_write ones
//         // included ([serverCode, label, ...]), with 1 to 6 values; later members keep defaults.
//         static constexpr json::ArrayForm json_array_form{1, 6};
//         // Optional: checks after a successful read; an error text fails the read.
//         static std::expected<void, std::string> json_after_read(LastRoute& value);
//     };
//
//     auto route = json::read<LastRoute>(text);          // std::expected<LastRoute, json::Error>
//     std::string out = json::write(*route);             // compact, declaration order
//     std::string file = json::write(*route, json::Style::Indented);  // two spaces, no newline
//
// Reading rules: keys match exactly after unescaping; unknown keys are skipped with their value
// (no DOM is built for them), also when repeated; a known key given twice fails, even null twice;
// a missing key leaves the member at its default (`json::required` makes it an error); null is
// accepted only by std::optional members (and by raw values and codecs that take it); integer
// members take integer tokens within their width (1.0, 1e2 and "5" fail); a byte-order mark,
// anything but white space after the value, and nesting deeper than 128 levels fail.
//
// Member types: records, std::string, bool, every integer width, double, std::optional<V>,
// std::vector<V>, nlohmann::json (any value, kept as-is), and any type through a codec:
//
//     struct HealthCodec {
//         using Value = std::optional<std::string>;
//         // Gets the member's whole value (null included); an error text fails the read.
//         static std::expected<Value, std::string> read(const nlohmann::json& value);
//         static nlohmann::ordered_json write(const Value& value);
//     };
//     json::field("health", &Server::health, HealthCodec{})
//
// A codec without `read` is enough for records that are only ever written.
//
// Other operations: json::parse (a strict untyped value), json::to_ordered / json::to_untyped
// (values for embedding: declaration order / sorted keys), json::dump. A failure is a json::Error
// with the JSON pointer of the value at fault, the reason and the byte offset.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace zilvo::json {

// The deepest nesting of objects and arrays a document may have.
inline constexpr std::size_t kMaxDepth = 128;

struct Error {
    std::string path;      // JSON pointer of the value at fault ("" for the whole document)
    std::string reason;    // what was wrong
    std::size_t offset{};  // bytes read when the fault was found

    std::string detail() const;   // "<reason> at <path> (byte <offset>)"
    std::string message() const;  // "json error: " and the detail
};

enum class Style { Compact, Indented };

// Lengths a record's positional array form may have.
struct ArrayForm {
    std::size_t min;
    std::size_t max;
};

enum FieldFlags : unsigned {
    none = 0,
    required = 1u << 0,    // a missing key fails the read
    skip_write = 1u << 1,  // read, never written
};

template <class T, class V, class Codec>
struct Field {
    std::string_view key;
    V T::*member;
    unsigned flags;
};

template <class T, class V>
constexpr Field<T, V, void> field(std::string_view key, V T::*member, unsigned flags = none) {
    return {key, member, flags};
}

template <class T, class V, class Codec>
requires std::is_class_v<Codec>
constexpr Field<T, V, Codec> field(std::string_view key, V T::*member, Codec,
                                   unsigned flags = none) {
    return {key, member, flags};
}

template <class T>
concept Record = requires {
    std::tuple_size<std::remove_cvref_t<decltype(T::json_fields)>>::value;
};

// ---------------------------------------------------------------------------------------------
// Reading machinery. Records compile into static tables that one SAX handler walks.
namespace detail {

class Reader;

struct Event {
    enum Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Object, Array } kind;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string* s = nullptr;  // String: the value (may be moved from); Float: the token
};

using ValueFn = bool (*)(Reader&, void* target, Event& ev);
using AccessFn = void* (*)(void* record);
using AfterFn = bool (*)(Reader&, void* record);
using FinishFn = bool (*)(Reader&, void* target, nlohmann::json& value);

struct FieldEntry {
    std::string_view key;
    ValueFn read;
    AccessFn access;
    bool required;
};

struct RecordDesc {
    const FieldEntry* fields;
    std::size_t count;
    std::uint64_t required_mask;
    bool has_array_form;
    std::size_t array_min;
    std::size_t array_max;
    AfterFn after;
};

bool push_record(Reader& r, const RecordDesc& desc, void* target);
bool push_positional(Reader& r, const RecordDesc& desc, void* target);
bool push_list(Reader& r, void* list, ValueFn element, AccessFn append);
// Collects a container value into `value`; `finish`, when set, then converts it into `target`.
bool push_raw(Reader& r, nlohmann::json* value, FinishFn finish, void* target);
nlohmann::json& scratch(Reader& r);
bool fail(Reader& r, std::string reason);
bool fail_type(Reader& r, std::string_view expected, const Event& ev);
bool fail_integer(Reader& r, unsigned bits, bool is_signed, const Event& ev);
std::optional<Error> run(std::string_view text, ValueFn root, void* target);

template <class>
inline constexpr bool always_false = false;

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
template <class V>
struct is_vector : std::false_type {};
template <class V, class A>
struct is_vector<std::vector<V, A>> : std::true_type {};

template <class V>
bool read_value(Reader& r, void* target, Event& ev);

template <class Codec, class V>
bool finish_codec(Reader& r, void* target, nlohmann::json& value) {
    auto result = Codec::read(value);
    if (!result) {
        return fail(r, std::move(result.error()));
    }
    *static_cast<V*>(target) = std::move(*result);
    return true;
}

template <class Codec, class V>
bool read_codec(Reader& r, void* target, Event& ev) {
    nlohmann::json& value = scratch(r);
    switch (ev.kind) {
        case Event::Null:
            value = nullptr;
            break;
        case Event::Bool:
            value = ev.b;
            break;
        case Event::Int:
            value = ev.i;
            break;
        case Event::Uint:
            value = ev.u;
            break;
        case Event::Float:
            value = ev.d;
            break;
        case Event::String:
            value = std::move(*ev.s);
            break;
        case Event::Object:
            value = nlohmann::json::object();
            return push_raw(r, &value, &finish_codec<Codec, V>, target);
        case Event::Array:
            value = nlohmann::json::array();
            return push_raw(r, &value, &finish_codec<Codec, V>, target);
    }
    return finish_codec<Codec, V>(r, target, value);
}

template <class T, std::size_t I>
void* access_field(void* record) {
    return &(static_cast<T*>(record)->*(std::get<I>(T::json_fields).member));
}

template <class F>
struct field_traits;
template <class T, class V, class C>
struct field_traits<Field<T, V, C>> {
    using value_type = V;
    using codec = C;
};

template <class F>
constexpr ValueFn reader_for() {
    using V = typename field_traits<F>::value_type;
    using C = typename field_traits<F>::codec;
    if constexpr (std::is_void_v<C>) {
        return &read_value<V>;
    } else {
        return &read_codec<C, V>;
    }
}

template <class T>
bool after_read(Reader& r, void* record) {
    if constexpr (requires(T & v) { T::json_after_read(v); }) {
        auto result = T::json_after_read(*static_cast<T*>(record));
        if (!result) {
            return fail(r, std::move(result.error()));
        }
    }
    return true;
}

template <class T, std::size_t... I>
constexpr auto make_entries(std::index_sequence<I...>) {
    using Tuple = std::remove_cvref_t<decltype(T::json_fields)>;
    return std::array<FieldEntry, sizeof...(I)>{
        FieldEntry{std::get<I>(T::json_fields).key, reader_for<std::tuple_element_t<I, Tuple>>(),
                   &access_field<T, I>, (std::get<I>(T::json_fields).flags & required) != 0}...};
}

template <class T>
struct RecordTable {
    static constexpr std::size_t count =
        std::tuple_size_v<std::remove_cvref_t<decltype(T::json_fields)>>;
    static_assert(count <= 64, "a record holds at most 64 members");
    static constexpr auto entries = make_entries<T>(std::make_index_sequence<count>{});
    static constexpr std::uint64_t required_mask = [] {
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (entries[i].required) {
                mask |= std::uint64_t{1} << i;
            }
        }
        return mask;
    }();
    static constexpr bool has_form = requires { T::json_array_form; };
    static constexpr ArrayForm form = [] {
        if constexpr (has_form) {
            return ArrayForm{T::json_array_form};
        } else {
            return ArrayForm{0, 0};
        }
    }();
    static_assert(form.min <= form.max && form.max <= count, "array form longer than the record");
    static constexpr RecordDesc desc{entries.data(), count,    required_mask, has_form,
                                     form.min,       form.max, &after_read<T>};
};

template <class V>
void* append_element(void* list) {
    return &static_cast<V*>(list)->emplace_back();
}

template <class I>
bool read_integer(Reader& r, I& out, const Event& ev) {
    constexpr unsigned bits = sizeof(I) * 8;
    if (ev.kind == Event::Uint) {
        if (ev.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
            out = static_cast<I>(ev.u);
            return true;
        }
        return fail_integer(r, bits, std::is_signed_v<I>, ev);
    }
    if (ev.kind == Event::Int) {
        // The lexer reports only negative integers (and -0) this way.
        if constexpr (std::is_signed_v<I>) {
            if (ev.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                out = static_cast<I>(ev.i);
                return true;
            }
        } else {
            if (ev.i == 0) {
                out = 0;
                return true;
            }
        }
        return fail_integer(r, bits, std::is_signed_v<I>, ev);
    }
    return fail_integer(r, bits, std::is_signed_v<I>, ev);
}

template <class V>
bool read_value(Reader& r, void* target, Event& ev) {
    V& out = *static_cast<V*>(target);
    if constexpr (std::is_same_v<V, std::string>) {
        if (ev.kind != Event::String) {
            return fail_type(r, "a string", ev);
        }
        out = std::move(*ev.s);
        return true;
    } else if constexpr (std::is_same_v<V, bool>) {
        if (ev.kind != Event::Bool) {
            return fail_type(r, "a boolean", ev);
        }
        out = ev.b;
        return true;
    } else if constexpr (std::is_integral_v<V>) {
        return read_integer<V>(r, out, ev);
    } else if constexpr (std::is_same_v<V, double>) {
        switch (ev.kind) {
            case Event::Int:
                out = static_cast<double>(ev.i);
                return true;
            case Event::Uint:
                out = static_cast<double>(ev.u);
                return true;
            case Event::Float:
                out = ev.d;
                return true;
            default:
                return fail_type(r, "a number", ev);
        }
    } else if constexpr (is_optional<V>::value) {
        if (ev.kind == Event::Null) {
            out.reset();
            return true;
        }
        out.emplace();
        return read_value<typename V::value_type>(r, &*out, ev);
    } else if constexpr (is_vector<V>::value) {
        if (ev.kind != Event::Array) {
            return fail_type(r, "an array", ev);
        }
        out.clear();
        return push_list(r, &out, &read_value<typename V::value_type>, &append_element<V>);
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
        switch (ev.kind) {
            case Event::Null:
                out = nullptr;
                return true;
            case Event::Bool:
                out = ev.b;
                return true;
            case Event::Int:
                out = ev.i;
                return true;
            case Event::Uint:
                out = ev.u;
                return true;
            case Event::Float:
                out = ev.d;
                return true;
            case Event::String:
                out = std::move(*ev.s);
                return true;
            case Event::Object:
                out = nlohmann::json::object();
                return push_raw(r, &out, nullptr, nullptr);
            case Event::Array:
                out = nlohmann::json::array();
                return push_raw(r, &out, nullptr, nullptr);
        }
        return false;
    } else if constexpr (Record<V>) {
        using Table = RecordTable<V>;
        if (ev.kind == Event::Object) {
            out = V{};
            return push_record(r, Table::desc, &out);
        }
        if (ev.kind == Event::Array && Table::has_form) {
            out = V{};
            return push_positional(r, Table::desc, &out);
        }
        return fail_type(r, "an object", ev);
    } else {
        static_assert(always_false<V>, "no JSON reader for this member type");
    }
}

// ---------------------------------------------------------------------------------------------
// Writing.
template <class V>
nlohmann::ordered_json to_ordered(const V& value);

template <class T, std::size_t... I>
void write_fields(const T& value, nlohmann::ordered_json& out, std::index_sequence<I...>) {
    auto& object = out.get_ref<nlohmann::ordered_json::object_t&>();
    auto one = [&](const auto& f) {
        if (f.flags & skip_write) {
            return;
        }
        using F = std::remove_cvref_t<decltype(f)>;
        using C = typename field_traits<F>::codec;
        if constexpr (std::is_void_v<C>) {
            object.emplace_back(std::string(f.key), to_ordered(value.*(f.member)));
        } else {
            object.emplace_back(std::string(f.key), C::write(value.*(f.member)));
        }
    };
    (one(std::get<I>(T::json_fields)), ...);
}

template <class V>
nlohmann::ordered_json to_ordered(const V& value) {
    if constexpr (std::is_same_v<V, nlohmann::ordered_json>) {
        return value;
    } else if constexpr (std::is_same_v<V, nlohmann::json>) {
        return nlohmann::ordered_json(value);
    } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, bool> ||
                         std::is_arithmetic_v<V>) {
        return nlohmann::ordered_json(value);
    } else if constexpr (is_optional<V>::value) {
        return value ? to_ordered(*value) : nlohmann::ordered_json(nullptr);
    } else if constexpr (is_vector<V>::value) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        auto& array = out.get_ref<nlohmann::ordered_json::array_t&>();
        array.reserve(value.size());
        for (const auto& element : value) {
            array.push_back(to_ordered(element));
        }
        return out;
    } else if constexpr (Record<V>) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        constexpr std::size_t count =
            std::tuple_size_v<std::remove_cvref_t<decltype(V::json_fields)>>;
        write_fields(value, out, std::make_index_sequence<count>{});
        return out;
    } else {
        static_assert(always_false<V>, "no JSON writer for this member type");
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Public operations.

// Reads one document holding a T (a record, std::optional, std::vector, scalar or
// nlohmann::json) under the strict rules above. Bytes and text are read alike; every string must
// be valid UTF-8.
template <class T>
std::expected<T, Error> read(std::string_view text) {
    T value{};
    if (auto error = detail::run(text, &detail::read_value<T>, &value)) {
        return std::unexpected(std::move(*error));
    }
    return value;
}

// A strictly read untyped value (repeated keys inside it: the later one counts).
inline std::expected<nlohmann::json, Error> parse(std::string_view text) {
    return read<nlohmann::json>(text);
}

// The typed value as an ordered JSON value (keys in declaration order).
template <class T>
nlohmann::ordered_json to_ordered(const T& value) {
    return detail::to_ordered(value);
}

// The typed value as an untyped JSON value (keys sorted by their bytes).
template <class T>
nlohmann::json to_untyped(const T& value) {
    return nlohmann::json(detail::to_ordered(value));
}

// JSON text: compact, or two-space indented; never a trailing newline. Invalid UTF-8 in a string
// is written as U+FFFD instead of failing.
std::string dump(const nlohmann::ordered_json& value, Style style = Style::Compact);
std::string dump(const nlohmann::json& value, Style style = Style::Compact);

template <class T>
std::string write(const T& value, Style style = Style::Compact) {
    return dump(detail::to_ordered(value), style);
}

}  // namespace zilvo::json
