// Redaction of a 1 MB diagnostics text full of URLs, keys and UUIDs, next to one pass of the
// UUID pattern alone over the same text.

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

}  // namespace

namespace {

template <const zilvo::regex::Regex& (*Pattern)()>
void BM_SinglePass(benchmark::State& state) {
    const std::string& text = diagnostics_text();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Pattern().replace_all(text, "x"));
    }
}
BENCHMARK(BM_SinglePass<zilvo::logs_store::sensitive_url_regex>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinglePass<zilvo::logs_store::credential_url_regex>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinglePass<zilvo::logs_store::secret_field_regex>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinglePass<zilvo::logs_store::device_identifier_regex>)->Unit(benchmark::kMillisecond);

}  // namespace
