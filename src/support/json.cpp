/*
 * Turns JSON text into typed values in a single streaming pass and turns JSON values back into
 * text. The parser reports events to a reader, which keeps a stack of frames, one per open
 * container being filled, and hands each value to a conversion function taken from the root, a
 * record description or a list frame. Those functions call back into the reader to open a frame
 * for a nested container or to record a fault. The first fault stops the pass, and its path is
 * taken from the frames at that moment. Only then is the text parsed a second time, up to the same
 * event number, to find the byte offset, so good input pays nothing for offsets.
 */
#include "support/json.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <iterator>

namespace zilvo::json {

// An empty path means the root value and is shown as "/": the text null read where an array is
// wanted gives "expected an array, got null at / (byte 4)".
std::string Error::detail() const {
    return fmt::format("{} at {} (byte {})", reason, path.empty() ? "/" : path, offset);
}

std::string Error::message() const {
    return "json error: " + detail();
}

namespace detail {

namespace {

// Escapes a key as JSON Pointer requires, so that a slash inside a key is not taken for a step
// down. The key "a/b~c" becomes "a~1b~0c".
std::string pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// The three number kinds share one name, because the split between them comes from the parser and
// means nothing to the reader of an error text.
std::string_view kind_name(Event::Kind kind) {
    switch (kind) {
        case Event::Null:
            return "null";
        case Event::Bool:
            return "a boolean";
        case Event::Int:
        case Event::Uint:
        case Event::Float:
            return "a number";
        case Event::String:
            return "a string";
        case Event::Object:
            return "an object";
        case Event::Array:
            return "an array";
    }
    // Reached only by a value outside the enumeration; without it the function would end without a
    // result.
    return "a value";
}

// Walks the input like a pointer while publishing how far it got; used only to find the byte
// offset of a fault after the fast pass has stopped.
struct TrackingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    // Points to a variable outside the iterator. The parser works on its own copies of the
    // iterator, so a position kept only inside it would be lost to the caller.
    const char** published = nullptr;

