// Share links (one a line) as an older profile carries them, and the offline configuration built
// from one of them when the service has none to give. Every server made from links carries only
// links it was given; every offline configuration the builder makes passes the same checks as a
// managed one and becomes a core configuration that writes and reads back unchanged.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/singbox_config_builder.hpp"
#include "config/xray_config_builder.hpp"
#include "fuzz_check.hpp"
#include "model/share_links.hpp"
#include "storage/settings_store.hpp"
#include "support/text.hpp"

namespace {

namespace profile = zilvo::profile_service;
using zilvo::settings_store::DesktopSettings;
using zilvo::singbox_config_builder::SingBoxConfigBuilder;

void check_offline_config(const std::string& link, const DesktopSettings& settings) {
    auto built = SingBoxConfigBuilder::build_from_transport_uri(link);
    if (!built) {
        ZILVO_FUZZ_CHECK(built.error().message().starts_with("invalid sing-box config: "), link);
        return;
    }
    const auto& outbounds = built->at("outbounds");
    ZILVO_FUZZ_CHECK(outbounds.is_array() && outbounds.size() == 1, built->dump());
    auto prepared = SingBoxConfigBuilder::prepare(*built, settings);
    ZILVO_FUZZ_CHECK(prepared.has_value(), link + " -> " + prepared.error().message());
    auto core = zilvo::xray_config_builder::XrayConfigBuilder{}.prepare(*prepared, settings);
    if (!core) {
        // The core takes fewer forms than links can name; the refusal says why, nothing more.
        ZILVO_FUZZ_CHECK(!core.error().empty(), link);
        return;
    }
    const std::string file = zilvo::xray_config_builder::serialize(*core);
    ZILVO_FUZZ_CHECK(zilvo::text::is_valid_utf8(file), file);
    ZILVO_FUZZ_CHECK(nlohmann::json::parse(file) == *core, file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = zilvo::fuzz::as_text(data, size);
    std::vector<std::string> links;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        links.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }

    const auto servers = profile::servers_from_links(links);
    for (const auto& server : servers) {
        ZILVO_FUZZ_CHECK(!server.code.empty() && !server.transports.empty(), server.code);
        for (const auto& transport : server.transports) {
            ZILVO_FUZZ_CHECK(
                transport.uri && std::ranges::find(links, *transport.uri) != links.end(),
                transport.uri.value_or("(none)"));
        }
    }

    DesktopSettings settings;
    settings.connection_mode = (size % 2 == 0) ? "proxy" : "tun";
    settings.split_tunneling = size % 3 == 0;
    settings.split_mode = "exclude";
    settings.split_sites = {"https://www.Example.com/x", "sub.zilvo.example"};
    settings.split_apps = {"C:\\Program Files\\App\\app.exe"};
    // A core configuration is large to build: one an input, from the first link, keeps the runs
    // quick (the fuzzer moves any link to the front).
    for (const auto& link : links) {
        ZILVO_FUZZ_CHECK(zilvo::text::is_valid_utf8(profile::decode_link_fragment(link)), link);
    }
    check_offline_config(links.front(), settings);
    return 0;
}
