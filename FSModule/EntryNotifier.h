#pragma once

// Tells the kernel which of its entries and attributes no longer hold, so
// that they may be trusted for HalcyraVolume's long time-outs: a name renamed
// or deleted on another device (fuse_lowlevel_notify_inval_entry), a file
// whose size or time changed there (fuse_lowlevel_notify_inval_inode, its
// attributes and its cached pages).
//
// The mirror marks every node the change feed (or an answer of the service to
// this computer's own change) brings with a higher seq. At every check the
// notifier reads the mirror's highest seq; when it moved on, the volume
// compares what the kernel was told of the items backed by the nodes that
// changed with what they are now (HalcyraVolume::staleViews). A check runs
// every checkInterval and at once after wake().
//
// Threads: one thread of its own, the only one that sends these notices. A
// notice waits for the kernel's locks of the folder or the file, which a
// request in flight may hold until a worker answers it: sent from a request
// handler, or with a lock a handler takes, it could wait forever. Nothing
// waits for this thread but its owner's destructor.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "FuseOperations.h"
#include "HalcyraVolume.h"

namespace hc {

class EntryNotifier {
  public:
    // Well within the drive's poll interval: a change the poll brings reaches
    // the kernel soon after.
    static constexpr std::chrono::milliseconds checkInterval{1000};

    // Starts from the mirror's highest seq now: what the kernel was told
    // before holds.
    EntryNotifier(fuse_session* session, HalcyraVolume& volume);
    // Ends the check that runs now and joins.
    ~EntryNotifier();
    EntryNotifier(const EntryNotifier&) = delete;
    EntryNotifier& operator=(const EntryNotifier&) = delete;

    // Runs a check at once.
    void wake();

  private:
    void loop(std::stop_token stop);
    void check();

    fuse_session* const session_;
    HalcyraVolume& volume_;
    // Only the notifier's thread uses it after construction.
    int64_t seenSeq_ = 0;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool woken_ = false;

    // Last member: started once the state above exists, joined first.
    std::jthread thread_;
};

}  // namespace hc
