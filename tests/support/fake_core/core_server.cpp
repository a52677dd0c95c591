/*
 * Serves HTTP proxy requests and a JSON statistics page on local listeners, using blocking sockets
 * and a thread per connection. start binds the listeners and gives each to accept_loop, which
 * passes a client to serve_proxy or, for the listener that has no inbound, to serve_metrics.
 * serve_proxy reads one request head, picks an outbound with route, dials the target and leaves
 * the remaining bytes to relay. The threads share counter maps whose entries are fixed by the
 * constructor, so only the atomic numbers in them change later and no lock is needed. These
 * threads are detached and use the server and its Log, so both must outlive them.
 */
#include "core_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "config_values.hpp"
#include "sockets.hpp"

namespace zilvo::fake_core {
namespace {

// One limit for all listeners together, proxy and metrics alike, because connections_ is a single
// count.
constexpr int kMaxConnections = 256;
// 300,000 ms, or five minutes, without a byte in either direction before relay gives up.
constexpr int kConnectionIdleMs = 300 * 1000;

// Host and rule text are both lowered before they are compared, but the prefixes themselves must
// be in lower case.
bool domain_matches(std::string_view rule, const std::string& host) {
    const std::string name = lower(host);
    if (rule.starts_with("domain:")) {
        const std::string suffix = lower(rule.substr(7));
        return name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                                  name[name.size() - suffix.size() - 1] == '.');
    }
    if (rule.starts_with("full:")) {
        return name == lower(rule.substr(5));
    }
    if (rule.starts_with("keyword:")) {
        return name.find(lower(rule.substr(8))) != std::string::npos;
    }
    // This test has to follow the known prefixes, since they contain a colon too.
    if (rule.find(':') != std::string_view::npos) {
        return false;  // regexp:, geosite:, ext:, dotless: are not matched by the fake
    }
    // A rule without a prefix matches anywhere in the name, just as "keyword:" does.
    return name.find(lower(rule)) != std::string::npos;
}

// Moves bytes both ways until both sides are done, counting each direction as it is read.
void relay(int client, int target, int idle_ms, std::vector<TrafficCounter*> counters) {
    // Each flag says whether that side may still send. One side finishing leaves the other
    // direction running, so a client that half-closes after its request still receives the whole
    // answer.
    bool client_open = true;
    bool target_open = true;
    char buffer[16384];
    while (client_open || target_open) {
        pollfd fds[2];
        nfds_t count = 0;
        // The set is rebuilt each round without the finished sides: a socket at end of stream
        // stays readable, and poll would return at once forever.
        if (client_open) {
            fds[count++] = {client, POLLIN, 0};
        }
        if (target_open) {
            fds[count++] = {target, POLLIN, 0};
        }
        // Traffic in either direction restarts the idle time. A result of 0 is the timeout and
        // ends the relay just as a failure does.
        const int ready = ::poll(fds, count, idle_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Only one side may be ready, and a recv on the quiet one would block the thread that
            // serves both. Hang-ups and errors also set revents, and recv then reports them.
            if (fds[i].revents == 0) {
                continue;
            }
            // The slot does not tell the side: once the client has finished, the target moves to
            // index 0.
            const bool upward = fds[i].fd == client;
            const int to = upward ? target : client;
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got < 0) {
                return;
            }
            // End of stream is passed on as a half-close, so the receiver sees the end of the data
            // but can still reply.
            if (got == 0) {
                (upward ? client_open : target_open) = false;
                ::shutdown(to, SHUT_WR);
                continue;
            }
            // Counted before sending, so bytes that then fail to go out are still in the totals.
            for (TrafficCounter* c : counters) {
                (upward ? c->uplink : c->downlink) += static_cast<std::uint64_t>(got);
            }
            if (!send_all(to, buffer, static_cast<std::size_t>(got))) {
                return;
            }
        }
    }
}

}  // namespace

// Both parts come from the same instant: the seconds through strftime and the microseconds as a
// remainder, so 12,000,345 microseconds since the epoch gives 345, printed as ".000345".
std::string log_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000;
    std::tm local{};
    // Connection threads log at the same time, and plain localtime would have them share one
    // static buffer.
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return fmt::format("{}.{:06}", text, micros);
}

namespace {

// None has no name of its own and falls in with Error.
std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "Debug";
        case LogLevel::Info:
            return "Info";
        case LogLevel::Warning:
            return "Warning";
        default:
            return "Error";
    }
}

