// Snapshots of staging copies in the outbox, the runner that uploads them,
// and recovery of what an earlier run left behind.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FileSystem.h"
#include "Streaming/StreamingDrive.h"
#include "Support/NameKey.h"
#include "Support/UUID.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

int64_t nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void removeQuietly(FileSystem& files, const fs::path& path) {
    try {
        files.remove(path);
    } catch (const FileError&) {
    }
}

void syncQuietly(FileSystem& files, const fs::path& folder) {
    try {
        files.syncFolder(folder);
    } catch (const FileError&) {
    }
}

std::vector<DirectoryEntry> listQuietly(FileSystem& files, const fs::path& folder) {
    try {
        return files.list(folder);
    } catch (const FileError&) {
        return {};
    }
}

bool endsWith(const std::string& name, std::string_view suffix) {
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The key of "<key>.json" or "<key>.data"; empty for anything else.
std::string keyOf(const std::string& name, std::string_view extension) {
    if (!endsWith(name, extension) || name.front() == '.') return {};
    return name.substr(0, name.size() - extension.size());
}

// A staging manifest as it goes into the outbox: no item, no stamps. The
// bytes of a file that has a node are its next version (a conflicted copy
// when the node changed on the service since the copy's base).
UploadManifest asRecovered(UploadManifest m, std::string id) {
    m.id = std::move(id);
    m.itemID.reset();
    m.snapshotFileMtimeNs.reset();
    m.snapshotFileSize.reset();
    m.outboxKey.reset();
    return m;
}

// The time that orders a new snapshot in the outbox (ms since 1970): never
// the same twice in this process, so that two snapshots of one file taken
// within a millisecond still upload, and come back, in the order taken.
int64_t snapshotStamp() {
    static std::mutex mutex;
    static int64_t last = 0;
    std::lock_guard guard(mutex);
    last = std::max(Clock::nowMs(), last + 1);
    return last;
}

// The snapshot before `m` made (or updated) `nodeId`, now holding
// `contentId`: `m` is the next version of that node. A new file's node was
// made by the snapshot before, so the name and folder of `m` are where the
// disk shows the file.
void takeNode(UploadManifest& m, const std::string& nodeId,
              const std::optional<std::string>& contentId) {
    if (!m.nodeId) m.placedHere = true;
    m.nodeId = nodeId;
    m.baseContentId = contentId;
    m.after.reset();
}

}  // namespace

bool StreamingDrive::clone(const fs::path& from, const fs::path& to) {
    FileSystem& files = fileLayer();
    if (files.stat(to, false)) return false;
    try {
        // Where blocks cannot be shared the clone is a full copy: the piece
        // cache makes room for it, and the records keep theirs.
        if (std::optional<FileStat> source = files.stat(from))
            makeRoom(source->size + dataFolderReserveBytes);
        UniqueFd in = files.open(from, O_RDONLY);
        // Filled under a hidden name and renamed into place once durable, so
        // a crash never leaves a partial snapshot under a snapshot's name.
        TemporaryFileOptions options;
        options.privateFile = true;
        options.tag = "clone";
        TemporaryFile out(files, to, options);
        files.clone(in.get(), out.fd());
        out.commit();
        return true;
    } catch (const FileError&) {
        return false;
    }
}

int64_t StreamingDrive::snapshotTime(const std::optional<UploadManifest>& manifest,
                                     const fs::path& file) {
    std::optional<UploadManifest> m = manifest;
    if (!m) m = UploadManifest::read(fileLayer(), file);
    if (m && m->createdAt) return *m->createdAt;
    struct statx sx {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        const statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
        return t.tv_sec * 1000 + t.tv_nsec / 1'000'000;
    }
    return 0;
}

