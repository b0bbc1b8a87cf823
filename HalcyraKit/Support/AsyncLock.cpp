#include "Support/AsyncLock.h"

namespace hc {

void AsyncLock::acquire() {
    std::unique_lock lock(mutex_);
    if (!locked_) {
        locked_ = true;
        return;
    }
    // Each waiter sleeps on its own condition so a release wakes exactly the one it serves.
    Waiter me;
    waiters_.push_back(&me);
    me.wake.wait(lock, [&] { return me.granted; });
}

void AsyncLock::release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    // Notified under the mutex: the waiter cannot return (and destroy `next`) before we let go.
    next->wake.notify_one();
}

bool AsyncLock::isLocked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

std::size_t AsyncLock::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace hc
