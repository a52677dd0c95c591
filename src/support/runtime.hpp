#pragma once

// Threads and locks of the back end.
//
// - `RwLock<T>`: a value behind a reader-writer lock that queues waiters in arrival order. A
// waiting
//   writer therefore holds back every reader that arrives after it (glibc's default rwlock lets
//   such readers overtake it and can starve the writer); readers queued together enter together.
// - `Mutex<T>`: a value behind a first-come-first-served lock. The engine's lifecycle lock relies
//   on operations entering in the order they asked.
// - `spawn`: a detached, named thread.
// - `TaskPool`: a bounded set of worker threads for tasks posted from anywhere.
// - `with_timeout`: runs work on its own thread with a `CancelToken`; when time runs out the caller
//   gets `TimeoutError` at once and the token fires, so the abandoned work stops at its next step.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/cancel.hpp"

namespace zilvo::runtime {

using cancel::CancelToken;

// ---------------------------------------------------------------------------------------------
// Locks without data; the typed wrappers below are what callers use.

// Reader-writer lock with a FIFO queue of waiters.
class FairSharedMutex {
  public:
    FairSharedMutex() = default;
    FairSharedMutex(const FairSharedMutex&) = delete;
    FairSharedMutex& operator=(const FairSharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

    // Threads queued behind the current holders (readers and writers).
    std::size_t waiting() const;

  private:
    struct Waiter;
    void grant_locked();

    mutable std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
    std::size_t waiting_ = 0;
};

// Ticket lock: each caller draws a number and enters when it is served.
class FifoMutex {
  public:
    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Threads waiting for the lock (not counting the holder).
    std::size_t waiting() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// ---------------------------------------------------------------------------------------------

template <class T>
class RwLock {
  public:
    class ReadGuard {
      public:
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (lock_) {
                lock_->mutex_.unlock_shared();
            }
        }

      private:
        friend class RwLock;
        explicit ReadGuard(const RwLock* lock) : lock_(lock) {}
        const RwLock* lock_;
    };

    class WriteGuard {
      public:
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }
        WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (lock_) {
                lock_->mutex_.unlock();
            }
        }

      private:
        friend class RwLock;
        explicit WriteGuard(RwLock* lock) : lock_(lock) {}
        RwLock* lock_;
    };

    RwLock() requires std::is_default_constructible_v<T>
    = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    [[nodiscard]] ReadGuard read() const {
        mutex_.lock_shared();
        return ReadGuard(this);
    }
    [[nodiscard]] WriteGuard write() {
        mutex_.lock();
        return WriteGuard(this);
    }
    [[nodiscard]] std::optional<ReadGuard> try_read() const {
        if (!mutex_.try_lock_shared()) {
            return std::nullopt;
        }
        return ReadGuard(this);
    }
    [[nodiscard]] std::optional<WriteGuard> try_write() {
        if (!mutex_.try_lock()) {
            return std::nullopt;
        }
        return WriteGuard(this);
    }

    std::size_t waiting() const { return mutex_.waiting(); }

  private:
    mutable FairSharedMutex mutex_;
    T value_{};
};

// A lock without data: `Mutex<>`.
template <class T = std::monostate>
class Mutex {
  public:
    class Guard {
      public:
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) {
                lock_->mutex_.unlock();
            }
        }

      private:
        friend class Mutex;
        explicit Guard(Mutex* lock) : lock_(lock) {}
        Mutex* lock_;
    };

    Mutex() requires std::is_default_constructible_v<T>
    = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    [[nodiscard]] Guard lock() {
        mutex_.lock();
        return Guard(this);
    }
    [[nodiscard]] std::optional<Guard> try_lock() {
        if (!mutex_.try_lock()) {
            return std::nullopt;
        }
        return Guard(this);
    }

    std::size_t waiting() const { return mutex_.waiting(); }

  private:
    FifoMutex mutex_;
    T value_{};
};

// ---------------------------------------------------------------------------------------------

struct SpawnError {
    std::string message;
    std::string display() const { return "runtime: " + message; }
};

struct SpawnOptions {
    // Stack size in bytes; 0 keeps the system's default.
    std::size_t stack_size = 0;
};

// The thread name is what debuggers and `top -H` show; it is cut to 15 bytes, the kernel's limit.
// An exception escaping `fn` is reported on standard error and ends only that thread.
std::expected<void, SpawnError> spawn(std::string name, std::move_only_function<void()> fn,
                                      SpawnOptions options = {});

// The name as the thread will carry it.
std::string thread_name_for(std::string_view name);

// Worker threads that run posted tasks in arrival order. At most `max_threads` tasks run at
// once; a thread starts when every started one is busy and then stays for the next task. At most
// `max_waiting` tasks wait for a thread; past that a task is refused, so a flood costs bounded
// memory and threads. Dropping the pool lets the tasks taken finish; then its threads end.
class TaskPool {
  public:
    struct Refusal {
        enum class Kind { Full, NoThread } kind;
        std::string message;
        std::string display() const { return "runtime: " + message; }
    };