void StreamingDrive::scheduleFlush(const std::shared_ptr<Item>& item) {
    // The folder of the item's own node, looked up before the lock is taken
    // (the mirror is never asked under it); used when the parent item is not
    // a remote folder of the table.
    const Backing backing = item->backing();
    std::optional<std::string> ownParent;
    if (backing.isRemote()) {
        if (std::optional<LocalNode> node = mirror_->node(backing.nodeId())) {
            ownParent = node->parentId;
        }
    }

    // The item's last snapshot may wait in the outbox without a task of the
    // item's own (one an earlier run left, which the outbox runner uploads),
    // or be at the end of its upload: its bytes have left the outbox, but
    // the node and base it made reach the item only as the upload ends, and
    // the snapshot that follows it gets them from the upload meanwhile.
    std::optional<std::string> last;
    {
        std::lock_guard guard(lock_);
        last = item->outboxKey;
    }
    const bool earlierWaiting = snapshotWaiting(*item) || (last && snapshotClaimed(*last));

    UploadManifest m;
    fs::path source;
    // Until its manifest is in the outbox: a removal or rename waits to
    // write itself into it.
    AsyncLock::Guard taking(item->snapshotting);
    {
        std::lock_guard guard(lock_);
        if (!item->dirty || item->removed()) return;
        if (backing.kind() == Backing::Kind::local) return;
        std::optional<fs::path> staging = item->staging();
        if (!staging) return;
        std::optional<std::string> parentId = nodeIdOfDir(item->parent);
        if (!parentId) parentId = ownParent;
        if (!parentId) return;  // stays dirty; a later trigger tries again

        m.id = makeUUID();
        m.itemID = item->id;
        m.parentId = *parentId;
        m.name = item->name();
        m.nodeId = backing.isRemote() ? std::optional(backing.nodeId()) : item->replaceNodeId();
        if (!backing.isRemote() && m.nodeId) m.placedHere = true;
        m.baseContentId = item->baseContentId();
        m.mtime = item->mtime;
        item->timeToSend.reset();  // this snapshot carries it
        m.createdAt = snapshotStamp();
        item->dirty = false;
        // The snapshot before, still on its way: this one follows it.
        if ((item->queuedUploads > 0 || earlierWaiting) && item->outboxKey)
            m.after = item->outboxKey;
        item->outboxAfter = m.after;
        item->queuedUploads += 1;
        item->outboxKey = m.id;
        item->inOutboxOnce = true;
        source = *staging;
    }
    // The staging manifest names the snapshot before its bytes reach the
    // outbox, so recovery can tell whose a data file left alone by a crash is.
    saveStagingManifest(*item);

    FileSystem& files = fileLayer();
    const fs::path data = outboxDir_ / (m.id + ".data");
    const fs::path json = outboxDir_ / (m.id + ".json");
    std::optional<FileStat> before;
    try {
        before = files.stat(source);
    } catch (const FileError&) {
    }
    const int64_t snapshotAt = Clock::nowMs();
    // The staging copy is made durable first: after a crash it must hold at
    // least what its snapshots hold, as recovery uploads it after them.
    bool made = false;
    try {
        UniqueFd fd = files.open(source, O_RDONLY);
        files.fdatasync(fd.get());
        made = clone(source, data);
    } catch (const FileError& e) {
        log(std::string("couldn't sync the staging copy: ") + e.what());
    }
    if (made) {
        // A snapshot without its manifest would never be uploaded, while
        // the staging copy counted as snapshotted: treat it as not taken.
        try {
            std::lock_guard chain(chainLock_);
            followChain(m);
            m.write(files, json);
        } catch (const std::exception& e) {
            log(std::string("couldn't write the outbox manifest: ") + e.what());
            removeQuietly(files, data);
            syncQuietly(files, outboxDir_);
            made = false;
        }
    }
    bool removedMeanwhile = false;
    {
        std::lock_guard guard(lock_);
        removedMeanwhile = item->removed();
    }
    if (made && removedMeanwhile) {
        // Deleted while the snapshot was taken: its withdrawal waits for
        // this, which drops the snapshot itself.
        removeQuietly(files, data);
        removeQuietly(files, json);
        syncQuietly(files, outboxDir_);
    }
    taking.release();
    if (!made) {
        {
            std::lock_guard guard(lock_);
            item->dirty = true;
            item->queuedUploads = std::max(0, item->queuedUploads - 1);
            item->outboxKey = m.after;
            item->outboxAfter.reset();
        }
        log("couldn't snapshot " + m.name + " for upload");
        return;
    }

    std::optional<FileStat> after;
    try {
        after = files.stat(source);
    } catch (const FileError&) {
    }
    {
        std::lock_guard guard(lock_);
        item->snapshotAt = snapshotAt;
        // The stamp is kept only when no write landed while cloning; a write
        // after it changes the stamp (or leaves the item dirty) either way.
        if (before && after && before->size == after->size &&
            nanoseconds(before->modificationTime) == nanoseconds(after->modificationTime)) {
            item->snapshotFile = std::pair(nanoseconds(after->modificationTime), after->size);
        } else {
            item->snapshotFile.reset();
        }
    }
    saveStagingManifest(*item);

    std::shared_ptr<TaskTicket> ticket = taskTicket();
    std::lock_guard guard(lock_);
    if (!ticket) {
        // The drive has stopped: the snapshot waits in the outbox.
        item->queuedUploads = std::max(0, item->queuedUploads - 1);
        return;
    }
    std::optional<Task<void>> previous;
    previous.swap(item->uploads);
    // Upload tasks belong to the drive, not to whichever request flushed.
    StopTokenScope owned{taskStopToken()};
    item->uploads = spawn([weak = weak_from_this(), previous, m, ticket]() mutable {
        if (previous) previous->wait();
        if (std::shared_ptr<StreamingDrive> drive = weak.lock()) drive->upload(m, true);
    });
}