    reference operator*() const { return *at; }
    TrackingIterator& operator++() {
        ++at;
        *published = at;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

// Replays the document and stops at the given event, to learn where that event ended.
class OffsetProbe {
  public:
    // Events are numbered from 1, in the order in which Reader counts them.
    explicit OffsetProbe(std::uint64_t stop_at) : stop_at_(stop_at) {}

    bool null() { return step(); }
    bool boolean(bool) { return step(); }
    bool number_integer(std::int64_t) { return step(); }
    bool number_unsigned(std::uint64_t) { return step(); }
    bool number_float(double, const std::string&) { return step(); }
    bool string(std::string&) { return step(); }
    bool binary(nlohmann::json::binary_t&) { return step(); }
    bool start_object(std::size_t) { return step(); }
    bool key(std::string&) { return step(); }
    bool end_object() { return step(); }
    bool start_array(std::size_t) { return step(); }
    bool end_array() { return step(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) {
        return false;
    }

  private:
    // Returns false on the event numbered stop_at_, which makes the parser stop right there. With
    // stop_at_ 3 the first two events pass and the third ends the replay.
    bool step() { return ++events_ < stop_at_; }

    std::uint64_t stop_at_;
    std::uint64_t events_ = 0;
};

// Returns how many bytes the parser had consumed when it delivered the given event. In {"a":true}
// the object start is event 1, the key event 2 and the boolean event 3, so a fault in the boolean
// gives 9, the offset just behind "true". This holds only while Reader adds exactly one to its
// count per event, failing events included.
std::size_t offset_of_event(std::string_view text, std::uint64_t event) {
    const char* reached = text.data();
    OffsetProbe probe(event);
    TrackingIterator first{text.data(), &reached};
    TrackingIterator last{text.data() + text.size(), &reached};
    nlohmann::json::sax_parse(first, last, &probe);
    return static_cast<std::size_t>(reached - text.data());
}

}  // namespace

// Receives the parser's events and routes each value to the place it belongs. A frame is pushed
// while the start event of its container is handled and popped by the matching end event, so the
// top frame always describes the innermost container being filled. Skipped containers get no
// frame, and containers inside a raw value are tracked in raw_stack_ instead.
class Reader {
  public:
    struct Frame {
        enum Kind : std::uint8_t { Record, Positional, List, Raw } kind;
        bool has_key = false;     // Record: the values now read belong to member `index`
        std::uint32_t index = 0;  // Record: current member; Positional, List: values so far
        // One bit per member, bit i for fields[i]. A record description can therefore hold at most
        // 64 members, since a wider shift is undefined.
        std::uint64_t seen = 0;
        void* target = nullptr;
        const RecordDesc* desc = nullptr;  // Record, Positional
        ValueFn element = nullptr;         // List
        AccessFn append = nullptr;         // List
        FinishFn finish = nullptr;         // Raw: converts the collected value into final_target
        void* final_target = nullptr;
    };

    Reader(ValueFn root, void* target) : root_(root), root_target_(target) {}

    // SAX interface.
    bool null() {
        Event ev{Event::Null};
        return value(ev);
    }
    bool boolean(bool b) {
        Event ev{Event::Bool};
        ev.b = b;
        return value(ev);
    }
    bool number_integer(std::int64_t i) {
        Event ev{Event::Int};
        ev.i = i;
        return value(ev);
    }
    bool number_unsigned(std::uint64_t u) {
        Event ev{Event::Uint};
        ev.u = u;
        return value(ev);
    }
    bool number_float(double d, const std::string& token) {
        Event ev{Event::Float};
        ev.d = d;
        // Event has one string pointer for both uses, hence the cast. The token of a number may
        // only be read, to quote it in an error text; only the string of a String event may be
        // moved from.
        ev.s = const_cast<std::string*>(&token);
        return value(ev);
    }
    bool string(std::string& s) {
        Event ev{Event::String};
        ev.s = &s;
        return value(ev);
    }
    bool binary(nlohmann::json::binary_t&) { return fail_now("binary values are not JSON"); }
    bool start_object(std::size_t) {
        // Counted before the value is routed, so the limit also covers containers inside skipped
        // and raw values, which push no frame of their own.
        if (++depth_ > kMaxDepth) {
            return too_deep();
        }
        Event ev{Event::Object};
        return value(ev);
    }
    bool start_array(std::size_t) {
        if (++depth_ > kMaxDepth) {
            return too_deep();
        }
        Event ev{Event::Array};
        return value(ev);
    }
    bool key(std::string& k);
    bool end_object();
    bool end_array();
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
        std::string_view what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; keep its own message.
        if (auto close = what.find("] ");
            !what.empty() && what.front() == '[' && close != std::string_view::npos) {
            what.remove_prefix(close + 2);
        }
        // The parser gives the position of a syntax fault itself, so result() takes it from here
        // and needs no replay.
        syntax_ = true;
        offset_ = position;
        return fail_now(std::string(what));
    }

    // Used by the templates.
    Frame& push(Frame::Kind kind, void* target);
    bool push_list(void* list, ValueFn element, AccessFn append);
    bool push_raw(nlohmann::json* value, FinishFn finish, void* target);
    nlohmann::json& scratch() { return scratch_; }
    // Keeps the first fault only and takes the path at once, because the frames change afterwards.
    // Callers that want the fault placed on an enclosing value must adjust or pop their frame
    // before the call. Always returns false, so it can be returned straight to the parser, which
    // then stops.
    bool fail_now(std::string reason) {
        if (!failed_) {
            failed_ = true;
            reason_ = std::move(reason);
            path_ = current_path();
        }
        return false;
    }

    std::optional<Error> result(std::string_view text, bool parsed);

  private:
    bool too_deep() {
        // The start event never reaches value(), which would have counted it. Without this the
        // replay would stop one event early.
        ++events_;
        return fail_now(fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    bool value(Event& ev);
    bool raw_value(Frame& frame, Event& ev);
    bool raw_close();
    std::string current_path() const;

    ValueFn root_;
    void* root_target_;
    // A fixed array, so references to a frame stay valid when a conversion function pushes another
    // one.
    std::array<Frame, kMaxDepth + 1> frames_{};
    std::size_t top_ = 0;         // frames in use
    std::size_t depth_ = 0;       // containers open, skipped ones included
    std::size_t skip_depth_ = 0;  // containers open inside a skipped value
    bool skip_next_ = false;      // the next value belongs to an unknown key
    std::uint64_t events_ = 0;
    // Raw values: the open containers, innermost last, and the key waiting for its value.
    std::vector<nlohmann::json*> raw_stack_;
    // One key is enough for any depth: it is used up when its value's slot is made, before a
    // nested object can bring keys of its own.
    std::string raw_key_;
    nlohmann::json scratch_;

    bool failed_ = false;
    bool syntax_ = false;
    std::string reason_;
    std::string path_;
    std::size_t offset_ = 0;
};

// Sends one value, or the start of a container, to its destination. The count goes up before
// anything can fail, so events_ names the failing event.
bool Reader::value(Event& ev) {
    ++events_;
    // The value of an unknown key is dropped. A scalar ends the skipping at once; a container
    // raises skip_depth_, and everything inside is ignored until its end event brings the depth
    // back to 0.
    if (skip_depth_ > 0 || skip_next_) {
        skip_next_ = false;
        if (ev.kind == Event::Object || ev.kind == Event::Array) {
            ++skip_depth_;
        }
        return true;
    }
    // No frame exists yet, so this is the document's outermost value. A scalar root is finished
    // here without a frame ever being pushed.
    if (top_ == 0) {
        return root_(*this, root_target_, ev);
    }
    Frame& frame = frames_[top_ - 1];
    switch (frame.kind) {
        case Frame::Record: {
            // Values of unknown keys were skipped above, so this one belongs to member `index`.
            const FieldEntry& entry = frame.desc->fields[frame.index];
            return entry.read(*this, entry.access(frame.target), ev);
        }
        case Frame::Positional: {
            const RecordDesc& desc = *frame.desc;
            if (frame.index >= desc.array_max) {
                // Counts the surplus value too, so the path points at it: with array_max 2 the
                // third value raises index from 2 to 3 and the path ends in "/2".
                ++frame.index;
                return fail_now(
                    fmt::format("array form holds more than {} values", desc.array_max));
            }
            const FieldEntry& entry = desc.fields[frame.index++];
            // The index has already moved on, so the bit for this value is one below it.
            frame.seen |= std::uint64_t{1} << (frame.index - 1);
            return entry.read(*this, entry.access(frame.target), ev);
        }
        case Frame::List: {
            // Raised before the element is read, because paths show index - 1: a fault in the
            // first element is reported under "/0".
            ++frame.index;
            return frame.element(*this, frame.append(frame.target), ev);
        }
        case Frame::Raw:
            return raw_value(frame, ev);
    }
    return false;
}

// Stores a value in the innermost open container of a raw value. That container must already be an
// object or an array: its type decides how the slot is made, and get_ref throws on anything else.
bool Reader::raw_value(Frame&, Event& ev) {
    nlohmann::json* parent = raw_stack_.back();
    nlohmann::json* slot;
    if (parent->is_object()) {
        slot = &(*parent)[raw_key_];  // a repeated key: the later value counts
    } else {
        // Growing the array may move its elements. No pointer in raw_stack_ suffers, since an
        // array only grows while it is the innermost open container and none of its elements is on
        // the stack.
        parent->get_ref<nlohmann::json::array_t&>().emplace_back();
        slot = &parent->back();
    }
    switch (ev.kind) {
        case Event::Null:
            *slot = nullptr;
            break;
        case Event::Bool:
            *slot = ev.b;
            break;
        case Event::Int:
            *slot = ev.i;
            break;
        case Event::Uint:
            *slot = ev.u;
            break;
        case Event::Float:
            *slot = ev.d;
            break;
        case Event::String:
            *slot = std::move(*ev.s);
            break;
        case Event::Object:
            *slot = nlohmann::json::object();
            // The slot becomes the parent of the values that follow, until raw_close() takes it
            // off again.
            raw_stack_.push_back(slot);
            break;
        case Event::Array:
            *slot = nlohmann::json::array();
            raw_stack_.push_back(slot);
            break;
    }
    return true;
}

// Finds the member a key names and makes it the target of the next value, or marks that value for
// skipping when the record has no such member.
bool Reader::key(std::string& k) {
    ++events_;
    if (skip_depth_ > 0) {
        return true;
    }
    Frame& frame = frames_[top_ - 1];
    if (frame.kind == Frame::Raw) {
        raw_key_ = std::move(k);
        return true;
    }
    // Only records receive keys outside raw and skipped values.
    const RecordDesc& desc = *frame.desc;
    // Keys usually come in declaration order: try the one after the last first.
    const std::size_t start = frame.index + 1 < desc.count ? frame.index + 1 : 0;
    // For members a, b, c given in that order each key matches on the first comparison. A fresh
    // record holds the largest 32-bit index, so adding 1 wraps to 0 and the search begins at the
    // first member.
    std::size_t i = start;
    // Cleared first, so that a fault inside the value of an unknown key is not reported under the
    // member read before.
    frame.has_key = false;
    if (desc.count > 0) {
        do {
            const std::string_view name = desc.fields[i].key;
            if (name.size() == k.size() && std::memcmp(name.data(), k.data(), k.size()) == 0) {
                const std::uint64_t bit = std::uint64_t{1} << i;
                frame.index = static_cast<std::uint32_t>(i);
                if (frame.seen & bit) {
                    frame.has_key = true;  // so the path names the repeated key
                    return fail_now(fmt::format("key \"{}\" given twice", k));
                }
                frame.seen |= bit;
                frame.has_key = true;
                return true;
            }
            if (++i == desc.count) {
                i = 0;
            }
        } while (i != start);
    }
    skip_next_ = true;
    return true;
}

// Closes an object: a skipped one only lowers the counts, a raw one goes to raw_close(), and a
// record is checked for missing members before its after function runs.
bool Reader::end_object() {
    ++events_;
    --depth_;
    if (skip_depth_ > 0) {
        --skip_depth_;
        return true;
    }
    Frame& frame = frames_[top_ - 1];
    if (frame.kind == Frame::Raw) {
        return raw_close();
    }
    const RecordDesc& desc = *frame.desc;
    frame.has_key = false;  // faults found now belong to the record as a whole
    // The bits required but not seen. With a mask of 0b101 and seen 0b001 the result is 0b100, so
    // the third member is named. When several are missing, the first in declaration order is
    // reported.
    if (const std::uint64_t missing = desc.required_mask & ~frame.seen) {
        for (std::size_t i = 0; i < desc.count; ++i) {
            if (missing & (std::uint64_t{1} << i)) {
                return fail_now(fmt::format("required key \"{}\" is missing", desc.fields[i].key));
            }
        }
    }
    // The frame is still in place while this runs, so a fault it raises carries the path of this
    // record.
    if (!desc.after(*this, frame.target)) {
        return false;
    }
    --top_;
    return true;
}

bool Reader::end_array() {
    ++events_;
    --depth_;
    if (skip_depth_ > 0) {
        --skip_depth_;
        return true;
    }
    Frame& frame = frames_[top_ - 1];
    if (frame.kind == Frame::Raw) {
        return raw_close();
    }
    if (frame.kind == Frame::Positional) {
        const RecordDesc& desc = *frame.desc;
        if (frame.index < desc.array_min) {
            // Saved before the index is reset, because the error text needs the real count.
            const std::size_t got = frame.index;
            frame.index = 0;
            --top_;  // the fault is the array as a whole
            std::string reason =
                desc.array_min == desc.array_max
                    ? fmt::format("invalid length {}: array form needs {} values", got,
                                  desc.array_min)
                    : fmt::format("invalid length {}: array form needs {} to {} values", got,
                                  desc.array_min, desc.array_max);
            return fail_now(std::move(reason));
        }
        // A long enough array can still lack a required value behind array_min: with array_min 1
        // and a required second member, one value passes the length check and fails here.
        if (const std::uint64_t missing = desc.required_mask & ~frame.seen) {
            for (std::size_t i = 0; i < desc.count; ++i) {
                if (missing & (std::uint64_t{1} << i)) {
                    --top_;
                    return fail_now(
                        fmt::format("required value \"{}\" is missing", desc.fields[i].key));
                }
            }
        }
        // With index 0 a positional frame adds nothing to the path, so a fault from the after
        // function is not blamed on the last value.
        frame.index = 0;  // faults found now belong to the array as a whole
        if (!desc.after(*this, frame.target)) {
            return false;
        }
    }
    --top_;
    return true;
}

// Ends one container of a raw value. Only when the outermost one closes is the collected value
// complete; then its frame is popped and the value converted.
bool Reader::raw_close() {
    raw_stack_.pop_back();
    if (!raw_stack_.empty()) {
        return true;
    }
    Frame& frame = frames_[top_ - 1];
    // Popped before finish runs, so that a fault in the conversion gets the path of the place the
    // value was read for. The slot in the array keeps its contents, so the frame's fields can
    // still be read below.
    --top_;
    // Without a finish function the collected value simply stays in the target it was built in.
    if (frame.finish != nullptr) {
        return frame.finish(*this, frame.final_target, *static_cast<nlohmann::json*>(frame.target));
    }
    return true;
}

Reader::Frame& Reader::push(Frame::Kind kind, void* target) {
    // depth_ bounds top_, so the frame array cannot overflow.
    Frame& frame = frames_[top_++];
    // Overwrites everything a former frame left in this slot, above all its seen bits and has_key.
    frame = Frame{kind};
    frame.index = kind == Frame::Record ? std::numeric_limits<std::uint32_t>::max() : 0;
    frame.target = target;
    return frame;
}

bool Reader::push_list(void* list, ValueFn element, AccessFn append) {
    Frame& frame = push(Frame::List, list);
    frame.element = element;
    frame.append = append;
    return true;
}

// Begins collecting a container as a plain JSON value. The reader has only one raw stack, which is
// cleared here, so one raw value at a time can be collected.
bool Reader::push_raw(nlohmann::json* value, FinishFn finish, void* target) {
    Frame& frame = push(Frame::Raw, value);
    frame.finish = finish;
    frame.final_target = target;
    raw_stack_.clear();
    raw_stack_.push_back(value);
    return true;
}

// Builds a JSON Pointer from the open frames, outermost first. A list being read at its third
// element inside member "items" gives "/items/2". Frames that have no current member or value add
// nothing, and raw frames never do, so a fault within a raw value is placed on the whole of it.
std::string Reader::current_path() const {
    std::string path;
    for (std::size_t i = 0; i < top_; ++i) {
        const Frame& frame = frames_[i];
        switch (frame.kind) {
            case Frame::Record:
                if (frame.has_key) {
                    const RecordDesc& desc = *frame.desc;
                    path += '/';
                    path += pointer_token(desc.fields[frame.index].key);
                }
                break;
            case Frame::Positional:
            case Frame::List:
                if (frame.index > 0) {
                    path += fmt::format("/{}", frame.index - 1);
                }
                break;
            case Frame::Raw:
                break;
        }
    }
    return path;
}

// Gives no error when the pass succeeded. Otherwise it moves the stored texts out, so it can be
// called only once per pass. A fault found by a conversion is located by replaying the text, which
// must be the same text that was parsed.
std::optional<Error> Reader::result(std::string_view text, bool parsed) {
    if (parsed && !failed_) {
        return std::nullopt;
    }
    Error error;
    error.path = std::move(path_);
    error.reason = failed_ ? std::move(reason_) : std::string("unreadable JSON");
    error.offset = syntax_ ? offset_ : offset_of_event(text, events_);
    return error;
}

// This and the next few functions give the conversion functions access to the reader without its
// definition. They return true so that a conversion can end with the call.
bool push_record(Reader& r, const RecordDesc& desc, void* target) {
    r.push(Reader::Frame::Record, target).desc = &desc;
    return true;
}

bool push_positional(Reader& r, const RecordDesc& desc, void* target) {
    r.push(Reader::Frame::Positional, target).desc = &desc;
    return true;
}

bool push_list(Reader& r, void* list, ValueFn element, AccessFn append) {
    return r.push_list(list, element, append);
}

bool push_raw(Reader& r, nlohmann::json* value, FinishFn finish, void* target) {
    return r.push_raw(value, finish, target);
}

nlohmann::json& scratch(Reader& r) {
    return r.scratch();
}

bool fail(Reader& r, std::string reason) {
    return r.fail_now(std::move(reason));
}

bool fail_type(Reader& r, std::string_view expected, const Event& ev) {
    return r.fail_now(fmt::format("expected {}, got {}", expected, kind_name(ev.kind)));
}

// Tells three cases apart: an integer that does not fit, a number that is no integer, and a value
// that is no number. For example -1 read into 8 unsigned bits gives "-1 is out of range for an
// unsigned 8-bit integer".
bool fail_integer(Reader& r, unsigned bits, bool is_signed, const Event& ev) {
    const char* sign = is_signed ? "a signed" : "an unsigned";
    switch (ev.kind) {
        case Event::Int:
            return r.fail_now(
                fmt::format("{} is out of range for {} {}-bit integer", ev.i, sign, bits));
        case Event::Uint:
            return r.fail_now(
                fmt::format("{} is out of range for {} {}-bit integer", ev.u, sign, bits));
        case Event::Float:
            // The lexer hands integers beyond 64 bits over as floating-point numbers.
            if (ev.s->find_first_of(".eE") == std::string::npos) {
                // The token is quoted rather than the double, which would have lost digits.
                // 18446744073709551616 has no point or exponent and lands here, while 1.5 and 1e3
                // are called not an integer.
                return r.fail_now(
                    fmt::format("{} is out of range for {} {}-bit integer", *ev.s, sign, bits));
            }
            return r.fail_now(fmt::format("{} is not an integer", *ev.s));
        default:
            return r.fail_now(
                fmt::format("expected {} {}-bit integer, got {}", sign, bits, kind_name(ev.kind)));
    }
}

// Parses the text into target, whose type must be the one root expects. On failure the target may
// already be partly filled, since values are stored as they arrive.
std::optional<Error> run(std::string_view text, ValueFn root, void* target) {
    Reader reader(root, target);
    // The parser would skip the mark silently, so it has to be refused before parsing. The size is
    // tested first to keep the comparison inside the text.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
        return Error{"", "byte-order mark before the value", 0};
    }
    // The lexer would take a NUL byte for the end of the input; JSON allows none anywhere.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return Error{"", "NUL byte in the text", nul};
    }
    const char* begin = text.data();
    const char* end = begin + text.size();
    const bool parsed = nlohmann::json::sax_parse(begin, end, &reader);
    return reader.result(text, parsed);
}

}  // namespace detail

namespace {

template <class Json>
std::string dump_any(const Json& value, Style style) {
    // An indent of -1 writes everything on one line. Non-ASCII characters are written as they are,
    // and invalid UTF-8 is replaced by U+FFFD, where the library's default would throw.
    return value.dump(style == Style::Indented ? 2 : -1, ' ', false,
                      nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Members come out in the order they were inserted, whereas the overload for plain json writes
// them sorted by key.
std::string dump(const nlohmann::ordered_json& value, Style style) {
    return dump_any(value, style);
}

std::string dump(const nlohmann::json& value, Style style) {
    return dump_any(value, style);
}

}  // namespace zilvo::json
