/*
 * Provides the threading pieces: a shared lock that serves threads in order of arrival, a ticket
 * mutex, detached threads and a bounded task pool. In the shared lock, whoever releases it records
 * the next owner before waking it, so newcomers cannot slip in between. The pool starts its
 * workers through spawn, one at a time as load requires, and they take tasks from a queue in a
 * State they share with the pool object. Exceptions from tasks are written to stderr and stop
 * there.
 */
#include "support/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <type_traits>

namespace zilvo::runtime {

// One node per queued thread, on that thread's stack. It is granted, unlinked and notified under
// `mutex_`, so the node is never touched after its owner returns.
struct FairSharedMutex::Waiter {
    bool writer = false;
    bool granted = false;
    Waiter* next = nullptr;
    std::condition_variable wake;
};

void FairSharedMutex::lock() {
    std::unique_lock lock(mutex_);
    // A waiting queue blocks newcomers even if the lock looks free, so nobody overtakes.
    if (head_ == nullptr && !writer_ && readers_ == 0) {
        writer_ = true;
        return;
    }
    Waiter self;
    self.writer = true;
    (tail_ ? tail_->next : head_) = &self;
    tail_ = &self;
    ++waiting_;
    // Nothing is left to record after the wait: grant_locked has already set the ownership and
    // unlinked this node.
    self.wake.wait(lock, [&] { return self.granted; });
}

bool FairSharedMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (head_ == nullptr && !writer_ && readers_ == 0) {
        writer_ = true;
        return true;
    }
    return false;
}

void FairSharedMutex::unlock() {
    std::lock_guard lock(mutex_);
    // Must be cleared first, or grant_locked would find a writer still holding the lock and grant
    // nothing.
    writer_ = false;
    grant_locked();
}

void FairSharedMutex::lock_shared() {
    std::unique_lock lock(mutex_);
    // Anyone queued, writer or reader, arrived first: join the queue behind them.
    if (head_ == nullptr && !writer_) {
        ++readers_;
        return;
    }
    Waiter self;
    (tail_ ? tail_->next : head_) = &self;
    tail_ = &self;
    ++waiting_;
    self.wake.wait(lock, [&] { return self.granted; });
}

bool FairSharedMutex::try_lock_shared() {
    std::lock_guard lock(mutex_);
    // Fails while anyone is queued, even if only readers hold the lock; otherwise a stream of
    // readers could starve a waiting writer.
    if (head_ == nullptr && !writer_) {
        ++readers_;
        return true;
    }
    return false;
}

void FairSharedMutex::unlock_shared() {
    std::lock_guard lock(mutex_);
    // Only the last reader has to grant: while readers hold the lock, the head of a non-empty
    // queue is a writer.
    if (--readers_ == 0) {
        grant_locked();
    }
}

std::size_t FairSharedMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

// Needs `mutex_` held. Admits from the head either one writer or a run of readers. With R1 R2 W R3
// queued as a writer leaves, R1 and R2 enter, W stops the loop because readers_ is 2, and R3 stays
// behind W.
void FairSharedMutex::grant_locked() {
    while (head_ != nullptr) {
        Waiter* first = head_;
        if (first->writer) {
            if (writer_ || readers_ > 0) {
                return;
            }
            writer_ = true;
        } else {
            if (writer_) {
                return;
            }
            ++readers_;
        }
        head_ = first->next;
        // An empty queue needs a null tail, or the next thread to queue would link itself to a
        // node that is gone.
        if (head_ == nullptr) {
            tail_ = nullptr;
        }
        --waiting_;
        first->granted = true;
        first->wake.notify_one();
        if (first->writer) {
            return;
        }
    }
}

// Equal counters mean the mutex is free. With both at 5, the first caller takes ticket 5 and
// enters at once; the next takes 6 and sleeps until unlock raises serving_ to 6.
void FifoMutex::lock() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
}

bool FifoMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (next_ticket_ != serving_) {
        return false;
    }
    ++next_ticket_;
    return true;
}

void FifoMutex::unlock() {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    // All waiters share one condition variable, and waking a single one might pick a thread whose
    // turn it is not while the right one sleeps on.
    turn_.notify_all();
}

std::size_t FifoMutex::waiting() const {
    std::lock_guard lock(mutex_);
    // Counts the ticket being served too: with next_ticket_ 8 and serving_ 5, tickets 5, 6 and 7
    // are out and two are waiting. Zero is handled apart because the subtraction would wrap.
    const std::uint64_t in_line = next_ticket_ - serving_;
    return in_line > 0 ? static_cast<std::size_t>(in_line - 1) : 0;
}

std::string thread_name_for(std::string_view name) {
    // Linux allows 16 bytes for a thread name, including the final NUL.
    constexpr std::size_t kLimit = 15;
    if (name.size() <= kLimit) {
        return std::string(name);
    }
    std::size_t cut = kLimit;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(name.substr(0, cut));
}

namespace {

struct ThreadStart {
    std::string name;
    std::move_only_function<void()> fn;
};

void* thread_main(void* raw) {
    // Takes over the object that spawn released, so it is freed however the task ends.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
#if defined(__linux__)
    pthread_setname_np(pthread_self(), start->name.c_str());
#endif
    // An exception leaving a thread's entry function would end the whole process.
    try {
        start->fn();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zilvo: task %s ended by an exception: %s\n", start->name.c_str(),
                     error.what());
    } catch (...) {
        std::fprintf(stderr, "zilvo: task %s ended by an exception\n", start->name.c_str());
    }
    return nullptr;
}

}  // namespace

