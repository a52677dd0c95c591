/*
 * Measures how long a TCP connect to a host takes, and runs a background loop that keeps the
 * latest figure in the shared runtime record. A probe resolves the host, orders the addresses and
 * times one connect after another until one succeeds. `LatencyService::spawn` starts the loop,
 * which probes its targets in turn and writes the result under the record's lock. Blocking
 * look-ups and supplied probes go through `on_helper`, so they can be given up when time runs out.
 * Cancel tokens reach every wait, and the replaceable test probe is shared under its own mutex.
 */
#include "telemetry/latency_service.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

namespace zilvo::latency_service {

namespace {

using runtime_state::ConnectionStatus;

// A descriptor closed when it goes out of scope.
class Fd {
  public:
    // Takes ownership of the descriptor. A negative value from a failed call is accepted, and the
    // destructor then closes nothing.
    explicit Fd(int fd) : fd_(fd) {}
    // A copy would close the same number twice, the second time perhaps hitting a descriptor
    // opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::optional<Address> literal_address(std::string_view host, std::uint16_t port) {
    std::string text(host);
    // A link's IPv6 host keeps its brackets; the address inside them is meant.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        // For example, "[::1]" becomes "::1", the form that `inet_pton` accepts.
        text = text.substr(1, text.size() - 2);
    }
    Address address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    // The IPv6 attempt starts from zeroed storage, so flow and scope fields are zero and nothing
    // from the IPv4 attempt remains.
    address = Address{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

std::vector<Address> system_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, `getaddrinfo` may list the same address once for each type, and the
    // duplicates would use up the few connect attempts allowed.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
        return {};
    }
    std::vector<Address> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // Only the two IP families are kept, and the length check keeps the copy below within
        // `storage`.
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        Address address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

using SteadyClock = std::chrono::steady_clock;

// Look-ups and given probes run on threads kept for them, so a cycle starts none. Work that
// outlives its caller's limit keeps its thread until it ends, and the next work takes another;
// work whose caller has already given up is skipped.
runtime::TaskPool& helpers() {
    // Never destroyed: its threads serve for the life of the process.
    static auto* pool = new runtime::TaskPool("zilvo-probe", 8, 32);
    return *pool;
}

// `work(token)` on a helper within `limit`; none when the limit passes first, `parent` fires, no
// helper takes it or the work throws.
template <class R, class F>
std::optional<R> on_helper(SteadyClock::duration limit, const cancel::CancelToken& parent, F work) {
    // Shared by the waiting caller and the helper, because the caller may return at the limit
    // while the work still runs. The mutex guards the three fields after the condition variable.
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<R> value;
        bool finished = false;
        bool abandoned = false;
    };
    if (parent.is_cancelled()) {
        return std::nullopt;
    }
    auto state = std::make_shared<State>();
    // A child token lets the time-out cancel this piece of work alone, without cancelling the
    // caller's own token.
    const cancel::CancelToken token = parent.child();
    const bool posted =
        helpers()
            .post_answered([state, token,
                            work = std::move(work)]() mutable -> std::move_only_function<void()> {
                std::optional<R> value;
                // The work may have waited in the queue until its caller gave up, so the token is
                // checked just before starting.
                if (!token.is_cancelled()) {
                    try {
                        value.emplace(work(token));
                    } catch (...) {
                        // Broken work gives nothing.
                    }
                }
                // Value and flag are set under one lock, so a waiter that sees `finished` also
                // sees the value. After a throw `finished` is still set but the value is empty,
                // which ends the wait early with no result.
                return [state, value = std::move(value)]() mutable {
                    {
                        std::lock_guard lock(state->mutex);
                        state->value = std::move(value);
                        state->finished = true;
                    }
                    state->done.notify_all();
                };
            })
            .has_value();
    if (!posted) {
        return std::nullopt;
    }
    // The callback takes the same mutex, so it is registered before this thread locks it. Setting
    // the flag under the mutex means the wake-up cannot slip in between the predicate check and
    // the sleep.
    auto on_parent = parent.on_cancel([state] {
        {
            std::lock_guard lock(state->mutex);
            state->abandoned = true;
        }
        state->done.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->done.wait_for(lock, limit, [&] { return state->finished || state->abandoned; });
    // A cancelled parent wins even over a result that has just arrived.
    if (!state->finished || parent.is_cancelled()) {
        // Unlocked before cancelling, so nothing woken by the cancel has to wait for this mutex.
        lock.unlock();
        token.cancel();
        return std::nullopt;
    }
    return std::move(state->value);
}

// What is left until `deadline`, at most `limit`; zero or less once it has passed.
SteadyClock::duration left_until(SteadyClock::time_point deadline, SteadyClock::duration limit) {
    const auto now = SteadyClock::now();
    // With a limit of 1.5 s and a deadline 0.4 s away this gives 0.4 s; with `time_point::max()`
    // it gives the full 1.5 s.
    return deadline <= now ? SteadyClock::duration::zero() : std::min(limit, deadline - now);
}

std::vector<Address> lookup(std::string_view host, std::uint16_t port,
                            SteadyClock::time_point deadline, const cancel::CancelToken& token) {
    // A literal needs neither the resolver nor a helper thread, so it is returned even when no
    // time is left; the caller checks the deadline before connecting.
    if (auto literal = literal_address(host, port)) {
        return {*literal};
    }
    const auto limit = left_until(deadline, kLookupLimit);
    if (limit <= SteadyClock::duration::zero()) {
        return {};
    }
    // The resolver cannot be interrupted; the time-out leaves it to finish on its helper.
    auto resolved = on_helper<std::vector<Address>>(
        limit, token, [name = std::string(host), port](const cancel::CancelToken&) {
            // `name` is a copy of the host, because this call may still be running after the
            // caller has returned and its view has become invalid.
            return system_lookup(name, port);
        });
    // An unknown name, a time-out and a cancel all come back as an empty list.
    return resolved ? std::move(*resolved) : std::vector<Address>{};
}

// The last two differ for the caller: after Failed it tries the next address, after Cancelled it
// ends the whole probe.
enum class Connect { Done, Failed, Cancelled };

// A non-blocking connect waited for with poll; the token wakes the wait through an eventfd.
Connect connect_within(int socket_fd, const Address& address, SteadyClock::time_point until,
                       const cancel::CancelToken& token) {
    if (::connect(socket_fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
        0) {
        return Connect::Done;
    }
    // EINPROGRESS is the normal start of a non-blocking connect; any other error is final for this
    // address.
    if (errno != EINPROGRESS) {
        return Connect::Failed;
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        return Connect::Failed;
    }
    // Writing to the eventfd makes it readable, which ends a `poll` in progress. The guard is
    // declared after `wake` and so is destroyed before the descriptor closes.
    auto guard = token.on_cancel([fd = wake.get()] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    });
    // Fixed once before the loop, so waits restarted after a signal do not extend the total time.
    const auto deadline = SteadyClock::now() + left_until(until, kConnectLimit);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Connect::Failed;
        }
        pollfd fds[2] = {{socket_fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
        // The cast above rounds down, so one millisecond is added: with 7.9 ms left, `poll` gets 8
        // and does not wake just short of the deadline. A time-out leaves both `revents` zero, and
        // the next turn finds the time used up.
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Connect::Failed;
        }
        // Checked before the socket, so a connect that completes at the moment of cancelling still
        // counts as cancelled.
        if (token.is_cancelled() || (fds[1].revents & POLLIN) != 0) {
            return Connect::Cancelled;
        }
        // Accepts more than POLLOUT, since `poll` also reports errors and hang-ups that were not
        // asked for. A refused connect wakes the wait too, and only SO_ERROR tells it from
        // success.
        if (fds[0].revents != 0) {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
                return Connect::Failed;
            }
            return Connect::Done;
        }
    }
}

void publish(const events::AppHandle& app, const SharedRuntime& runtime) {
    // The read lock is held just for the clone and released before the event is emitted. Callers
    // must have let go of their write lock first, or this read would block on it.
    events::CoreEvent event{events::CoreEvent::RuntimeSnapshot{runtime->read()->clone()}};
    events::emit_core_event(app, event);
}

// Declared ahead of its definition further down because `sampler_loop` needs it.
Probe test_probe();

bool sampling(ConnectionStatus status) {
    return status == ConnectionStatus::Connected || status == ConnectionStatus::Reconnecting;
}

void sampler_loop(const events::AppHandle& app, const SharedRuntime& runtime,
                  const SamplerOptions& options) {
    std::uint64_t probe_count = 0;
    std::uint8_t failure_streak = 0;
    // The sleep comes first, so the first probe runs one period after the start. A false result
    // ends the loop.
    while (options.clock->sleep_for(kPeriod, options.stop)) {
        if (!sampling(runtime->read()->status)) {
            failure_streak = 0;
            bool changed = false;
            {
                auto record = runtime->write();
                // Only a figure that is really there counts as a change, so idle rounds publish
                // nothing.
                if (record->latency_ms) {
                    record->latency_ms.reset();
                    changed = true;
                }
            }
            if (changed) {
                publish(app, runtime);
            }
            continue;
        }
        // Also keeps the remainder below from dividing by zero.
        if (options.targets.empty()) {
            continue;
        }
        // Three targets are used in the order 0, 1, 2, 0. The counter also advances after failed
        // probes, so one unreachable host cannot hold up the rotation.
        const std::string& host = options.targets[probe_count % options.targets.size()];
        ++probe_count;

        Measurement measurement;
        // Read anew each round, so a test probe set while the sampler runs takes effect at the
        // next probe.
        const Probe probe = options.probe ? options.probe : test_probe();
        try {
            if (!probe) {
                measurement = probe_tcp_latency_until(
                    host, kTargetPort, SteadyClock::now() + options.probe_limit, options.stop);
            } else if (auto probed =
                           on_helper<Measurement>(options.probe_limit, options.stop,
                                                  [probe, host](const cancel::CancelToken& token) {
                                                      return probe(host, kTargetPort, token);
                                                  })) {
                measurement = *probed;
            }
        } catch (...) {
            // A probe that broke is a probe without a measurement.
        }
        // A probe cut short by the stop says nothing about the connection, so it neither counts as
        // a failure nor touches the record.
        if (options.stop.is_cancelled()) {
            return;
        }
        if (measurement) {
            // Stays at 255 once there, because wrapping to 0 would look like a fresh streak.
            failure_streak = 0;
        } else if (failure_streak < std::numeric_limits<std::uint8_t>::max()) {
            ++failure_streak;
        }

        bool changed = false;
        {
            auto record = runtime->write();
            // The connection may have ended during the probe; its figure belongs to it alone.
            if (!sampling(record->status)) {
                continue;
            }
            // One or two failures keep the old figure: 48 ms followed by two empty probes still
            // shows 48, and the third clears it.
            if (failure_streak < kFailuresBeforeClear) {
                if (measurement && record->latency_ms != measurement) {
                    record->latency_ms = measurement;
                    changed = true;
                }
            } else if (record->latency_ms) {
                record->latency_ms.reset();
                changed = true;
            }
        }
        // Published after the block above has released the write lock, which `publish` needs in
        // order to read.
        if (changed) {
            publish(app, runtime);
        }
    }
}

}  // namespace

