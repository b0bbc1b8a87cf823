#pragma once

// Counts the deliveries of one notification name in this process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "Platform/HCNotify.h"
#include "Support/UUID.h"

namespace sessiontest {

class NotifyProbe {
  public:
    explicit NotifyProbe(std::string_view name)
        : observer_(name, [this] { bump(count_); }),
          marker_("test.marker." + hc::makeUUID()),
          markerObserver_(marker_, [this] { bump(markers_); }) {
        // Posts made before the probe existed (an earlier test's) are still on
        // their way: let them arrive, then start counting from zero.
        settledCount();
        std::lock_guard lock(mutex_);
        count_ = 0;
    }

    // Deliveries of the name so far, once every post made before this call
    // has been delivered: a marker name is posted and awaited, and deliveries
    // come in the order of the posts. -1 when the marker never arrives.
    int settledCount() {
        std::unique_lock lock(mutex_);
        int want = markers_ + 1;
        lock.unlock();
        hc::HCNotify::post(marker_);
        lock.lock();
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return markers_ >= want; }))
            return -1;
        return count_;
    }

  private:
    void bump(int& counter) {
        {
            std::lock_guard lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    int markers_ = 0;
    hc::ScopedObserver observer_;
    std::string marker_;
    hc::ScopedObserver markerObserver_;
};

}  // namespace sessiontest
