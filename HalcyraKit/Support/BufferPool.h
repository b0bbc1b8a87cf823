#pragma once

// Large transfer buffers kept for reuse.
//
// Touching fresh memory costs a page fault per page, which for 8 MiB part
// bodies is a large share of an upload's work; a buffer handed back here
// keeps its pages for the next part, also of the next upload. The pool keeps
// at most `maxIdleBytes` of buffers, and frees them all once none was taken
// or handed back for `keepIdle`, so an idle process gives the memory back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "Support/PageBuffer.h"

namespace hc {

class BufferPool {
  public:
    using Clock = std::chrono::steady_clock;

    BufferPool(std::size_t maxIdleBytes, std::chrono::milliseconds keepIdle);
    // Frees every kept buffer. Buffers taken out stay with their holders.
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // The process-wide pool of transfer buffers: up to 96 MiB kept, for 20
    // seconds after the last use. It lives until the process ends.
    static BufferPool& shared();

    // A kept buffer of at least `capacity` bytes when there is one (the
    // smallest such), else a new one. Its size is 0.
    PageBuffer take(std::size_t capacity);
    // Keeps `buffer` for reuse; frees it instead when keeping it would pass
    // maxIdleBytes.
    void give(PageBuffer buffer);

    // Bytes of capacity kept now.
    std::size_t idleBytes() const;

  private:
    void releaseWhenIdle();

    const std::size_t maxIdleBytes_;
    const std::chrono::milliseconds keepIdle_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PageBuffer> free_;
    std::size_t idleBytes_ = 0;
    Clock::time_point lastUse_;
    bool stopping_ = false;
    std::thread releaser_;  // started with the first buffer kept
};

// Holds a buffer of a pool and gives it back on every way out.
class PooledBuffer {
  public:
    PooledBuffer(BufferPool& pool, std::size_t capacity)
        : pool_(pool), buffer_(pool.take(capacity)) {}
    ~PooledBuffer() { pool_.give(std::move(buffer_)); }
    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;

    PageBuffer& operator*() { return buffer_; }
    PageBuffer* operator->() { return &buffer_; }

  private:
    BufferPool& pool_;
    PageBuffer buffer_;
};

}  // namespace hc