// The thread is detached and cannot be joined, so `fn` must own or share whatever it uses.
std::expected<void, SpawnError> spawn(std::string name, std::move_only_function<void()> fn,
                                      SpawnOptions options) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{thread_name_for(name), std::move(fn)});
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        return std::unexpected(
            SpawnError{fmt::format("cannot start task {}: {}", start->name, std::strerror(rc))});
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = 0;
    // Zero keeps the default size. A size the system rejects skips the creation and is reported as
    // a failed start.
    if (options.stack_size != 0) {
        rc = pthread_attr_setstacksize(&attr, options.stack_size);
    }
    pthread_t thread;
    if (rc == 0) {
        // `start` still owns the object here, so a failed creation frees it.
        rc = pthread_create(&thread, &attr, thread_main, start.get());
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        return std::unexpected(
            SpawnError{fmt::format("cannot start task {}: {}", start->name, std::strerror(rc))});
    }
    start.release();  // the thread owns it now
    return {};
}

// Held by the pool and by each worker through a shared_ptr, so it outlives the pool while workers
// still run. `mutex` guards the queue, the counters and `closing`.
struct TaskPool::State {
    std::string name;
    std::size_t max_threads;
    std::size_t max_waiting;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<TaskPool::AnsweredTask> queue;
    std::size_t threads = 0;
    std::size_t busy = 0;  // threads running a task
    bool closing = false;
};

namespace {

// An exception escaping a task is told and goes no further.
template <class F>
auto guarded(const std::string& pool, F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zilvo: task in %s ended by an exception: %s\n", pool.c_str(),
                     error.what());
    } catch (...) {
        std::fprintf(stderr, "zilvo: task in %s ended by an exception\n", pool.c_str());
    }
    // After an exception the caller gets an empty value; for a pool task that means there is no
    // answer to call.
    if constexpr (!std::is_void_v<decltype(call())>) {
        return {};
    }
}

void pool_worker(const std::shared_ptr<TaskPool::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return !state->queue.empty() || state->closing; });
        // Closing alone does not end a worker: it leaves only once the queue is empty, so tasks
        // already accepted still run.
        if (state->queue.empty()) {
            --state->threads;
            return;
        }
        auto task = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->busy;
        lock.unlock();
        auto answer = guarded(state->name, [&] { return task(); });
        task = nullptr;  // what the task holds goes before the thread waits again
        lock.lock();
        // Lowered before the answer runs, so that a caller who posts again on receiving it finds
        // this thread counted as free, even in a pool of one thread with no waiting places.
        --state->busy;
        if (answer) {
            lock.unlock();
            guarded(state->name, [&] { answer(); });
            answer = nullptr;
            lock.lock();
        }
    }
}

}  // namespace

TaskPool::TaskPool(std::string name, std::size_t max_threads, std::size_t max_waiting)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->max_threads = std::max<std::size_t>(max_threads, 1);
    state_->max_waiting = max_waiting;
}

// Does not wait for the workers; they finish the queue on their own.
TaskPool::~TaskPool() {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
}

std::expected<void, TaskPool::Refusal> TaskPool::post(std::move_only_function<void()> task) {
    return post_answered([task = std::move(task)]() mutable {
        task();
        return std::move_only_function<void()>{};
    });
}

std::expected<void, TaskPool::Refusal> TaskPool::post_answered(AnsweredTask task) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    // Tasks taken and not finished; a pop moves one from the queue to `busy`.
    const std::size_t load = s.queue.size() + s.busy;
    // Another thread is started only when the existing ones are all spoken for. The new worker
    // blocks on the mutex held here, so it cannot lower `threads` before it is counted.
    if (load >= s.threads) {
        if (s.threads < s.max_threads) {
            auto started = spawn(s.name, [state = state_] { pool_worker(state); });
            if (started) {
                ++s.threads;
            } else if (s.threads == 0) {
                // A failed start refuses the task only when there is no worker at all; otherwise
                // the task may still queue for the existing ones.
                return std::unexpected(Refusal{Refusal::Kind::NoThread, started.error().message});
            }
        }
        // With 2 threads and max_waiting 1, a load of 2 gives 0 waiting and the task is accepted;
        // a load of 3 gives 1 and it is refused.
        if (load >= s.threads && load - s.threads >= s.max_waiting) {
            return std::unexpected(
                Refusal{Refusal::Kind::Full, fmt::format("{}: {} tasks running and {} waiting",
                                                         s.name, s.busy, s.queue.size())});
        }
    }
    s.queue.push_back(std::move(task));
    s.wake.notify_one();
    return {};
}

std::size_t TaskPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::string TimeoutError::display() const {
    switch (kind) {
        case Kind::TimedOut:
            return fmt::format("runtime: timed out after {} ms", limit.count());
        case Kind::Cancelled:
            return "runtime: cancelled";
        case Kind::NoThread:
            return "runtime: " + detail;
    }
    return "runtime: timed out";
}

namespace detail {

std::chrono::milliseconds limit_in_ms(std::chrono::steady_clock::duration limit) {
    // Rounds toward zero, so a limit below one millisecond becomes 0.
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
}

}  // namespace detail

}  // namespace zilvo::runtime
