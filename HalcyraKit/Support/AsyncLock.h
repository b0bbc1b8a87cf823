#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>

namespace hc {

// A first-come, first-served lock for tasks. acquire() blocks the calling task until it holds the
// lock; release() hands it straight to the longest waiter, so no newcomer can slip in between.
// Unlike a mutex it has no owner: any thread may release it, and releasing a free lock leaves it
// free. Waiting ignores cancellation: a cancelled caller keeps its place and gets the lock in its
// turn (check for cancellation after acquiring where it matters). Not re-entrant.
class AsyncLock {
  public:
    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    void acquire();
    void release();

    // Holds the lock for the lifetime of the guard.
    class Guard {
      public:
        explicit Guard(AsyncLock& lock) : lock_(&lock) { lock_->acquire(); }
        ~Guard() {
            if (lock_) lock_->release();
        }
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        // Releases early; the destructor then does nothing.
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->release();
        }

      private:
        AsyncLock* lock_;
    };

    // Runs `body` holding the lock; releases on return and on a throw, passing the result or the
    // exception on unchanged.
    template <class F>
    std::invoke_result_t<F&> withLock(F&& body) {
        Guard guard(*this);
        return body();
    }

    // For tests and diagnostics.
    bool isLocked() const;
    std::size_t waiterCount() const;

  private:
    struct Waiter {
        bool granted = false;
        std::condition_variable wake;
    };

    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<Waiter*> waiters_;
};

}  // namespace hc