void StreamingDrive::flushAll() {
    std::vector<std::shared_ptr<Item>> dirty;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, item] : items_) {
            if (item->dirty && !item->openWrite) dirty.push_back(item);
        }
    }
    for (const auto& item : dirty) scheduleFlush(item);
}

void StreamingDrive::synchronize() {
    flushWhere([](const Item&) { return true; });
}

void StreamingDrive::kickOutbox() {
    std::shared_ptr<TaskTicket> ticket = taskTicket();
    if (!ticket) return;
    {
        std::lock_guard guard(lock_);
        if (outboxRunning_) return;
        outboxRunning_ = true;
    }
    StopTokenScope owned{taskStopToken()};
    taskPool().post([weak = weak_from_this(), ticket] {
        if (std::shared_ptr<StreamingDrive> drive = weak.lock()) drive->runOutbox();
    });
}

void StreamingDrive::runOutbox() {
    FileSystem& files = fileLayer();
    try {
        // Records that waited for room first: an upload reads its manifest
        // as it should be either way, but a crash keeps only what is written.
        writeWaitingRecords();
        std::vector<std::pair<int64_t, fs::path>> queue;
        std::set<std::string> waiting;
        for (const DirectoryEntry& entry : listQuietly(files, outboxDir_)) {
            const std::string key = keyOf(entry.name, ".json");
            if (key.empty()) continue;
            const fs::path path = outboxDir_ / entry.name;
            waiting.insert(key);
            queue.emplace_back(snapshotTime(outboxManifest(path), path), path);
        }
        {
            // The pauses of snapshots gone since (uploaded, withdrawn,
            // dropped, set aside) go with them.
            std::lock_guard guard(lock_);
            std::erase_if(retryPauses_,
                          [&](const auto& entry) { return !waiting.count(entry.first); });
        }
        std::stable_sort(queue.begin(), queue.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // Snapshots whose predecessor still waits: tried again in this pass
        // once it went (two snapshots taken within one millisecond sort
        // either way).
        std::vector<fs::path> following;
        const auto attempt = [&](const fs::path& path) {
            std::optional<UploadManifest> m = outboxManifest(path);
            if (!m) {
                if (!files.stat(path)) return true;  // uploaded meanwhile
                log("dropping an unreadable outbox manifest " + path.filename().string());
                removeQuietly(files, path);
                return true;
            }
            // The snapshot taken before it still waits: this one goes after
            // it, as its next version.
            if (m->after && files.stat(outboxDir_ / (*m->after + ".json"))) return false;
            if (m->itemID) {
                std::lock_guard guard(lock_);
                auto it = items_.find(*m->itemID);
                // The item's own upload task reaches it.
                if (it != items_.end() && it->second->queuedUploads >= 1) return true;
            }
            if (retryPaused(m->id)) return true;
            upload(*m, false);
            return true;
        };
        for (const auto& [time, path] : queue) {
            if (isCancelled()) break;  // the drive stopped; the rest waits
            if (!attempt(path)) following.push_back(path);
        }
        for (bool progress = true; progress && !following.empty() && !isCancelled();) {
            const size_t before = following.size();
            std::erase_if(following, [&](const fs::path& path) { return attempt(path); });
            progress = following.size() < before;
        }
    } catch (const std::exception& e) {
        log(std::string("outbox runner stopped: ") + e.what());
    }
    std::lock_guard guard(lock_);
    outboxRunning_ = false;
}

void StreamingDrive::noteUploadOutcome(const std::string& id, const std::exception* failure) {
    if (!failure) {
        {
            std::lock_guard guard(lock_);
            retryPauses_.erase(id);
        }
        serviceAnswered();
        return;
    }
    const ErrorKind kind = errorKind(*failure);
    std::lock_guard guard(lock_);
    RetryPause& pause = retryPauses_[id];
    pause.failures += 1;
    pause.serviceAway =
        kind == ErrorKind::offline || kind == ErrorKind::transport || kind == ErrorKind::server;
    if (pause.failures < 2) return;
    const int doublings = std::min(pause.failures - 2, 6);
    pause.until =
        clock_() + std::min<std::chrono::seconds>(std::chrono::seconds(int64_t{5} << doublings),
                                                  std::chrono::minutes(5));
}

bool StreamingDrive::retryPaused(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto it = retryPauses_.find(id);
    return it != retryPauses_.end() && it->second.failures >= 2 && clock_() < it->second.until;
}

void StreamingDrive::serviceAnswered() {
    std::lock_guard guard(lock_);
    // Their failures said nothing of the snapshots themselves: they start
    // counting again.
    std::erase_if(retryPauses_, [](const auto& entry) { return entry.second.serviceAway; });
}

size_t StreamingDrive::pausedUploads() const {
    std::lock_guard guard(lock_);
    return static_cast<size_t>(
        std::count_if(retryPauses_.begin(), retryPauses_.end(), [&](const auto& entry) {
            return entry.second.failures >= 2 && clock_() < entry.second.until;
        }));
}

bool StreamingDrive::waitForUploads(double timeout) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout));
    while (std::chrono::steady_clock::now() < deadline) {
        if (!retryOutboxUnlessQueued()) return true;
        sleepUnlessCancelled(std::chrono::milliseconds(200));
    }
    return false;
}

