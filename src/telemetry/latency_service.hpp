#pragma once

// The latency sampler: while a connection is up (Connected or Reconnecting), a TCP connect to
// port 443 of one of three fixed hosts every 3 s plus the probe's own time, written into the
// runtime record's `latencyMs` and published when the figure changed. Three probes in a row
// without a measurement clear the figure; any other status clears it at once.
//
// `probe_tcp_latency` is the measurement itself, also used by the server-latency command.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/backend_endpoint.hpp"
#include "model/events.hpp"
#include "model/runtime_state.hpp"
#include "support/cancel.hpp"
#include "support/runtime.hpp"
#include "telemetry/service_clock.hpp"

namespace zilvo::latency_service {

// Whole milliseconds; none when no usable connect time was obtained.
using Measurement = std::optional<std::uint32_t>;

inline constexpr std::uint16_t kTargetPort = 443;
// A content-delivery network's and a search company's connectivity-check hosts (the ones the
// engine's internet probe uses), then the service's own application host.
inline constexpr std::array<std::string_view, 3> kTargets = {
    "cp.cloudflare.com", "connectivitycheck.gstatic.com",
    backend_endpoint::kApiBase.substr(std::string_view("https://").size())};

inline constexpr auto kPeriod = std::chrono::seconds(3);
inline constexpr auto kProbeLimit = std::chrono::seconds(4);
inline constexpr auto kLookupLimit = std::chrono::seconds(2);
inline constexpr auto kConnectLimit = std::chrono::milliseconds(1'500);
inline constexpr std::size_t kMaxAddresses = 3;
inline constexpr std::uint8_t kFailuresBeforeClear = 3;

// The connect time to `host` (a name or an address literal) and `port`: the host is looked up
// within 2 s, IPv4 addresses are tried before IPv6 ones, at most three addresses, 1.5 s each;
// a connect under 2 ms is not a measurement. No time limit of its own beyond those; `token`
// abandons it at once.
Measurement probe_tcp_latency(std::string_view host, std::uint16_t port,
                              const cancel::CancelToken& token = {});
Measurement probe_tcp_latency_inner(std::string_view host, std::uint16_t port,
                                    const cancel::CancelToken& token);
// The same, given up at `deadline` as well: the look-up and each connect wait no longer. Needs no
// thread of its own to keep a time limit.
Measurement probe_tcp_latency_until(std::string_view host, std::uint16_t port,
                                    std::chrono::steady_clock::time_point deadline,
                                    const cancel::CancelToken& token);

// One looked-up address.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
};

// The addresses to try, in order: IPv4 before IPv6 (the resolver's order kept within each
// family), at most three.
std::vector<Address> connect_order(std::vector<Address> addresses);

// A successful connect's time as a measurement: truncated to whole milliseconds, at most
// 4294967295; under 2 ms none (a loopback or local answer, not the path to the host).
Measurement measurement_from(std::chrono::steady_clock::duration elapsed);

using Probe = std::function<Measurement(const std::string& host, std::uint16_t port,
                                        const cancel::CancelToken& token)>;

// Tests only: the probe that samplers with the default probe use from now on (an empty one
// restores `probe_tcp_latency`), for a network where the public hosts cannot be reached.
void set_probe_for_testing(Probe probe);
// The sampler's default: `probe_tcp_latency` unless a test replaced it.
Measurement default_probe(const std::string& host, std::uint16_t port,
                          const cancel::CancelToken& token);

struct SamplerOptions {
    std::shared_ptr<const service_clock::Clock> clock = service_clock::system_clock();
    std::vector<std::string> targets{kTargets.begin(), kTargets.end()};
    // Empty: the real probe, on the sampler's own thread within the limit (a test's probe set
    // with `set_probe_for_testing` runs instead). A given probe runs on a helper thread kept for
    // such work, abandoned at the limit.
    Probe probe;
    std::chrono::milliseconds probe_limit = kProbeLimit;
    // The program never stops the sampler; tests end theirs with this.
    cancel::CancelToken stop;
};

using SharedRuntime = std::shared_ptr<runtime::RwLock<runtime_state::CoreRuntimeState>>;

class LatencyService {
  public:
    // Starts the sampler on a thread of its own and returns at once.
    static std::expected<void, runtime::SpawnError> spawn(events::AppHandle app,
                                                          SharedRuntime runtime,
                                                          SamplerOptions options = {});
};

}  // namespace zilvo::latency_service
