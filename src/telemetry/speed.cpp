/*
 * Copies the runtime record into a reply, and times TCP connects to the profile's servers with a
 * small pool of threads. `vpn_measure_servers_tcp` chooses endpoints under the profile's read
 * lock, gives servers without one an empty row, then starts `probe_worker` threads that take picks
 * by index from a shared `Work`. The caller sleeps until `workers_left` reaches 0, then sorts the
 * rows. Once workers run, `mutex` guards the position, the rows and the count.
 */
#include "telemetry/speed.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "support/url.hpp"

namespace zilvo::speed_commands {

namespace {

struct Pick {
    std::string code;
    std::optional<Endpoint> endpoint;
};

// What the workers share: the next server to probe and the rows in the order they finished.
struct Work {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<Pick> picks;
    std::size_t next = 0;
    std::size_t workers_left = 0;
    std::vector<ServerTcpLatency> rows;
};

// The last condition is what lets `tcp_endpoint` dereference `uri` without a check of its own.
bool usable(const profile_service::ZilvoTransport& transport) {
    return transport.enabled != false && transport.network != "udp" &&
           transport.protocol != "hy2" && transport.protocol != "hysteria2" && transport.uri;
}

void probe_worker(const std::shared_ptr<Work>& work, const MeasureOptions& options) {
    while (true) {
        Pick pick;
        {
            std::lock_guard lock(work->mutex);
            // Picks without an endpoint already have their row, so probing starts at the next one
            // that has an endpoint.
            while (work->next < work->picks.size() && !work->picks[work->next].endpoint) {
                ++work->next;
            }
            if (work->next == work->picks.size()) {
                break;
            }
            // Copying the pick and advancing `next` under one lock hands each server to a single
            // worker.
            pick = work->picks[work->next++];
        }
        try {
            // The probe and endpoint are captured by value, so the callable does not refer to this
            // iteration's locals.
            auto probed =
                runtime::with_timeout(options.probe_limit, options.cancel,
                                      [probe = options.probe, endpoint = *pick.endpoint](
                                          const cancel::CancelToken& token) {
                                          return probe(endpoint.host, endpoint.port, token);
                                      });
            // There are two layers of optional: no result from the timed call, and a probe that
            // reports no latency. Both become a row without a figure.
            ServerTcpLatency row{std::move(pick.code), probed ? *probed : std::nullopt};
            std::lock_guard lock(work->mutex);
            work->rows.push_back(std::move(row));
        } catch (...) {
            // A probe that broke leaves its server out of the reply.
        }
    }
    // The count drops under the mutex, so the caller cannot miss the change between testing it and
    // going to sleep.
    std::lock_guard lock(work->mutex);
    --work->workers_left;
    work->finished.notify_all();
}

}  // namespace

SpeedSnapshot speed_snapshot(const runtime::RwLock<runtime_state::CoreRuntimeState>& runtime) {
    // The guard lasts for this statement only; the fields below come from one consistent copy.
    // `benchmark_running` and `message` keep their defaults.
    const runtime_state::CoreRuntimeState record = runtime.read()->clone();
    SpeedSnapshot snapshot;
    snapshot.status = record.status;
    snapshot.selected_route = record.selected_route;
    snapshot.latency_ms = record.latency_ms;
    snapshot.upload_bps = record.upload_bps;
    snapshot.download_bps = record.download_bps;
    snapshot.session_upload_bytes = record.session_upload_bytes;
    snapshot.session_download_bytes = record.session_download_bytes;
    return snapshot;
}

std::optional<Endpoint> tcp_endpoint(const profile_service::ZilvoServer& server) {
    for (const auto& transport : server.transports) {
        if (!usable(transport)) {
            continue;
        }
        // An unusable link only moves the search on to the server's next transport.
        const auto link = url::Url::parse(*transport.uri);
        if (!link || !link->has_host() || !link->port()) {
            continue;
        }
        return Endpoint{link->hostname(), *link->port()};
    }
    return std::nullopt;
}

std::vector<ServerTcpLatency> vpn_measure_servers_tcp(
    const runtime::RwLock<std::optional<profile_service::ProfileV2>>& profile,
    const MeasureOptions& options) {
    // Shared ownership matters at the end: the last worker may still be releasing the mutex when
    // the caller returns.
    auto work = std::make_shared<Work>();
    {
        const auto held = profile.read();
        if (!held->has_value()) {
            return {};
        }
        for (const auto& server : (*held)->servers) {
            work->picks.push_back({server.code, tcp_endpoint(server)});
        }
    }
    std::size_t to_probe = 0;
    for (const auto& pick : work->picks) {
        if (pick.endpoint) {
            ++to_probe;
        } else {
            work->rows.push_back({pick.code, std::nullopt});
        }
    }

    // Six workers taking servers in profile order are six permits over one task per server.
    const std::size_t workers = std::min(kConcurrentProbes, to_probe);
    // Set before the first spawn, because a quick worker may count itself out while others are
    // still being started. Ten endpoints give 6 workers, two give 2, and none gives 0, so the wait
    // below ends at once.
    work->workers_left = workers;
    for (std::size_t i = 0; i < workers; ++i) {
        auto started =
            runtime::spawn("zilvo-tcp-probe", [work, options] { probe_worker(work, options); });
        if (!started) {
            std::lock_guard lock(work->mutex);
            // A thread that did not start will not count itself out, and without this the wait
            // would never end. The remaining workers take over its share of the picks.
            --work->workers_left;
        }
    }
    std::unique_lock lock(work->mutex);
    work->finished.wait(lock, [&] { return work->workers_left == 0; });
    std::vector<ServerTcpLatency> rows = std::move(work->rows);
    lock.unlock();
    std::ranges::stable_sort(rows, {}, &ServerTcpLatency::code);
    return rows;
}

nlohmann::ordered_json to_ordered(const std::vector<ServerTcpLatency>& rows) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
        out.push_back(json::to_ordered(row));
    }
    return out;
}

}  // namespace zilvo::speed_commands
