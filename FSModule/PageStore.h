#pragma once

// Hands whole pieces of a file to the kernel's page cache after a read of part
// of them (fuse_lowlevel_notify_store), so later reads of the same piece are
// answered by the kernel and never reach the daemon. A small random read
// costs the opening of its whole piece; without this the kernel would keep
// only the bytes it asked for.
//
// Only bytes of a file's pinned remote content are stored, and only while the
// volume vouches for them: the file has no writer, its content id is the one
// of its last open and nothing changed it since the read (see
// HalcyraVolume::StoreTicket). The volume holds back the replies that would
// let the kernel change the file's pages while a store runs.
//
// Threads: one thread of its own while there are stores to make (it ends
// once idle, see TaskPool). The kernel may hold a page of a store
// locked while a read of it waits for its reply, so a store may block until a
// worker answers that read; nothing on the read path ever waits for this
// thread, only stop(), which the owner calls while the session still answers
// requests or once the kernel has ended the connection, and always before the
// session's descriptor is closed. Offers beyond a short queue are dropped: a
// store only saves work.

#include <cstdint>
#include <deque>
#include <mutex>

#include "FuseOperations.h"
#include "HalcyraVolume.h"
#include "Support/Task.h"

namespace hc {

class PageStore {
  public:
    static constexpr size_t maxQueued = 16;

    PageStore(fuse_session* session, HalcyraVolume& volume);
    // Calls stop().
    ~PageStore();
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;

    // After a read of [offset, offset + size) of `inode` was answered: stores
    // the rest of the pieces it touched, unless the volume gives no ticket or
    // the same store is queued already. A read that reached the daemon means
    // the kernel lacks the page, so a piece stored before (and evicted since)
    // is stored again.
    void offer(uint64_t inode, int64_t offset, size_t size);

    // Finishes the store that runs now, drops the queued ones, joins, and
    // takes no offer after that.
    void stop();

  private:
    struct Job {
        uint64_t inode = 0;
        int64_t firstPiece = 0;
        int64_t lastPiece = 0;
        HalcyraVolume::StoreTicket ticket;
    };

    // Makes the queued stores one after another until none is left.
    void drain();
    void store(const Job& job);

    fuse_session* const session_;
    HalcyraVolume& volume_;

    std::mutex mutex_;
    std::deque<Job> queue_;
    bool draining_ = false;  // a drain is posted or runs
    bool stopping_ = false;

    // Last member: joined first, while the state above still exists.
    TaskPool thread_{1};
};

}  // namespace hc
