// Proof that traffic flows: HTTPS requests to three HTTP-204 endpoints at once, directly or
// through the core's local proxy; the first 204 wins.

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/vpn_engine.hpp"
#include "support/http.hpp"

namespace zilvo::vpn_engine {
namespace {

// Decides whether the internet can be reached and turns the answer into success or a
// VpnEngineError that carries the reasons. wait_for_internet builds one client and starts up to
// kProbePasses passes with it. In a pass, run_pass gives each address its own thread, and the
// probe_once results meet in a shared Pass queue that the calling thread empties. Cancellation and
// the state of the core are tested before a pass starts, so during a pass a stop reaches the
// probes through their token.
constexpr std::size_t kProbeBodyLimit = 64 * 1024;
// A pass in which all three probes fail is repeated once, so a single bad round does not yet count
// as no internet.
constexpr int kProbePasses = 2;

struct ProbeOutcome {
    bool ok = false;
    // Empty when ok is true; otherwise the address and what went wrong with it.
    std::string failure;
};

ProbeOutcome probe_once(const http::Client& client, const std::string& url,
                        const CancelToken& cancel) {
    http::Request request;
    request.url = url;
    request.cancel = cancel;
    auto answer = client.send(request);
    if (answer) {
        // Exactly 204 is required: a login page that answers 200 in place of the endpoint counts
        // as a failure.
        if (answer->status == 204) {
            return {true, {}};
        }
        return {false, fmt::format("{} returned {}", url, http::status_text(answer->status))};
    }
    // A status line that arrived before the body failed still is the server's answer.
    if (answer.error().status != 0) {
        return {false, fmt::format("{} returned {}", url, http::status_text(answer.error().status))};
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
    // Blocks until an outcome is queued and has no time limit, so it may be called only as often
    // as put is. An outcome put before the call is not lost, because the wait tests the queue
    // first.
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
    // Cancelled at the end of the pass to stop the slower probes; the caller's own token is still
    // tested later to tell a cancelled connection from a failed one.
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
            // A probe without a thread still files an outcome. Each address thus yields one, and
            // the three calls of take below cannot wait for a result that never comes.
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
    // Destroying a thread that is still joinable would end the program, so all are joined on
    // success as well. The cancel must come first, or the winner would wait for the slowest probe.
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

}  // namespace

Result<> VpnEngine::wait_for_internet(const SelectedRoute& route, bool through_local_proxy,
                                      const CancelToken& cancel) {
    http::ClientOptions options;
    options.connect_timeout = options_.limits.probe_connect;
    options.total_timeout = options_.limits.probe_total;
    // 64 KiB is ample, since a 204 answer has no body.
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
        // A failed query of the core's state is treated like a stopped core.
        if (!running || !*running) {
            std::string text = "xray stopped during the connectivity probe";
            if (const std::string tail = core_.last_output(); !tail.empty()) {
                text += ": " + tail;
            }
            return std::unexpected(VpnEngineError::readiness(std::move(text)));
        }
        auto reached = run_pass(*client, cancel);
        if (reached) {
            return {};
        }
        // Overwritten by each pass, so the final message lists the failures of the last pass
        // alone.
        last_error = std::move(reached.error());
    }
    // A cancel during the last pass also makes its probes fail; without this test it would be
    // reported as a failed internet probe.
    if (cancel.is_cancelled()) {
        return std::unexpected(VpnEngineError::of(VpnEngineError::Kind::OperationCancelled));
    }
    return std::unexpected(VpnEngineError::readiness(fmt::format(
        "{} / {}: internet probe failed: {}", route.server_code, route.transport_mode, last_error)));
}

}  // namespace zilvo::vpn_engine
