/*
 * Compiles patterns with PCRE2 and runs searches and replacements over byte strings, handing
 * failures back as values. A pattern is compiled twice: once as written, so that errors point into
 * the caller's text, and once with its word and space escapes rewritten by unicode_pattern. The
 * result sits in a shared Compiled that matching only reads, while match data and context are made
 * anew for each call. Both find and replace_all go through Compiled::run, which picks JIT or
 * interpreter, and both honour a match limit kept per thread.
 */
#include "support/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

namespace zilvo::regex {

namespace {

// PCRE2 answers with a negative length when it does not know the code or the text does not fit;
// the bare number then stands in for the message.
std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) {
        return fmt::format("PCRE2 error {}", code);
    }
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Zero means that no limit was set. Being thread-local, it affects just the matches run by the
// thread that set it.
thread_local std::uint32_t thread_match_limit = 0;

struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
using MatchContext = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;

// The thread's match limit as a match context, or none for PCRE2's defaults.
MatchContext limited_context() {
    if (thread_match_limit == 0) {
        return nullptr;
    }
    // If the context cannot be created, the null result makes the match run with PCRE2's default
    // limit.
    MatchContext context(pcre2_match_context_create(nullptr));
    if (context) {
        pcre2_set_match_limit(context.get(), thread_match_limit);
    }
    return context;
}

// No copy is made and no NUL is added, so callers pass the length alongside or hand in a
// terminated string.
PCRE2_SPTR as_pcre2(std::string_view text) {
    return reinterpret_cast<PCRE2_SPTR>(text.data());
}

// Unicode's word characters (UTS #18): PCRE2 10.42 leaves marks and most connector punctuation
// out of its \w and takes in other numbers such as "²", and its \s takes in U+180E.
constexpr std::string_view kWordSet = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";

// The pattern with \w, \W, \b, \B, \s and \S spelled out by Unicode properties. Escapes are
// followed through literal spans (\Q...\E), character classes (where \b is a backspace and stays)
// and comments; everything else is copied unchanged.
std::string unicode_pattern(std::string_view p) {
    const std::string word = "[" + std::string(kWordSet) + "]";
    // Lookarounds consume nothing, as \b must. In "a b", offset 1 has a word character behind and
    // none ahead, so the first branch holds; offset 0 has none behind and one ahead, so the second
    // does.
    const std::string boundary =
        "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
    const std::string inside =
        "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
    std::string out;
    out.reserve(p.size() * 2);
    bool in_class = false;
    std::size_t class_body = 0;  // where a "]" would close the class
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char next = p[i + 1];
            // Text between \Q and \E is literal, so a \w in it must stay as it is. Without an \E
            // the span runs to the end of the pattern.
            if (next == 'Q') {
                const std::size_t end = p.find("\\E", i + 2);
                const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
                out.append(p.substr(i, stop - i));
                i = stop;
                continue;
            }
            std::string_view replacement;
            // Owns the text that `replacement` views, so it has to live until the append below.
            std::string scratch;
            switch (next) {
                case 's':
                    replacement = "\\p{White_Space}";
                    break;
                case 'S':
                    replacement = "\\P{White_Space}";
                    break;
                case 'w':
                    // Inside a class the bare properties join the members already there: [\w-]
                    // becomes [, the set, then -]. Outside, the set needs brackets of its own.
                    scratch = in_class ? std::string(kWordSet) : word;
                    replacement = scratch;
                    break;
                case 'W':
                    // Inside a class the negation of the whole set cannot be listed as members:
                    // joining the negated properties would match nearly everything. The escape is
                    // left to PCRE2.
                    if (!in_class) {
                        scratch = "[^" + std::string(kWordSet) + "]";
                        replacement = scratch;
                    }
                    break;
                case 'b':
                    if (!in_class) {
                        replacement = boundary;
                    }
                    break;
                case 'B':
                    if (!in_class) {
                        replacement = inside;
                    }
                    break;
                default:
                    break;
            }
            if (replacement.empty()) {
                out.append(p.substr(i, 2));
            } else {
                out.append(replacement);
            }
            i += 2;
            continue;
        }
        if (in_class) {
            // A POSIX name such as [:alpha:] is copied whole, or its "]" would be taken for the
            // end of the class.
            if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
                const std::size_t end = p.find(":]", i + 2);
                const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
                out.append(p.substr(i, stop - i));
                i = stop;
                continue;
            }
            // In []a] class_body is 1, so the "]" at 1 is a member and the one at 3 closes the
            // class; in [^]a] class_body is 2.
            if (c == ']' && i > class_body) {
                in_class = false;
            }
            out.push_back(c);
            ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out.push_back(c);
            ++i;
            if (i < p.size() && p[i] == '^') {
                out.push_back(p[i++]);
            }
            // A "]" right at the start is a literal member, not the end.
            class_body = i;
            continue;
        }
        // A comment ends at the first ")". Skipping it whole keeps a "[" in it from opening a
        // class.
        if (p.substr(i, 3) == "(?#") {
            const std::size_t end = p.find(')', i);
            const std::size_t stop = end == std::string_view::npos ? p.size() : end + 1;
            out.append(p.substr(i, stop - i));
            i = stop;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

}  // namespace

// Owns the compiled code and frees it when the last Regex sharing it goes away.
struct Regex::Compiled {
    pcre2_code* code = nullptr;
    bool jit = false;
    ~Compiled() { pcre2_code_free(code); }

