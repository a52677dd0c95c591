/*
 * Starts a core binary as a real process and observes it from outside, through its exit status,
 * captured output and sockets. The JSON builders make a document, the fixture saves it in a folder
 * of the test's own, Core spawns the binary there, and the socket helpers send requests and
 * collect answers. run_core() wraps the whole life of a process that is expected to end, while a
 * Core held by the test can be polled, signalled and talked to. Spawning does not wait for
 * readiness, so callers poll output or status through eventually().
 */
#pragma once

// Running the fake core as a child process in tests, talking to it over loopback sockets, and
// building core documents in the shapes the client writes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_core_path.hpp"

extern char** environ;

namespace zilvo::fake_core_harness {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kUuid = "5f3c1b2a-8d4e-4f6a-9b0c-1d2e3f405162";
inline constexpr const char* kPublicKey =
    "Zm9yZ2VkLXB1YmxpYy1rZXktb2YtMzItYnl0ZXMtISE";  // 32 bytes

inline std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

inline void write_file(const fs::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// Polls until the condition holds; the limit only keeps a broken run from hanging the suite.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline. With a limit of 0ms the loop is skipped and this is the
    // single check, which Core::running() builds on.
    return condition();
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zilvo-fake-core-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

struct Exit {
    bool exited = false;  // false: ended by a signal
    // The exit code when exited is true, otherwise the signal number, for example 9 after SIGKILL.
    int code = -1;
};

// The fake core as a child process: its own working folder, output in files, standard input
// from a file or the null device, and the control file named in its environment only.
class Core {
  public:
    // Spawns at once. The counter is read for both file names and raised afterwards, so the first
    // core of the test process writes out0 and err0 and the next out1 and err1; cores sharing a
    // folder keep their output apart.
    Core(const std::vector<std::string>& args, const fs::path& dir,
         std::optional<fs::path> control = std::nullopt, std::optional<fs::path> input = {})
        : out_(dir / fmt("out", counter_)), err_(dir / fmt("err", counter_)) {
        ++counter_;
        std::vector<std::string> argv{ZILVO_FAKE_CORE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        // argv must not change from here on, because cargv points into its strings.
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // An inherited control variable is dropped, so a core started without a control file
            // runs unscripted and one with a file sees a single value.
            if (!std::string_view(*e).starts_with("ZILVO_FAKE_CORE_CONTROL=")) {
                env.emplace_back(*e);
            }
        }
        if (control) {
            env.push_back("ZILVO_FAKE_CORE_CONTROL=" + control->string());
        }
        std::vector<char*> cenv;
        for (auto& e : env) {
            cenv.push_back(e.data());
        }
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string in = input ? input->string() : "/dev/null";
        // The child performs these actions in the order they are added. With the folder change
        // last, the stream paths resolve against the parent's working folder, while relative paths
        // in args, such as absent.json, resolve against dir.
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
        // Once the exit is recorded the child has been reaped and its number may belong to another
        // process, so it is not signalled again. Otherwise the wait after the kill collects the
        // child.
        if (pid_ > 0 && !exit_) {
            ::kill(pid_, SIGKILL);
            wait_for(10s);
        }
    }

    bool started() const { return pid_ > 0; }
    // An empty result means the core is still running; it is left alone. A child can be reaped
    // only once, so the status is kept in exit_ and later calls answer from it.
    std::optional<Exit> wait_for(std::chrono::milliseconds limit) {
        eventually(
            [&] {
                int status = 0;
                if (!exit_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exit_ = WIFEXITED(status) ? Exit{true, WEXITSTATUS(status)}
                                              : Exit{false, WTERMSIG(status)};
                }
                return exit_.has_value();
            },
            limit);
        return exit_;
    }
    bool running() { return !wait_for(0ms).has_value(); }
    void signal(int number) { ::kill(pid_, number); }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

  private:
    static std::string fmt(const char* name, int n) { return name + std::to_string(n); }
    static inline int counter_ = 0;
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<Exit> exit_;
};

struct Result {
    std::optional<Exit> exit;  // none: still running when the limit passed (then killed)
    std::string out;
    std::string err;
};

inline Result run_core(const std::vector<std::string>& args, const fs::path& dir,
                       std::optional<fs::path> control = std::nullopt,
                       std::chrono::milliseconds limit = 15s, std::optional<fs::path> input = {}) {
    Core core(args, dir, control, input);
    EXPECT_TRUE(core.started());
    const auto exit = core.wait_for(limit);
    // The outputs are read before core goes out of scope, so after a timeout they hold what was
    // written until then.
    return {exit, core.out(), core.err()};
}

// Binding port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed so that the core can bind the port itself; the number is not reserved.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Returns a descriptor the caller must close, or -1 when the connection fails. Close-on-exec keeps
// a core spawned later from holding the connection open.
inline int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // A silent peer makes recv() fail after 10 seconds, which ends read_until() and read_all().
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline bool accepts(int port) {
    const int fd = connect_loopback(port);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

inline void send_text(int fd, std::string_view text) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process. The assertion returns from this function only; the caller goes on.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

// Reads one byte at a time so that nothing after the end mark is taken from the socket. A close,
// an error or a timeout also ends it, and the text then lacks the mark.
inline std::string read_until(int fd, std::string_view end) {
    std::string got;
    char c = 0;
    while (!got.ends_with(end) && ::recv(fd, &c, 1, 0) == 1) {
        got += c;
    }
    return got;
}

inline std::string read_all(int fd) {
    std::string got;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

inline std::string talk(int port, std::string_view request) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return {};
    }
    send_text(fd, request);
    std::string answer = read_all(fd);
    ::close(fd);
    return answer;
}

// Gives EXPECT_EQ the same type as proxy_counters() without a braced pair, whose comma the macro
// would take as an argument break.
inline std::pair<std::uint64_t, std::uint64_t> counts(std::uint64_t up, std::uint64_t down) {
    return {up, down};
}

inline std::optional<json> debug_vars(int port) {
    // talk() reads until the peer closes, and the metrics server keeps the connection open unless
    // asked, hence the Connection header.
    const std::string answer =
        talk(port, "GET /debug/vars HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const auto body = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) {
        return std::nullopt;
    }
    // The 4 skips the blank line after the head. Bad JSON yields a discarded value, not an
    // exception, so a set optional may still hold no usable document.
    return json::parse(answer.substr(body + 4), nullptr, false);
}

// A loopback web server that keeps the raw bytes of every request it got.
class PageServer {
  public:
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 26\r\n\r\n"
        "<html><p>fetched</p></html>";

    PageServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept(fd_, nullptr, nullptr);
                // A connection accepted after stop_ was set is the destructor's wake-up call, so
                // it is closed without being recorded.
                if (client < 0 || stop_) {
                    if (client >= 0) {
                        ::close(client);
                    }
                    return;
                }
                const std::string request = read_until(client, "\r\n\r\n");
                {
                    // The request is stored before the answer goes out, so a test that has the
                    // answer finds the request in requests().
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                ::send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~PageServer() {
        // The flag is set first, then the shutdown and a connection wake a blocked accept(). The
        // listening socket is closed only after the thread using it has ended.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(connect_loopback(port_));
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Documents in the shapes the client writes: a local inbound, the proxy outbound, the
// auxiliary outbounds, routing and statistics.
inline json vless_user(const char* flow = "xtls-rprx-vision") {
    return {{"encryption", "none"}, {"flow", flow}, {"id", kUuid}};
}

inline json vless(json stream, const char* flow = "xtls-rprx-vision") {
    return {{"protocol", "vless"},
            {"settings",
             {{"vnext", json::array({{{"address", "203.0.113.10"},
                                      {"port", 443},
                                      {"users", json::array({vless_user(flow)})}}})}}},
            {"streamSettings", std::move(stream)},
            {"tag", "proxy"}};
}

inline json reality(const char* network) {
    return {{"network", network},
            {"realitySettings",
             {{"fingerprint", "firefox"},
              {"publicKey", kPublicKey},
              {"serverName", "www.example.com"},
              {"shortId", "0123abcd"}}},
            {"security", "reality"}};
}

inline json reality_outbound() {
    return vless(reality("raw"));
}

inline json tls_ws_outbound() {
    return vless(
        {{"network", "websocket"},
         {"security", "tls"},
         {"tlsSettings",
          {{"allowInsecure", false}, {"fingerprint", "chrome"}, {"serverName", "cdn.example.com"}}},
         {"wsSettings", {{"host", "cdn.example.com"}, {"path", "/ws"}}}},
        "");
}

inline json hysteria_outbound() {
    return {{"protocol", "hysteria"},
            {"settings", {{"address", "203.0.113.20"}, {"port", 8443}, {"version", 2}}},
            {"streamSettings",
             {{"hysteriaSettings", {{"auth", "secret-password"}, {"version", 2}}},
              {"network", "hysteria"},
              {"security", "tls"},
              {"tlsSettings",
               {{"allowInsecure", false},
                {"fingerprint", "firefox"},
                {"serverName", "hy.example.com"}}}}},
            {"tag", "proxy"}};
}

inline json http_inbound(int port) {
    return {{"listen", "127.0.0.1"},
            {"port", port},
            {"protocol", "http"},
            {"settings", {{"timeout", 30}}},
            {"tag", "zilvo-in"}};
}

inline json tun_inbound() {
    return {{"protocol", "tun"},
            {"settings",
             {{"autoOutboundsInterface", "auto"},
              {"autoSystemRoutingTable", {"0.0.0.0/1", "128.0.0.0/1"}},
              {"autoSystemWfpBlockLeak", {"dns", "misconfigtun"}},
              {"desc", "ZILVO VPN"},
              {"dns", {"198.18.77.2"}},
              {"gateway", {"198.18.77.1/30"}},
              {"mtu", 1380},
              {"name", "zilvo-tun0"}}},
            {"sniffing",
             {{"destOverride", {"http", "tls", "quic"}}, {"enabled", true}, {"routeOnly", true}}},
            {"tag", "zilvo-in"}};
}

// The proxy stands first because traffic that matches no rule goes to the first outbound. Both DNS
// servers share one tag, so a single rule sends their queries through the proxy. The policy asks
// for outbound counters only.
inline json document(json inbound, json proxy, int metrics_port = 0) {
    json doc = {
        {"dns",
         {{"queryStrategy", "UseIPv4"},
          {"servers",
           {{{"address", "https://1.1.1.1/dns-query"}, {"tag", "remote-dns"}},
            {{"address", "https://9.9.9.9/dns-query"}, {"tag", "remote-dns"}}}}}},
        {"inbounds", json::array({std::move(inbound)})},
        {"log", {{"loglevel", "warning"}}},
        {"outbounds",
         {std::move(proxy),
          {{"protocol", "freedom"}, {"tag", "direct"}},
          {{"protocol", "blackhole"}, {"tag", "block"}},
          {{"protocol", "dns"}, {"tag", "dns-out"}}}},
        {"policy", {{"system", {{"statsOutboundDownlink", true}, {"statsOutboundUplink", true}}}}},
        {"routing",
         {{"domainStrategy", "AsIs"},
          {"rules",
           {{{"inboundTag", {"remote-dns"}}, {"outboundTag", "proxy"}, {"type", "field"}},
            {{"domain", {"domain:example.org"}}, {"outboundTag", "direct"}, {"type", "field"}},
            {{"outboundTag", "direct"}, {"process", {"steam.exe"}}, {"type", "field"}}}}}},
        {"stats", json::object()}};
    // A metrics_port of 0 becomes port 1, so the section still has a complete address;
    // proxy_document() takes this path.
    doc["metrics"] = {{"listen", "127.0.0.1:" + std::to_string(metrics_port ? metrics_port : 1)}};
    return doc;
}

inline json proxy_document(json proxy = reality_outbound()) {
    return document(http_inbound(2080), std::move(proxy));
}

inline json with(json doc, const char* pointer, json value) {
    doc[json::json_pointer(pointer)] = std::move(value);
    return doc;
}

// For /a/b the parent pointer is /a and back() is b. The last step must name an object member, as
// erasing by key throws on an array.
inline json without(json doc, const char* pointer) {
    const json::json_pointer at(pointer);
    doc[at.parent_pointer()].erase(at.back());
    return doc;
}

class FakeCoreTest : public testing::Test {
  protected:
    fs::path write(const std::string& name, std::string_view text) {
        const fs::path path = dir_.path() / name;
        write_file(path, text);
        return path;
    }
    // The name is fixed, so a new script overwrites the last one; tests write it once the earlier
    // core has ended.
    fs::path control(const json& script) { return write("control.json", script.dump()); }
    TempDir dir_;
};

}  // namespace zilvo::fake_core_harness