std::vector<Address> connect_order(std::vector<Address> addresses) {
    std::ranges::stable_partition(
        addresses, [](const Address& address) { return address.family() == AF_INET; });
    // Cut after the reordering, so IPv6 entries go first: v6a, v4a, v6b, v4b becomes v4a, v4b,
    // v6a.
    if (addresses.size() > kMaxAddresses) {
        addresses.resize(kMaxAddresses);
    }
    return addresses;
}

Measurement measurement_from(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Truncation comes first, so 1.9 ms counts as 1 and gives none, while 2.4 ms gives 2.
    if (ms < 2) {
        return std::nullopt;
    }
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // Compared in 64 bits before narrowing; otherwise 4294967297 ms would wrap to 1.
    return static_cast<std::uint64_t>(ms) > kMax ? kMax : static_cast<std::uint32_t>(ms);
}

namespace {

std::mutex g_probe_mutex;
Probe g_test_probe;

Probe test_probe() {
    // The caller gets a copy and runs it without the lock, so a slow probe does not hold up
    // `set_probe_for_testing`, and replacing the probe does not destroy one that is running.
    std::lock_guard lock(g_probe_mutex);
    return g_test_probe;
}

}  // namespace

void set_probe_for_testing(Probe probe) {
    std::lock_guard lock(g_probe_mutex);
    g_test_probe = std::move(probe);
}

