/*
 * Implements the gate as one process-wide mutex with an atomic epoch and a count of waiting stores
 * beside it. begin_sign_out raises the epoch under the mutex, and lock_for_store checks it only
 * once it holds the mutex, handing the lock on inside its guard.
 */
#include "service/auth_gate.hpp"

#include <atomic>

namespace zilvo::auth_gate {
namespace {

std::mutex& gate() {
    static std::mutex mutex;
    return mutex;
}

std::atomic<std::uint64_t>& epoch_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

std::atomic<std::size_t>& waiting_stores() {
    static std::atomic<std::size_t> count{0};
    return count;
}

}  // namespace

SignInEpoch current_epoch() {
    // Atomic, so this read needs no gate.
    return SignInEpoch{epoch_counter().load()};
}

std::optional<StoreGuard> lock_for_store(SignInEpoch epoch, const cancel::CancelToken& cancel) {
    // Counted before blocking, so a store held back by a sign-out is visible.
    waiting_stores().fetch_add(1);
    std::unique_lock<std::mutex> lock(gate());
    waiting_stores().fetch_sub(1);
    // The epoch only moves while the gate is held, so this answer holds until the guard ends.
    if (cancel.is_cancelled() || epoch_counter().load() != epoch.value) {
        return std::nullopt;
    }
    return StoreGuard(std::move(lock));
}

std::size_t stores_waiting() {
    return waiting_stores().load();
}

SignOutGuard begin_sign_out() {
    std::unique_lock<std::mutex> lock(gate());
    epoch_counter().fetch_add(1);
    return SignOutGuard(std::move(lock));
}

}  // namespace zilvo::auth_gate
