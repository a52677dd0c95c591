// Parsing speed of the URL parser over 10 000 URLs of the kinds the client handles.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/url.hpp"

namespace {

using zilvo::url::Url;

constexpr std::size_t url_count = 10000;

// A fixed, repeatable mix: service addresses with device query pairs, share links (IPv6 hosts,
// Cyrillic and emoji fragments), international domains, IPv4, file and odd inputs.
std::vector<std::string> mixed_urls() {
    const std::vector<std::string> shapes = {
        "https://api.example.com/api/app/profile/session?format=sing-box&server=de&transport=ws"
        "&device_id=zilvod_{n}&device_name=%D0%9C%D0%BE%D0%B9+%D0%9F%D0%9A&platform=windows",
        "vless://0b9e5c8a-1111-4e2f-9a3b-{n}@[2001:db8::{n}]:443?type=ws&security=tls"
        "&path=%2Fws&sni=cdn.example.com#Германия 🇩🇪 {n}",
        "vless://0b9e5c8a-2222-4e2f-9a3b-{n}@node{n}.example.net:8443?type=grpc&security=reality"
        "&pbk=abcdef{n}&sid=01&fp=chrome#%D0%9D%D0%B8%D0%B4%D0%B5%D1%80%D0%BB%D0%B0%D0%BD%D0%B4",
        "hy2://secret{n}@198.51.100.{m}:443/?sni=hy.example.org&obfs=salamander#NL%20{n}",
        "hysteria2://secret{n}@[::ffff:192.0.2.{m}]:8443?insecure=0#Auto",
        "HTTPS://App.Example.COM:443/Account/../account/{n}?ticket=T{n}#section",
        "https://пример{m}.рф/путь/{n}?q=поиск",
        "http://127.0.0.1:5179/assets/index-{n}.js",
        "zilvo://localhost/index.html#/settings/{n}",
        "https://updates.example.com/windows/2.5.{n}/manifest.json",
        "file:///C:/Users/user/AppData/Roaming/ZILVO%20VPN/logs/{n}.log",
        "  https://t.me/zilvo_bot?start={n}\t ",
    };
    std::vector<std::string> urls;
    urls.reserve(url_count);
    for (std::size_t i = 0; i < url_count; ++i) {
        std::string u = shapes[i % shapes.size()];
        for (const auto& [token, value] :
             {std::pair<std::string, std::string>{"{n}", std::to_string(i)},
              std::pair<std::string, std::string>{"{m}", std::to_string(i % 250 + 1)}}) {
            for (std::size_t at = u.find(token); at != std::string::npos; at = u.find(token)) {
                u.replace(at, token.size(), value);
            }
        }
        urls.push_back(std::move(u));
    }
    return urls;
}

void BM_ParseMixed(benchmark::State& state) {
    const auto urls = mixed_urls();
    std::size_t bytes = 0;
    for (const auto& u : urls) {
        bytes += u.size();
    }
    for (auto _ : state) {
        std::size_t ok = 0;
        for (const auto& u : urls) {
            auto parsed = Url::parse(u);
            ok += parsed.has_value() ? 1 : 0;
            benchmark::DoNotOptimize(parsed);
        }
        if (ok != urls.size()) {
            state.SkipWithError("a URL of the mix failed to parse");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseMixed)->Unit(benchmark::kMillisecond);

// Relative references against the service's API base, as every request address is formed.
void BM_JoinRelative(benchmark::State& state) {
    const auto base = *Url::parse("https://api.example.com/");
    std::vector<std::string> refs;
    for (std::size_t i = 0; i < url_count; ++i) {
        refs.push_back(i % 2 == 0 ? "api/v2/devices/lease?n=" + std::to_string(i)
                                  : "/api/app/diagnostics/../profile/" + std::to_string(i));
    }
    for (auto _ : state) {
        for (const auto& r : refs) {
            auto joined = base.join(r);
            benchmark::DoNotOptimize(joined);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * refs.size()));
}
BENCHMARK(BM_JoinRelative)->Unit(benchmark::kMillisecond);

// Reading share-link queries as form-encoded pairs.
void BM_QueryPairs(benchmark::State& state) {
    std::vector<Url> links;
    for (const auto& u : mixed_urls()) {
        if (u.starts_with("vless") || u.starts_with("hy")) {
            links.push_back(*Url::parse(u));
        }
    }
    for (auto _ : state) {
        for (const auto& link : links) {
            auto pairs = link.query_pairs();
            benchmark::DoNotOptimize(pairs);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * links.size()));
}
BENCHMARK(BM_QueryPairs)->Unit(benchmark::kMillisecond);

}  // namespace