    // Runs `call` with the JIT where there is one; a pattern that outgrows the JIT's stack is run
    // again by the interpreter, which has no such limit.
    template <class Call>
    int run(Call&& call) const {
        // `call` may run twice, so it must set up again whatever a first run has changed.
        if (thread_match_limit != 0) {
            return call(static_cast<std::uint32_t>(PCRE2_NO_JIT));
        }
        const int rc = call(0u);
        if (jit && rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            return call(static_cast<std::uint32_t>(PCRE2_NO_JIT));
        }
        return rc;
    }
};

std::expected<Regex, Error> Regex::compile(std::string_view pattern, Options options) {
    // PCRE2_MATCH_INVALID_UTF is what lets a subject with broken UTF-8 be searched instead of
    // being refused; the pattern itself must still be valid UTF-8.
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (options.case_insensitive) {
        flags |= PCRE2_CASELESS;
    }
    // Syntax errors are reported against the pattern as written, not the spelled-out one.
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(as_pcre2(pattern), pattern.size(), flags, &error, &offset, nullptr);
    if (code == nullptr) {
        return std::unexpected(Error{fmt::format("invalid pattern \"{}\" at offset {}: {}", pattern,
                                                 offset, pcre2_message(error))});
    }
    // The first compilation served only to check the syntax; the code used for matching comes from
    // the rewritten pattern.
    pcre2_code_free(code);
    const std::string spelled = unicode_pattern(pattern);
    code = pcre2_compile(as_pcre2(spelled), spelled.size(), flags, &error, &offset, nullptr);
    // The offset is left out here because it would count bytes of the rewritten pattern, which the
    // caller never saw.
    if (code == nullptr) {
        return std::unexpected(
            Error{fmt::format("cannot compile \"{}\": {}", pattern, pcre2_message(error))});
    }
    auto compiled = std::make_shared<Compiled>();
    compiled->code = code;
    // A failure here is no error: `jit` stays false and pcre2_match interprets the pattern.
    compiled->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    return Regex(std::string(pattern), std::move(compiled));
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
    // PCRE2 wants a NUL-terminated name, which a string_view does not promise. An unknown name and
    // one shared by several groups both give a negative number, hence nullopt.
    const std::string terminated(name);
    const int number = pcre2_substring_number_from_name(compiled_->code, as_pcre2(terminated));
    if (number < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(number);
}

// An empty match counts as a match, and a failed search stays an error instead of turning into
// false.
std::expected<bool, Error> Regex::is_match(std::string_view subject) const {
    auto found = find(subject);
    if (!found) {
        return std::unexpected(found.error());
    }
    return found->has_value();
}

std::expected<std::optional<Match>, Error> Regex::find(std::string_view subject,
                                                       std::size_t start) const {
    // A start past the end is "no match", not an error. A start equal to the size is still
    // searched, since patterns such as $ can match there.
    if (start > subject.size()) {
        return std::optional<Match>();
    }
    // Match data per call: the compiled pattern is shared, the scratch space is not.
    MatchData data(pcre2_match_data_create_from_pattern(compiled_->code, nullptr));
    if (!data) {
        return std::unexpected(Error{"out of memory for a match"});
    }
    const MatchContext context = limited_context();
    const int rc = compiled_->run([&](std::uint32_t extra) {
        return pcre2_match(compiled_->code, as_pcre2(subject), subject.size(), start, extra,
                           data.get(), context.get());
    });
    if (rc == PCRE2_ERROR_NOMATCH) {
        return std::optional<Match>();
    }
    if (rc < 0) {
        return std::unexpected(Error{"matching failed: " + pcre2_message(rc)});
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    std::uint32_t groups = 0;
    pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    Match match;
    match.whole = Span{ovector[0], ovector[1]};
    for (std::uint32_t i = 1; i <= groups; ++i) {
        // rc is one more than the highest group that took part. For (a)|(b)|(c) on "b" it is 3:
        // group 1 is unset, group 2 is 0 to 1, and group 3 is not below rc, so its slot is not
        // read.
        if (static_cast<int>(i) < rc && ovector[2 * i] != PCRE2_UNSET) {
            match.groups.emplace_back(Span{ovector[2 * i], ovector[2 * i + 1]});
        } else {
            match.groups.emplace_back(std::nullopt);
        }
    }
    return match;
}

std::expected<std::string, Error> Regex::replace_all(std::string_view subject,
                                                     std::string_view replacement) const {
    const std::uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    MatchData data(pcre2_match_data_create_from_pattern(compiled_->code, nullptr));
    if (!data) {
        return std::unexpected(Error{"out of memory for a match"});
    }
    const MatchContext context = limited_context();
    // A first guess that spares most calls a second run: 1000 bytes of subject get 1000 + 250 + 64
    // = 1314.
    std::string output(subject.size() + subject.size() / 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = output.size();
        const int rc = compiled_->run([&](std::uint32_t extra) {
            // PCRE2 overwrites `length` on each run, so it must hold the buffer's size again
            // before the interpreter's retry too.
            length = output.size();
            return pcre2_substitute(compiled_->code, as_pcre2(subject), subject.size(), 0,
                                    options | extra, data.get(), context.get(),
                                    as_pcre2(replacement), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
        });
        // rc is the number of replacements; with 0 the output is the subject unchanged. `length`
        // does not count the final NUL, so resizing drops it and the spare space.
        if (rc >= 0) {
            output.resize(length);
            return output;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) {
            return std::unexpected(Error{
                fmt::format("cannot replace with \"{}\": {}", replacement, pcre2_message(rc))});
        }
        // With OVERFLOW_LENGTH, `length` now holds the size needed (with the final NUL).
        output.assign(length, '\0');
    }
    return std::unexpected(Error{"cannot replace: output size changed between attempts"});
}

void set_thread_match_limit(std::uint32_t limit) {
    thread_match_limit = limit;
}

}  // namespace zilvo::regex
