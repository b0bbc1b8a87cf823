#include "EntryNotifier.h"

#include <algorithm>
#include <string>
#include <vector>

namespace hc {

EntryNotifier::EntryNotifier(fuse_session* session, HalcyraVolume& volume)
    : session_(session),
      volume_(volume),
      seenSeq_(volume.drive().mirror()->maxSeq()),
      thread_([this](std::stop_token stop) { loop(stop); }) {}

EntryNotifier::~EntryNotifier() {
    thread_.request_stop();
    wake_.notify_all();
}

void EntryNotifier::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void EntryNotifier::loop(std::stop_token stop) {
    while (true) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, stop, checkInterval, [this] { return woken_; });
            if (stop.stop_requested()) return;
            woken_ = false;
        }
        try {
            check();
        } catch (const std::exception&) {
            // A mirror that can't be read now is read at the next check.
        }
    }
}

void EntryNotifier::check() {
    const std::shared_ptr<DriveMirror>& mirror = volume_.drive().mirror();
    if (mirror->maxSeq() <= seenSeq_) return;
    const std::vector<LocalNode> changed = mirror->changed(seenSeq_);
    for (const LocalNode& node : changed) seenSeq_ = std::max(seenSeq_, node.seq);
    for (const HalcyraVolume::StaleView& stale : volume_.staleViews(changed)) {
        // A notice for what the kernel no longer holds answers ENOENT: nothing to do.
        for (const HalcyraVolume::EntryName& entry : stale.entries)
            fuse_lowlevel_notify_inval_entry(session_, entry.parent, entry.name.data(),
                                             entry.name.size());
        if (stale.attributes) fuse_lowlevel_notify_inval_inode(session_, stale.inode, 0, 0);
    }
}

}  // namespace hc