bool StreamingDrive::retryOutboxUnlessQueued() {
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, item] : items_) {
            if (item->queuedUploads >= 1) return true;
        }
    }
    if (!hasUploadsInFlight()) return false;
    // Only snapshots no item task waits for are left: the runner tries
    // them again (one that failed a moment ago among them).
    kickOutbox();
    return true;
}

void StreamingDrive::recoverStaging() {
    recoverStaging(nullptr);
}

void StreamingDrive::recoverStaging(std::map<std::string, std::string>* kept) {
    FileSystem& files = fileLayer();
    // Hidden files are partial ones a crash left behind (downloads, clones,
    // manifests being replaced); the files they were to become are intact.
    for (const fs::path& folder : {stagingDir_, outboxDir_}) {
        for (const DirectoryEntry& entry : listQuietly(files, folder)) {
            if (entry.name.front() == '.') removeQuietly(files, folder / entry.name);
        }
    }
    const std::vector<DirectoryEntry> staged = listQuietly(files, stagingDir_);

    std::vector<UploadManifest> manifests;
    for (const DirectoryEntry& entry : staged) {
        if (keyOf(entry.name, ".json").empty()) continue;
        if (auto m = UploadManifest::read(files, stagingDir_ / entry.name)) manifests.push_back(*m);
    }

    // Snapshots a crash left without their manifest.
    for (const DirectoryEntry& entry : listQuietly(files, outboxDir_)) {
        const std::string key = keyOf(entry.name, ".data");
        if (key.empty() || files.stat(outboxDir_ / (key + ".json"))) continue;
        recoverOrphanSnapshot(outboxDir_ / entry.name, manifests);
    }

    for (const DirectoryEntry& entry : staged) {
        if (keyOf(entry.name, ".json").empty()) continue;
        recoverStagingPair(stagingDir_ / entry.name, kept);
    }

    for (const DirectoryEntry& entry : listQuietly(files, stagingDir_)) {
        const std::string key = keyOf(entry.name, ".data");
        if (key.empty()) continue;
        {
            std::lock_guard guard(lock_);
            const bool live = std::any_of(items_.begin(), items_.end(), [&](const auto& pair) {
                return pair.second->stagingKey() == key;
            });
            if (live) continue;
        }
        if (files.stat(stagingDir_ / (key + ".json"))) continue;
        removeQuietly(files, stagingDir_ / entry.name);
    }
    syncQuietly(files, stagingDir_);
}

void StreamingDrive::recoverOrphanSnapshot(const fs::path& data,
                                           const std::vector<UploadManifest>& stagingManifests) {
    const std::string key = data.stem().string();
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, item] : items_) {
            if (item->outboxKey == key) return;  // being taken right now
        }
    }
    auto owner = std::find_if(stagingManifests.begin(), stagingManifests.end(),
                              [&](const UploadManifest& m) { return m.outboxKey == key; });
    if (owner == stagingManifests.end()) {
        // Nothing tells what file these bytes were: they are set aside where
        // the user can find them, rather than kept in the outbox forever.
        setAside(data, key);
        return;
    }
    UploadManifest m = asRecovered(*owner, key);
    m.after = owner->after;
    m.snapshotAt.reset();
    m.createdAt = snapshotTime(std::nullopt, data);
    try {
        m.write(fileLayer(), outboxDir_ / (key + ".json"));
        log("recovered snapshot " + key + " of " + m.name);
    } catch (const std::exception& e) {
        log("kept snapshot " + data.filename().string() + ": " + e.what());
    }
}

