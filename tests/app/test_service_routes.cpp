// Only in builds that talk to the substitute service (the window test's copy of the program and a
// development build): the service's hosts and the two public probe hosts reach it on loopback,
// and its certificate authority is trusted.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "engine/core_start_options.hpp"
#include "engine/vpn_engine.hpp"
#include "support/http.hpp"
#include "support/http_testing.hpp"
#include "telemetry/latency_service.hpp"

namespace zilvo::test_service_routes {

void route_to_test_service() {
    const char* port = std::getenv("ZILVO_TEST_SERVICE_PORT");
    const char* ca_file = std::getenv("ZILVO_TEST_SERVICE_CA_FILE");
    if (port == nullptr || ca_file == nullptr) {
        return;
    }
    http::TestHooks hooks;
    const auto number = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
    for (const char* host : {"app.zilvo.example", "zilvo.example", "www.zilvo.example",
                             "connectivitycheck.gstatic.com", "cp.cloudflare.com"}) {
        hooks.routes.emplace_back(host, number);
    }
    std::ifstream in(ca_file);
    hooks.extra_ca_pem.assign(std::istreambuf_iterator<char>(in), {});
    // Lives as long as the process.
    static auto* guard = new http::ScopedTestHooks(std::move(hooks));
    (void)guard;
    // The probe hosts' port 443 is the substitute service's port on loopback, where a connect
    // takes less than the sampler's 2 ms floor. So the stand-in makes the real probe's one bare
    // connect there and adds a fixed path time: the figure shows, and the sampler costs what it
    // does against the real hosts (no TLS, no request) in the window tests and benches.
    latency_service::set_probe_for_testing(
        [number](const std::string&, std::uint16_t, const cancel::CancelToken& token) {
            constexpr auto kPath = std::chrono::milliseconds(24);
            if (token.is_cancelled()) {
                return latency_service::Measurement{};
            }
            const auto started = std::chrono::steady_clock::now();
            if (!vpn_engine::loopback_accepts(number)) {
                return latency_service::Measurement{};
            }
            return latency_service::measurement_from(std::chrono::steady_clock::now() - started +
                                                     kPath);
        });
}

app_state::AppStateOptions app_state_options() {
    app_state::AppStateOptions options;
    core_start_testing::wait_for_started_core(options.engine.process);
    // A slow machine needs the stretched start limits; a test of the stop the user sees asks for
    // the product's own stop limits.
    if (const char* product = std::getenv("ZILVO_TEST_PRODUCT_STOP_LIMITS");
        product != nullptr && std::string_view(product) == "1") {
        const xray_process::Limits limits;
        options.engine.process.stop_grace = limits.stop_grace;
        options.engine.process.kill_wait = limits.kill_wait;
    }
    // The substitute service's server names have no address anywhere; the fake core reaches
    // only loopback destinations, so a documentation address stands in for every server.
    options.engine.resolver = [](const std::string&, std::uint16_t) {
        return std::expected<std::vector<vpn_engine::ResolvedAddress>, std::string>(
            std::vector<vpn_engine::ResolvedAddress>{{true, "198.51.100.7"}});
    };
    return options;
}

}  // namespace zilvo::test_service_routes
