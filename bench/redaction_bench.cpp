// Redaction of a 1 MB diagnostics text full of URLs, keys and UUIDs, next to one pass of the
// UUID pattern alone over the same text; and of service bodies with one long member, whose time
// must grow in step with their size.

#include <benchmark/benchmark.h>

#include <string>

#include "storage/logs_store.hpp"

namespace {

const std::string& diagnostics_text() {
    static const std::string text = [] {
        const char* lines[] = {
            "2026-12-15T10:00:00Z connect attempt route=de/de-ws-0 mode=tun latency=42ms\n",
            "GET https://app.zilvo.example/api/app/profile/session?deviceId=abc failed: 502\n",
            "core: proxy https://user:secret@203.0.113.7:8443/path connected\n",
            "request id 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9 session "
            "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d\n",
            "headers: authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload token=abc123\n",
            R"({"deviceCredential":"dc-1","installationId":"00112233445566778899aabbccddeeff"})"
            "\n",
            "xray: [Info] app/dispatcher: taking detour [proxy] for [tcp:example.com:443]\n",
        };
        std::string out;
        while (out.size() < (1u << 20)) {
            for (const char* line : lines) {
                out += line;
            }
        }
        return out;
    }();
    return text;
}

void BM_RedactText(benchmark::State& state) {
    const std::string& text = diagnostics_text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(zilvo::logs_store::LogsStore::redact_text(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactText)->Unit(benchmark::kMillisecond);

void BM_UuidPassAlone(benchmark::State& state) {
    const std::string& text = diagnostics_text();
    const auto& uuid = zilvo::logs_store::uuid_regex();
    for (auto _ : state) {
        benchmark::DoNotOptimize(uuid.replace_all(text, "[REDACTED_UUID]"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UuidPassAlone)->Unit(benchmark::kMillisecond);

// A service body whose "token" member holds a long value, with a later secret after it.
std::string long_member_body(std::size_t value_size) {
    return R"({"token":")" + std::string(value_size, 'A') + R"(","password":"hunter2"})";
}

void BM_RedactLongJsonMember(benchmark::State& state) {
    const std::string text = long_member_body(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(zilvo::logs_store::LogsStore::redact_text(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactLongJsonMember)
    ->Arg(300 << 10)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