void StreamingDrive::recoverStagingPair(const fs::path& json,
                                        std::map<std::string, std::string>* kept) {
    FileSystem& files = fileLayer();
    std::optional<UploadManifest> m = UploadManifest::read(files, json);
    if (!m) {
        removeQuietly(files, json);
        return;
    }
    const fs::path data = json.parent_path() / (json.stem().string() + ".data");
    std::optional<FileStat> stat;
    try {
        stat = files.stat(data);
    } catch (const FileError&) {
        return;  // cannot tell: keep both for the next start
    }
    if (!stat) {
        removeQuietly(files, json);
        return;
    }
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, item] : items_) {
            if (item->stagingKey() == m->id) return;  // a live item's copy
        }
    }
    // Already uploaded only when the copy is exactly as it was snapshotted.
    if (m->snapshotFileMtimeNs && m->snapshotFileSize &&
        *m->snapshotFileMtimeNs == nanoseconds(stat->modificationTime) &&
        *m->snapshotFileSize == stat->size) {
        // While that snapshot waits, the copy shows the file until it is
        // uploaded, as it did before the restart: no second copy is made.
        if (kept && m->outboxKey && files.stat(outboxDir_ / (*m->outboxKey + ".data")) &&
            files.stat(outboxDir_ / (*m->outboxKey + ".json"))) {
            (*kept)[*m->outboxKey] = m->id;
            return;
        }
        removeQuietly(files, data);
        removeQuietly(files, json);
        return;
    }
    // Manifest first, then the bytes: a failure on the way leaves the staging
    // pair in place for the next start instead of bytes nobody names.
    const fs::path outJSON = outboxDir_ / (m->id + ".json");
    const fs::path outData = outboxDir_ / (m->id + ".data");
    // The copy holds everything its earlier snapshots hold and maybe more:
    // it goes after every snapshot already in the outbox.
    UploadManifest recovered = asRecovered(*m, m->id);
    recovered.createdAt = snapshotStamp();
    // The copy is the next version after the last snapshot taken of it,
    // when that still waits; a snapshot the crash stopped before its
    // manifest was written is not in the outbox, and the one before it is.
    recovered.after.reset();
    for (const std::optional<std::string>& before : {m->outboxKey, m->after}) {
        if (before && files.stat(outboxDir_ / (*before + ".json"))) {
            recovered.after = before;
            break;
        }
    }
    try {
        recovered.write(files, outJSON);
    } catch (const std::exception& e) {
        log("couldn't recover " + m->name + " (kept for the next start): " + e.what());
        return;
    }
    try {
        files.rename(data, outData);
        files.syncFolder(outboxDir_);
    } catch (const FileError& e) {
        log("couldn't recover " + m->name + " (kept for the next start): " + e.what());
        if (!files.stat(outData)) {
            removeQuietly(files, outJSON);
            syncQuietly(files, outboxDir_);
        }
        return;
    }
    removeQuietly(files, json);
}

void StreamingDrive::rewriteManifest(const fs::path& path,
                                     const std::function<bool(UploadManifest&)>& change) {
    std::lock_guard chain(chainLock_);
    rewriteManifestLocked(path, change);
}

void StreamingDrive::rewriteManifestLocked(const fs::path& path,
                                           const std::function<bool(UploadManifest&)>& change) {
    FileSystem& files = fileLayer();
    std::optional<UploadManifest> m = UploadManifest::read(files, path);
    auto waiting = waitingManifests_.find(path);
    if (m && waiting != waitingManifests_.end()) m = waiting->second;
    const bool owed = waiting != waitingManifests_.end();
    // A change may drop the snapshot altogether.
    const bool changed = m && change(*m);
    if (!m || !files.stat(path)) {
        waitingManifests_.erase(path);
        return;
    }
    if (!changed && !owed) return;
    m->write(files, path);
    waitingManifests_.erase(path);
}

void StreamingDrive::changeManifest(const fs::path& path,
                                    const std::function<bool(UploadManifest&)>& change) {
    std::lock_guard chain(chainLock_);
    std::optional<UploadManifest> changed;
    try {
        rewriteManifestLocked(path, [&](UploadManifest& m) {
            if (!change(m)) return false;
            changed = m;
            return true;
        });
    } catch (const std::exception& e) {
        // The file keeps the manifest as it was (it is replaced whole or not
        // at all): the change waits for room, and the outbox is read with it.
        if (changed) waitingManifests_[path] = std::move(*changed);
        log("couldn't write the outbox manifest " + path.filename().string() +
            " (kept until there is room): " + e.what());
    }
}

std::optional<UploadManifest> StreamingDrive::outboxManifest(const fs::path& path) {
    std::optional<UploadManifest> m = UploadManifest::read(fileLayer(), path);
    std::lock_guard chain(chainLock_);
    if (auto waiting = waitingManifests_.find(path); m && waiting != waitingManifests_.end())
        return waiting->second;
    return m;
}

void StreamingDrive::writeWaitingRecords() {
    std::vector<fs::path> manifests;
    {
        std::lock_guard chain(chainLock_);
        for (const auto& [path, m] : waitingManifests_) manifests.push_back(path);
    }
    for (const fs::path& path : manifests) {
        try {
            rewriteManifest(path, [](UploadManifest&) { return false; });
        } catch (const std::exception&) {
            // Still no room: it waits for the next try.
        }
    }
    std::vector<std::shared_ptr<Item>> items;
    {
        std::lock_guard guard(lock_);
        std::erase_if(waitingStagingManifests_, [&](ItemID id) {
            auto it = items_.find(id);
            if (it == items_.end()) return true;  // forgotten since: nothing to write
            items.push_back(it->second);
            return false;
        });
    }
    for (const auto& item : items) saveStagingManifest(*item);
}

