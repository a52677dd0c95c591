#pragma once

// The host parser behind `Url`: IPv6 literals in brackets, and then either opaque hosts
// (non-special schemes) or domains mapped to ASCII by UTS 46, which may turn out to be IPv4.

#include <expected>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace zilvo::url::host {

struct Host {
    std::string text;  // serialised: lower-cased ASCII domain, dotted IPv4, "[...]" IPv6, ...
    HostKind kind;
};

// `special` is whether the URL's scheme is special; the input is the host as written.
std::expected<Host, ErrorKind> parse(std::string_view input, bool special);

}  // namespace zilvo::url::host
