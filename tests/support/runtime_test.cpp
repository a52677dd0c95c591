#include "support/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zilvo::runtime {
namespace {

using namespace std::chrono_literals;

// Entry order of the threads of one test, as they get the lock.
class Journal {
  public:
    void note(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Arrival order is made deterministic by starting the next thread only once the previous one is
// seen queued in the lock itself.
template <class Lock>
void wait_until_queued(const Lock& lock, std::size_t count) {
    while (lock.waiting() < count) {
        std::this_thread::yield();
    }
}

TEST(RwLock, WaitingWriterHoldsBackReadersThatArriveAfterIt) {
    RwLock<int> lock(0);
    Journal journal;
    std::optional<RwLock<int>::ReadGuard> first_reader(lock.read());

    std::thread writer([&] {
        auto guard = lock.write();
        *guard = 1;
        journal.note("writer");
    });
    wait_until_queued(lock, 1);

    EXPECT_FALSE(lock.try_read().has_value()) << "a later reader must not overtake the writer";

    std::thread late_reader([&] {
        auto guard = lock.read();
        journal.note("reader saw " + std::to_string(*guard));
    });
    wait_until_queued(lock, 2);

    first_reader.reset();
    writer.join();
    late_reader.join();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"writer", "reader saw 1"}));
}

TEST(RwLock, ReadersShareAndExcludeWriters) {
    RwLock<std::string> lock("value");
    {
        auto one = lock.read();
        auto two = lock.try_read();
        ASSERT_TRUE(two.has_value());
        EXPECT_EQ(**two, "value");
        EXPECT_FALSE(lock.try_write().has_value());
    }
    {
        auto writer = lock.write();
        writer->append("!");
        EXPECT_FALSE(lock.try_read().has_value());
        EXPECT_FALSE(lock.try_write().has_value());
    }
    EXPECT_EQ(*lock.read(), "value!");
}

TEST(RwLock, ReadersQueuedTogetherEnterTogetherBeforeALaterWriter) {
    RwLock<int> lock(0);
    Journal journal;
    std::optional<RwLock<int>::WriteGuard> holder(lock.write());
    // Both readers must be inside at the same time to pass the latch: proof that they share.
    std::latch both_inside(2);

    auto reader = [&](std::string name) {
        return std::thread([&, name] {
            auto guard = lock.read();
            both_inside.arrive_and_wait();
            journal.note(name);
        });
    };
    std::thread first = reader("reader");
    wait_until_queued(lock, 1);
    std::thread second = reader("reader");
    wait_until_queued(lock, 2);
    std::thread writer([&] {
        auto guard = lock.write();
        journal.note("writer");
    });
    wait_until_queued(lock, 3);

    holder.reset();
    first.join();
    second.join();
    writer.join();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"reader", "reader", "writer"}));
}

TEST(Mutex, WaitersEnterInArrivalOrder) {
    Mutex<std::vector<int>> lock;
    std::optional<Mutex<std::vector<int>>::Guard> holder(lock.lock());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&lock, i] { lock.lock()->push_back(i); });
        wait_until_queued(lock, static_cast<std::size_t>(i) + 1);
    }
    holder.reset();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(*lock.lock(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Mutex, WithoutDataAndTryLock) {
    Mutex<> lock;
    {
        auto held = lock.lock();
        EXPECT_FALSE(lock.try_lock().has_value());
    }
    EXPECT_TRUE(lock.try_lock().has_value());
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(Spawn, RunsDetachedUnderItsName) {
    std::promise<std::string> seen;
    auto started = spawn("zilvo-connectivity-monitor", [&seen] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen.set_value(name);
    });
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(seen.get_future().get(), "zilvo-connectiv");
}

TEST(Spawn, NamesAreCutToFifteenBytesOnACharacterBoundary) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"short", "short"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"sixteen-bytes-xx", "sixteen-bytes-x"},
        // 14 ASCII bytes, then a two-byte letter that would straddle the limit.
        {"fourteen-bytes\xD0\x96", "fourteen-bytes"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thread_name_for(c.name), c.expected) << c.name;
    }
}

