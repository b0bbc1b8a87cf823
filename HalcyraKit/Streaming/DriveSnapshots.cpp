// Uploading outbox snapshots: what an upload becomes (a new node, a new
// version, a copy beside a node another device changed or deleted), what
// happens when the service refuses it, and binding the drive item to the
// node it produced.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "API/APIError.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Mirror/NameRepair.h"
#include "Platform/FileSystem.h"
#include "Platform/HCNotify.h"
#include "Storage/HCPaths.h"
#include "Streaming/StreamingDrive.h"
#include "Support/NameKey.h"
#include "Support/Naming.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

// Ids of the snapshots being uploaded or dropped in this process, for every drive.
std::mutex claimLock;
std::set<std::string> claimed;

void removeQuietly(FileSystem& files, const fs::path& path) {
    try {
        files.remove(path);
    } catch (const FileError&) {
    }
}

// A live folder the mirror holds, or one it does not know: uploads may go there.
bool usableFolder(const DriveMirror& mirror, const std::string& id) {
    if (id == StreamingDrive::rootNodeId) return true;
    std::optional<LocalNode> folder = mirror.node(id);
    return !folder || !(folder->isDeleted() || folder->purged);
}

std::string parentOrRoot(const LocalNode& node) {
    return node.parentId.value_or(std::string(StreamingDrive::rootNodeId));
}

// Where a recovered copy of `node` goes: its folder while that is usable,
// else the root, so that a copy never waits for a folder that is gone.
std::string recoveredParent(const DriveMirror& mirror, const LocalNode& node) {
    const std::string parent = parentOrRoot(node);
    return usableFolder(mirror, parent) ? parent : std::string(StreamingDrive::rootNodeId);
}

}  // namespace

bool StreamingDrive::claimSnapshot(const std::string& id) {
    std::lock_guard guard(claimLock);
    return claimed.insert(id).second;
}

void StreamingDrive::releaseSnapshot(const std::string& id) {
    std::lock_guard guard(claimLock);
    claimed.erase(id);
}

bool StreamingDrive::snapshotClaimed(const std::string& id) {
    std::lock_guard guard(claimLock);
    return claimed.count(id) > 0;
}

bool StreamingDrive::predecessorWaiting(const UploadManifest& m) {
    if (!m.after) return false;
    if (snapshotClaimed(*m.after)) return true;
    try {
        return fileLayer().stat(outboxDir_ / (*m.after + ".json")).has_value();
    } catch (const FileError&) {
        return true;  // cannot tell: the runner decides later
    }
}

std::string StreamingDrive::suffixed(const std::string& name, const std::string& tag) {
    const std::string extension = pathExtension(name);
    if (extension.empty()) return name + " (" + tag + ")";
    return deletingPathExtension(name) + " (" + tag + ")." + extension;
}

StreamingDrive::CompletionHooks StreamingDrive::CompletionHooks::forCopy() const {
    CompletionHooks copy;
    copy.take = take;
    copy.release = release;
    copy.completing = completing;
    if (take) {
        copy.nameAtEnd = [take = take]() -> std::optional<std::string> {
            take();
            return std::nullopt;
        };
    }
    return copy;
}

LocalNode StreamingDrive::uploadCopy(DriveService& engine, const fs::path& data,
                                     const std::string& base, const std::string& parentId,
                                     Clock::Date mtime, const CompletionHooks& hooks) {
    for (int n = 1;; ++n) {
        try {
            return engine.upload({.file = data,
                                  .parentId = parentId,
                                  .name = Engine::numbered(base, n),
                                  .autoRename = true,
                                  .mtime = mtime,
                                  .isCancelled = hooks.unwanted,
                                  .nameAtEnd = hooks.nameAtEnd,
                                  .completing = hooks.completing});
        } catch (const APIError& e) {
            if (!e.isConflict() || n >= maxCopyAttempts) throw;
            // The next name's parts go up outside the chain.
            if (hooks.release) hooks.release();
        }
    }
}