// Content-Length lets a client on a kept connection find the end of the answer. Leaving out the
// Connection header means "stay open" in HTTP/1.1, so keep_open must agree with what the caller
// then does with the socket.
std::string http_answer(std::string_view status, std::string_view type, std::string_view body,
                        bool keep_open = false) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}", status,
                       type, body.size(), keep_open ? "" : "Connection: close\r\n", body);
}

// Whether the request asks for its connection to be closed after the answer.
bool asks_to_close(std::string_view head) {
    const std::string text = lower(head);
    const std::string_view line = std::string_view(text).substr(0, text.find("\r\n"));
    // HTTP/1.0 closes unless told otherwise. The line breaks on both sides tie the match to a
    // whole header, so "Proxy-Connection: close" does not count.
    return line.ends_with(" http/1.0") ||
           text.find("\r\nconnection: close\r\n") != std::string::npos;
}

}  // namespace

// The line is built before the lock is taken, which keeps the lock short but lets two threads'
// lines appear slightly out of time order. The lock keeps the write and its flush together.
void Log::emit(std::string_view text) {
    const std::string line = fmt::format("{} {}\n", log_timestamp(), text);
    const std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Standard output is fully buffered when it is a pipe, so without this a process reading the
    // log would see lines late or lose them if this one is killed.
    std::fflush(stdout);
}

// Relies on the order of the LogLevel enumerators: with Warning set, Info is lower and dropped
// while Error passes. None needs its own test because it is the highest value and would otherwise
// let a None message through.
void Log::write(LogLevel level, std::string_view text) {
    if (level_ != LogLevel::None && level >= level_) {
        emit(fmt::format("[{}] {}", level_name(level), text));
    }
}

void Log::access(std::string_view text) {
    // Access lines carry no level and ignore level_, so they can appear even when that is None.
    if (access_) {
        emit(text);
    }
}

// The counters sit behind pointers because atomics can be neither copied nor moved. Entries
// without a tag get none, and a repeated tag keeps the first counter, since emplace does not
// replace.
CoreServer::CoreServer(CoreConfig config, Log& log, std::vector<std::string> cmdline)
    : config_(std::move(config)), log_(log), cmdline_(std::move(cmdline)) {
    // This must read config_, because the parameter config has already been moved from.
    for (const Inbound& in : config_.inbounds) {
        if (!in.tag.empty()) {
            inbound_counters_.emplace(in.tag, std::make_unique<TrafficCounter>());
        }
    }
    for (const Outbound& out : config_.outbounds) {
        if (!out.tag.empty()) {
            outbound_counters_.emplace(out.tag, std::make_unique<TrafficCounter>());
        }
    }
}

// Works in two passes: every socket is bound before the first thread starts, so a failure can
// close them all and leave nothing running.
std::expected<void, std::string> CoreServer::start() {
    std::vector<std::pair<int, const Inbound*>> listeners;
    // Used on failure only. After success the descriptors belong to the accept loops, which keep
    // them open.
    auto close_all = [&] {
        for (const auto& [fd, _] : listeners) {
            ::close(fd);
        }
    };
    for (const Inbound& in : config_.inbounds) {
        if (in.protocol == "tun") {
            continue;  // the adapter is the tunnel's business (tunnel.hpp)
        }
        // All three kinds get the same handler, which speaks HTTP only. Any other protocol is
        // logged and skipped without failing the start.
        if (in.protocol != "http" && in.protocol != "mixed" && in.protocol != "socks") {
            log_.write(LogLevel::Warning, fmt::format("fake core: inbound {} ({}) is not served",
                                                      in.tag, in.protocol));
            continue;
        }
        // The address actually bound, which may differ from the configured one. The quotes in the
        // warning keep an empty listen value visible.
        const std::string host = loopback_listen_host(in.listen);
        if (host != in.listen) {
            log_.write(
                LogLevel::Warning,
                fmt::format("fake core: listening on {} instead of \"{}\"", host, in.listen));
        }
        auto fd = open_listener(host, in.port);
        if (!fd) {
            close_all();
            return std::unexpected(fmt::format(
                "app/proxyman/inbound: failed to listen TCP on {} > transport/internet: failed "
                "to listen on address: {}:{} > listen tcp {}:{}: {}",
                in.port, host, in.port, host, in.port, fd.error()));
        }
        listeners.emplace_back(*fd, &in);
    }
    if (config_.metrics_listen) {
        // metrics_listen must already be a well-formed "host:port" here, because the result is
        // used without a test.
        const auto parts = split_host_port(*config_.metrics_listen);
        const std::string host = loopback_listen_host(parts->first);
        auto fd = open_listener(host, parts->second);
        if (!fd) {
            close_all();
            return std::unexpected(fmt::format("app/metrics: failed to listen on {}:{} > {}", host,
                                               parts->second, fd.error()));
        }
        // The null inbound is what marks the metrics listener for accept_loop.
        listeners.emplace_back(*fd, nullptr);
    }
    for (const auto& [fd, inbound] : listeners) {
        // fd and inbound are captured by value because listeners goes away when start returns.
        // inbound points into config_.inbounds, which must therefore never be changed afterwards.
        std::thread([this, fd, inbound] { accept_loop(fd, inbound); }).detach();
    }
    return {};
}