bool StreamingDrive::rewriteOutboxOf(
    ItemID id, const std::function<bool(UploadManifest&, bool claimedHere)>& change) {
    FileSystem& files = fileLayer();
    bool found = false;
    for (const DirectoryEntry& entry : listQuietly(files, outboxDir_)) {
        if (keyOf(entry.name, ".json").empty()) continue;
        const fs::path path = outboxDir_ / entry.name;
        std::optional<std::string> claimed;
        // One that can't be written waits for room, read as changed meanwhile.
        changeManifest(path, [&](UploadManifest& m) {
            if (m.itemID != id) return false;
            found = true;
            const bool claimedHere = claimSnapshot(m.id);
            if (claimedHere) claimed = m.id;
            return change(m, claimedHere);
        });
        if (claimed) releaseSnapshot(*claimed);
    }
    return found;
}

bool StreamingDrive::mayWaitInOutbox(const Item& item) const {
    std::lock_guard guard(lock_);
    return item.staging() || item.inOutboxOnce;
}

void StreamingDrive::withdrawPending(Item& item) {
    // A snapshot being taken is in the outbox before the removal is
    // answered, and withdrawn with the rest.
    AsyncLock::Guard taken(item.snapshotting);
    if (!mayWaitInOutbox(item)) return;
    FileSystem& files = fileLayer();
    const bool found = rewriteOutboxOf(item.id, [&](UploadManifest& m, bool claimedHere) {
        if (claimedHere) {
            removeQuietly(files, outboxDir_ / (m.id + ".data"));
            removeQuietly(files, outboxDir_ / (m.id + ".json"));
            return false;
        }
        // Being uploaded: that task drops it when it sees the item gone; the
        // mark tells a later start the same.
        m.withdrawn = true;
        return true;
    });
    if (found) syncQuietly(files, outboxDir_);
    removeManifest(item);
    syncQuietly(files, stagingDir_);
}

void StreamingDrive::recordPlace(Item& item) {
    // A snapshot being taken may carry the place before the rename: it is
    // in the outbox, and rewritten, before the rename is answered.
    AsyncLock::Guard taken(item.snapshotting);
    std::string name;
    std::optional<std::string> folder;
    bool pending = false;
    std::optional<std::string> carried;
    std::optional<std::string> base;
    {
        std::lock_guard guard(lock_);
        const Backing backing = item.backing();
        if (backing.kind() == Backing::Kind::local) return;
        pending = backing.kind() == Backing::Kind::pending;
        name = item.name();
        folder = nodeIdOfDir(item.parent);
        carried = item.replaceNodeId();
        base = item.baseContentId();
    }
    if (!folder || !mayWaitInOutbox(item)) return;
    const bool found = rewriteOutboxOf(item.id, [&](UploadManifest& m, bool) {
        // A snapshot that is to give its node this place (one still
        // waiting for the node its predecessor makes among them) keeps the
        // file where the disk shows it now. One being uploaded too: its
        // completion reads the place itself, but a crash before it ends
        // leaves only the manifest to say where the file is (the rename
        // holds the item's chain, so no completion rewrites it meanwhile).
        m.name = name;
        m.parentId = *folder;
        // Saved over a file of the service: that node is the one to update,
        // from the item's base (the content the disk replaced, or this
        // file's own last upload), so that a version another device gives
        // the node meanwhile makes this one a conflicted copy, after a crash
        // too (the manifest is then all that says so).
        if (pending && carried) {
            m.nodeId = carried;
            m.placedHere = true;
            if (base) m.baseContentId = base;
        }
        return true;
    });
    if (found) syncQuietly(fileLayer(), outboxDir_);
}

void StreamingDrive::recordTime(const Item& item, int64_t mtime) {
    rewriteOutboxOf(item.id, [&](UploadManifest& m, bool) {
        if (m.mtime == mtime) return false;
        m.mtime = mtime;
        return true;
    });
}

void StreamingDrive::followChain(UploadManifest& m) {
    if (!m.after) return;
    auto link = std::find_if(chainLinks_.begin(), chainLinks_.end(),
                             [&](const ChainLink& l) { return l.key == *m.after; });
    if (link == chainLinks_.end()) return;
    takeNode(m, link->nodeId, link->contentId);
}