LocalNode StreamingDrive::uploadVersion(const fs::path& data, const std::string& nodeId,
                                        const UploadManifest& m, Clock::Date mtime,
                                        DriveService& engine, const CompletionHooks& hooks,
                                        const std::function<void()>& refused) {
    try {
        engine.sync();
    } catch (const std::exception& e) {
        // The mirror as it stands decides; the upload itself reports what the
        // service thinks of it.
        log("sync before the upload of " + m.name + " failed: " + e.what());
    }
    std::optional<LocalNode> node = mirror_->node(nodeId);
    if (!node) {
        return engine.upload({.file = data,
                              .parentId = m.parentId,
                              .name = m.name,
                              .autoRename = true,
                              .mtime = mtime,
                              .isCancelled = hooks.unwanted,
                              .nameAtEnd = hooks.nameAtEnd,
                              .completing = hooks.completing});
    }
    if (node->purged) {
        return uploadCopy(engine, data, suffixed(node->name, "recovered"),
                          recoveredParent(*mirror_, *node), mtime, hooks.forCopy());
    }
    if (node->isDeleted()) {
        // Deleted on this disk since: the node stays in Recently Deleted, for
        // a version brought back now and a crash before it went again would
        // leave the file back at its name. Asked holding the item's step, so
        // a delete has either ended or not begun.
        if (hooks.removedHere) {
            if (hooks.take) hooks.take();
            const bool removed = hooks.removedHere();
            if (hooks.release) hooks.release();
            if (removed) throw posixError(ENOENT);
        }
        node = engine.restoreAvoidingConflicts(nodeId);
    }

    // A new file saved over this node here puts the node where the file is
    // on this disk; an edit of the node keeps the place the service knows,
    // which another device may have changed.
    const bool placed = m.placedHere.value_or(false);
    const auto conflictedCopy = [&](const LocalNode& now) {
        const std::string tag = "conflicted copy from " + engine.session().deviceName;
        const std::string name = placed ? m.name : now.name;
        return uploadCopy(engine, data, suffixed(name, tag),
                          placed ? m.parentId : parentOrRoot(now), mtime, hooks.forCopy());
    };
    if (m.baseContentId && node->contentId && *m.baseContentId != *node->contentId) {
        log(node->name + " changed on the service since this version's base; it goes beside it");
        return conflictedCopy(*node);
    }
    const auto version = [&](bool place) {
        // The base goes with the upload: another device's version completed
        // while this one was on its way makes it a conflicted copy too,
        // rather than being replaced unseen.
        return engine.upload({.file = data,
                              .parentId = place ? m.parentId : parentOrRoot(*node),
                              .name = place ? m.name : node->name,
                              .replacing = nodeId,
                              .mtime = mtime,
                              .isCancelled = hooks.unwanted,
                              .nameAtEnd = hooks.nameAtEnd,
                              .completing = hooks.completing,
                              .baseContentId = m.baseContentId});
    };
    try {
        try {
            return version(placed);
        } catch (const APIError& e) {
            if (!placed || !e.isConflict() || Engine::isBaseChanged(e)) throw;
            // Another file of the service holds the name this disk gave the
            // node: the version lands where the node is, rather than waiting
            // for the name for ever.
            log("the name " + m.name + " is taken on the service; " + node->name +
                " keeps its place");
            // The parts go up again outside the chain.
            if (hooks.release) hooks.release();
            return version(false);
        }
    } catch (const std::exception& e) {
        if (!Engine::isBaseChanged(e)) throw;
        log("another version of " + node->name + " came first; this one goes beside it");
    }
    if (refused) refused();
    // The refusal read the change feed or will have it read now: the node's
    // name and folder are those the other device left.
    try {
        engine.sync();
    } catch (const std::exception& e) {
        log("sync after a refused version of " + m.name + " failed: " + e.what());
    }
    return conflictedCopy(mirror_->node(nodeId).value_or(*node));
}

