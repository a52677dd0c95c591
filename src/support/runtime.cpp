#include "support/runtime.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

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
    if (head_ == nullptr && !writer_ && readers_ == 0) {
        writer_ = true;
        return;
    }
    Waiter self;
    self.writer = true;
    (tail_ ? tail_->next : head_) = &self;
    tail_ = &self;
    ++waiting_;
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
    if (head_ == nullptr && !writer_) {
        ++readers_;
        return true;
    }
    return false;
}

void FairSharedMutex::unlock_shared() {
    std::lock_guard lock(mutex_);
    if (--readers_ == 0) {
        grant_locked();
    }
}

std::size_t FairSharedMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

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
    turn_.notify_all();
}

std::size_t FifoMutex::waiting() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t in_line = next_ticket_ - serving_;
    return in_line > 0 ? static_cast<std::size_t>(in_line - 1) : 0;
}

std::string thread_name_for(std::string_view name) {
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
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
#if defined(__linux__)
    pthread_setname_np(pthread_self(), start->name.c_str());
#endif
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
    if (options.stack_size != 0) {
        rc = pthread_attr_setstacksize(&attr, options.stack_size);
    }
    pthread_t thread;
    if (rc == 0) {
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
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
}

}  // namespace detail

}  // namespace zilvo::runtime
