#pragma once

// Regular expressions on PCRE2: compiled once, shared read-only by any number of threads.
//
// Patterns are compiled in UTF mode with Unicode properties, and `(?i)` folds case by Unicode
// rules. `\s` is Unicode's White_Space; `\w`, `\b` and `\B` follow Unicode's word characters
// (letters, marks, decimal digits, connector punctuation, joiners), which PCRE2 by itself only
// approximates (`\W` inside a character class keeps PCRE2's meaning). Alternation is
// leftmost-first and quantifiers greedy. Subjects may hold invalid UTF-8: such bytes never match
// anything but are kept as they are. The pattern is JIT-compiled where the platform allows it,
// else interpreted.
//
// Replacement texts insert groups by number or name: "$1", "${1}", "$name", "${name}"; "$$" is a
// dollar sign. A group that did not take part in the match inserts nothing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zilvo::regex {

struct Error {
    std::string message;
    std::string display() const { return "regex: " + message; }
};

struct Options {
    bool case_insensitive = false;
};

// Byte offsets into the subject.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
};

struct Match {
    Span whole;
    // Group 1 onwards; nullopt for a group that did not take part.
    std::vector<std::optional<Span>> groups;
};

class Regex {
  public:
    static std::expected<Regex, Error> compile(std::string_view pattern, Options options = {});

    const std::string& pattern() const { return pattern_; }
    // The number of a named group.
    std::optional<std::size_t> group_number(std::string_view name) const;

    std::expected<bool, Error> is_match(std::string_view subject) const;
    // The leftmost match starting at or after byte `start`.
    std::expected<std::optional<Match>, Error> find(std::string_view subject,
                                                    std::size_t start = 0) const;
    // Every match, left to right and without overlaps, replaced by `replacement` with its groups
    // put in.
    std::expected<std::string, Error> replace_all(std::string_view subject,
                                                  std::string_view replacement) const;

  private:
    struct Compiled;
    Regex(std::string pattern, std::shared_ptr<const Compiled> compiled)
        : pattern_(std::move(pattern)), compiled_(std::move(compiled)) {}
    std::string pattern_;
    std::shared_ptr<const Compiled> compiled_;
};

// Test seam: every match on the calling thread gives up after `limit` steps (PCRE2's match limit)
// and fails with an error; 0 restores the default. While set, matching is interpreted so that
// the count of steps does not depend on the JIT.
void set_thread_match_limit(std::uint32_t limit);

}  // namespace zilvo::regex