void StreamingDrive::upload(const UploadManifest& m, bool queued) {
    if (!claimSnapshot(m.id)) {
        if (queued && m.itemID) {
            std::lock_guard guard(lock_);
            if (auto it = items_.find(*m.itemID); it != items_.end())
                it->second->queuedUploads = std::max(0, it->second->queuedUploads - 1);
        }
        return;
    }
    FileSystem& files = fileLayer();
    const fs::path data = outboxDir_ / (m.id + ".data");
    const fs::path json = outboxDir_ / (m.id + ".json");
    const int64_t takenAt = snapshotTime(m, json);
    if (!queued && runnerClaimed_) runnerClaimed_(m.id);
    std::shared_ptr<Item> item;
    if (m.itemID) {
        std::lock_guard guard(lock_);
        if (auto it = items_.find(*m.itemID); it != items_.end()) item = it->second;
    }

    // The last step of every path: once the upload no longer counts as
    // queued, a shutdown may go on, so nothing may follow.
    auto finish = [&] {
        if (item) {
            if (queued) {
                std::lock_guard guard(lock_);
                item->queuedUploads = std::max(0, item->queuedUploads - 1);
            }
            dropStagingIfIdle(item);
        }
        releaseSnapshot(m.id);
    };

    // Deleted on the disk since the snapshot was taken, or renamed to a name
    // that stays on this computer: the snapshot is withdrawn.
    const auto withdrawn = [&] {
        if (!item) return false;
        std::lock_guard guard(lock_);
        return item->removed() || item->backing().kind() == Backing::Kind::local;
    };
    // The snapshot taken before this one is still on its way outside this
    // item's own tasks (one an earlier run left, which the outbox runner
    // uploads, or one whose upload failed): this one is its next version and
    // must land after it, so the runner takes it once that one is done.
    if (queued && predecessorWaiting(m)) {
        finish();
        kickOutbox();
        return;
    }
    // The runner read the manifest before it claimed the snapshot: a removal
    // of the file meanwhile marked it withdrawn in the outbox, and the kernel
    // may have let go of the removed item since, so that only the mark tells.
    const auto markedSince = [&] {
        if (item || !m.itemID) return false;
        const std::optional<UploadManifest> now = outboxManifest(json);
        return now && now->withdrawn.value_or(false);
    };
    const bool unlinked = withdrawn() || m.withdrawn.value_or(false) || markedSince();
    if (!files.stat(data) || unlinked) {
        // A manifest without bytes (its staging copy still holds them), or
        // the snapshot of a file withdrawn since: nothing to upload.
        if (unlinked) removeQuietly(files, data);
        removeQuietly(files, json);
        finish();
        return;
    }

    // Set when the item no longer wants this upload and the engine was told
    // to discard it: its snapshot goes with it.
    std::atomic<bool> discarded{false};
    try {
        std::shared_ptr<DriveService> engine = this->engine();
        const Clock::Date mtime = Clock::date(m.mtime);
        std::optional<std::string> nodeId = m.nodeId;
        // The item knows best which node it stands for now: an earlier upload
        // may have bound it to a new node since the snapshot was taken.
        UploadManifest current = m;
        bool superseded = false;
        if (item) {
            std::lock_guard guard(lock_);
            const Backing backing = item->backing();
            if (backing.isRemote()) {
                // Bound to its node since the snapshot was taken (by an upload
                // that put the node where the file was): later uploads are
                // edits and keep the place the node has now, which a rename
                // made here since has moved on.
                nodeId = backing.nodeId();
                current.placedHere.reset();
            }
            if (backing.kind() == Backing::Kind::pending) {
                // Not on the service yet: the item's place on this disk now,
                // and the node it stands in for, are what the upload makes.
                superseded = supersededByCarriedNode(*item, m.nodeId, queued);
                nodeId = item->replaceNodeId();
                current.placedHere = nodeId ? std::optional(true) : std::nullopt;
                current.name = item->name();
                if (std::optional<std::string> folder = nodeIdOfDir(item->parent))
                    current.parentId = *folder;
            }
            // The base moves with each upload made from this staging copy, so
            // a snapshot taken before the previous one finished is compared
            // with what this computer uploaded, not with what it started from.
            if (std::optional<std::string> base = item->baseContentId())
                current.baseContentId = base;
        }
        if (superseded) {
            // Saved over a file of the service since this snapshot was taken:
            // a later snapshot of the same copy takes the bytes to that node
            // once the replaced file's own uploads are over; this one would
            // race them.
            removeQuietly(files, data);
            removeQuietly(files, json);
            finish();
            return;
        }

        // The completion and the adoption are one step of the item's chain,
        // taken just before the service is asked to complete: the upload
        // completes under the item's place as it is then, within the folder
        // it goes into (a rename made here or on another device meanwhile
        // is kept), and adopt() moves the node there should the service
        // have kept it elsewhere.
        ChainHold step(*this, item, nullptr, /*takeNow=*/false);
        // A file of the service is listed at its own place through the
        // overlay while its completion's step runs: the completion may put
        // its node elsewhere (the folder and name it started in) until the
        // step moves it back. Ends before the step does.
        struct ShownHere {
            StreamingDrive& drive;
            std::optional<std::pair<ItemID, std::string>> at;
            ItemID id = 0;
            ~ShownHere() {
                if (!at) return;
                std::lock_guard guard(drive.lock_);
                if (auto dir = drive.overlay_.find(at->first); dir != drive.overlay_.end()) {
                    if (auto entry = dir->second.find(at->second);
                        entry != dir->second.end() && entry->second == id)
                        dir->second.erase(entry);
                    if (dir->second.empty()) drive.overlay_.erase(dir);
                }
                ++drive.dirGeneration_[at->first];
            }
        } shown{*this, std::nullopt, item ? item->id : 0};
        std::optional<Place> wanted;
        CompletionHooks hooks;
        if (item) {
            hooks.take = [&step] { step.take(); };
            hooks.release = [&step] { step.release(); };
            // A new file removed on the disk before this upload of it
            // completed or moved into a local-only folder, a file replaced
            // by one that carries its node on, and a new file saved over a
            // file of the service since, whose later snapshot takes its
            // bytes to that node: the session
            // is discarded, so that no node of it ever holds a name the disk
            // has given another file since. Asked after each part and,
            // holding the chain, just before completing.
            hooks.unwanted = [this, item, nodeId, queued, &discarded] {
                bool unwanted = false;
                {
                    // Replaced by a file that carries the node on: that
                    // file's next snapshot is the node's next version.
                    std::lock_guard guard(lock_);
                    unwanted = item->removed() &&
                               (nodeId ? carrierOf(*nodeId) != nullptr
                                       : item->backing().kind() == Backing::Kind::pending);
                    // Moved into a folder that stays on this computer: no
                    // name on the service is the file's now.
                    unwanted = unwanted || (item->backing().kind() == Backing::Kind::local &&
                                            !item->removed() && !isLocalOnly(item->name()));
                }
                unwanted = unwanted || supersededByCarriedNode(*item, nodeId, queued);
                if (unwanted) discarded = true;
                return unwanted;
            };
            hooks.nameAtEnd = [this, item, nodeId, &step, &wanted, &shown,
                               folder = current.parentId]() -> std::optional<std::string> {
                step.take();
                wanted = placeAtCompletion(*item, nodeId);
                if (wanted) {
                    std::lock_guard guard(lock_);
                    if (!shown.at && item->backing().isRemote()) {
                        const std::string key = nameKey(item->name());
                        if (overlay_[item->parent].try_emplace(key, item->id).second)
                            shown.at.emplace(item->parent, key);
                        ++dirGeneration_[item->parent];
                    }
                }
                if (!wanted) {
                    // Renamed to a local-only name meanwhile: the node this
                    // completes goes to Recently Deleted under that name,
                    // which no file of this disk ever takes on the service.
                    std::lock_guard guard(lock_);
                    if (item->backing().kind() == Backing::Kind::local && !item->removed() &&
                        isLocalOnly(item->name()))
                        return item->name();
                    return std::nullopt;
                }
                if (wanted->folder != folder) return std::nullopt;
                return wanted->name;
            };
            hooks.removedHere = withdrawn;
        }
        // The content id goes into the manifest before the service is asked
        // to complete, so that a restart after the completion and before the
        // snapshot left the outbox finds the node instead of uploading again.
        // A note that can't be written (a full disk) stops the upload short
        // of completing: its session waits for a later attempt, which never
        // makes a second file of these bytes.
        hooks.completing = [this, item, &json, &m](const std::string& contentId) {
            try {
                rewriteManifest(json, [&](UploadManifest& now) {
                    now.completingContentId = contentId;
                    return true;
                });
            } catch (const std::exception& e) {
                log("couldn't note the completion of " + m.name + ": " + e.what());
                throw;
            }
            if (item) completingAs(*item, contentId);
        };

        // An earlier attempt asked the service to complete this snapshot:
        // when a node holds its content, the upload landed. Only the change
        // feed tells; while it can't be read (or recorded), the snapshot
        // waits rather than go up again as another file.
        std::optional<LocalNode> landed;
        if (m.completingContentId) {
            landed = mirror_->nodeByContentId(*m.completingContentId);
            if (!landed) {
                engine->sync();
                landed = mirror_->nodeByContentId(*m.completingContentId);
            }
        }

        LocalNode produced;
        if (landed) {
            log("the upload of " + m.name + " landed at an earlier attempt");
            produced = *landed;
        } else if (nodeId && !m.recovered.value_or(false)) {
            // A refused completion leaves the chain: the copy's parts are
            // sent outside it, and its adoption takes it again.
            produced = uploadVersion(data, *nodeId, current, mtime, *engine, hooks,
                                     [&step] { step.release(); });
        } else if (std::optional<LocalNode> existing =
                       nodeId ? mirror_->node(*nodeId) : std::nullopt) {
            // Rescued bytes never overwrite a node: they go beside it.
            produced = uploadCopy(*engine, data, suffixed(existing->name, "recovered"),
                                  recoveredParent(*mirror_, *existing), mtime, hooks.forCopy());
        } else {
            const std::string parent = usableFolder(*mirror_, current.parentId)
                                           ? current.parentId
                                           : std::string(rootNodeId);
            produced = engine->upload({.file = data,
                                       .parentId = parent,
                                       .name = current.name,
                                       .autoRename = true,
                                       .mtime = mtime,
                                       .isCancelled = hooks.unwanted,
                                       .nameAtEnd = hooks.nameAtEnd,
                                       .completing = hooks.completing});
        }

        // The account's use now holds these bytes: learnt before the
        // snapshot leaves the outbox, so that the quota check may count them
        // twice for a moment but never not at all.
        refreshAccount();
        // A session the service had completed before (found on resuming)
        // asked no hook: the step starts here, before the item is bound.
        if (item) step.take();
        // One an earlier run completed goes where the disk shows the file now.
        if (item && landed) wanted = placeAtCompletion(*item, nodeId);
        // Saved over another file of the service while this upload ran: the
        // file's next snapshot goes to that node, and this one is left over.
        bool tookOther = false;
        if (item) {
            std::lock_guard guard(lock_);
            const std::optional<std::string> carried = item->replaceNodeId();
            tookOther = item->backing().kind() == Backing::Kind::pending && carried &&
                        carried != nodeId && *carried != produced.id;
            // Renamed to a local-only name while the upload ran: the node it
            // made goes to Recently Deleted; the file stays on this computer.
            tookOther = tookOther || item->backing().kind() == Backing::Kind::local;
        }
        if (tookOther) {
            // Trashed before the snapshot leaves the outbox: whoever waits
            // for the outbox to drain finds the node gone, and a crash in
            // between leaves the withdrawn snapshot, never a live node.
            try {
                engine->trash(produced.id);
            } catch (const std::exception& e) {
                log("couldn't trash " + produced.name + " left over by an upload: " + e.what());
            }
            removeQuietly(files, data);
            removeQuietly(files, json);
        } else {
            if (item) noteStagingNode(*item, produced);
            // The next snapshot of the file becomes a version of this node.
            handOnChain(m, produced);
        }
        dropSuperseded(m, takenAt, produced.id);
        if (!tookOther && item) {
            adopt(item, produced, wanted, step);
            handOnToUnchained(*item, m, produced);
            sendTimeSetMeanwhile(*item, produced, queued, *engine);
        }
        step.release();
        noteUploadOutcome(m.id, nullptr);
        onChange();
    } catch (const std::exception& e) {
        if (withdrawn() || discarded) {
            // Deleted or replaced on the disk while this upload ran (which may
            // be why it failed), or discarded as unwanted: nothing is left to
            // upload, or a later snapshot takes the bytes; a later try would
            // only bring the file back or land after that snapshot.
            removeQuietly(files, data);
            removeQuietly(files, json);
        } else {
            noteUploadOutcome(m.id, &e);
            uploadFailed(m, e);
        }
    }
    finish();
}