void CoreServer::accept_loop(int listener, const Inbound* inbound) {
    while (true) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int client =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) {
            // When descriptors or memory run out, the waiting connection stays queued and accept
            // would fail again at once; the pause keeps the loop from spinning. Other errors are
            // retried immediately.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            continue;
        }
        // fetch_add returns the count before the addition: 255 admits the 256th connection, while
        // 256 is turned away and the addition undone. Adding first makes the test and the
        // reservation one step across several accept loops. A client over the limit is closed
        // without an answer.
        if (connections_.fetch_add(1) >= kMaxConnections) {
            connections_.fetch_sub(1);
            ::close(client);
            continue;
        }
        // The peer's text is made here, before the thread starts, because peer lasts only for this
        // round of the loop.
        std::thread([this, client, inbound, text = peer_text(peer)] {
            Fd guard(client);
            if (inbound != nullptr) {
                serve_proxy(client, *inbound, text);
            } else {
                serve_metrics(client);
            }
            // Both handlers report failure by simply returning, so a refused request gives its
            // slot back here too.
            connections_.fetch_sub(1);
        }).detach();
    }
}

// Null for an unknown or empty tag, so callers must test the result. The pointer stays valid
// because the maps never change after construction.
TrafficCounter* CoreServer::counter(
    const std::map<std::string, std::unique_ptr<TrafficCounter>>& map,
    const std::string& tag) const {
    const auto it = map.find(tag);
    return it == map.end() ? nullptr : it->second.get();
}

// The first rule whose conditions all hold decides. Within one list a single matching entry is
// enough, and an empty list sets no condition. The result is null only when there are no outbounds
// at all.
const Outbound* CoreServer::route(const Inbound& inbound, const Target& target) const {
    auto find = [&](const std::string& tag) -> const Outbound* {
        for (const Outbound& out : config_.outbounds) {
            if (out.tag == tag) {
                return &out;
            }
        }
        return nullptr;
    };
    for (const Rule& rule : config_.rules) {
        // Such a rule is passed over and the search goes on, unlike one naming an unknown
        // outbound, which ends it.
        if (rule.unobservable || rule.outbound_tag.empty()) {
            continue;
        }
        if (!rule.inbound_tags.empty() &&
            std::ranges::find(rule.inbound_tags, inbound.tag) == rule.inbound_tags.end()) {
            continue;
        }
        // This proxy opens TCP connections only, so a rule limited to other networks cannot apply.
        if (!rule.networks.empty() &&
            std::ranges::find(rule.networks, "tcp") == rule.networks.end()) {
            continue;
        }
        // Both ends belong to the range, so 80 to 80 matches exactly port 80.
        if (!rule.ports.empty() && std::ranges::none_of(rule.ports, [&](const PortRange& p) {
                return target.port >= p.from && target.port <= p.to;
            })) {
            continue;
        }
        if (!rule.domains.empty() && std::ranges::none_of(rule.domains, [&](const auto& d) {
                return !is_ip_address(target.host) && domain_matches(d, target.host);
            })) {
            continue;
        }
        // A rule with both domains and ips has to pass both tests, so an address fails it above
        // before getting here.
        if (!rule.ips.empty() && std::ranges::none_of(rule.ips, [&](const std::string& cidr) {
                return cidr_contains(cidr, target.host);
            })) {
            continue;
        }
        if (const Outbound* out = find(rule.outbound_tag)) {
            return out;
        }
        break;  // an unknown tag falls back to the default outbound, as in the core
    }
    // The order of the outbounds matters: the first one is the default.
    return config_.outbounds.empty() ? nullptr : &config_.outbounds.front();
}

