#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Support/AsyncLock.h"
#include "Support/Task.h"

using namespace std::chrono_literals;
using hc::AsyncLock;

namespace {

// Waits (briefly yielding) until the lock has `n` waiters queued.
void awaitWaiters(const AsyncLock& lock, std::size_t n) {
    while (lock.waiterCount() != n) std::this_thread::yield();
}

// Acquisition order shared between threads.
struct OrderLog {
    std::mutex mutex;
    std::vector<int> order;
    void add(int who) {
        std::lock_guard guard(mutex);
        order.push_back(who);
    }
    std::vector<int> get() {
        std::lock_guard guard(mutex);
        return order;
    }
};

}  // namespace

TEST(AsyncLock, FreeLockIsTakenAtOnceAndReleaseFreesIt) {
    AsyncLock lock;
    EXPECT_FALSE(lock.isLocked());
    lock.acquire();
    EXPECT_TRUE(lock.isLocked());
    lock.release();
    EXPECT_FALSE(lock.isLocked());
    // Releasing a free lock leaves it free and does not fail.
    lock.release();
    EXPECT_FALSE(lock.isLocked());
    lock.acquire();
    EXPECT_TRUE(lock.isLocked());
    lock.release();
}

TEST(AsyncLock, WaitersAreServedInArrivalOrderAndNoNewcomerCutsIn) {
    AsyncLock lock;
    OrderLog log;
    std::atomic<bool> letAGo{false};
    lock.acquire();
    std::vector<std::thread> threads;
    // A, B and C queue up one after the other while the lock is held.
    for (int who = 0; who < 3; ++who) {
        threads.emplace_back([&, who] {
            lock.acquire();
            log.add(who);
            if (who == 0) {
                while (!letAGo) std::this_thread::yield();
            }
            lock.release();
        });
        awaitWaiters(lock, static_cast<std::size_t>(who + 1));
    }
    lock.release();
    // A holds the lock now; the hand-over kept it locked throughout.
    EXPECT_TRUE(lock.isLocked());
    while (log.get().size() != 1) std::this_thread::yield();
    // D arrives while B and C still wait: it must be served after C.
    threads.emplace_back([&] {
        lock.acquire();
        log.add(3);
        lock.release();
    });
    awaitWaiters(lock, 3);
    letAGo = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(log.get(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncLock, ManyQueuedThreadsAreServedFirstComeFirstServed) {
    AsyncLock lock;
    OrderLog log;
    const int count = 32;
    lock.acquire();
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            lock.acquire();
            log.add(i);
            lock.release();
        });
        awaitWaiters(lock, static_cast<std::size_t>(i + 1));
    }
    lock.release();
    for (auto& t : threads) t.join();
    std::vector<int> expected(count);
    for (int i = 0; i < count; ++i) expected[i] = i;
    EXPECT_EQ(log.get(), expected);
}

TEST(AsyncLock, ExcludesUnderContention) {
    AsyncLock lock;
    const int threads = 16, rounds = 300;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long long counter = 0;  // guarded by the lock alone
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                AsyncLock::Guard guard(lock);
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, static_cast<long long>(threads) * rounds);
    EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncLock, AnyThreadMayReleaseAndTheLockPassesToTheWaiter) {
    AsyncLock lock;
    std::thread owner([&] { lock.acquire(); });
    owner.join();  // the acquiring thread is gone; the lock stays held
    EXPECT_TRUE(lock.isLocked());
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        lock.acquire();
        got = true;
    });
    awaitWaiters(lock, 1);
    std::thread releaser([&] { lock.release(); });
    releaser.join();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(lock.isLocked());  // now held by the waiter
    lock.release();
    EXPECT_FALSE(lock.isLocked());
}

TEST(AsyncLock, WithLockReleasesOnSuccessAndOnFailure) {
    AsyncLock lock;
    EXPECT_EQ(lock.withLock([&] {
        EXPECT_TRUE(lock.isLocked());
        return 42;
    }),
              42);
    EXPECT_FALSE(lock.isLocked());

    struct BodyError : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    try {
        lock.withLock([]() -> int { throw BodyError("body failed"); });
        FAIL() << "withLock swallowed the body's error";
    } catch (const BodyError& e) {
        EXPECT_STREQ(e.what(), "body failed");
    }
    EXPECT_FALSE(lock.isLocked());
    lock.acquire();  // returns at once
    EXPECT_TRUE(lock.isLocked());
    lock.release();
}

TEST(AsyncLock, GuardReleasesEarlyOnceAndMoves) {
    AsyncLock lock;
    {
        AsyncLock::Guard first(lock);
        AsyncLock::Guard moved(std::move(first));
        EXPECT_TRUE(lock.isLocked());
        moved.release();
        EXPECT_FALSE(lock.isLocked());
        lock.acquire();  // someone else takes it; the guards must not release it again
    }
    EXPECT_TRUE(lock.isLocked());
    lock.release();
}

TEST(AsyncLock, CancelledWaiterKeepsItsTurn) {
    AsyncLock lock;
    lock.acquire();
    std::atomic<bool> acquired{false};
    auto task = hc::spawn([&] {
        lock.acquire();
        acquired = true;
        bool cancelled = hc::isCancelled();
        lock.release();
        return cancelled;
    });
    awaitWaiters(lock, 1);
    task.cancel();
    // Cancellation does not let it go: give it a moment to (wrongly) leave the queue.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(acquired);
    EXPECT_EQ(lock.waiterCount(), 1u);
    lock.release();
    EXPECT_TRUE(task.get());  // it got the lock in its turn, as a cancelled task
    EXPECT_TRUE(acquired);
    EXPECT_FALSE(lock.isLocked());
}