void StreamingDrive::sendTimeSetMeanwhile(Item& item, const LocalNode& node, bool queued,
                                          DriveService& engine) {
    std::optional<int64_t> time;
    {
        std::lock_guard guard(lock_);
        // A later snapshot (taken or due) carries the item's time itself.
        if (!item.timeToSend || item.dirty || item.removed() || item.queuedUploads > (queued ? 1 : 0))
            return;
        time = item.timeToSend;
        item.timeToSend.reset();
    }
    if (std::llabs(node.mtime - *time) <= 1000) return;
    try {
        engine.setModified(node.id, Clock::date(*time));
    } catch (const std::exception& e) {
        log("couldn't set the modification time of " + node.name + ": " + e.what());
    }
}

bool StreamingDrive::supersededByCarriedNode(const Item& item,
                                             const std::optional<std::string>& nodeId,
                                             bool queued) {
    std::lock_guard guard(lock_);
    if (item.backing().kind() != Backing::Kind::pending || item.removed()) return false;
    const std::optional<std::string> carried = item.replaceNodeId();
    if (!carried || carried == nodeId) return false;
    // This upload counts itself among the queued ones.
    return item.dirty || item.queuedUploads > (queued ? 1 : 0);
}

void StreamingDrive::uploadFailed(const UploadManifest& m, const std::exception& error) {
    log("upload of " + m.name + " failed: " + error.what());
    const auto* api = dynamic_cast<const APIError*>(&error);
    if (!api) return;  // kept for a later attempt
    const int64_t status = api->status;
    FileSystem& files = fileLayer();
    const fs::path json = outboxDir_ / (m.id + ".json");
    if (status == 404) {
        // The folder is gone: the next attempt goes into the root. The
        // manifest as it stands now is changed, not the one this upload
        // started from: a rename or removal may have rewritten it meanwhile.
        changeManifest(json, [](UploadManifest& now) {
            if (now.parentId == rootNodeId) return false;
            now.parentId = std::string(rootNodeId);
            return true;
        });
        return;
    }
    const bool passing = status < 400 || status == 401 || status == 408 || status == 409 ||
                         status == 429 || status >= 500;
    if (passing) return;

    // Refused for good: the bytes are set aside where the user can find them.
    setAside(outboxDir_ / (m.id + ".data"), m.id + " " + m.name);
    removeQuietly(files, json);
    try {
        mirror_->setMeta("toast", "\u201C" + m.name + "\u201D couldn't upload: " + api->message);
    } catch (const std::exception&) {
    }
    HCNotify::post(HCNotify::toast);
}