// Handles a single request, plain HTTP or a CONNECT tunnel, and never closes client itself. The
// access line is written before the target is refused or dialled, so dropped requests are logged
// as well.
void CoreServer::serve_proxy(int client, const Inbound& inbound, const std::string& peer) {
    // The inbound's timeout bounds reading the request; an open connection may then idle as long
    // as the core's default policy allows.
    const int head_ms = (inbound.timeout_s > 0 ? std::min(inbound.timeout_s, 300) : 300) * 1000;
    // Takes what was read past the head, such as the start of a body. It must be forwarded later
    // or the target would miss those bytes.
    std::string rest;
    const auto head = read_head(client, head_ms, rest);
    if (!head) {
        return;
    }
    const std::size_t line_end = head->find("\r\n");
    const std::string line = head->substr(0, line_end);
    const std::size_t first = line.find(' ');
    // Without any space, first is npos and first + 1 wraps to 0, so this search fails too and the
    // test below catches both.
    const std::size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        send_all(client, http_answer("400 Bad Request", "text/plain", "bad request\n"));
        return;
    }
    const std::string method = line.substr(0, first);
    const std::string uri = line.substr(first + 1, second - first - 1);
    const bool tunnel = method == "CONNECT";
    std::string authority;
    std::string path = "/";
    if (tunnel) {
        authority = uri;
    } else if (lower(uri.substr(0, 7)) == "http://") {
        const std::size_t end = uri.find_first_of("/?#", 7);
        authority = uri.substr(7, end == std::string::npos ? std::string::npos : end - 7);
        if (end != std::string::npos) {
            // Built by appending: GCC 12 reports a false -Wrestrict for string::insert at the
            // front when optimising (GCC bug 105329).
            const std::string rest = uri.substr(end, uri.find('#', end) - end);
            path = !rest.empty() && rest.front() == '/' ? rest : std::string("/").append(rest);
        }
        if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
            authority.erase(0, at + 1);
        }
        // A bracketed IPv6 address has colons without having a port: "[::1]" becomes "[::1]:80",
        // while "[::1]:81" stays. An empty authority has no colon, so back() is not called on it.
        if (authority.find(':') == std::string::npos || authority.back() == ']') {
            authority += ":80";
        }
    } else {
        send_all(client, http_answer("400 Bad Request", "text/plain", "bad request\n"));
        return;
    }
    const auto parts = split_host_port(authority);
    if (!parts) {
        send_all(client, http_answer("400 Bad Request", "text/plain", "bad request\n"));
        return;
    }
    const Target target{parts->first, parts->second};
    // Routing sees the host as the client wrote it, before it is mapped to a loopback address.
    const Outbound* outbound = route(inbound, target);
    const std::string out_tag = outbound != nullptr ? outbound->tag : "";
    log_.access(
        fmt::format("from {} accepted tcp:{} [{} -> {}]", peer, authority, inbound.tag, out_tag));
    // Every other protocol goes on to the same direct dial; the chosen outbound then affects only
    // the log and the counters.
    if (outbound == nullptr || outbound->protocol == "blackhole" || outbound->protocol == "dns") {
        return;  // dropped, as the core's blackhole does
    }
    // The dial uses this address and not the client's host text, while a forwarded request keeps
    // the client's own Host header.
    const auto address = loopback_target(target.host);
    if (!address) {
        log_.write(LogLevel::Warning,
                   fmt::format("fake core: refusing to reach {}: only loopback targets are "
                               "forwarded",
                               target.host));
        send_all(client, http_answer("502 Bad Gateway", "text/plain", "bad gateway\n"));
        return;
    }
    Fd upstream(dial(*address, target.port));
    // errno must still be the one left by dial, so no call that could change it belongs before the
    // message.
    if (upstream.get() < 0) {
        log_.write(LogLevel::Info, fmt::format("proxy/freedom: failed to dial {}: {}", authority,
                                               go_error_text(errno)));
        send_all(client, http_answer("502 Bad Gateway", "text/plain", "bad gateway\n"));
        return;
    }

    // Looked up once per connection. With stats off the list stays empty and the counting loops do
    // nothing.
    std::vector<TrafficCounter*> counters;
    if (config_.stats) {
        if (TrafficCounter* c = counter(inbound_counters_, inbound.tag)) {
            counters.push_back(c);
        }
        if (TrafficCounter* c = counter(outbound_counters_, out_tag)) {
            counters.push_back(c);
        }
    }
    // Needed for bytes already read with the head, since relay counts only what it reads itself.
    auto count_up = [&](std::size_t bytes) {
        for (TrafficCounter* c : counters) {
            c->uplink += bytes;
        }
    };

    std::string forward;
    // The 200 waits for a successful dial, because after it the client takes everything it
    // receives as tunnel data and a 502 could no longer be reported.
    if (tunnel) {
        if (!send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
            return;
        }
    } else {
        // Origin-form request line, hop-by-hop headers dropped, one request per connection.
        forward = fmt::format("{} {} {}\r\n", method, path, line.substr(second + 1));
        bool has_host = false;
        std::size_t pos = line_end + 2;
        while (pos < head->size()) {
            // The walk relies on each line of the head ending in CRLF; the empty line ends it.
            const std::size_t end = head->find("\r\n", pos);
            const std::string header = head->substr(pos, end - pos);
            pos = end + 2;
            if (header.empty()) {
                break;
            }
            const std::string name = lower(header.substr(0, header.find(':')));
            // These concern the link to this proxy, not the target. A kept Connection header would
            // also contradict the one added at the end. Transfer-Encoding stays, because the body
            // is passed on unchanged.
            if (name == "proxy-connection" || name == "proxy-authorization" ||
                name == "connection" || name == "keep-alive") {
                continue;
            }
            has_host = has_host || name == "host";
            forward += header + "\r\n";
        }
        if (!has_host) {
            forward += fmt::format("Host: {}\r\n", authority);
        }
        // The target then ends its stream after one answer. A second request on this connection
        // would go through relay without being routed or rewritten.
        forward += "Connection: close\r\n\r\n";
    }
    // For a tunnel this is all there is to send, for instance a TLS hello that arrived together
    // with the CONNECT.
    forward += rest;
    if (!forward.empty()) {
        count_up(forward.size());
        if (!send_all(upstream.get(), forward)) {
            return;
        }
    }
    relay(client, upstream.get(), kConnectionIdleMs, counters);
}

