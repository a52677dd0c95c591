#pragma once

// URLs by the WHATWG URL Standard: parsing (optionally against a base), the normalised
// serialisation and the accessors of the standard's URL object, plus query pairs in the
// application/x-www-form-urlencoded format.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.hpp"

namespace zilvo::url {

enum class ErrorKind {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
};

// Callers quote `message()` inside their own texts ("invalid transport uri: invalid port number"),
// so it carries no prefix of its own.
struct Error {
    ErrorKind kind;
    std::string_view message() const;
};

enum class HostKind {
    None,    // no authority: "mailto:a@b", "sc:/x"
    Empty,   // an authority with an empty host: "file:///x", "sc:///x"
    Domain,  // special schemes: lower-cased, IDNA-mapped to ASCII
    Ipv4,
    Ipv6,    // serialised in brackets
    Opaque,  // non-special schemes: as written, percent-encoded where needed
};

class Url {
  public:
    static std::expected<Url, Error> parse(std::string_view input);
    static std::expected<Url, Error> parse(std::string_view input, const Url& base);
    // Resolves a reference (absolute or relative) against this URL.
    std::expected<Url, Error> join(std::string_view reference) const;

    // The normalised serialisation.
    const std::string& href() const { return href_; }
    // The scheme without ":" ("https"), lower-cased; `protocol` has the ":".
    const std::string& scheme() const { return scheme_; }
    std::string protocol() const { return scheme_ + ":"; }
    bool is_special() const { return special_; }

    // Percent-encoded as stored; empty when absent.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }

    HostKind host_kind() const { return host_kind_; }
    bool has_host() const { return host_kind_ != HostKind::None; }
    // The serialised host ("[::1]" for IPv6), empty without one.
    const std::string& hostname() const { return host_; }
    // The host and, when present, ":" and the port.
    std::string host() const;

    // A port equal to the scheme's default is never stored.
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_known_default() const;
    std::string port_string() const;

    // The path as serialised: "/a/b", "" or, for an opaque path, the text after the scheme.
    const std::string& pathname() const { return path_; }
    bool has_opaque_path() const { return opaque_path_; }
    // The segments as written (still percent-encoded); none for an opaque path.
    std::optional<std::vector<std::string_view>> path_segments() const;

    std::optional<std::string_view> query() const;
    // "?" and the query, or empty when the query is absent or empty.
    std::string search() const;
    std::optional<std::string_view> fragment() const;
    std::string hash() const;

    // "scheme://host[:port]" for the schemes with a tuple origin, "null" for the others.
    std::string origin() const;

    // The query read as application/x-www-form-urlencoded, in order; empty without a query.
    std::vector<text::Pair> query_pairs() const;
    // Appends form-encoded pairs after the pairs the query already has.
    void append_query_pairs(const std::vector<text::Pair>& pairs);
    void append_query_pair(std::string_view name, std::string_view value);

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

  private:
    friend class Parser;
    Url() = default;
    void serialize();

    std::string href_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::optional<std::uint16_t> port_;
    HostKind host_kind_ = HostKind::None;
    bool special_ = false;
    bool opaque_path_ = false;
};

}  // namespace zilvo::url