TEST(Spawn, ExceptionEndsOnlyThatTask) {
    // The function object is destroyed when its thread ends; its capture tells us so.
    struct Signal {
        std::promise<void> ended;
        ~Signal() { ended.set_value(); }
    };
    auto signal = std::make_shared<Signal>();
    auto ended = signal->ended.get_future();
    auto started =
        spawn("zilvo-throws", [signal = std::move(signal)] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(started.has_value());
    ended.get();
}

// One thread runs its tasks in the order they were posted, goes on after a task that throws,
// and refuses a task past the waiting bound; its pool may go while a task is still running.
TEST(TaskPool, OneThreadKeepsArrivalOrder) {
    auto pool = std::make_unique<TaskPool>("zilvo-pool", 1, 3);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> last;
    ASSERT_TRUE(pool->post([released] { released.wait(); }));
    ASSERT_TRUE(pool->post([&] {
        std::lock_guard lock(mutex);
        order.push_back(1);
    }));
    ASSERT_TRUE(pool->post([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool->post([&] {
        {
            std::lock_guard lock(mutex);
            order.push_back(2);
        }
        last.set_value();
    }));
    auto refused = pool->post([] { ADD_FAILURE(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TaskPool::Refusal::Kind::Full);
    EXPECT_EQ(pool->threads(), 1u);
    pool.reset();  // what was taken still runs
    release.set_value();
    last.get_future().get();
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Spawn, HonoursStackSize) {
    std::promise<std::size_t> size;
    constexpr std::size_t kEightMiB = 8u << 20;
    auto started = spawn(
        "zilvo-context",
        [&size] {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            std::size_t bytes = 0;
            pthread_attr_getstacksize(&attr, &bytes);
            pthread_attr_destroy(&attr);
            size.set_value(bytes);
        },
        SpawnOptions{kEightMiB});
    ASSERT_TRUE(started.has_value());
    EXPECT_GE(size.get_future().get(), kEightMiB);
}

TEST(WithTimeout, WorkThatFinishesGivesItsOwnResult) {
    auto ok = with_timeout(1h, [](CancelToken) { return std::expected<int, std::string>(42); });
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(ok->has_value());
    EXPECT_EQ(**ok, 42);

    auto failed = with_timeout(1h, [](CancelToken) {
        return std::expected<int, std::string>(std::unexpect, "refresh failed");
    });
    ASSERT_TRUE(failed.has_value()) << "the work's failure is not a time-out";
    EXPECT_EQ(failed->error(), "refresh failed");

    int ran = 0;
    auto unit = with_timeout(1h, [&ran](CancelToken) { ++ran; });
    EXPECT_TRUE(unit.has_value());
    EXPECT_EQ(ran, 1);
}

TEST(WithTimeout, AbandonedWorkSeesItsTokenFiredAndPublishesNothing) {
    // The work cannot finish before the test lets it, so the limit always passes first.
    auto release = std::make_shared<std::latch>(1);
    auto published = std::make_shared<std::atomic<bool>>(false);
    std::promise<bool> saw_cancel;
    auto observed = saw_cancel.get_future();

    auto result = with_timeout(
        1ms, [release, published, saw_cancel = std::move(saw_cancel)](CancelToken token) mutable {
            release->wait();
            const bool cancelled = token.is_cancelled();
            if (!cancelled) {
                published->store(true);
            }
            saw_cancel.set_value(cancelled);
            return 7;
        });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TimeoutError::Kind::TimedOut);
    EXPECT_EQ(result.error().display(), "runtime: timed out after 1 ms");

    release->count_down();
    EXPECT_TRUE(observed.get());
    EXPECT_FALSE(published->load());
}

TEST(WithTimeout, TimeOutWakesWorkSleepingOnItsToken) {
    std::promise<bool> slept_fully;
    auto observed = slept_fully.get_future();
    auto result = with_timeout(1ms, [p = std::move(slept_fully)](CancelToken token) mutable {
        p.set_value(token.sleep_for(1h));
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(observed.get()) << "an hour-long sleep only ends because the token fired";
}

TEST(WithTimeout, CallerTokenCancelsTheWait) {
    CancelToken parent;
    std::promise<void> started;
    auto running = started.get_future();
    std::promise<bool> woke;
    auto observed = woke.get_future();
    std::thread canceller([&] {
        running.wait();
        parent.cancel();
    });
    auto result = with_timeout(
        1h, parent, [s = std::move(started), w = std::move(woke)](CancelToken t) mutable {
            s.set_value();
            w.set_value(!t.sleep_for(1h));
        });
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, TimeoutError::Kind::Cancelled);
    EXPECT_EQ(result.error().display(), "runtime: cancelled");
    EXPECT_TRUE(observed.get());

    bool ran = false;
    auto already = with_timeout(1h, parent, [&ran](CancelToken) { ran = true; });
    ASSERT_FALSE(already.has_value());
    EXPECT_EQ(already.error().kind, TimeoutError::Kind::Cancelled);
    EXPECT_FALSE(ran) << "work is not started for a caller that is already cancelled";
}

TEST(WithTimeout, ExceptionInTimeIsRethrownToTheCaller) {
    EXPECT_THROW(
        (void)with_timeout(1h, [](CancelToken) -> int { throw std::runtime_error("bad"); }),
        std::runtime_error);
}

}  // namespace
}  // namespace zilvo::runtime