// Counters are loaded one at a time while traffic continues, so the numbers need not belong to one
// exact moment.
std::string CoreServer::debug_vars() const {
    nlohmann::json vars;
    vars["cmdline"] = cmdline_;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives the peak resident size in KiB, so 20,000 becomes 20,480,000 bytes, and the
    // figure never falls.
    const auto resident = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    vars["memstats"] = {{"Alloc", resident / 2},
                        {"TotalAlloc", resident},
                        {"Sys", resident},
                        {"Mallocs", 0},
                        {"Frees", 0},
                        {"HeapAlloc", resident / 2},
                        {"HeapSys", resident},
                        {"NumGC", 0},
                        {"GCCPUFraction", 0.0}};
    // With stats off the key is absent altogether, not an empty object.
    if (config_.stats) {
        // Starting from object() makes an empty section print as {} and not null. A tag gets an
        // entry only if at least one direction is enabled, even when its count is zero.
        auto section = [](const auto& map, bool up, bool down) {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [tag, c] : map) {
                nlohmann::json entry = nlohmann::json::object();
                if (up) {
                    entry["uplink"] = c->uplink.load();
                }
                if (down) {
                    entry["downlink"] = c->downlink.load();
                }
                if (!entry.empty()) {
                    out[tag] = entry;
                }
            }
            return out;
        };
        vars["stats"] = {{"inbound", section(inbound_counters_, config_.stats_inbound_uplink,
                                             config_.stats_inbound_downlink)},
                         {"outbound", section(outbound_counters_, config_.stats_outbound_uplink,
                                              config_.stats_outbound_downlink)},
                         {"user", nlohmann::json::object()}};
    }
    return vars.dump();
}

void CoreServer::serve_metrics(int client) {
    // As Go's server, which the real core's metrics run on: the connection stays open for the
    // next request until the client closes it, asks for it to be closed, or goes quiet.
    int wait_ms = 5000;
    while (true) {
        std::string rest;
        // rest is new in each round, so it holds only what came with this request. A timeout or a
        // closed connection ends the loop without an answer.
        const auto head = read_head(client, wait_ms, rest);
        if (!head) {
            return;
        }
        const std::size_t first = head->find(' ');
        // Stopping at a carriage return as well keeps the path right when the request line has no
        // HTTP version. The method is not checked.
        const std::size_t second = head->find_first_of(" \r", first + 1);
        std::string path =
            first == std::string::npos ? "" : head->substr(first + 1, second - first - 1);
        // The query is cut off, so "/debug/vars?x=1" still finds the page.
        path = path.substr(0, path.find('?'));
        // Bytes past the head (a body or a pipelined request) are not read here: the connection
        // ends with this answer.
        const bool keep_open = rest.empty() && !asks_to_close(*head);
        const bool sent =
            path == "/debug/vars"
                ? send_all(client, http_answer("200 OK", "application/json; charset=utf-8",
                                               debug_vars(), keep_open))
                : send_all(client, http_answer("404 Not Found", "text/plain; charset=utf-8",
                                               "404 page not found\n", keep_open));
        if (!sent || !keep_open) {
            return;
        }
        // The first request must arrive within 5 seconds and later ones within 30; a waiting
        // connection keeps its thread and its slot all that time.
        wait_ms = 30000;
    }
}

}  // namespace zilvo::fake_core
