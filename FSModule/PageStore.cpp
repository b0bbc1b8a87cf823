#include "PageStore.h"

#include <algorithm>

#include "Crypto/HCCrypto.h"

namespace hc {

PageStore::PageStore(fuse_session* session, HalcyraVolume& volume)
    : session_(session), volume_(volume) {}

PageStore::~PageStore() {
    stop();
}

void PageStore::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    thread_.joinWorkers();
}

void PageStore::offer(uint64_t inode, int64_t offset, size_t size) {
    if (size == 0 || offset < 0) return;
    const int64_t end = offset + static_cast<int64_t>(size);
    int64_t first = offset / HCCrypto::pieceSize;
    int64_t last = (end - 1) / HCCrypto::pieceSize;
    // Pieces the read covered whole are in the kernel's cache already.
    const auto whole = [&](int64_t piece) {
        return offset <= piece * HCCrypto::pieceSize && end >= (piece + 1) * HCCrypto::pieceSize;
    };
    while (first <= last && whole(first)) ++first;
    while (last >= first && whole(last)) --last;
    if (first > last) return;
    const std::optional<HalcyraVolume::StoreTicket> ticket = volume_.storeTicket(inode);
    if (!ticket) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= maxQueued) return;
        for (const Job& queued : queue_)
            if (queued.inode == inode && queued.firstPiece == first && queued.lastPiece == last)
                return;
        queue_.push_back(Job{inode, first, last, *ticket});
        if (draining_) return;
        draining_ = true;
    }
    thread_.post([this] { drain(); });
}

void PageStore::drain() {
    while (true) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || queue_.empty()) {
                draining_ = false;
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        store(job);
    }
}

void PageStore::store(const Job& job) {
    const int64_t offset = job.firstPiece * HCCrypto::pieceSize;
    const auto length = static_cast<size_t>((job.lastPiece - job.firstPiece + 1) * HCCrypto::pieceSize);
    std::optional<std::vector<PieceReader::Slice>> slices;
    try {
        // The reader's window still holds the pieces the read just opened.
        slices = volume_.readSlices(job.inode, offset, length);
    } catch (const std::exception&) {
        return;
    }
    // Only remote content has a ticket; a file read from its staging copy
    // since then has none to store.
    if (!slices || slices->empty() || !volume_.beginStore(job.inode, job.ticket)) return;
    int64_t at = offset;
    for (const PieceReader::Slice& slice : *slices) {
        // One buffer each: the kernel gets the plaintext as it is.
        fuse_bufvec buffer = FUSE_BUFVEC_INIT(slice.length);
        buffer.buf[0].mem = const_cast<uint8_t*>(slice.piece->data() + slice.offset);
        // A store that fails (the inode gone from the kernel) only saves nothing.
        fuse_lowlevel_notify_store(session_, job.inode, at, &buffer, FUSE_BUF_SPLICE_NONBLOCK);
        at += static_cast<int64_t>(slice.length);
    }
    volume_.endStore();
}

}  // namespace hc
