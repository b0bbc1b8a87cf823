#pragma once

// Tells the kernel which of its entries and attributes no longer hold, so
// that they may be trusted for HalcyraVolume's long time-outs: a name renamed
// or deleted on another device (fuse_lowlevel_notify_inval_entry), a file
// whose size or time changed there (fuse_lowlevel_notify_inval_inode, its
// attributes and its cached pages).
//
// The mirror marks every node the change feed (or an answer of the service to
// this computer's own change) brings with a higher seq. The owner calls
// tick() every checkInterval (the drive's loop does, see
// StreamingDrive::setLoopTick): when the mirror's highest seq moved on, a
// check runs, and the volume compares what the kernel was told of the items
// backed by the nodes that changed with what they are now
// (HalcyraVolume::staleViews). wake() runs a check at once.
//
// Threads: a check runs on a thread of the notifier's own, there only while
// there are checks to run (it ends once idle, see TaskPool); that thread is
// the only one that sends these notices. A notice waits for the kernel's
// locks of the folder or the file, which a request in flight may hold until a
// worker answers it: sent from a request handler, with a lock a handler
// takes, or on a thread a handler may wait for, it could wait forever.
// Nothing waits for this thread but stop(), which the owner calls while the
// session still answers requests or once the kernel has ended the connection
// (a notice then fails at once), and always before the session's descriptor
// is closed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "FuseOperations.h"
#include "HalcyraVolume.h"
#include "Support/Task.h"

namespace hc {

class EntryNotifier {
  public:
    // Well within the drive's poll interval: a change the poll brings reaches
    // the kernel soon after.
    static constexpr std::chrono::milliseconds checkInterval{1000};

    // Starts from the mirror's highest seq now: what the kernel was told
    // before holds.
    EntryNotifier(fuse_session* session, HalcyraVolume& volume);
    // Calls stop().
    ~EntryNotifier();
    EntryNotifier(const EntryNotifier&) = delete;
    EntryNotifier& operator=(const EntryNotifier&) = delete;

    // Starts a check when the mirror changed since the last one. Returns at
    // once.
    void tick();
    // Starts a check now; nothing once stopped.
    void wake();

    // Lets the check that runs now end, starts none after it and joins.
    void stop();

  private:
    void post();
    void check();

    fuse_session* const session_;
    HalcyraVolume& volume_;
    // Only the check's thread writes it; tick() reads it.
    std::atomic<int64_t> seenSeq_{0};

    std::mutex mutex_;
    bool posted_ = false;  // a check is queued and has not started
    bool stopping_ = false;

    // Last member: joined first, while the state above still exists.
    TaskPool thread_{1};
};

}  // namespace hc
