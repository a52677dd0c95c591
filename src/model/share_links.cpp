/*
 * Turns share links into server records in one pass over the list. Each usable link gives one
 * transport; its name and host choose a country code, and a map from code to vector index puts
 * transports of the same country under one server. Servers keep the order in which their first
 * usable link appeared, and a skipped link does not affect the rest.
 */
#include "model/share_links.hpp"

#include <initializer_list>
#include <map>
#include <optional>

#include "support/text.hpp"
#include "support/url.hpp"

namespace zilvo::profile_service {
namespace {

struct CountryHint {
    std::string_view code;
    std::initializer_list<std::string_view> texts;
};

// Order matters: the first row with any of its texts in the hint wins.
const CountryHint kCountryHintTable[] = {
    {"de", {"герман", "germany", "de-", "de."}},
    {"nl", {"нидер", "netherlands", "holland", "nl-", "nl."}},
    {"fi", {"фин", "finland", "fi-", "fi."}},
    {"se", {"швец", "sweden", "se-", "se."}},
    {"lv", {"латв", "latvia", "lv-", "lv."}},
    {"be", {"бельг", "belgium", "be-", "be."}},
    {"at", {"австр", "austria", "at-", "at."}},
    {"us", {"сша", "usa", "united states", "us-", "us."}},
    {"pl", {"польш", "poland", "pl-", "pl."}},
    {"dk", {"дания", "denmark", "dk-", "dk."}},
    {"gb", {"великобрит", "britain", "united kingdom", "uk-", "gb-"}},
    {"rs", {"серби", "serbia", "rs-", "rs."}},
    {"it", {"итал", "italy", "it-", "it."}},
    {"no", {"норвег", "norway", "no-", "no."}},
    {"ch", {"швейцар", "switzerland", "swiss", "ch-", "ch."}},
    {"cz", {"чех", "czech", "cz-", "cz."}},
    {"mc", {"монако", "monaco", "mc-", "mc."}},
    {"ae", {"оаэ", "эмират", "united arab emirates", "dubai", "ae-", "ae."}},
};

bool has_visible_text(std::string_view text) {
    return !text::trim(text).empty();
}

// The first pair with exactly this decoded name; the link's own lookup, not the builder's.
std::optional<std::string> first_query_value(const url::Url& link, std::string_view name) {
    for (const auto& [key, value] : link.query_pairs()) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

// Only these three networks name their own mode; other values, including an empty one and the
// default "tcp", give "reality". The comparison is case-sensitive.
std::string vless_mode(std::string_view network) {
    if (network == "ws" || network == "grpc" || network == "xhttp") {
        return std::string(network);
    }
    return "reality";
}

}  // namespace

// Complete percent escapes and "+" as a space, then bytes to text with U+FFFD for invalid UTF-8:
// exactly the form-urlencoded decoding of one value.
std::string decode_link_fragment(std::string_view fragment) {
    return text::form_decode(fragment);
}

std::string country_hint_code(std::string_view hint) {
    for (const CountryHint& row : kCountryHintTable) {
        // Plain substring search, so the place in the hint does not matter, only row order: "nl-1
        // de.example.com" gives "de" because that row comes first.
        for (std::string_view text : row.texts) {
            if (hint.find(text) != std::string_view::npos) {
                return std::string(row.code);
            }
        }
    }
    return "zilvo";
}

std::vector<ZilvoServer> servers_from_links(const std::vector<std::string>& links) {
    std::vector<ZilvoServer> servers;
    std::map<std::string, std::size_t, std::less<>> index_by_code;

    // `position` counts skipped links too. If link 0 does not parse and link 1 is a vless link
    // named "Germany" with type=ws, its transport gets id "de-ws-1" and priority 1.
    for (std::size_t position = 0; position < links.size(); ++position) {
        const std::string& link_text = links[position];
        auto parsed = url::Url::parse(link_text);
        if (!parsed) {
            continue;
        }
        const url::Url& link = *parsed;
        const std::string scheme(link.scheme());
        const bool vless = scheme == "vless";
        if (!vless && scheme != "hysteria2") {
            continue;
        }

        const std::string host = link.hostname();
        std::string name;
        if (auto fragment = link.fragment(); fragment) {
            std::string decoded = decode_link_fragment(*fragment);
            // A fragment of blanks alone would give a server with no readable title, so the name
            // then comes from the host.
            if (has_visible_text(decoded)) {
                name = std::move(decoded);
            }
        }
        if (name.empty()) {
            // An empty host ("vless:///x") is still a host: the name is then empty.
            name = link.has_host() ? host : "ZILVO";
        }

        // Lowercased because the hint texts are lowercase; the host is joined on so that a link
        // whose name has no country can still be placed by it.
        const std::string country = country_hint_code(text::to_lower(name + " " + host));
        const std::string lowered_name = text::to_lower(name);
        if (lowered_name.find("автовыбор") != std::string::npos ||
            lowered_name.find("auto") != std::string::npos) {
            continue;
        }
        const std::string& code = country;

        ZilvoTransport transport;
        if (vless) {
            // The default replaces only a missing parameter; one that is present but empty is
            // kept. `network` has a value either way, which the dereference for `mode` relies on.
            transport.network = first_query_value(link, "type").value_or("tcp");
            transport.security = first_query_value(link, "security").value_or("reality");
            transport.mode = vless_mode(*transport.network);
            transport.protocol = "vless";
        } else {
            transport.mode = "hysteria2";
            transport.protocol = "hysteria2";
            transport.network = "udp";
            transport.security = "tls";
        }
        transport.id = code + "-" + transport.mode + "-" + std::to_string(position);
        transport.priority = static_cast<std::int32_t>(position);
        transport.enabled = true;
        transport.health = "online";
        transport.uri = link_text;

        auto found = index_by_code.find(code);
        if (found == index_by_code.end()) {
            // The first link of a code sets the title and labels; later ones add only a transport.
            // Links without a country hint share the code "zilvo" and so end up in one server.
            ZilvoServer server;
            server.code = code;
            server.title = name;
            server.country = code;
            server.flag = code;
            server.server_label = name;
            server.label = name;
            server.health = "online";
            server.sort_order = static_cast<std::int64_t>(position);
            // The size is taken before `push_back`, so it is the index of the server being added.
            // An index stays valid when the vector grows, where a pointer might not.
            found = index_by_code.emplace(code, servers.size()).first;
            servers.push_back(std::move(server));
        }
        servers[found->second].transports.push_back(std::move(transport));
    }
    return servers;
}

}  // namespace zilvo::profile_service
