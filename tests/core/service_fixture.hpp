#pragma once

// A test with its own data folder and environment, the substitute service, and the HTTP layer
// routed to it. The device name is Cyrillic, as on many of the users' computers.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/backend_client.hpp"
#include "support/http_testing.hpp"
#include "support/temp_env.hpp"
#include "support/test_service/test_service.hpp"

namespace zilvo::testing_support {

inline constexpr std::string_view kDeviceName = "Рабочий ПК";

inline http::TestHooks service_hooks(const test_service::TestService& service) {
    http::TestHooks hooks;
    for (std::string_view host : test_service::hosts::kServiceHosts) {
        hooks.routes.emplace_back(std::string(host), service.port());
    }
    hooks.extra_ca_pem = service.ca_pem();
    return hooks;
}

// For the tests of the time-outs only: everything else runs with the client's own limits, which
// a loaded machine meets easily.
inline backend_client::ClientLimits short_limits() {
    using std::chrono::milliseconds;
    return {milliseconds(4'000), milliseconds(3'000), milliseconds(2'500), milliseconds(2'000)};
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
};

}  // namespace zilvo::testing_support