void StreamingDrive::setAside(const fs::path& data, const std::string& name) {
    FileSystem& files = fileLayer();
    try {
        const fs::path folder = HCPaths::ensure(dataDir_ / "fs") / notUploadedFolder;
        try {
            files.makeFolders(folder, 0700);
        } catch (const FileError&) {
        }
        // The name comes from outside: made safe as a directory entry, and
        // cut to the length one may have.
        files.rename(data, folder / displayName(name));
        log("set aside " + data.filename().string() + " as " + displayName(name));
    } catch (const std::exception& e) {
        log("couldn't set aside " + data.filename().string() + ": " + e.what());
    }
}

void StreamingDrive::dropSuperseded(const UploadManifest& uploaded, int64_t takenAt,
                                    const std::string& nodeId) {
    FileSystem& files = fileLayer();
    std::vector<DirectoryEntry> entries;
    try {
        entries = files.list(outboxDir_);
    } catch (const FileError&) {
        return;
    }
    const std::string key = nameKey(uploaded.name);
    for (const DirectoryEntry& entry : entries) {
        const fs::path path = outboxDir_ / entry.name;
        if (path.extension() != ".json" || entry.name.front() == '.') continue;
        std::optional<UploadManifest> other = outboxManifest(path);
        if (!other || other->id == uploaded.id) continue;
        // Snapshots of one item of this run are of one file whatever name or
        // node each was taken under: one taken while the file was new, and
        // kept by a failed upload, must never land after a later one.
        const bool sameItem = other->itemID && other->itemID == uploaded.itemID;
        // A new file's name and folder tell only for a snapshot an earlier
        // run left: two items of this run are two files, also when one of
        // them held the other's name when its snapshot was taken.
        const bool twoItems = other->itemID && uploaded.itemID && !sameItem;
        const bool sameFile = sameItem ||
                              (other->nodeId ? *other->nodeId == nodeId
                                             : !uploaded.nodeId && !twoItems &&
                                                   other->parentId == uploaded.parentId &&
                                                   nameKey(other->name) == key);
        if (!sameFile) continue;
        if (snapshotTime(other, path) >= takenAt) continue;
        if (!claimSnapshot(other->id)) continue;  // being uploaded right now
        removeQuietly(files, outboxDir_ / (other->id + ".data"));
        removeQuietly(files, path);
        releaseSnapshot(other->id);
        log("dropped an older snapshot of " + other->name + ": a newer one already uploaded");
    }
}

