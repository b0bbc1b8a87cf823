#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "Engine/RateLimiter.h"
#include "Support/Task.h"

using namespace std::chrono_literals;
using hc::RateLimiter;
using Clock = RateLimiter::Clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

TEST(RateLimiter, WithoutARateEveryCallReturnsAtOnce) {
    for (std::optional<double> rate :
         {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-1.0)}) {
        RateLimiter limiter(rate);
        auto start = Clock::now();
        limiter.consume(100'000'000);
        EXPECT_LT(seconds(Clock::now() - start), 1.0);
        EXPECT_EQ(limiter.available(), 0.0);
        EXPECT_EQ(limiter.reserve(100'000'000, Clock::now() + 10s), 0ns);
        EXPECT_EQ(limiter.available(), 0.0);
    }
}

TEST(RateLimiter, BucketArithmeticFollowsTheExamples) {
    // 5 MB/s: after a long idle time the bucket holds exactly one second's worth.
    RateLimiter limiter(5'000'000.0);
    const auto later = Clock::now() + 10s;
    EXPECT_EQ(limiter.reserve(0, later), 0ns);
    EXPECT_DOUBLE_EQ(limiter.available(), 5'000'000.0);

    RateLimiter lanes(5'000'000.0);
    EXPECT_EQ(lanes.reserve(1'000'000, later), 0ns);
    EXPECT_DOUBLE_EQ(lanes.available(), 4'000'000.0);

    RateLimiter burst(5'000'000.0);
    auto first = burst.reserve(8'388'608, later);
    EXPECT_NEAR(first.count(), 677'721'600, 1);
    EXPECT_DOUBLE_EQ(burst.available(), -3'388'608.0);
    // A second lane at the same moment finds the deeper debt and sleeps longer.
    auto second = burst.reserve(8'388'608, later);
    EXPECT_NEAR(second.count(), 2'355'443'200, 1);
    EXPECT_DOUBLE_EQ(burst.available(), -11'777'216.0);
    // Half a second later half a second's worth of the debt is paid back.
    EXPECT_GT(burst.reserve(0, later + 500ms), 0ns);
    EXPECT_DOUBLE_EQ(burst.available(), -9'277'216.0);
}

TEST(RateLimiter, SetChangesTheRateButNotTheBucket) {
    RateLimiter limiter(1000.0);
    const auto t0 = Clock::now() + 5s;
    limiter.reserve(0, t0);
    EXPECT_DOUBLE_EQ(limiter.available(), 1000.0);
    limiter.set(std::nullopt);
    EXPECT_EQ(limiter.bytesPerSecond(), std::nullopt);
    EXPECT_EQ(limiter.reserve(1'000'000, t0 + 1s), 0ns);
    EXPECT_DOUBLE_EQ(limiter.available(), 1000.0);
    limiter.set(2000.0);
    // The clock was left at t0, so 1 s at the new rate refills to the new cap of 2000.
    EXPECT_EQ(limiter.reserve(1500, t0 + 1s), 0ns);
    EXPECT_DOUBLE_EQ(limiter.available(), 500.0);
}

TEST(RateLimiter, InfiniteRateMeansUnlimitedAndDoesNotPoisonTheBucket) {
    RateLimiter limiter(std::numeric_limits<double>::infinity());
    const auto t0 = Clock::now() + 1s;
    EXPECT_EQ(limiter.reserve(1'000'000, t0), 0ns);
    limiter.set(1000.0);
    EXPECT_GT(limiter.reserve(2000, t0), 0ns);
    EXPECT_LT(limiter.available(), 0.0);
}

TEST(RateLimiter, FirstCallSleepsBecauseTheBucketStartsEmpty) {
    // The bucket fills from the moment the limiter is made, so the time is counted from just
    // before that: a thread preempted after making it still cannot finish earlier.
    auto start = Clock::now();
    RateLimiter limiter(1'000'000.0);
    limiter.consume(500'000);
    double took = seconds(Clock::now() - start);
    EXPECT_GE(took, 0.499);  // less only by the rounding of the sleep to whole ns
    EXPECT_LT(took, 5.0);
}

TEST(RateLimiter, ParallelLanesTogetherStayAtTheRate) {
    // Four lanes send 3 s worth of bytes at 1 MB/s. The sleeps cannot end early, so the lower
    // bound is firm; the upper bound is generous for a loaded machine.
    const double rate = 1'000'000.0;
    auto start = Clock::now();
    RateLimiter limiter(rate);
    const int lanes = 4;
    const int chunksPerLane = 15;
    const std::int64_t chunk = 50'000;
    std::atomic<std::int64_t> sent{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < lanes; ++i) {
        threads.emplace_back([&] {
            for (int c = 0; c < chunksPerLane; ++c) {
                limiter.consume(chunk);
                sent += chunk;
            }
        });
    }
    for (auto& t : threads) t.join();
    double took = seconds(Clock::now() - start);
    const double total = static_cast<double>(sent.load());
    ASSERT_EQ(total, lanes * chunksPerLane * static_cast<double>(chunk));
    // All but the last chunk of each lane had to be paid for before the last call returned.
    EXPECT_GE(took, (total - lanes * chunk) / rate);
    EXPECT_LT(took, total / rate * 2 + 1.0);
    EXPECT_GT(total / took, rate * 0.5);
}

TEST(RateLimiter, CancellationEndsTheSleepButKeepsTheDebt) {
    RateLimiter limiter(1000.0);
    std::atomic<bool> entered{false};
    auto start = Clock::now();
    auto task = hc::spawn([&] {
        entered = true;
        limiter.consume(1'000'000);  // would sleep for about 1000 s
        return hc::isCancelled();
    });
    while (!entered) std::this_thread::yield();
    while (limiter.available() >= 0) std::this_thread::yield();  // the debt is booked
    task.cancel();
    EXPECT_TRUE(task.get());  // returned normally, with the task cancelled
    EXPECT_LT(seconds(Clock::now() - start), 30.0);
    EXPECT_LT(limiter.available(), -990'000.0);
}

TEST(RateLimiter, ClearingTheRateDoesNotWakeASleeperButLaterCallsPass) {
    // The bucket starts empty when the limiter is made, so 1 MB at 2 MB/s cannot be through
    // before 0.5 s after that moment, however late the sleeper thread gets to run.
    const auto made = Clock::now();
    RateLimiter limiter(2'000'000.0);
    std::atomic<double> finishedAfter{0};
    std::thread sleeper([&] {
        limiter.consume(1'000'000);
        finishedAfter = seconds(Clock::now() - made);
    });
    while (limiter.available() >= 0) std::this_thread::yield();
    limiter.set(std::nullopt);
    auto start = Clock::now();
    limiter.consume(1'000'000'000);  // 500 s at the old rate
    EXPECT_LT(seconds(Clock::now() - start), 5.0);
    sleeper.join();
    EXPECT_GE(finishedAfter.load(), 0.499);
}