void StreamingDrive::handOnChain(const UploadManifest& uploaded, const LocalNode& node) {
    FileSystem& files = fileLayer();
    std::lock_guard chain(chainLock_);
    bool handedOn = true;
    for (const DirectoryEntry& entry : listQuietly(files, outboxDir_)) {
        if (keyOf(entry.name, ".json").empty()) continue;
        const fs::path path = outboxDir_ / entry.name;
        try {
            rewriteManifestLocked(path, [&](UploadManifest& m) {
                if (m.after != uploaded.id) return false;
                takeNode(m, node.id, node.contentId);
                return true;
            });
        } catch (const std::exception& e) {
            log("couldn't hand the node of " + node.name + " on to its next snapshot: " + e.what());
            handedOn = false;
        }
    }
    // Kept for a follower whose manifest is being written right now.
    chainLinks_.push_back({uploaded.id, node.id, node.contentId});
    while (chainLinks_.size() > 64) chainLinks_.pop_front();
    // Until the follower holds the node on disk, this snapshot's manifest is
    // the only record of it (its completion's content id): it stays, and a
    // later run of the outbox finds the node landed and hands it on again.
    if (!handedOn) return;
    removeQuietly(files, outboxDir_ / (uploaded.id + ".data"));
    removeQuietly(files, outboxDir_ / (uploaded.id + ".json"));
}

void StreamingDrive::handOnToUnchained(const Item& item, const UploadManifest& uploaded,
                                       const LocalNode& node) {
    {
        std::lock_guard guard(lock_);
        const Backing backing = item.backing();
        if (!backing.isRemote() || backing.nodeId() != node.id) return;
    }
    FileSystem& files = fileLayer();
    const bool found = rewriteOutboxOf(item.id, [&](UploadManifest& m, bool) {
        if (m.id == uploaded.id || m.nodeId) return false;
        if (m.after && files.stat(outboxDir_ / (*m.after + ".json"))) return false;
        takeNode(m, node.id, node.contentId);
        return true;
    });
    if (found) syncQuietly(files, outboxDir_);
}

void StreamingDrive::restorePending(const std::map<std::string, std::string>& kept) {
    FileSystem& files = fileLayer();
    std::map<std::string, UploadManifest> byKey;
    for (const DirectoryEntry& entry : listQuietly(files, outboxDir_)) {
        if (keyOf(entry.name, ".json").empty()) continue;
        std::optional<UploadManifest> m = UploadManifest::read(files, outboxDir_ / entry.name);
        if (!m || m->withdrawn.value_or(false)) continue;
        if (!files.stat(outboxDir_ / (m->id + ".data"))) continue;
        if (!m->createdAt) m->createdAt = snapshotTime(m, outboxDir_ / entry.name);
        byKey[m->id] = std::move(*m);
    }
    // The snapshots of one file: those of one item of the earlier run, and
    // a recovered staging copy with the snapshot it follows.
    std::map<std::string, std::vector<const UploadManifest*>> perFile;
    const auto groupOf = [&](const UploadManifest& m) {
        const UploadManifest* at = &m;
        for (int hops = 0; !at->itemID && at->after && hops < 64; ++hops) {
            auto before = byKey.find(*at->after);
            if (before == byKey.end()) break;
            at = &before->second;
        }
        return at->itemID ? "item " + std::to_string(*at->itemID) : "key " + at->id;
    };
    for (const auto& [key, m] : byKey) perFile[groupOf(m)].push_back(&m);

    for (auto& [group, snapshots] : perFile) {
        std::stable_sort(snapshots.begin(), snapshots.end(),
                         [](const UploadManifest* a, const UploadManifest* b) {
                             return *a->createdAt < *b->createdAt;
                         });
        try {
            restoreFile(snapshots, kept);
        } catch (const std::exception& e) {
            log("couldn't show " + snapshots.back()->name + " before its upload: " + e.what());
        }
    }
    // A kept copy no file took: its snapshot holds the same bytes.
    for (const auto& [snapshot, key] : kept) {
        {
            std::lock_guard guard(lock_);
            if (std::any_of(items_.begin(), items_.end(),
                            [&](const auto& pair) { return pair.second->stagingKey() == key; }))
                continue;
        }
        removeQuietly(files, stagingDir_ / (key + ".data"));
        removeQuietly(files, stagingDir_ / (key + ".json"));
    }
    syncQuietly(files, stagingDir_);
}