    TaskPool(std::string name, std::size_t max_threads, std::size_t max_waiting);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // On a refusal the task is dropped unrun. An exception escaping a task is reported on
    // standard error; the thread goes on with the next task.
    std::expected<void, Refusal> post(std::move_only_function<void()> task);

    // As `post`, for a task that returns what ends it for its caller (an answer, a wake-up). That
    // runs once the thread counts as free again, so a caller that posts again as soon as it is
    // answered finds the thread free and no other is started.
    using AnsweredTask = std::move_only_function<std::move_only_function<void()>()>;
    std::expected<void, Refusal> post_answered(AnsweredTask task);

    // Threads started so far (never more than `max_threads`).
    std::size_t threads() const;

    struct State;  // shared with the threads, which may outlive the pool

  private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------

struct TimeoutError {
    enum class Kind {
        TimedOut,   // the limit passed first
        Cancelled,  // the caller's own token fired first
        NoThread,   // the work could not be started
    };
    Kind kind = Kind::TimedOut;
    std::chrono::milliseconds limit{0};
    std::string detail;  // why no thread could be started

    std::string display() const;
};

namespace detail {

template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R>
struct TimeoutState {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Stored<R>> value;
    std::exception_ptr failure;
    bool finished = false;
    bool caller_cancelled = false;
};

std::chrono::milliseconds limit_in_ms(std::chrono::steady_clock::duration limit);

}  // namespace detail

// Runs `work(token)` on a thread of its own and waits up to `limit` for it.
//
// On time-out (or when `parent` fires) the caller gets the error at once, and `token` fires: the
// work is abandoned, and must check its token before anything visible (publishing state, writing a
// file) so that it stops without effects. The work may outlive the call, so it must own what it
// uses: capture values or shared pointers, never references to the caller's locals.
//
// The result is the work's own result inside `std::expected`: for work returning
// `std::expected<Profile, Error>` the caller sees `std::expected<std::expected<Profile, Error>,
// TimeoutError>`, so a time-out is never confused with the work's failure. An exception thrown by
// the work in time is rethrown here.
template <class F>
auto with_timeout(std::chrono::steady_clock::duration limit, const CancelToken& parent, F work)
    -> std::expected<std::invoke_result_t<F&, CancelToken>, TimeoutError> {
    using R = std::invoke_result_t<F&, CancelToken>;
    using Result = std::expected<R, TimeoutError>;
    const auto limit_ms = detail::limit_in_ms(limit);
    if (parent.is_cancelled()) {
        return Result(std::unexpect, TimeoutError{TimeoutError::Kind::Cancelled, limit_ms, {}});
    }
    auto state = std::make_shared<detail::TimeoutState<R>>();
    CancelToken token = parent.child();

    auto started = spawn("zilvo-timeout", [state, token, work = std::move(work)]() mutable {
        std::optional<detail::Stored<R>> value;
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<R>) {
                work(token);
                value.emplace();
            } else {
                value.emplace(work(token));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(state->mutex);
            state->value = std::move(value);
            state->failure = failure;
            state->finished = true;
        }
        state->done.notify_all();
    });
    if (!started) {
        return Result(std::unexpect, TimeoutError{TimeoutError::Kind::NoThread, limit_ms,
                                                  started.error().message});
    }

    auto on_parent = parent.on_cancel([state] {
        {
            std::lock_guard lock(state->mutex);
            state->caller_cancelled = true;
        }
        state->done.notify_all();
    });

    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state->mutex);
    state->done.wait_until(lock, deadline,
                           [&] { return state->finished || state->caller_cancelled; });
    const bool finished = state->finished;
    lock.unlock();
    // A caller that was cancelled meanwhile gets that answer even when the work, woken by the same
    // token, raced to an end: what it produced under a fired token is not wanted.
    if (parent.is_cancelled() || !finished) {
        token.cancel();
        return Result(std::unexpect,
                      TimeoutError{parent.is_cancelled() ? TimeoutError::Kind::Cancelled
                                                         : TimeoutError::Kind::TimedOut,
                                   limit_ms,
                                   {}});
    }
    if (state->failure) {
        std::rethrow_exception(state->failure);
    }
    if constexpr (std::is_void_v<R>) {
        return Result();
    } else {
        return Result(std::in_place, std::move(*state->value));
    }
}

template <class F>
auto with_timeout(std::chrono::steady_clock::duration limit, F work)
    -> std::expected<std::invoke_result_t<F&, CancelToken>, TimeoutError> {
    return with_timeout(limit, CancelToken(), std::move(work));
}

}  // namespace zilvo::runtime