std::shared_ptr<StreamingDrive::Item> StreamingDrive::carrierOf(const std::string& nodeId) {
    std::lock_guard guard(lock_);
    for (const auto& [id, other] : items_) {
        if (!other->removed() && other->backing().kind() == Backing::Kind::pending &&
            other->replaceNodeId() == nodeId)
            return other;
    }
    return nullptr;
}

std::optional<StreamingDrive::Place> StreamingDrive::placeAtCompletion(
    const Item& item, const std::optional<std::string>& nodeId) {
    // Read before the lock: the mirror is never asked under it.
    const Backing backing = item.backing();
    std::optional<LocalNode> row;
    if (backing.isRemote()) row = mirror_->node(backing.nodeId());

    std::lock_guard guard(lock_);
    if (item.removed()) return std::nullopt;
    switch (item.backing().kind()) {
        case Backing::Kind::local:
            return std::nullopt;
        case Backing::Kind::pending: {
            // Saved over another node of the service since the upload
            // started: its next snapshot goes there, this node is left over.
            if (const std::optional<std::string> carried = item.replaceNodeId();
                carried && carried != nodeId)
                return std::nullopt;
            std::optional<std::string> folder = nodeIdOfDir(item.parent);
            if (!folder) return std::nullopt;
            return Place{std::move(*folder), item.name()};
        }
        case Backing::Kind::remote:
            if (!row || item.backing() != backing || row->isDeleted() || row->purged)
                return std::nullopt;
            return Place{row->parentId.value_or(std::string(rootNodeId)), row->name};
    }
    return std::nullopt;
}

