// Proof that traffic flows: HTTPS requests to three HTTP-204 endpoints at once, directly or
// through the core's local proxy; the first 204 wins.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/vpn_engine.hpp"
#include "support/http.hpp"

namespace zilvo::vpn_engine {
namespace {

constexpr std::size_t kProbeBodyLimit = 64 * 1024;
constexpr int kProbePasses = 2;
constexpr auto kListenPoll = std::chrono::milliseconds(5);
constexpr int kPollsPerLivenessCheck = 10;

struct ProbeOutcome {
    bool ok = false;
    std::string failure;
};

ProbeOutcome probe_once(const http::Client& client, const std::string& url,
                        const CancelToken& cancel) {
    http::Request request;
    request.url = url;
    request.cancel = cancel;
    auto answer = client.send(request);
    if (answer) {
        if (answer->status == 204) {
            return {true, {}};
        }
        return {false, fmt::format("{} returned {}", url, http::status_text(answer->status))};
    }
    // A status line that arrived before the body failed still is the server's answer.
    if (answer.error().status != 0) {
        return {false,
                fmt::format("{} returned {}", url, http::status_text(answer.error().status))};
    }
    return {false, fmt::format("{}: {}", url, answer.error().display())};
}

// The results of one pass in the order the probes finish.
class Pass {
  public:
    void put(ProbeOutcome outcome) {
        {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(std::move(outcome));
        }
        arrived_.notify_all();
    }
    ProbeOutcome take() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return !outcomes_.empty(); });
        ProbeOutcome next = std::move(outcomes_.front());
        outcomes_.pop_front();
        return next;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<ProbeOutcome> outcomes_;
};

// Runs the three probes side by side on the shared connection pool; true at the first 204, else
// the failures joined with " | ". Probes still running are cancelled and waited for (they end at
// once), so nothing of a pass outlives it.
std::expected<void, std::string> run_pass(const http::Client& client, const CancelToken& cancel) {
    static const std::array<std::string, 3> kUrls = {std::string(kServiceProbeUrl),
                                                     std::string(kGoogleProbeUrl),
                                                     std::string(kCloudflareProbeUrl)};
    const CancelToken pass_token = cancel.child();
    auto pass = std::make_shared<Pass>();
    std::vector<std::thread> probes;
    std::vector<std::string> failures;
    for (const auto& url : kUrls) {
        try {
            probes.emplace_back([pass, client, url, pass_token] {
                pass->put(probe_once(client, url, pass_token));
            });
        } catch (const std::system_error& error) {
            pass->put({false, fmt::format("{}: probe task failed: {}", url, error.what())});
        }
    }
    bool reached = false;
    for (std::size_t i = 0; i < kUrls.size(); ++i) {
        ProbeOutcome outcome = pass->take();
        if (outcome.ok) {
            reached = true;
            break;
        }
        failures.push_back(std::move(outcome.failure));
    }
    pass_token.cancel();
    for (auto& probe : probes) {
        probe.join();
    }
    if (reached) {
        return {};
    }
    std::string joined;
    for (const auto& failure : failures) {
        joined += (joined.empty() ? "" : " | ") + failure;
    }
    return std::unexpected(joined);
}

// The start's early-exit check does not wait for the core to listen, and a probe whose connection
// is refused fails at once: on a busy machine both passes would be over before a healthy core has
// opened its local proxy. So before a pass through it, the probes' own connect limit is given to
// the port: the wait ends as soon as it takes a connection, when the core has stopped (the pass
// that follows then fails as it must), when the limit has passed, or when the attempt is
// abandoned.
void await_local_proxy(xray_process::XrayProcess& core, Duration limit, const CancelToken& cancel) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int polls = 1; !loopback_accepts(xray_config_builder::kProxyPort); ++polls) {
        if (std::chrono::steady_clock::now() >= deadline || !cancel.sleep_for(kListenPoll)) {
            return;
        }
        if (polls % kPollsPerLivenessCheck == 0) {
            const auto running = core.is_running();
            if (!running || !*running) {
                return;
            }
        }
    }
}

}  // namespace

bool loopback_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A full backlog must not hold the caller past its own steps.
    const timeval limit{0, 100'000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

Result<> VpnEngine::wait_for_internet(const SelectedRoute& route, bool through_local_proxy,
                                      const CancelToken& cancel) {
    http::ClientOptions options;
    options.connect_timeout = options_.limits.probe_connect;
    options.total_timeout = options_.limits.probe_total;
    options.max_body_bytes = kProbeBodyLimit;
    if (through_local_proxy) {
        options.proxy = http::Proxy::through(std::string(kLocalProxyUrl));
    }
    auto client = http::Client::create(options);
    if (!client) {
        return std::unexpected(VpnEngineError::readiness(
            (through_local_proxy ? "proxy probe failed: " : "probe client failed: ") +
            client.error().display()));
    }
    std::string last_error;
    for (int pass = 0; pass < kProbePasses; ++pass) {
        if (cancel.is_cancelled()) {
            return std::unexpected(VpnEngineError::of(VpnEngineError::Kind::OperationCancelled));
        }
        const auto running = core_.is_running();
        if (!running || !*running) {
            std::string text = "xray stopped during the connectivity probe";
            if (const std::string tail = core_.last_output(); !tail.empty()) {
                text += ": " + tail;
            }
            return std::unexpected(VpnEngineError::readiness(std::move(text)));
        }
        if (through_local_proxy) {
            await_local_proxy(core_, options_.limits.probe_connect, cancel);
        }
        auto reached = run_pass(*client, cancel);
        if (reached) {
            return {};
        }
        last_error = std::move(reached.error());
    }
    if (cancel.is_cancelled()) {
        return std::unexpected(VpnEngineError::of(VpnEngineError::Kind::OperationCancelled));
    }
    return std::unexpected(VpnEngineError::readiness(
        fmt::format("{} / {}: internet probe failed: {}", route.server_code, route.transport_mode,
                    last_error)));
}

}  // namespace zilvo::vpn_engine
