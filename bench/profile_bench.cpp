// Reading and writing a profile of 500 servers with 6 transports each, and ranking its routes.

#include <benchmark/benchmark.h>

#include <string>

#include "model/profile_records.hpp"
#include "profiles/route_selector.hpp"

namespace {

using namespace zilvo;

const std::string& profile_text() {
    static const std::string text = [] {
        static const char* modes[] = {"reality", "ws",        "grpc",
                                      "xhttp",   "hysteria2", "vless-reality"};
        profile_service::ProfileV2 profile;
        for (int s = 0; s < 500; ++s) {
            profile_service::ZilvoServer server;
            server.code = "srv-" + std::to_string(s);
            server.title = "Сервер " + std::to_string(s);
            server.country = "de";
            server.flag = "de";
            server.health = s % 7 == 0 ? "degraded" : "online";
            server.load = static_cast<std::uint8_t>(s % 100);
            server.latency_ms = static_cast<std::uint64_t>(20 + s % 180);
            server.sort_order = s;
            for (int t = 0; t < 6; ++t) {
                profile_service::ZilvoTransport transport;
                transport.id = server.code + "-" + modes[t];
                transport.mode = modes[t];
                transport.protocol = t == 4 ? "hysteria2" : "vless";
                transport.network = "tcp";
                transport.security = "reality";
                transport.priority = t * 10;
                transport.enabled = true;
                transport.health = "online";
                transport.capabilities = {"udp", "ipv6"};
                transport.uri =
                    "vless://0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9@203.0.113.7:443?"
                    "type=tcp&security=reality&pbk=abc&sid=0123#" +
                    server.code;
                server.transports.push_back(std::move(transport));
            }
            profile.servers.push_back(std::move(server));
        }
        return profile_service::write_profile(profile);
    }();
    return text;
}

void BM_ReadProfile(benchmark::State& state) {
    const std::string& text = profile_text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(profile_service::read_profile(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadProfile)->Unit(benchmark::kMillisecond);

void BM_WriteProfileCompact(benchmark::State& state) {
    auto profile = *profile_service::read_profile(profile_text());
    for (auto _ : state) {
        benchmark::DoNotOptimize(profile_service::write_profile(profile));
    }
}
BENCHMARK(BM_WriteProfileCompact)->Unit(benchmark::kMillisecond);

void BM_WriteProfileIndented(benchmark::State& state) {
    auto profile = *profile_service::read_profile(profile_text());
    for (auto _ : state) {
        benchmark::DoNotOptimize(profile_service::write_profile(profile, json::Style::Indented));
    }
}
BENCHMARK(BM_WriteProfileIndented)->Unit(benchmark::kMillisecond);

void BM_BuildAttemptsAuto(benchmark::State& state) {
    auto profile = *profile_service::read_profile(profile_text());
    route_selector::ConnectRequest request{"auto", "auto", std::nullopt};
    settings_store::DesktopSettings settings;
    route_selector::RouteSelector selector;
    for (auto _ : state) {
        benchmark::DoNotOptimize(selector.build_attempts(profile, request, settings));
    }
}
BENCHMARK(BM_BuildAttemptsAuto)->Unit(benchmark::kMicrosecond);

}  // namespace
