#include "EntryNotifier.h"

#include <algorithm>
#include <string>
#include <vector>

namespace hc {

EntryNotifier::EntryNotifier(fuse_session* session, HalcyraVolume& volume)
    : session_(session), volume_(volume), seenSeq_(volume.drive().mirror()->maxSeq()) {}

EntryNotifier::~EntryNotifier() {
    stop();
}

void EntryNotifier::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    thread_.joinWorkers();
}

void EntryNotifier::tick() {
    try {
        if (volume_.drive().mirror()->maxSeq() > seenSeq_.load()) post();
    } catch (const std::exception&) {
        // A mirror that can't be read now is read at the next tick.
    }
}

void EntryNotifier::wake() {
    post();
}

void EntryNotifier::post() {
    {
        std::lock_guard lock(mutex_);
        // One queued check sees every change made before it starts.
        if (stopping_ || posted_) return;
        posted_ = true;
    }
    thread_.post([this] {
        {
            std::lock_guard lock(mutex_);
            posted_ = false;
            if (stopping_) return;
        }
        try {
            check();
        } catch (const std::exception&) {
            // A mirror that can't be read now is read at the next check.
        }
    });
}

void EntryNotifier::check() {
    const std::shared_ptr<DriveMirror>& mirror = volume_.drive().mirror();
    int64_t seen = seenSeq_.load();
    if (mirror->maxSeq() <= seen) return;
    const std::vector<LocalNode> changed = mirror->changed(seen);
    for (const LocalNode& node : changed) seen = std::max(seen, node.seq);
    seenSeq_ = seen;
    for (const HalcyraVolume::StaleView& stale : volume_.staleViews(changed)) {
        // A notice for what the kernel no longer holds answers ENOENT: nothing to do.
        for (const HalcyraVolume::EntryName& entry : stale.entries)
            fuse_lowlevel_notify_inval_entry(session_, entry.parent, entry.name.data(),
                                             entry.name.size());
        if (stale.attributes) fuse_lowlevel_notify_inval_inode(session_, stale.inode, 0, 0);
    }
}

}  // namespace hc