Measurement default_probe(const std::string& host, std::uint16_t port,
                          const cancel::CancelToken& token) {
    Probe probe;
    {
        std::lock_guard lock(g_probe_mutex);
        probe = g_test_probe;
    }
    return probe ? probe(host, port, token) : probe_tcp_latency(host, port, token);
}

Measurement probe_tcp_latency(std::string_view host, std::uint16_t port,
                              const cancel::CancelToken& token) {
    return probe_tcp_latency_inner(host, port, token);
}

Measurement probe_tcp_latency_inner(std::string_view host, std::uint16_t port,
                                    const cancel::CancelToken& token) {
    // With the latest possible deadline only the step limits remain: up to 2 s for the look-up and
    // three connects of 1.5 s, about 6.5 s in all.
    return probe_tcp_latency_until(host, port, SteadyClock::time_point::max(), token);
}

Measurement probe_tcp_latency_until(std::string_view host, std::uint16_t port,
                                    SteadyClock::time_point deadline,
                                    const cancel::CancelToken& token) {
    const auto addresses = connect_order(lookup(host, port, deadline, token));
    for (const Address& address : addresses) {
        // Earlier steps may have used up the time. Under the sampler's 4 s limit, a 2 s look-up
        // and a first address that times out after 1.5 s leave the second about 0.5 s.
        if (token.is_cancelled() || SteadyClock::now() >= deadline) {
            return std::nullopt;
        }
        Fd socket_fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (socket_fd.get() < 0) {
            return std::nullopt;
        }
        // Started anew for each address, after the look-up and the socket's creation, so the
        // figure covers only the connect that succeeded.
        const auto started = std::chrono::steady_clock::now();
        const Connect outcome = connect_within(socket_fd.get(), address, deadline, token);
        if (outcome == Connect::Cancelled) {
            return std::nullopt;
        }
        if (outcome == Connect::Done) {
            // The first success ends the probe, even when it was too quick to count and gives
            // none.
            return measurement_from(std::chrono::steady_clock::now() - started);
        }
    }
    return std::nullopt;
}

std::expected<void, runtime::SpawnError> LatencyService::spawn(events::AppHandle app,
                                                               SharedRuntime runtime,
                                                               SamplerOptions options) {
    // The closure owns the handle, the record pointer and the options, so the references that
    // `sampler_loop` takes stay valid until it returns.
    return runtime::spawn("zilvo-latency",
                          [app = std::move(app), runtime = std::move(runtime),
                           options = std::move(options)] { sampler_loop(app, runtime, options); });
}

}  // namespace zilvo::latency_service
