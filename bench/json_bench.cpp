// The strict record reader against nlohmann's own DOM parse of the same 1 MB document.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace {

using namespace zilvo;

struct Transport {
    std::string id;
    std::string mode;
    std::string protocol;
    std::optional<std::string> network;
    std::optional<std::string> security;
    std::optional<std::int32_t> priority;
    std::optional<bool> enabled;
    std::optional<std::string> health;
    std::optional<std::string> label;
    std::vector<std::string> capabilities;
    std::optional<std::string> uri;

    static constexpr auto json_fields = std::tuple{
        json::field("id", &Transport::id),
        json::field("mode", &Transport::mode),
        json::field("protocol", &Transport::protocol),
        json::field("network", &Transport::network),
        json::field("security", &Transport::security),
        json::field("priority", &Transport::priority),
        json::field("enabled", &Transport::enabled),
        json::field("health", &Transport::health),
        json::field("label", &Transport::label),
        json::field("capabilities", &Transport::capabilities),
        json::field("uri", &Transport::uri),
    };
    static constexpr json::ArrayForm json_array_form{11, 11};
};

struct Server {
    std::string code;
    std::string title;
    std::optional<std::string> country;
    std::optional<std::string> city;
    std::optional<std::string> flag;
    std::optional<std::string> server_label;
    std::optional<std::string> label;
    std::optional<std::string> health;
    std::optional<std::uint8_t> load;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::uint64_t> capacity;
    std::optional<std::int64_t> sort_order;
    std::vector<Transport> transports;

    static constexpr auto json_fields = std::tuple{
        json::field("code", &Server::code),
        json::field("title", &Server::title),
        json::field("country", &Server::country),
        json::field("city", &Server::city),
        json::field("flag", &Server::flag),
        json::field("serverLabel", &Server::server_label),
        json::field("label", &Server::label),
        json::field("health", &Server::health),
        json::field("load", &Server::load),
        json::field("latencyMs", &Server::latency_ms),
        json::field("capacity", &Server::capacity),
        json::field("sortOrder", &Server::sort_order),
        json::field("transports", &Server::transports),
    };
    static constexpr json::ArrayForm json_array_form{12, 13};
};

struct Document {
    std::uint8_t profile_schema = 2;
    std::vector<Server> servers;
    std::vector<std::string> links;

    static constexpr auto json_fields = std::tuple{
        json::field("profileSchema", &Document::profile_schema),
        json::field("servers", &Document::servers),
        json::field("links", &Document::links),
    };
};

// Servers with three transports each, an unknown key per server the reader must skip, and keys
// in shuffled order now and then, until the text passes 1 MB.
const std::string& document() {
    static const std::string text = [] {
        std::string out = R"({"profileSchema":2,"servers":[)";
        for (int i = 0; out.size() < 1'000'000; ++i) {
            if (i > 0) {
                out += ',';
            }
            const std::string n = std::to_string(i);
            out += R"({"code":"srv-)" + n + R"(","title":"Server )" + n +
                   R"(","country":"DE","city":"Frankfurt am Main","flag":"de",)"
                   R"("serverLabel":null,"label":"Премиум","health":"online","load":)" +
                   std::to_string(i % 256) + R"(,"latencyMs":)" + std::to_string(20 + i % 90) +
                   R"(,"capacity":1000,"sortOrder":-)" + n +
                   R"(,"stats":{"history":[1,2,3,4.5,{"p":[true,false,null]}],"note":"x"},)"
                   R"("transports":[)";
            for (int t = 0; t < 3; ++t) {
                const std::string id = "srv-" + n + "-" + std::to_string(t);
                out += t > 0 ? "," : "";
                if (t == 2) {
                    out += R"({"uri":"vless://)" + id +
                           R"(@example.net:443?security=reality",)"
                           R"("id":")" +
                           id + R"(","protocol":"vless","mode":"reality"})";
                    continue;
                }
                out += R"({"id":")" + id +
                       R"(","mode":"reality","protocol":"vless","network":"tcp",)"
                       R"("security":"reality","priority":)" +
                       std::to_string(t * 10) +
                       R"(,"enabled":true,"health":"online","label":"Reality \u2116)" +
                       std::to_string(t) + R"(","capabilities":["udp","mux"],"uri":"vless://)" +
                       id + R"(@example.net:443?type=tcp&security=reality&sni=www.example.com"})";
            }
            out += "]}";
        }
        out += R"(],"links":[]})";
        return out;
    }();
    return text;
}

void NlohmannParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);

void StrictRead(benchmark::State& state) {
    const std::string& text = document();
    if (!json::read<Document>(text)) {
        state.SkipWithError("the document does not read");
        return;
    }
    for (auto _ : state) {
        auto value = json::read<Document>(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(StrictRead)->Unit(benchmark::kMillisecond);

void StrictUntypedParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(StrictUntypedParse)->Unit(benchmark::kMillisecond);

}  // namespace
