/*
 * Lends out page buffers and keeps returned ones up to a byte limit, with a background thread that
 * frees them after a quiet period. One mutex guards the free list, its byte total and the time of
 * last use, and the total must change together with the list. Taking and giving both push the
 * deadline back.
 */
#include "Support/BufferPool.h"

#include <algorithm>
#include <utility>

namespace hc {

BufferPool::BufferPool(std::size_t maxIdleBytes, std::chrono::milliseconds keepIdle)
    : maxIdleBytes_(maxIdleBytes), keepIdle_(keepIdle) {}

BufferPool::~BufferPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The thread uses this object's members, so it must end before they are destroyed.
    if (releaser_.joinable()) releaser_.join();
}

BufferPool& BufferPool::shared() {
    // Never destroyed: part tasks may still hand buffers back while static
    // objects are torn down at exit.
    static BufferPool* pool = new BufferPool(std::size_t{96} << 20, std::chrono::seconds(20));
    return *pool;
}

PageBuffer BufferPool::take(std::size_t capacity) {
    {
        std::lock_guard lock(mutex_);
        lastUse_ = Clock::now();
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->capacity() >= capacity &&
                (best == free_.end() || it->capacity() < best->capacity()))
                best = it;
        }
        if (best != free_.end()) {
            PageBuffer buffer = std::move(*best);
            free_.erase(best);
            // Reads the capacity from the new holder, because the list's element has been moved
            // from.
            idleBytes_ -= buffer.capacity();
            buffer.resize(0);
            return buffer;
        }
    }
    return PageBuffer(capacity);
}

void BufferPool::give(PageBuffer buffer) {
    if (buffer.capacity() == 0) return;
    std::unique_lock lock(mutex_);
    lastUse_ = Clock::now();
    // With a limit of 96 MiB and 92 MiB kept, an 8 MiB buffer would make 100 MiB and is freed.
    if (stopping_ || idleBytes_ + buffer.capacity() > maxIdleBytes_) {
        lock.unlock();
        return;  // freed here, outside the lock
    }
    idleBytes_ += buffer.capacity();
    free_.push_back(std::move(buffer));
    // Checked under the mutex, so two callers cannot both start the thread.
    if (!releaser_.joinable()) releaser_ = std::thread([this] { releaseWhenIdle(); });
    changed_.notify_all();
}

std::size_t BufferPool::idleBytes() const {
    std::lock_guard lock(mutex_);
    return idleBytes_;
}

void BufferPool::releaseWhenIdle() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (free_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto due = lastUse_ + keepIdle_;
        if (Clock::now() < due) {
            // take() moves the deadline without a notification; the loop then wakes at the old
            // time, computes the later one and waits again.
            changed_.wait_until(lock, due);
            continue;
        }
        std::vector<PageBuffer> idle = std::move(free_);
        free_.clear();
        idleBytes_ = 0;
        lock.unlock();
        idle.clear();  // unmapped outside the lock
        lock.lock();
    }
}

}  // namespace hc
