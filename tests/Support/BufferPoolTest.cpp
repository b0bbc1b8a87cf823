/*
 * Checks the page buffer and the pool that keeps returned buffers for reuse. A buffer is moved out
 * of the pool by take and back into it by give, and idleBytes adds up the capacity of those
 * waiting. The tests compare data addresses to tell a reused buffer from a new one. The idle test
 * runs in real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Support/BufferPool.h"
#include "Support/PageBuffer.h"

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

TEST(PageBuffer, HoldsItsCapacityZeroedAndMovesWithoutCopying) {
    // The extra 128 bytes make the capacity differ from a round number of MiB, so rounding would
    // show.
    hc::PageBuffer buffer(8 * kMiB + 128);
    EXPECT_EQ(buffer.capacity(), 8 * kMiB + 128);
    EXPECT_EQ(buffer.size(), 0u);
    buffer.resize(buffer.capacity());
    // Fresh pages read as zero, to the last byte; every byte can be written.
    EXPECT_EQ(buffer.data()[0], 0);
    EXPECT_EQ(buffer.data()[buffer.size() - 1], 0);
    std::memset(buffer.data(), 0x5a, buffer.size());
    EXPECT_EQ(buffer.span().back(), 0x5a);
    // Growing past the capacity throws instead of moving the bytes to a larger block.
    EXPECT_THROW(buffer.resize(buffer.capacity() + 1), std::length_error);

    // The address must survive the move, which shows that the block changed hands and no bytes
    // were copied. The source is left without memory.
    const std::uint8_t* where = buffer.data();
    hc::PageBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.data(), where);
    EXPECT_EQ(moved.size(), 8 * kMiB + 128);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);

    hc::PageBuffer none(0);
    EXPECT_EQ(none.capacity(), 0u);
    EXPECT_TRUE(none.span().empty());
}

TEST(BufferPool, HandsBackTheSmallestKeptBufferThatFits) {
    hc::BufferPool pool(64 * kMiB, 10s);
    hc::PageBuffer small = pool.take(kMiB);
    hc::PageBuffer large = pool.take(8 * kMiB);
    // Gives the buffer a size, so that the check after it is taken again can show that take resets
    // it to zero.
    small.resize(10);
    const std::uint8_t* smallAt = small.data();
    const std::uint8_t* largeAt = large.data();
    // The large one goes back first, so a pool that simply handed out its oldest fitting buffer
    // would fail below.
    pool.give(std::move(large));
    pool.give(std::move(small));
    // Capacity counts, not size: 1 + 8 MiB, although the small buffer holds only 10 bytes.
    EXPECT_EQ(pool.idleBytes(), 9 * kMiB);

    // Too big for either: a new one.
    hc::PageBuffer bigger = pool.take(16 * kMiB);
    EXPECT_NE(bigger.data(), largeAt);
    EXPECT_EQ(pool.idleBytes(), 9 * kMiB);
    // The 1 MiB one serves a small need, the 8 MiB one a larger need.
    hc::PageBuffer again = pool.take(1000);
    EXPECT_EQ(again.data(), smallAt);
    EXPECT_EQ(again.size(), 0u);
    hc::PageBuffer part = pool.take(2 * kMiB);
    EXPECT_EQ(part.data(), largeAt);
    EXPECT_EQ(pool.idleBytes(), 0u);
}

TEST(BufferPool, KeepsNoMoreThanItsBound) {
    hc::BufferPool pool(10 * kMiB, 10s);
    std::vector<hc::PageBuffer> taken;
    // All three are taken before one is given back; otherwise the pool would hand out the same
    // buffer again.
    for (int i = 0; i < 3; ++i) taken.push_back(pool.take(4 * kMiB));
    for (auto& b : taken) pool.give(std::move(b));
    EXPECT_EQ(pool.idleBytes(), 8 * kMiB);  // the third would pass 10 MiB: freed
}

TEST(BufferPool, FreesEverythingOnceIdle) {
    hc::BufferPool pool(64 * kMiB, 500ms);
    {
        // Gives its buffer back to the pool at the end of the block.
        hc::PooledBuffer held(pool, 4 * kMiB);
        held->resize(4 * kMiB);
        std::memset(held->data(), 1, held->size());
    }
    EXPECT_EQ(pool.idleBytes(), 4 * kMiB);
    // Use keeps the buffers: taken and given back before the idle time passes.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(100ms);
        // The kept 4 MiB buffer serves this 1 MiB request, so the idle total stays at 4 and does
        // not grow to 5.
        pool.give(pool.take(kMiB));
        EXPECT_EQ(pool.idleBytes(), 4 * kMiB) << "use " << i;
    }
    // Polls with a generous limit, because the freeing happens some time after the 500 ms and not
    // at an exact moment.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.idleBytes() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.idleBytes(), 0u);
    // And serves again afterwards.
    pool.give(pool.take(kMiB));
    // A new 1 MiB buffer: the 4 MiB one would have been handed out if it were still kept.
    EXPECT_EQ(pool.idleBytes(), kMiB);
}

}  // namespace
