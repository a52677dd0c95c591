/*
 * Keeps a fixed table of two servers as JSON text and answers two questions from it: what the
 * profile lists, and what configuration a client gets for one transport. The text is parsed once
 * into full_catalog, which both public functions read. servers() hands out a copy without the
 * "managed" parts, while managed_config() picks one such part and builds a configuration around
 * it, so an edit to the table reaches both.
 */
#include "service_catalog.hpp"

namespace zilvo::test_service::catalog {
namespace {

using ojson = nlohmann::ordered_json;

// Each transport carries its share link ("uri") and, under "managed", the proxy outbound the
// service hands out for it. Addresses are documentation addresses: nothing real answers there.
constexpr const char* kCatalog = R"json([
  {"code": "nl-ams-1", "title": "Нидерланды", "country": "NL", "city": "Амстердам", "flag": "nl",
   "serverLabel": "NL-1", "label": null, "health": "online", "load": 23, "latencyMs": 38,
   "capacity": 1000, "sortOrder": 1, "transports": [
    {"id": "nl-ams-1-reality", "mode": "reality", "protocol": "vless", "network": "tcp",
     "security": "reality", "priority": 10, "enabled": true, "health": "online",
     "label": "REALITY", "capabilities": ["tcp", "vision"],
     "uri": "vless://eb68c2b2-8cb6-41c8-8324-7717a85a1b0c@198.51.100.10:443?type=tcp&security=reality&pbk=SJqAG_nWzJLF1T260h2n4dsOzAMro-Wwyf3W4yHMdHM&sid=6ba85179e30d4fc2&sni=www.microsoft.com&fp=chrome&flow=xtls-rprx-vision#NL-1%20REALITY",
     "managed": {"type": "vless", "tag": "proxy", "server": "198.51.100.10", "server_port": 443,
       "uuid": "eb68c2b2-8cb6-41c8-8324-7717a85a1b0c", "flow": "xtls-rprx-vision",
       "tls": {"enabled": true, "server_name": "www.microsoft.com",
               "utls": {"enabled": true, "fingerprint": "chrome"},
               "reality": {"enabled": true,
                           "public_key": "SJqAG_nWzJLF1T260h2n4dsOzAMro-Wwyf3W4yHMdHM",
                           "short_id": "6ba85179e30d4fc2"}}}},
    {"id": "nl-ams-1-ws", "mode": "ws", "protocol": "vless", "network": "ws", "security": "tls",
     "priority": 20, "enabled": true, "health": "online", "label": "WebSocket",
     "capabilities": ["ws", "cdn"],
     "uri": "vless://eb68c2b2-8cb6-41c8-8324-7717a85a1b0c@198.51.100.10:443?type=ws&security=tls&sni=nl1.zilvo.example&host=nl1.zilvo.example&path=%2Fws#NL-1%20WS",
     "managed": {"type": "vless", "tag": "proxy", "server": "198.51.100.10", "server_port": 443,
       "uuid": "eb68c2b2-8cb6-41c8-8324-7717a85a1b0c",
       "tls": {"enabled": true, "server_name": "nl1.zilvo.example",
               "utls": {"enabled": true, "fingerprint": "chrome"}},
       "transport": {"type": "ws", "path": "/ws", "headers": {"Host": "nl1.zilvo.example"}}}}]},
  {"code": "de-fra-1", "title": "Германия", "country": "DE", "city": "Франкфурт", "flag": "de",
   "serverLabel": "DE-1", "label": null, "health": "online", "load": 41, "latencyMs": 52,
   "capacity": 1000, "sortOrder": 2, "transports": [
    {"id": "de-fra-1-hy2", "mode": "hy2", "protocol": "hysteria2", "network": "udp",
     "security": "tls", "priority": 10, "enabled": true, "health": "online",
     "label": "Hysteria2", "capabilities": ["udp"],
     "uri": "hysteria2://f325b031-8fcb-46f2-b410-2755dca5264c@198.51.100.20:443?sni=de1.zilvo.example#DE-1%20HY2",
     "managed": {"type": "hysteria2", "tag": "proxy", "server": "198.51.100.20",
       "server_port": 443, "password": "f325b031-8fcb-46f2-b410-2755dca5264c",
       "tls": {"enabled": true, "server_name": "de1.zilvo.example"}}},
    {"id": "de-fra-1-grpc", "mode": "grpc", "protocol": "vless", "network": "grpc",
     "security": "tls", "priority": 20, "enabled": true, "health": "online", "label": "gRPC",
     "capabilities": ["grpc"],
     "uri": "vless://eb68c2b2-8cb6-41c8-8324-7717a85a1b0c@198.51.100.20:443?type=grpc&security=tls&sni=de1.zilvo.example&serviceName=zilvo#DE-1%20gRPC",
     "managed": {"type": "vless", "tag": "proxy", "server": "198.51.100.20", "server_port": 443,
       "uuid": "eb68c2b2-8cb6-41c8-8324-7717a85a1b0c",
       "tls": {"enabled": true, "server_name": "de1.zilvo.example",
               "utls": {"enabled": true, "fingerprint": "chrome"}},
       "transport": {"type": "grpc", "service_name": "zilvo"}}}]}
])json";

const ojson& full_catalog() {
    // Parsed on the first call and kept for the program's life, so the references handed out stay
    // valid. A syntax error in the text makes parse throw at that call, not at build time.
    static const ojson parsed = ojson::parse(kCatalog);
    return parsed;
}

}  // namespace

const ojson& servers() {
    static const ojson list = [] {
        // Works on a copy because managed_config still needs the "managed" parts in the shared
        // catalog. auto& in both loops makes erase act on the copy's own elements.
        ojson copy = full_catalog();
        for (auto& server : copy) {
            for (auto& transport : server["transports"])
                transport.erase("managed");
        }
        return copy;
    }();
    return list;
}

// The transport is compared with an entry's "mode", not its "id": for nl-ams-1, "ws" finds the
// second entry and "nl-ams-1-ws" finds none. problem is written only on failure.
std::optional<ojson> managed_config(const std::string& server_code, const std::string& transport,
                                    std::string& problem) {
    for (const auto& server : full_catalog()) {
        if (server["code"] != server_code)
            continue;
        for (const auto& entry : server["transports"]) {
            // "auto" skips the comparison, so the first entry in array order wins; "priority",
            // "enabled" and "health" are not read. For de-fra-1 that is the hy2 entry.
            if (transport != "auto" && entry["mode"] != transport)
                continue;
            // The route's final outbound names the tag "proxy", so the "managed" part of each
            // catalog entry must carry that tag. Lookups on the const catalog do not create
            // missing keys, so each entry also needs "mode" and "managed".
            return ojson{{"log", {{"level", "warn"}}},
                         {"outbounds", {entry["managed"], {{"type", "direct"}, {"tag", "direct"}}}},
                         {"route", {{"rules", ojson::array()}, {"final", "proxy"}}}};
        }
        // Reached when the server is known but no mode matched, such as "grpc" on nl-ams-1;
        // returning here keeps this message apart from the unknown-server one below.
        problem = "server " + server_code + " has no transport " + transport;
        return std::nullopt;
    }
    problem = "unknown server " + server_code;
    return std::nullopt;
}

}  // namespace zilvo::test_service::catalog
