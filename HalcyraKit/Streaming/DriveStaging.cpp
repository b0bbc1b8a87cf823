// Staging copies: the local file each file being written lives in, and the
// upload manifest beside it.

#include <fcntl.h>

#include <cerrno>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FileSystem.h"
#include "Streaming/StreamingDrive.h"
#include "Support/UUID.h"

namespace hc {

namespace fs = std::filesystem;

std::optional<std::string> StreamingDrive::nodeIdOfDir(ItemID id) {
    return nodeId(id);
}

void StreamingDrive::saveStagingManifest(const Item& item) {
    std::string failure;
    try {
        writeStagingManifest(item);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A manifest that could not be written (a full disk) leaves the one
    // before in place and is written again once there is room.
    bool first = false;
    {
        std::lock_guard guard(lock_);
        if (failure.empty()) {
            waitingStagingManifests_.erase(item.id);
        } else {
            first = waitingStagingManifests_.insert(item.id).second;
        }
    }
    if (first) {
        log("couldn't save the staging manifest of " + item.name() +
            " (kept until there is room): " + failure);
    }
}

void StreamingDrive::noteStagingNode(const Item& item, const LocalNode& node) {
    std::lock_guard written(manifestLock_);
    std::optional<std::string> key;
    {
        std::lock_guard guard(lock_);
        key = item.stagingKey();
        if (!key || item.backing().kind() == Backing::Kind::local || item.removed()) return;
    }
    const fs::path path = stagingDir_ / (*key + ".json");
    std::optional<UploadManifest> m = UploadManifest::read(fileLayer(), path);
    if (!m || (m->nodeId == node.id && m->baseContentId == node.contentId)) return;
    if (!m->nodeId) m->placedHere = true;
    m->nodeId = node.id;
    m->baseContentId = node.contentId;
    try {
        m->write(fileLayer(), path);
    } catch (const std::exception& e) {
        // Written again from the item once there is room: by then it is
        // bound to the node, or about to be.
        log("couldn't save the staging manifest of " + m->name + ": " + e.what());
        std::lock_guard guard(lock_);
        waitingStagingManifests_.insert(item.id);
    }
}

void StreamingDrive::writeStagingManifest(const Item& item) {
    std::lock_guard written(manifestLock_);
    UploadManifest m;
    {
        std::lock_guard guard(lock_);
        std::optional<std::string> key = item.stagingKey();
        const Backing backing = item.backing();
        // A deleted file's manifest is gone for good: a restart must not
        // bring the file back. A dropped copy's too: an upload ending after
        // a reader's close let the copy go would leave its manifest behind.
        if (!key || !item.hasStaging() || backing.kind() == Backing::Kind::local ||
            item.removed())
            return;
        m.id = *key;
        m.itemID = item.id;
        m.parentId = nodeIdOfDir(item.parent).value_or(std::string(rootNodeId));
        m.name = item.name();
        m.nodeId = backing.isRemote() ? std::optional(backing.nodeId()) : item.replaceNodeId();
        if (!backing.isRemote() && m.nodeId) m.placedHere = true;
        m.baseContentId = item.baseContentId();
        m.mtime = item.mtime;
        m.snapshotAt = item.snapshotAt;
        if (item.snapshotFile) {
            m.snapshotFileMtimeNs = item.snapshotFile->first;
            m.snapshotFileSize = item.snapshotFile->second;
        }
        m.outboxKey = item.outboxKey;
        m.after = item.outboxAfter;
    }
    m.write(fileLayer(), stagingDir_ / (m.id + ".json"));
}

void StreamingDrive::removeManifest(const Item& item) {
    std::optional<std::string> key;
    {
        std::lock_guard guard(lock_);
        key = item.stagingKey();
    }
    if (!key) return;
    std::lock_guard written(manifestLock_);
    try {
        fileLayer().remove(stagingDir_ / (*key + ".json"));
    } catch (const FileError&) {
    }
}

bool StreamingDrive::snapshotWaiting(const Item& item) {
    std::optional<std::string> key;
    {
        std::lock_guard guard(lock_);
        if (item.removed() || !item.staging()) return false;
        key = item.outboxKey;
    }
    if (!key) return false;
    try {
        return fileLayer().stat(outboxDir_ / (*key + ".data")).has_value();
    } catch (const FileError&) {
        return true;  // cannot tell: the bytes may still be there
    }
}

void StreamingDrive::dropStagingIfIdle(const std::shared_ptr<Item>& item) {
    std::optional<fs::path> staging;
    bool local = false;
    const auto idle = [&] {
        staging = item->staging();
        if (!staging || item->openRead || item->openWrite) return false;
        const Backing backing = item->backing();
        local = backing.kind() == Backing::Kind::local;
        return item->removed() || (backing.isRemote() && !item->dirty && item->queuedUploads < 1);
    };
    {
        std::lock_guard guard(lock_);
        if (!idle()) return;
    }
    // The last snapshot still waiting in the outbox (its upload refused or
    // failed, to be tried again) holds bytes the service lacks: the copy
    // stays, so that reads keep answering them rather than the node's
    // older version. A snapshot taken meanwhile leaves the item not idle.
    if (snapshotWaiting(*item)) return;
    {
        std::lock_guard guard(lock_);
        if (!idle()) return;
        item->setStaging(std::nullopt);
        item->snapshotFile.reset();
        item->outboxKey.reset();
        item->outboxAfter.reset();
    }
    try {
        fileLayer().remove(*staging);
    } catch (const FileError&) {
    }
    if (!local) removeManifest(*item);
}

void StreamingDrive::copyPinned(const PieceReader::Source& source, const fs::path& target) {
    FileSystem& files = fileLayer();
    UniqueFd fd = files.open(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
    try {
        constexpr int64_t stride = 8 * 1024 * 1024;
        for (int64_t offset = 0; offset < source.size; offset += stride) {
            const Bytes bytes =
                reader_->read(source, offset, std::min(stride, source.size - offset));
            if (bytes.empty()) throw posixError(EIO);
            files.pwrite(fd.get(), bytes.data(), bytes.size(), offset);
        }
        files.close(std::move(fd));
    } catch (...) {
        try {
            files.remove(target);
        } catch (const FileError&) {
        }
        throw;
    }
}

std::optional<LocalNode> StreamingDrive::newerThanPinned(const LocalNode& node,
                                                         const PieceReader::Source& pinned) {
    try {
        engine()->sync();
    } catch (const std::exception& e) {
        log("sync for " + node.name + " failed: " + e.what());
    }
    std::optional<LocalNode> now = mirror_->node(node.id);
    if (!now || now->isFolder || now->purged || now->isDeleted() ||
        now->contentId.value_or(pinned.contentId) == pinned.contentId)
        return std::nullopt;
    return now;
}

bool StreamingDrive::separateFromSnapshot(const std::shared_ptr<Item>& item) {
    AsyncLock::Guard gate(item->gate);
    FileSystem& files = fileLayer();
    for (;;) {
        std::optional<fs::path> staging;
        {
            std::lock_guard guard(lock_);
            staging = item->staging();
            // A copy made from now on is the item's own.
            if (!staging) item->sharesSnapshot = false;
            if (!staging || !item->sharesSnapshot) return staging.has_value();
        }
        std::optional<FileStat> shared = files.stat(*staging);
        if (!shared) throw posixError(EIO);
        if (!makeRoom(shared->size + dataFolderReserveBytes)) throw posixError(ENOSPC);
        try {
            // Copied beside it and renamed over its name: the snapshot keeps
            // its file, and the copy its modification time, so the staging
            // manifest's stamp still holds after a crash.
            UniqueFd from = files.open(*staging, O_RDONLY);
            TemporaryFileOptions options;
            options.privateFile = true;
            options.tag = "own";
            TemporaryFile own(files, *staging, options);
            files.clone(from.get(), own.fd());
            files.setTimes(own.path(), std::nullopt, shared->modificationTime);
            own.commit();
        } catch (const FileError& e) {
            throw posixError(e.code() > 0 ? e.code() : EIO);
        }
        {
            std::lock_guard guard(lock_);
            if (item->staging() == staging) {
                item->sharesSnapshot = false;
                return true;
            }
        }
        // Moved (a rename to a name that stays on this computer) or dropped
        // meanwhile: the copy went to the old place, and the copy the item
        // has now is looked at again.
        try {
            files.remove(*staging);
        } catch (const FileError&) {
        }
    }
}

std::optional<PieceReader::Source> StreamingDrive::startingVersion(const Item& item) const {
    if (item.shown) return item.shown;
    return item.snapshot();
}

void StreamingDrive::ensureStaging(const std::shared_ptr<Item>& item, bool keepContents) {
    {
        std::lock_guard guard(lock_);
        if (item->staging() && !item->sharesSnapshot) return;
    }
    if (separateFromSnapshot(item)) return;
    AsyncLock::Guard gate(item->gate);
    {
        std::lock_guard guard(lock_);
        if (item->staging()) return;
    }
    const Backing backing = item->backing();
    if (!backing.isRemote()) throw posixError(EIO);
    std::optional<LocalNode> node = mirror_->node(backing.nodeId());
    if (!node || node->isFolder) throw posixError(EIO);

    // The copy starts from the version the kernel was shown, not from a
    // newer one the mirror learnt of since, and keeps that content as its
    // base: a later upload then sees the change.
    std::optional<PieceReader::Source> shown;
    {
        std::lock_guard guard(lock_);
        shown = startingVersion(*item);
    }
    bool fromShown = shown && shown->contentId != node->contentId.value_or("");
    int64_t size = fromShown ? shown->size : node->size;
    const std::optional<std::string> base =
        shown ? std::optional(shown->contentId) : node->contentId;

    const std::string key = makeUUID();
    const fs::path target = stagingDir_ / (key + ".data");
    FileSystem& files = fileLayer();
    if (keepContents && size > 0) {
        // The piece cache gives up room first; no answer counts as unlimited.
        if (!makeRoom(size + stagingMarginBytes)) throw posixError(ENOSPC);
        try {
            // The pieces this disk has read of that content are in the
            // piece cache: a file read whole is copied from there, without
            // asking the service for a content it may have deleted since.
            if (fromShown || (shown && reader_->isFullyCached(*shown))) {
                copyPinned(*shown, target);
            } else {
                engine()->download(*node, target);
            }
        } catch (const std::exception& e) {
            // Another device saved a new version since the kernel was shown
            // this one, and the service no longer has it: the copy starts
            // from the service's version while the base stays the one
            // shown, so the upload of these writes becomes a conflicted copy
            // beside the other device's version. Only while the two have
            // the same size: the kernel placed its writes (an append at its
            // end) by the size it was shown, and writing them into bytes of
            // another length would make a file nobody wrote.
            std::optional<LocalNode> now = shown ? newerThanPinned(*node, *shown) : std::nullopt;
            if (!now) throw;
            if (now->size != shown->size) {
                log("the version of " + node->name + " this disk showed is gone (" + e.what() +
                    ") and the service's is of another size; its writes are refused");
                throw posixError(ESTALE);
            }
            log("the version of " + node->name + " that was opened is gone (" + e.what() +
                "); its writes go to a conflicted copy");
            engine()->download(*now, target);
            size = now->size;
            fromShown = true;  // the item keeps the times it showed
        }
    } else {
        try {
            files.close(files.open(target, O_WRONLY | O_CREAT | O_TRUNC, 0600));
        } catch (const FileError& e) {
            // A later write reports the failure with its own error.
            log(std::string("couldn't create a staging copy: ") + e.what());
        }
    }
    // The new name must survive a crash once the writer syncs the file.
    try {
        files.syncFolder(stagingDir_);
    } catch (const FileError&) {
    }
    struct Before {
        std::optional<std::string> key;
        std::optional<std::string> base;
        int64_t size;
        int64_t mtime;
    } before;
    {
        std::lock_guard guard(lock_);
        before = {item->stagingKey(), item->baseContentId(), item->size, item->mtime};
        item->setStaging(target);
        item->setStagingKey(key);
        item->setBaseContentId(base);
        item->size = keepContents ? size : 0;
        if (!fromShown) item->mtime = node->mtime;
        item->snapshotFile.reset();
        item->outboxKey.reset();
        item->outboxAfter.reset();
    }
    // Without its manifest a staging copy means nothing after a crash, and
    // recovery would delete what was written into it: no manifest, no copy.
    try {
        writeStagingManifest(*item);
    } catch (const std::exception& e) {
        const auto* fileError = dynamic_cast<const FileError*>(&e);
        const int code = fileError && fileError->code() > 0 ? fileError->code() : EIO;
        {
            std::lock_guard guard(lock_);
            item->setStaging(std::nullopt);
            item->setStagingKey(before.key);
            item->setBaseContentId(before.base);
            item->size = before.size;
            item->mtime = before.mtime;
        }
        try {
            files.remove(target);
        } catch (const FileError&) {
        }
        throw posixError(code);
    }
}

}  // namespace hc
