/*
 * Tests cooperative cancellation, thread pools, tasks and task groups with real threads. Where the
 * order of events matters, a body reports through a counter that it has begun and then blocks on a
 * gate or a long sleep, and the test opens the gate or cancels after it has seen the count. The
 * sleeps of 600 s are there to be cut short, and the 60 s limits tell a prompt wakeup from a sleep
 * that ran its course. Bodies refer to locals of their test, so those locals must outlive them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Support/Task.h"
#include "common/TestSupport.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A one-shot gate that test code opens for a waiting task.
class Gate {
  public:
    // The flag changes under the mutex, so a thread between its check and its wait cannot miss the
    // notification. The gate stays open afterwards.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        // The predicate lets a thread through at once when the gate was opened earlier, and sends
        // it back to waiting after a spurious wakeup.
        cv_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Returns once the counter has reached at least the value. It has no time limit, so a body that
// never starts hangs the test.
void awaitCount(const std::atomic<int>& counter, int value) {
    while (counter.load() < value) std::this_thread::yield();
}

// Tracks how many bodies run at once.
struct Concurrency {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    // Raises the peak without a lock. A failed exchange reloads p: with n = 3 and p = 2, if
    // another thread has stored 4 meanwhile, p becomes 4 and the loop ends without lowering the
    // peak.
    void enter() {
        int n = ++now;
        int p = peak.load();
        while (n > p && !peak.compare_exchange_weak(p, n)) {
        }
    }
    void leave() { --now; }
};

}  // namespace

// --- Cancellation primitives --------------------------------------------------------------------

TEST(Cancellation, OutsideATaskNothingIsCancelled) {
    // A token without a stop source can never be stopped, which is how code outside a task is told
    // apart from code in a task not yet cancelled.
    EXPECT_FALSE(hc::currentStopToken().stop_possible());
    EXPECT_FALSE(hc::isCancelled());
    EXPECT_NO_THROW(hc::checkCancellation());
}

TEST(Cancellation, ScopeInstallsAndRestoresTheCurrentToken) {
    std::stop_source outer, inner;
    {
        hc::StopTokenScope a(outer.get_token());
        EXPECT_TRUE(hc::currentStopToken().stop_possible());
        {
            // The inner scope hides the outer token until the block ends, so stopping the inner
            // source has no effect on the code after it.
            hc::StopTokenScope b(inner.get_token());
            inner.request_stop();
            EXPECT_TRUE(hc::isCancelled());
            EXPECT_THROW(hc::checkCancellation(), hc::CancellationError);
        }
        EXPECT_FALSE(hc::isCancelled());  // back to the outer token, which is not stopped
        // The token is per thread: another thread sees its own (none).
        bool otherSees = true;
        // join() orders the other thread's write before the read below, so a plain bool is enough.
        std::thread([&] { otherSees = hc::currentStopToken().stop_possible(); }).join();
        EXPECT_FALSE(otherSees);
    }
    EXPECT_FALSE(hc::currentStopToken().stop_possible());
}

TEST(Cancellation, SleepRunsItsCourseWhenNotCancelled) {
    auto start = Clock::now();
    hc::sleepFor(120ms);
    EXPECT_GE(Clock::now() - start, 120ms);
    // The form that does not throw answers true when the whole time has passed.
    EXPECT_TRUE(hc::sleepUnlessCancelled(10ms));
    start = Clock::now();
    hc::sleepFor(std::chrono::duration<double>(0.05));
    EXPECT_GE(Clock::now() - start, 50ms);
    // A negative duration counts as no wait at all, not as an error.
    EXPECT_NO_THROW(hc::sleepFor(-5ms));
}

TEST(Cancellation, SleepWakesAtOnceOnCancellationAndThrows) {
    std::stop_source source;
    hc::StopTokenScope scope(source.get_token());
    // Stopping has to come from a second thread, as this one is asleep. The 50 ms make it likely
    // that the sleep has begun, but the result is the same if it has not.
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        source.request_stop();
    });
    auto start = Clock::now();
    EXPECT_THROW(hc::sleepFor(600s), hc::CancellationError);
    EXPECT_LT(Clock::now() - start, 60s);
    canceller.join();
    // Already cancelled: throws without sleeping; the non-throwing form answers false.
    EXPECT_THROW(hc::sleepFor(600s), hc::CancellationError);
    EXPECT_FALSE(hc::sleepUnlessCancelled(600s));
}

TEST(Cancellation, WaitingOnAConditionEndsWhenItHoldsOrOnCancellation) {
    std::mutex mutex;
    // Unlike std::condition_variable, this type has waits that take a stop token, which lets a
    // cancellation wake the waiting thread.
    std::condition_variable_any cv;
    bool ready = false;

    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        {
            std::lock_guard lock(mutex);
            ready = true;
        }
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        // The flag may be set before or after this wait starts. The predicate covers both, and the
        // lock is held again on return.
        hc::waitUntil(cv, lock, [&] { return ready; });
        EXPECT_TRUE(ready);
        EXPECT_TRUE(lock.owns_lock());
    }
    setter.join();

    {
        std::unique_lock lock(mutex);
        // The answer is the value of the condition when the wait ends: false after 30 ms without
        // success, true at once when it already holds.
        EXPECT_FALSE(hc::waitFor(cv, lock, 30ms, [] { return false; }));  // timed out
        EXPECT_TRUE(hc::waitFor(cv, lock, 30ms, [&] { return ready; }));
    }

    // This condition never becomes true and nobody notifies, so cancellation is the only way out
    // of the wait.
    auto task = hc::spawn([&] {
        std::unique_lock lock(mutex);
        hc::waitUntil(cv, lock, [] { return false; });
    });
    std::this_thread::sleep_for(20ms);
    task.cancel();
    EXPECT_THROW(task.get(), hc::CancellationError);

    auto timed = hc::spawn([&] {
        std::unique_lock lock(mutex);
        return hc::waitFor(cv, lock, 600s, [] { return false; });
    });
    // Without a pause before it, the cancellation may arrive before the task has started or while
    // it waits. get() must throw the same error in both cases.
    timed.cancel();
    EXPECT_THROW(timed.get(), hc::CancellationError);
}

// --- Pool and tasks -----------------------------------------------------------------------------

TEST(Task, AnswersTheValueOrRethrowsTheException) {
    auto value = hc::spawn([] { return std::string("done"); });
    EXPECT_EQ(value.get(), "done");
    // The first get() moves the result out of the task's reach, so asking again is a usage error
    // and not a second answer.
    EXPECT_THROW(value.get(), std::logic_error);  // taken once

    auto failing = hc::spawn([]() -> int { throw std::out_of_range("index"); });
    EXPECT_THROW(failing.get(), std::out_of_range);

    std::atomic<int> ran{0};
    auto nothing = hc::spawn([&] { ++ran; });
    nothing.get();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(nothing.isDone());
}

TEST(Task, PoolRunsManyTasksOnItsOwnFewThreads) {
    // Three is the limit of threads the pool may use, not the number running now; the count of
    // live workers is a separate figure.
    hc::TaskPool pool(3);
    EXPECT_EQ(pool.threadCount(), 3u);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    Concurrency c;
    std::vector<hc::Task<void>> tasks;
    for (int i = 0; i < 60; ++i) {
        tasks.push_back(hc::Task<void>::spawn(
            [&] {
                c.enter();
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                // Staying inside for a moment makes the bodies overlap, so that a pool exceeding
                // its limit would show in the peak.
                std::this_thread::sleep_for(1ms);
                c.leave();
            },
            pool));
    }
    for (auto& t : tasks) t.get();
    // The pool's three workers, plus this thread when it ran a task it was waiting for.
    EXPECT_LE(threads.size(), 4u);
    // Three workers and the thread blocked in get() can each be inside one body, which gives 4.
    EXPECT_LE(c.peak.load(), 4);
}

// Workers start as work arrives, as many as it needs up to the limit, and end
// once idle: a pool with nothing to do holds no thread.
TEST(Task, PoolStartsWorkersForWorkAndEndsThemWhenIdle) {
    hc::TaskPool pool(3);
    EXPECT_EQ(pool.liveThreads(), 0u);
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool release = false;
    std::vector<hc::Task<void>> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(hc::Task<void>::spawn(
            [&] {
                // The mutex guards the plain started and release. Waiting gives it up, which is
                // what lets the next body come in and count itself.
                std::unique_lock lock(mutex);
                ++started;
                changed.notify_all();
                changed.wait(lock, [&] { return release; });
            },
            pool));
    }
    {
        // Three run at once, on three workers; the other two wait for them.
        std::unique_lock lock(mutex);
        // This thread is not in get() yet and so runs no task itself. The count of 3 is therefore
        // reached by workers alone.
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return started == 3; }));
    }
    EXPECT_EQ(pool.liveThreads(), 3u);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    // This has to precede the get() calls below, because the bodies do not return before they see
    // release.
    changed.notify_all();
    for (auto& t : tasks) t.get();
    EXPECT_EQ(started, 5);
    // Workers end some time after their last task, so the count is polled instead of being read
    // once.
    EXPECT_TRUE(hctest::waitUntil([&] { return pool.liveThreads() == 0; }, 60s))
        << pool.liveThreads() << " workers left after idling";
    // A worker starts again for new work.
    bool ran = false;
    hc::Task<void>::spawn([&] { ran = true; }, pool).get();
    EXPECT_TRUE(ran);
}

// Stopping the process-wide pools lets running and queued work finish, also
// work that it posts to another of them meanwhile, and leaves no worker;
// later work starts workers again.
TEST(Task, StoppingTheProcessWidePoolsFinishesTheirWorkAndJoinsEveryWorker) {
    hc::TaskPool& own = hc::TaskPool::processWide(1);
    hc::TaskPool& shared = hc::TaskPool::shared();
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> postedRan{false};
    // The body blocks until the gate opens and then posts to the other pool, possibly while stop()
    // is already under way. That late work must still run.
    own.post([&] {
        ++started;
        gate.pass();
        shared.post([&] { postedRan = true; });
    });
    own.post([&] { queuedRan = true; });
    awaitCount(started, 1);
    // stop() waits for the blocked body, so it needs a thread of its own: called here, it would
    // never return and the gate would stay shut.
    std::thread stopper([] { hc::TaskPools::stop(); });
    gate.open();
    stopper.join();
    EXPECT_TRUE(queuedRan);
    EXPECT_TRUE(postedRan);
    EXPECT_EQ(own.liveThreads(), 0u);
    EXPECT_EQ(shared.liveThreads(), 0u);

    // A stopped pool is still usable. The second stop() also ends the worker that this post
    // started.
    std::atomic<bool> later{false};
    own.post([&] { later = true; });
    EXPECT_TRUE(hctest::waitUntil([&] { return later.load(); }, 60s));
    hc::TaskPools::stop();
    EXPECT_EQ(own.liveThreads(), 0u);
}

TEST(Task, CancelledBeforeItStartsItNeverRuns) {
    hc::TaskPool pool(1);
    Gate gate;
    std::atomic<int> started{0};
    auto blocker = hc::Task<void>::spawn(
        [&] {
            ++started;
            gate.pass();
        },
        pool);
    // From here on the single worker sits in the blocker, so the next task stays queued and is
    // certain to be cancelled before it could start.
    awaitCount(started, 1);
    std::atomic<bool> ran{false};
    auto queued = hc::Task<void>::spawn([&] { ran = true; }, pool);
    queued.cancel();
    // The gate opens after the cancellation; the other way round the worker might take the queued
    // task first.
    gate.open();
    blocker.get();
    EXPECT_THROW(queued.get(), hc::CancellationError);
    EXPECT_FALSE(ran);
}

TEST(Task, ParentCancellationReachesChildrenStartedInsideIt) {
    std::atomic<int> childStarted{0};
    std::atomic<bool> childSawCancel{false};
    auto parent = hc::spawn([&] {
        auto child = hc::spawn([&] {
            ++childStarted;
            try {
                hc::sleepFor(600s);
            } catch (const hc::CancellationError&) {
                childSawCancel = true;
                // Rethrowing lets the child end as cancelled instead of as a normal return.
                throw;
            }
        });
        child.get();
    });
    // The child must have begun before the parent is cancelled, since a child cancelled while
    // queued never runs and could not set its flag.
    awaitCount(childStarted, 1);
    parent.cancel();
    EXPECT_THROW(parent.get(), hc::CancellationError);
    EXPECT_TRUE(childSawCancel);
}

TEST(Task, WaitingForATaskOnAFullPoolDoesNotDeadlock) {
    // One worker: the outer task occupies it and waits for inner tasks queued behind it.
    hc::TaskPool pool(1);
    auto outer = hc::Task<int>::spawn(
        [&] {
            int sum = 0;
            for (int i = 1; i <= 5; ++i) {
                // While the only worker is in this body, the queued inner task can finish only if
                // a waiting thread runs it. The sum is 1 + 4 + 9 + 16 + 25 = 55.
                sum += hc::Task<int>::spawn([i] { return i * i; }, pool).get();
            }
            return sum;
        },
        pool);
    EXPECT_EQ(outer.get(), 55);
}

// --- Task groups --------------------------------------------------------------------------------

TEST(TaskGroup, HandsResultsBackInCompletionOrder) {
    const int count = 5;
    // One worker per child lets all five stand at their gates together.
    hc::TaskPool pool(count);
    Gate gates[count];
    std::atomic<int> started{0};
    // The bound 0 means no limit on the group's side, so how many children run at once depends on
    // the pool.
    hc::TaskGroup<int> group(0, pool);
    for (int i = 0; i < count; ++i) {
        group.spawn([&, i] {
            ++started;
            gates[i].pass();
            return i;
        });
    }
    awaitCount(started, count);
    for (int i : {3, 0, 4, 1, 2}) {
        // One gate is opened per next(), so just that child can finish. The first result is 3
        // although child 0 was spawned first, which rules out spawn order.
        gates[i].open();
        auto result = group.next();
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, i);
    }
    // An empty optional says that no child is left; it is not a failure.
    EXPECT_FALSE(group.next().has_value());
    EXPECT_EQ(group.pending(), 0u);
}

TEST(TaskGroup, FirstFailureIsRethrownAndCancelsTheSiblings) {
    // Six workers have room for the four sleepers and the failing child at the same time.
    hc::TaskPool pool(6);
    std::atomic<int> sleeping{0};
    std::atomic<int> sawCancel{0};
    Gate failNow;
    hc::TaskGroup<int> group(0, pool);
    for (int i = 0; i < 4; ++i) {
        group.spawn([&]() -> int {
            ++sleeping;
            try {
                hc::sleepFor(600s);
            } catch (const hc::CancellationError&) {
                ++sawCancel;
                throw;
            }
            return 1;
        });
    }
    group.spawn([&]() -> int {
        failNow.pass();
        throw std::runtime_error("child 5 failed");
    });
    awaitCount(sleeping, 4);
    // The failure comes after all four sleepers have begun, so the cancellation has to reach
    // running children and not just queued ones.
    failNow.open();
    auto start = Clock::now();
    try {
        // The original failure must come out before the cancellations that it causes in the
        // siblings.
        group.next();
        FAIL() << "the failure was not handed back first";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "child 5 failed");
    }
    EXPECT_TRUE(group.isCancelled());
    // Children cancelled by the failure are still handed back one by one, and each makes next()
    // throw.
    for (int i = 0; i < 4; ++i) EXPECT_THROW(group.next(), hc::CancellationError);
    EXPECT_FALSE(group.next().has_value());
    EXPECT_EQ(sawCancel.load(), 4);
    EXPECT_LT(Clock::now() - start, 60s);
}

TEST(TaskGroup, CancellingTheGroupStopsRunningChildrenAndSkipsQueuedOnes) {
    hc::TaskPool pool(4);
    std::atomic<int> entered{0};
    // The pool could run four, so it is the group's bound of 1 that holds the other five back.
    hc::TaskGroup<void> group(1, pool);  // one at a time: the rest wait in the group
    for (int i = 0; i < 6; ++i) {
        group.spawn([&] {
            ++entered;
            hc::sleepFor(600s);
        });
    }
    awaitCount(entered, 1);
    group.cancel();
    int cancelled = 0;
    // Each cancelled child makes next() throw once, whether it ran or not: one sleeper and five
    // unstarted children give 6. The loop ends when next() has nothing left.
    for (;;) {
        try {
            if (!group.next()) break;
            ADD_FAILURE() << "a child finished normally";
        } catch (const hc::CancellationError&) {
            ++cancelled;
        }
    }
    EXPECT_EQ(cancelled, 6);
    EXPECT_EQ(entered.load(), 1);  // children that had not started never ran
}

TEST(TaskGroup, CancellingTheEnclosingTaskCancelsTheGroup) {
    std::atomic<int> started{0};
    std::atomic<int> sawCancel{0};
    auto parent = hc::spawn([&] {
        // Created inside the task, the group takes its cancellation from the task's token; nothing
        // here cancels the group directly.
        hc::TaskGroup<void> group(0);
        for (int i = 0; i < 3; ++i) {
            group.spawn([&] {
                ++started;
                try {
                    hc::sleepFor(600s);
                } catch (const hc::CancellationError&) {
                    ++sawCancel;
                    throw;
                }
            });
        }
        group.waitAll();
    });
    awaitCount(started, 3);
    parent.cancel();
    EXPECT_THROW(parent.get(), hc::CancellationError);
    // The group is destroyed within the parent's body, which waits for its children, so the count
    // is final once get() has thrown.
    EXPECT_EQ(sawCancel.load(), 3);
}

TEST(TaskGroup, NeverRunsMoreChildrenThanItsBound) {
    // Eight workers are more than the bound of 3, so a higher peak would be the group's doing.
    hc::TaskPool pool(8);
    Concurrency c;
    hc::TaskGroup<int> group(3, pool);
    const int children = 24;
    for (int i = 0; i < children; ++i) {
        group.spawn([&, i] {
            c.enter();
            std::this_thread::sleep_for(2ms);
            c.leave();
            return i;
        });
    }
    // This thread helps with unstarted children while it waits; that counts towards the bound.
    std::set<int> seen;
    while (auto r = group.next()) seen.insert(*r);
    // Every child returns a different number, so 24 entries show that none was lost or handed back
    // twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(children));
    EXPECT_LE(c.peak.load(), 3);
    EXPECT_GE(c.peak.load(), 1);
}

TEST(TaskGroup, DestructionCancelsAndWaitsForEveryChild) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    {
        hc::TaskGroup<void> group(2);
        for (int i = 0; i < 5; ++i) {
            group.spawn([&] {
                ++started;
                try {
                    hc::sleepFor(600s);
                } catch (...) {
                    ++finished;
                    throw;
                }
            });
        }
        // Leaving the block with two children asleep and three unstarted puts the whole cleanup on
        // the destructor. The counters are declared outside it because the children still use them
        // then.
        awaitCount(started, 2);
    }
    // Every child that began has ended by the time the group is gone.
    EXPECT_EQ(finished.load(), started.load());
    // The bound lets two begin; the other three are dropped without running.
    EXPECT_EQ(started.load(), 2);
}

TEST(TaskGroup, WaitAllRethrowsTheFirstFailureAfterEveryChildEnded) {
    std::atomic<int> sleeping{0};
    std::atomic<int> ended{0};
    hc::TaskGroup<int> group(0);
    for (int i = 0; i < 3; ++i) {
        group.spawn([&] {
            ++sleeping;
            try {
                hc::sleepFor(600s);
            } catch (...) {
                ++ended;
                throw;
            }
            return 0;
        });
    }
    group.spawn([&]() -> int {
        awaitCount(sleeping, 3);
        // Counted by hand because this child throws outside any catch block. Together with the
        // three sleepers that makes 4.
        ++ended;
        throw std::invalid_argument("bad input");
    });
    // The siblings end with CancellationError, but the failure that came first is the one to be
    // reported.
    EXPECT_THROW(group.waitAll(), std::invalid_argument);
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(group.pending(), 0u);
}

TEST(TaskGroup, NestedGroupsOnASmallPoolFinish) {
    // Two workers serve four parents, each waiting on a group whose children wait on groups of
    // their own: waiting threads must run queued children instead of blocking the pool.
    hc::TaskPool pool(2);
    std::vector<hc::Task<long>> parents;
    for (int p = 0; p < 4; ++p) {
        parents.push_back(hc::Task<long>::spawn(
            [&pool, p] {
                hc::TaskGroup<long> group(3, pool);
                for (int c = 0; c < 6; ++c) {
                    group.spawn([&pool, p, c] {
                        hc::TaskGroup<long> inner(0, pool);
                        for (int g = 0; g < 4; ++g)
                            inner.spawn([=] { return long(p * 100 + c * 10 + g); });
                        long sum = 0;
                        while (auto r = inner.next()) sum += *r;
                        // Results arrive in any order, which a sum does not notice. For p = 2 and
                        // c = 3 the children give 230 to 233, together 926.
                        return sum;
                    });
                }
                long total = 0;
                while (auto r = group.next()) total += *r;
                return total;
            },
            pool));
    }
    for (int p = 0; p < 4; ++p) {
        // The same numbers are added up without threads: 2400 * p + 636, so 636 for the first
        // parent and 3036 for the second.
        long expected = 0;
        for (int c = 0; c < 6; ++c)
            for (int g = 0; g < 4; ++g) expected += p * 100 + c * 10 + g;
        EXPECT_EQ(parents[static_cast<std::size_t>(p)].get(), expected);
    }
}

TEST(TaskGroup, TheWaitingThreadLeavesChildrenToIdleWorkers) {
    // The thread in next() hands results back as they come; while the pool has idle workers it
    // never takes on a child of its own, not even one spawned just before.
    hc::TaskPool pool(4);
    // With a bound of 2 on four workers, some workers are idle whenever a child is spawned.
    hc::TaskGroup<std::thread::id> group(2, pool);
    auto child = [] {
        std::this_thread::sleep_for(2ms);
        return std::this_thread::get_id();
    };
    // This extra child keeps one in flight across the rounds: each round adds one and takes one
    // back, so there are never more than two and the bound holds none of them up.
    group.spawn(child);
    int handedBack = 0;
    for (int round = 0; round < 40; ++round) {
        group.spawn(child);
        auto ranOn = group.next();
        ASSERT_TRUE(ranOn);
        // Each child reports the thread it ran on, so a child taken on by the thread in next()
        // shows up as this thread's own id.
        EXPECT_NE(*ranOn, std::this_thread::get_id()) << "round " << round;
        ++handedBack;
    }
    while (group.next()) ++handedBack;
    // Forty rounds and the child spawned before them make 41.
    EXPECT_EQ(handedBack, 41);
}

TEST(TaskGroup, ChildrenRunWithTheGroupTokenCurrent) {
    hc::TaskGroup<bool> group(0);
    // Both halves matter: the token must belong to a source that can stop, and it must not have
    // been stopped yet.
    group.spawn([] { return hc::currentStopToken().stop_possible() && !hc::isCancelled(); });
    auto r = group.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    // After the group is cancelled, new children end with CancellationError without running.
    group.cancel();
    std::atomic<bool> ran{false};
    group.spawn([&] {
        ran = true;
        return true;
    });
    // The child spawned after the cancellation still counts as one to hand back, so next() throws
    // instead of answering that the group is empty.
    EXPECT_THROW(group.next(), hc::CancellationError);
    EXPECT_FALSE(ran);
}