void StreamingDrive::adopt(const std::shared_ptr<Item>& item, const LocalNode& node,
                           const std::optional<Place>& wanted, ChainHold& step) {
    // Read before the lock: the mirror is never asked under it.
    std::optional<LocalNode> previous;
    if (const Backing backing = item->backing(); backing.isRemote() && backing.nodeId() != node.id)
        previous = mirror_->node(backing.nodeId());

    std::string name;
    bool unlinked = false;
    // The service kept the node elsewhere than where the completion wanted
    // it (another folder, or the name was taken when it completed).
    bool misplaced = false;
    {
        std::lock_guard guard(lock_);
        const Backing backing = item->backing();
        const std::optional<std::string> replacing = item->replaceNodeId();
        const bool pending = backing.kind() == Backing::Kind::pending;
        // The node the item stood for; the upload may have produced another
        // one (a conflicted or recovered copy, or a new node because the old
        // one was gone). The item then follows the node its bytes went to,
        // under that node's name and folder, so the next save updates it
        // instead of making yet another copy.
        const std::optional<std::string> own =
            backing.isRemote() ? std::optional(backing.nodeId()) : replacing;
        const bool elsewhere = own.has_value() && *own != node.id;
        misplaced = wanted && !elsewhere &&
                    (node.parentId.value_or(std::string(rootNodeId)) != wanted->folder ||
                     node.name != wanted->name);
        // A misplaced node is listed through the overlay until it is moved:
        // its row in the mirror shows where the service put it.
        if (misplaced) overlay_[item->parent].try_emplace(nameKey(item->name()), item->id);
        if (pending || replacing || elsewhere) {
            if (!misplaced) removeFromOverlay(*item, item->parent);
            if (backing.isRemote()) {
                if (auto it = byNode_.find(backing.nodeId());
                    it != byNode_.end() && it->second == item->id)
                    byNode_.erase(it);
            }
            item->bindTo(node.id);
            byNode_[node.id] = item->id;
            ++dirGeneration_[item->parent];
        }
        if (elsewhere) {
            item->setName(node.name);
            item->parent = parentItemID(node);
            ++dirGeneration_[item->parent];
        }
        item->setBaseContentId(node.contentId);
        // This disk made the node's version, and the kernel holds its size
        // and bytes: the next staging copy starts from it, also when the
        // change feed brings another device's version before the kernel
        // asks again.
        item->shown = PieceReader::Source::from(node);
        // A staging copy holds the file's size, which a later snapshot on its
        // way may have changed since this one was taken.
        if (!item->staging()) item->size = node.size;
        name = item->name();
        unlinked = item->removed();
    }
    // The node the item left keeps an item of its own, so that it is never
    // listed under the id the item still has.
    if (previous && !previous->purged) {
        std::lock_guard guard(lock_);
        itemFor(*previous, parentItemID(*previous));
    }

    if (unlinked) {
        // Replaced on this disk while its upload ran: when the file that took
        // its place carries this node on, the node stays and this upload is
        // that file's new base; otherwise the node goes.
        std::shared_ptr<Item> carrier;
        {
            std::lock_guard guard(lock_);
            carrier = carrierOf(node.id);
            if (carrier) carrier->setBaseContentId(node.contentId);
        }
        if (carrier) {
            // This upload put the node back where it was when it started; it
            // belongs where the file carrying it is now, which that file's
            // own chain decides. Nothing of this item is left to order.
            step.release();
            ChainHold carrierStep(*this, carrier);
            std::optional<std::string> carrierFolder;
            std::string carrierName;
            {
                std::lock_guard guard(lock_);
                if (carrier->removed() || carrier->replaceNodeId() != node.id) return;
                carrierFolder = nodeIdOfDir(carrier->parent);
                carrierName = carrier->name();
            }
            moveNodeTo(node, carrierFolder, carrierName);
            return;
        }
        try {
            engine()->trash(node.id);
        } catch (const std::exception& e) {
            log("couldn't trash " + name + " after its upload: " + e.what());
        }
        return;
    }
    // A misplaced node is moved in this same step, so no rename of the item
    // comes in between. A name still taken is held by another file of the
    // service, never replaced: the item then shows the node where the
    // service keeps it.
    if (misplaced) {
        const bool moved = moveNodeTo(node, wanted->folder, wanted->name);
        std::lock_guard guard(lock_);
        removeFromOverlay(*item, item->parent);
        if (!moved && item->backing() == Backing::remote(node.id)) {
            item->setName(node.name);
            item->parent = parentItemID(node);
            ++dirGeneration_[item->parent];
        }
    }

    bool flush = false;
    {
        std::lock_guard guard(lock_);
        flush = item->dirty && !item->openWrite;
    }
    if (flush) {
        scheduleFlush(item);
    } else {
        saveStagingManifest(*item);
    }
}

bool StreamingDrive::moveNodeTo(const LocalNode& node, const std::optional<std::string>& folder,
                                const std::string& name) {
    if (!folder || (node.parentId == *folder && node.name == name)) return true;
    try {
        engine()->move(node.id, *folder, name, false);
        return true;
    } catch (const APIError& e) {
        log("couldn't move " + name + " after its upload: " + e.what());
        return !e.isConflict();
    } catch (const std::exception& e) {
        log("couldn't move " + name + " after its upload: " + e.what());
    }
    return true;
}

}  // namespace hc
