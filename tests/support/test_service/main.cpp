// zilvo-test-service: the substitute service as a program, for end-to-end runs.
//
//   zilvo-test-service [--port N] [--ca-file PATH] [--state FILE] [--requests FILE]
//                      [--renew-codes] [--offline-while PATH] [--keep-connections]
//
// Prints "port=<port>" and "ca_file=<path>" (one line each) once it listens, then serves until
// SIGINT or SIGTERM. --state names a JSON file that sets up accounts and behaviour:
//   {"accounts": [{"token": "...", "displayName": "...", "deviceLimit": 5,
//                  "subscriptionDisabled": false, "profile": {...}}],
//    "loginCodes": [{"code": "123456", "token": "..."}],
//    "autoApproveLogins": true, "challengeNewDevices": true, "updateManifest": {...}}
// --requests appends every request as one JSON line (method, target, headers, body, refusal).
// --renew-codes follows each six-digit code that gets used or cancelled by a fresh one, for a new
// session of the same account holder, printed as "code=<digits>" (the demo's way back in after a
// sign-out). --offline-while stops listening while PATH exists (checked five times a second), as
// a service out of reach. --keep-connections leaves a connection open after each ordinary answer
// for the client's next request, as the real service does.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "test_service.hpp"

namespace {

using zilvo::test_service::AccountSetup;
using zilvo::test_service::RecordedRequest;
using zilvo::test_service::ServiceOptions;
using zilvo::test_service::TestService;

int usage() {
    std::cerr << "usage: zilvo-test-service [--port N] [--ca-file PATH] [--state FILE] "
                 "[--requests FILE] [--renew-codes] [--offline-while PATH] [--keep-connections]\n";
    return 2;
}

nlohmann::json request_line(const RecordedRequest& request) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : request.headers)
        headers.push_back({name, value});
    return {{"method", request.method},
            {"target", request.target},
            {"headers", headers},
            {"body", request.body},
            {"serverName", request.server_name},
            {"refusal", request.refusal}};
}

void apply_state(TestService& service, const nlohmann::json& state) {
    for (const auto& account : state.value("accounts", nlohmann::json::array())) {
        AccountSetup setup;
        setup.token = account.value("token", "");
        setup.display_name = account.value("displayName", setup.display_name);
        setup.device_limit = account.value("deviceLimit", setup.device_limit);
        setup.subscription_disabled = account.value("subscriptionDisabled", false);
        const std::string token = service.add_account(setup);
        if (account.contains("profile")) {
            const auto& profile = account["profile"];
            service.set_profile_body(
                token, profile.is_string() ? profile.get<std::string>() : profile.dump());
        }
        std::cout << "token=" << token << "\n";
    }
    for (const auto& code : state.value("loginCodes", nlohmann::json::array())) {
        const std::string token = code.value("token", "");
        service.add_login_code(code.at("code").get<std::string>(),
                               token.empty() ? std::nullopt : std::optional(token));
    }
    if (state.contains("updateManifest")) {
        const auto& manifest = state["updateManifest"];
        service.set_update_manifest(manifest.is_string() ? manifest.get<std::string>()
                                                         : manifest.dump());
    }
}

}  // namespace

int main(int argc, char** argv) try {
    std::string ca_file;
    std::string state_file;
    std::string requests_file;
    std::string offline_file;
    ServiceOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep-connections") {
            options.keep_connections = true;
            continue;
        }
        if (arg == "--renew-codes") {
            options.renew_login_codes = [](const std::string& code) {
                std::cout << "code=" << code << std::endl;
            };
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--port") {
            options.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (arg == "--ca-file") {
            ca_file = value;
        } else if (arg == "--state") {
            state_file = value;
        } else if (arg == "--requests") {
            requests_file = value;
        } else if (arg == "--offline-while") {
            offline_file = value;
        } else {
            return usage();
        }
    }
    nlohmann::json state = nlohmann::json::object();
    if (!state_file.empty()) {
        std::ifstream in(state_file);
        state = nlohmann::json::parse(in, nullptr, false);
        if (state.is_discarded() || !state.is_object()) {
            std::cerr << "zilvo-test-service: cannot read state file " << state_file << "\n";
            return 1;
        }
        options.auto_approve_logins = state.value("autoApproveLogins", false);
        options.challenge_new_devices = state.value("challengeNewDevices", true);
    }
    if (ca_file.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        ca_file = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                  "/zilvo-test-service-" + std::to_string(::getpid()) + "-ca.pem";
    }

    // Block the stop signals before any service thread starts, then wait for them here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    {
        TestService service(options);
        if (!service.write_ca_file(ca_file)) {
            std::cerr << "zilvo-test-service: cannot write " << ca_file << "\n";
            return 1;
        }
        apply_state(service, state);
        std::cout << "port=" << service.port() << "\nca_file=" << ca_file << std::endl;

        std::ofstream requests_out;
        if (!requests_file.empty())
            requests_out.open(requests_file, std::ios::app);
        std::size_t written = 0;
        const timespec tick{0, 200'000'000};
        bool offline = false;
        while (sigtimedwait(&stop_signals, nullptr, &tick) < 0) {
            if (!offline_file.empty() && (::access(offline_file.c_str(), F_OK) == 0) != offline) {
                offline = !offline;
                if (offline)
                    service.stop_listening();
                else
                    service.resume_listening();
            }
            if (!requests_out.is_open())
                continue;
            const auto requests = service.requests();
            for (; written < requests.size(); ++written) {
                requests_out << request_line(requests[written]).dump() << "\n";
            }
            requests_out.flush();
        }
    }
    return 0;
} catch (const std::exception& error) {
    std::cerr << "zilvo-test-service: " << error.what() << "\n";
    return 1;
}
