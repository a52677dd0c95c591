/*
 * Implements cancellation tokens whose copies share one State, guarded by its mutex. Sleepers wait
 * on a condition variable there, while on_cancel stores callbacks under rising ids and returns a
 * guard that removes its entry on destruction. The first cancel sets the flag, takes the whole
 * callback list and runs it unlocked on the cancelling thread. A child has a State of its own,
 * hooked to its parent through an ordinary callback.
 */
#include "support/cancel.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zilvo::cancel {

struct CancelToken::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    // While `cancel` runs the callbacks outside the lock, a guard dropped on another thread waits
    // for them, so a callback never runs after its guard is gone.
    bool running_callbacks = false;
    std::thread::id runner;
    std::condition_variable callbacks_done;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    // Keeps the link to the parent alive for as long as the child exists.
    CallbackGuard parent_link;

    void fire() {
        std::vector<std::pair<std::uint64_t, std::function<void()>>> to_run;
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                return;
            }
            cancelled = true;
            // Taking the list under the lock settles the race with remove: a guard either still
            // finds its entry, which then never runs, or has to wait for the batch.
            to_run.swap(callbacks);
            running_callbacks = !to_run.empty();
            runner = std::this_thread::get_id();
        }
        wake.notify_all();
        for (auto& entry : to_run) {
            entry.second();
        }
        if (!to_run.empty()) {
            // The callbacks and their captures are destroyed before the flag drops, so a waiting
            // guard returns only when nothing of them is left.
            to_run.clear();
            {
                std::lock_guard lock(mutex);
                running_callbacks = false;
            }
            callbacks_done.notify_all();
        }
    }

    void remove(std::uint64_t id) {
        // Keeps the removed callback until the mutex is released, so that destructors of its
        // captures can use this token without a deadlock.
        std::function<void()> dropped;
        std::unique_lock lock(mutex);
        for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
            if (it->first == id) {
                dropped = std::move(it->second);
                callbacks.erase(it);
                lock.unlock();
                return;
            }
        }
        // Not registered any more: it may be running right now on the cancelling thread. (On that
        // thread itself a callback may drop guards; waiting there would never end.)
        if (runner != std::this_thread::get_id()) {
            callbacks_done.wait(lock, [&] { return !running_callbacks; });
        }
    }
};

CallbackGuard::CallbackGuard(std::shared_ptr<void> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CallbackGuard::CallbackGuard(CallbackGuard&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CallbackGuard& CallbackGuard::operator=(CallbackGuard&& other) noexcept {
    if (this != &other) {
        // Takes over the old registration and removes it at the end of this block.
        CallbackGuard dropped(std::move(*this));
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CallbackGuard::~CallbackGuard() {
    if (state_ && id_ != 0) {
        static_cast<CancelToken::State*>(state_.get())->remove(id_);
    }
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken::CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

void CancelToken::cancel() const {
    state_->fire();
}

bool CancelToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

bool CancelToken::sleep_for(std::chrono::steady_clock::duration duration) const {
    return sleep_until(std::chrono::steady_clock::now() + duration);
}

bool CancelToken::sleep_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    // wait_until returns the predicate's final value, hence the inversion: true for a deadline
    // reached uncancelled, false at once if already cancelled.
    return !state_->wake.wait_until(lock, deadline, [&] { return state_->cancelled; });
}

CallbackGuard CancelToken::on_cancel(std::function<void()> callback) const {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            id = state_->next_id++;
            state_->callbacks.emplace_back(id, std::move(callback));
        }
    }
    // Ids start at 1, so 0 means the token was already cancelled and the callback was not moved
    // away. It runs here, after the lock is released, and may use the token itself.
    if (id == 0) {
        callback();
        return {};
    }
    return CallbackGuard(state_, id);
}

CancelToken CancelToken::child() const {
    auto child_state = std::make_shared<State>();
    // A strong reference in the parent's callback would form a cycle with parent_link, which keeps
    // the parent's state alive.
    std::weak_ptr<State> weak = child_state;
    child_state->parent_link = on_cancel([weak] {
        if (auto alive = weak.lock()) {
            alive->fire();
        }
    });
    return CancelToken(std::move(child_state));
}

}  // namespace zilvo::cancel
