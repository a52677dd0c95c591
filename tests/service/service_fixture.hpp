#pragma once

// A test with its own data folder and environment, the substitute service, and the HTTP layer
// routed to it. The device name is Cyrillic, as on many of the users' computers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "service/backend_client.hpp"
#include "support/http_testing.hpp"
#include "support/temp_env.hpp"
#include "support/test_service/test_service.hpp"

namespace zilvo::testing_support {

inline constexpr std::string_view kDeviceName = "Рабочий ПК";

// How much longer every limit of every client is in a test whose subject is not a time-out: TLS
// set-up alone can take seconds on a loaded machine under the sanitizers.
inline constexpr unsigned kRoomyTimeScale = 10;

inline http::TestHooks service_hooks(const test_service::TestService& service,
                                     unsigned time_scale = kRoomyTimeScale) {
    http::TestHooks hooks;
    for (std::string_view host : test_service::hosts::kServiceHosts) {
        hooks.routes.emplace_back(std::string(host), service.port());
    }
    hooks.extra_ca_pem = service.ca_pem();
    hooks.time_scale = time_scale;
    return hooks;
}

// Short limits for the tests of the time-outs, which run them unstretched (`exact_limits`)
// against answers that never come, so the outcome does not depend on the machine's speed.
inline backend_client::ClientLimits short_limits() {
    using std::chrono::milliseconds;
    return {milliseconds(4'000), milliseconds(3'000), milliseconds(2'500), milliseconds(2'000),
            milliseconds(200)};
}

// The client's own limits, but an error body read for its excerpt is given up on soon.
inline backend_client::ClientLimits brief_excerpt_limits() {
    backend_client::ClientLimits limits;
    limits.excerpt = std::chrono::milliseconds(200);
    return limits;
}

class ServiceTest : public ::testing::Test {
  protected:
    ServiceTest() {
        env.set("COMPUTERNAME", std::string(kDeviceName));
        env.set("USERNAME", "tester");
    }

    TempEnv env;
    test_service::TestService service;
    http::ScopedTestHooks hooks{service_hooks(service)};
    backend_client::BackendClient client = backend_client::BackendClient::create();
    backend_client::BackendClient impatient = backend_client::BackendClient::create(short_limits());

    // The hooks with every limit as the client sets it, for a test of a time-out.
    http::TestHooks exact_limits() const { return service_hooks(service, 1); }

    // Runs `call` while the service's stalled answers hold. A client that waited for a stalled
    // body would still be waiting after the minute given here (its stretched limits are longer),
    // and the test then fails; one that does not returns at once.
    template <class Call>
    auto before_stalls_end(Call call) {
        auto pending = std::async(std::launch::async, std::move(call));
        if (pending.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the client waited for a stalled body";
        }
        service.release_stalls();
        return pending.get();
    }
};

}  // namespace zilvo::testing_support
