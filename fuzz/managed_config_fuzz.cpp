// The managed configuration the service sends (sing-box schema), through the shape checks with
// the user's split-tunnelling rules and into the core's configuration. The user's rules always
// come first; a core configuration always listens where the mode says, sends through the proxy
// outbound, and writes to a file text that reads back to itself.
//
// Input: one byte of settings choices, then the reply body.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config/singbox_config_builder.hpp"
#include "config/xray_config_builder.hpp"
#include "fuzz_check.hpp"
#include "storage/settings_store.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace {

namespace xray = zilvo::xray_config_builder;
using nlohmann::json;
using zilvo::settings_store::DesktopSettings;
using zilvo::singbox_config_builder::SingBoxConfigBuilder;

DesktopSettings settings_from(std::uint8_t choices) {
    DesktopSettings settings;
    settings.connection_mode = (choices & 1) ? "proxy" : "tun";
    settings.split_tunneling = (choices & 2) != 0;
    settings.split_mode = (choices & 4) ? "exclude" : "include";
    if (choices & 8) {
        settings.split_sites = {"https://www.Example.com/x", "sub.zilvo.example", "", "10.0.0.1"};
    }
    if (choices & 16) {
        settings.split_apps = {"C:\\Program Files\\App\\app.exe", "telegram.exe"};
    }
    settings.ru_bypass_enabled = (choices & 32) != 0;
    return settings;
}

bool has_proxy_outbound(const json& config) {
    const auto outbounds = config.find("outbounds");
    if (outbounds == config.end() || !outbounds->is_array()) {
        return false;
    }
    for (const auto& outbound : *outbounds) {
        if (outbound.is_object() && outbound.value("tag", json()) == "proxy") {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const DesktopSettings settings = settings_from(data[0]);
    auto reply = zilvo::json::parse(zilvo::fuzz::as_text(data + 1, size - 1));
    if (!reply) {
        return 0;
    }
    const json original = *reply;
    auto prepared = SingBoxConfigBuilder::prepare(std::move(*reply), settings);
    if (!prepared) {
        return 0;
    }
    ZILVO_FUZZ_CHECK(prepared->is_object() && prepared->contains("route"), prepared->dump());
    // The service's own rules follow the user's, unchanged and in order.
    const json& rules = prepared->at("route").at("rules");
    if (rules.is_array() && original.contains("route") && original["route"].is_object() &&
        original["route"].contains("rules")) {
        const json& given = original["route"]["rules"];
        ZILVO_FUZZ_CHECK(given.is_array() && given.size() <= rules.size(), rules.dump());
        const std::size_t offset = rules.size() - given.size();
        for (std::size_t i = 0; i < given.size(); ++i) {
            ZILVO_FUZZ_CHECK(rules[offset + i] == given[i], rules.dump());
        }
    }

    auto core = xray::XrayConfigBuilder{}.prepare(*prepared, settings);
    if (!core) {
        ZILVO_FUZZ_CHECK(!core.error().empty(), prepared->dump());
        return 0;
    }
    ZILVO_FUZZ_CHECK(has_proxy_outbound(*core), core->dump());
    const auto& inbounds = core->at("inbounds");
    ZILVO_FUZZ_CHECK(inbounds.is_array() && !inbounds.empty() &&
                         inbounds[0].value("tag", json()) == xray::kInboundTag,
                     core->dump());
    if (xray::is_proxy_mode(settings)) {
        ZILVO_FUZZ_CHECK(inbounds[0].value("port", json()) == xray::kProxyPort, core->dump());
    }
    const std::string file = xray::serialize(*core);
    ZILVO_FUZZ_CHECK(zilvo::text::is_valid_utf8(file), file);
    ZILVO_FUZZ_CHECK(json::parse(file) == *core, file);
    return 0;
}