void StreamingDrive::restoreFile(const std::vector<const UploadManifest*>& snapshots,
                                 const std::map<std::string, std::string>& kept) {
    const UploadManifest& newest = *snapshots.back();
    FileSystem& files = fileLayer();
    // Where the file goes: its folder's item (a folder of the mirror).
    ItemID folderId = rootID;
    if (newest.parentId != rootNodeId) {
        std::optional<LocalNode> folder = mirror_->node(newest.parentId);
        if (!folder || !folder->isFolder || folder->isDeleted() || folder->purged) return;
        const ItemID above = parentItemID(*folder);
        folderId = itemFor(*folder, above)->id;
    }
    // A snapshot whose upload landed before the restart made or updated the
    // file's node: whatever the manifests say, that node is the file now, and
    // its item shows the newest snapshot.
    std::optional<LocalNode> landed;
    for (const UploadManifest* m : snapshots) {
        if (!m->completingContentId) continue;
        if (std::optional<LocalNode> node = mirror_->nodeByContentId(*m->completingContentId);
            node && !node->isFolder)
            landed = std::move(node);
    }
    std::shared_ptr<Item> item;
    if (landed) {
        item = itemFor(*landed, parentItemID(*landed));
    } else if (newest.nodeId && !newest.placedHere.value_or(false)) {
        // An edit of a file of the service: that file's item shows it.
        std::optional<LocalNode> node = mirror_->node(*newest.nodeId);
        if (!node || node->isFolder || node->isDeleted() || node->purged) return;
        item = itemFor(*node, parentItemID(*node));
    } else {
        // A new file, maybe saved over a file of the service (whose node it
        // takes over, and which the disk no longer shows): back at its name
        // unless another file holds it now.
        // The node it stands for is the newest snapshot's, or, while that
        // one waits for the node its predecessor makes or updates, the one
        // an earlier snapshot was given.
        std::optional<std::string> carried = newest.nodeId;
        for (auto it = snapshots.rbegin(); !carried && it != snapshots.rend(); ++it)
            carried = (*it)->nodeId;
        // The overlay entry shows the file in place of that node when the
        // node holds the name.
        bool inNodesPlace = false;
        if (carried) {
            if (std::optional<LocalNode> node = mirror_->node(*carried);
                node && !node->isFolder && !node->isDeleted() && !node->purged) {
                markReplaced(*itemFor(*node, parentItemID(*node)));
                inNodesPlace = node->parentId.value_or(std::string(rootNodeId)) == newest.parentId &&
                               nameKey(node->name) == nameKey(newest.name);
            }
        }
        std::shared_ptr<Item> folder = this->item(folderId);
        if (!inNodesPlace && exists(newest.name, *folder)) return;
        item = std::make_shared<Item>(randomID(), false, Backing::pending(), folderId, newest.name,
                                      newest.mtime, newest.mtime);
        if (carried) item->setReplaceNodeId(carried);
    }

    // The staging copy the reads come from; as it stands, it counts as
    // snapshotted, so that a later start does not upload it again. It is the
    // earlier run's copy when recovery kept it, else another name of the
    // snapshot's data file, sharing its blocks until the first write: a
    // copy would take room the data folder may not have, and the file must
    // show at its name all the same.
    std::string key;
    if (auto copy = kept.find(newest.id); copy != kept.end()) {
        key = copy->second;
    } else {
        key = makeUUID();
        UniqueFd snapshot = files.open(outboxDir_ / (newest.id + ".data"), O_RDONLY);
        files.link(snapshot.get(), stagingDir_ / (key + ".data"));
    }
    const fs::path staging = stagingDir_ / (key + ".data");
    std::optional<FileStat> stat = files.stat(staging);
    if (!stat) return;
    {
        std::lock_guard guard(lock_);
        if (item->staging() || item->removed()) {
            removeQuietly(files, staging);
            return;
        }
        item->setStaging(staging);
        item->setStagingKey(key);
        // The snapshots land one after another from the first one's base;
        // those taken before the file had a node have none, and the first
        // taken after it names the content it started from.
        std::optional<std::string> base;
        for (auto it = snapshots.begin(); !base && it != snapshots.end(); ++it)
            base = (*it)->baseContentId;
        item->setBaseContentId(base);
        item->size = stat->size;
        item->mtime = newest.mtime;
        item->snapshotAt = newest.createdAt;
        item->snapshotFile = std::pair(nanoseconds(stat->modificationTime), stat->size);
        item->outboxKey = newest.id;
        item->inOutboxOnce = true;
        item->outboxAfter = newest.after;
        // Another name of the snapshot's data file (made here, or kept from
        // a run that ended before the copy's first write) shares its blocks.
        item->sharesSnapshot = stat->links > 1;
        item->dirty = false;
    }
    if (item->backing().kind() == Backing::Kind::pending) {
        try {
            addNewToOverlay(item, folderId);
        } catch (const std::exception&) {
            removeQuietly(files, staging);
            return;
        }
    }
    saveStagingManifest(*item);
    syncQuietly(files, stagingDir_);
    // The snapshots are this item's now: their uploads bind it, and a
    // delete or rename of it reaches them. One that can't be written yet (a
    // full disk) is read as the item's meanwhile, and written once there is
    // room.
    for (const UploadManifest* m : snapshots) {
        changeManifest(outboxDir_ / (m->id + ".json"), [&](UploadManifest& now) {
            now.itemID = item->id;
            if (!now.createdAt) now.createdAt = m->createdAt;
            return true;
        });
    }
}

}  // namespace hc
