// The URL parser. Whatever it accepts serialises to ASCII text that parses again to exactly that
// text, alone and against any base, and the parts it reports are pieces of that text.
//
// Input: the URL, or a base, a NUL byte and then the URL read against that base.

#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "support/url.hpp"

namespace {

using zilvo::url::Url;

void check_parts(const Url& url) {
    const std::string& href = url.href();
    for (const char c : href) {
        const auto byte = static_cast<unsigned char>(c);
        ZILVO_FUZZ_CHECK(byte >= 0x20 && byte < 0x7F, href);
    }
    ZILVO_FUZZ_CHECK(href.starts_with(url.protocol()), href);
    ZILVO_FUZZ_CHECK(href.ends_with(url.hash()), href);
    ZILVO_FUZZ_CHECK(href.find(url.pathname()) != std::string::npos, href);
    ZILVO_FUZZ_CHECK(href.find(url.hostname()) != std::string::npos, href);
    if (!url.has_host()) {
        ZILVO_FUZZ_CHECK(url.hostname().empty() && !url.port(), href);
    }
    if (const auto port = url.port()) {
        ZILVO_FUZZ_CHECK(url.port_or_known_default() == port, href);
        ZILVO_FUZZ_CHECK(href.find(":" + url.port_string()) != std::string::npos, href);
    }
    (void)url.origin();
    (void)url.query_pairs();
    (void)url.path_segments();
}

void check_round_trip(const Url& url) {
    check_parts(url);
    const std::string& href = url.href();

    auto again = Url::parse(href);
    ZILVO_FUZZ_CHECK(again.has_value(), href);
    ZILVO_FUZZ_CHECK(again->href() == href, href + " became " + again->href());
    ZILVO_FUZZ_CHECK(again->scheme() == url.scheme() && again->host_kind() == url.host_kind() &&
                         again->hostname() == url.hostname() && again->port() == url.port() &&
                         again->pathname() == url.pathname() && again->query() == url.query() &&
                         again->fragment() == url.fragment() &&
                         again->username() == url.username() && again->password() == url.password(),
                     href);

    // An absolute URL ignores its base.
    auto against_itself = url.join(href);
    ZILVO_FUZZ_CHECK(against_itself.has_value() && against_itself->href() == href, href);

    // Appending form pairs keeps the URL parseable to itself.
    Url extended = url;
    if (!extended.has_opaque_path()) {
        extended.append_query_pair("k y", href);
        auto reparsed = Url::parse(extended.href());
        ZILVO_FUZZ_CHECK(reparsed.has_value() && reparsed->href() == extended.href(),
                         extended.href());
        const auto pairs = reparsed->query_pairs();
        ZILVO_FUZZ_CHECK(
            !pairs.empty() && pairs.back().first == "k y" && pairs.back().second == href,
            extended.href());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = zilvo::fuzz::as_text(data, size);
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) {
        if (auto url = Url::parse(input)) {
            check_round_trip(*url);
        }
        return 0;
    }
    auto base = Url::parse(input.substr(0, nul));
    if (!base) {
        return 0;
    }
    check_round_trip(*base);
    if (auto url = Url::parse(input.substr(nul + 1), *base)) {
        check_round_trip(*url);
        auto joined = base->join(input.substr(nul + 1));
        ZILVO_FUZZ_CHECK(joined.has_value() && joined->href() == url->href(), url->href());
    }
    return 0;
}
