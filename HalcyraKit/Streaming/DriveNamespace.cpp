// Creating, removing, renaming and moving items of the drive.

#include <fcntl.h>

#include <cerrno>

#include "API/APIError.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FileSystem.h"
#include "Streaming/StreamingDrive.h"
#include "Support/Clock.h"
#include "Support/NameKey.h"
#include "Support/UUID.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

// Pulls the change feed after an edit whose effect the engine's answer does
// not carry (a node purged elsewhere, a node the service replaced), so that
// the mirror stops listing it. A failure is dropped: the next poll catches up.
void syncQuietly(StreamingDrive& drive) {
    try {
        drive.engine()->sync();
    } catch (const std::exception&) {
    }
}

// Runs `edit`, an engine call that changes the tree on the service. A name
// the service holds already although the mirror did not know it: the mirror
// learns it by a sync (whose failure is dropped), and the answer is EEXIST.
template <class F>
auto conflictAsExists(StreamingDrive& drive, F edit) {
    try {
        return edit();
    } catch (const APIError& e) {
        if (!e.isConflict()) throw;
        syncQuietly(drive);
        throw posixError(EEXIST);
    }
}

void syncFolderQuietly(FileSystem& files, const fs::path& folder) {
    try {
        files.syncFolder(folder);
    } catch (const FileError&) {
    }
}

}  // namespace

// ---- creating ----

std::pair<std::shared_ptr<StreamingDrive::Item>, bool> StreamingDrive::prepareCreate(
    std::string_view name, ItemID folderId, bool asSystem, bool besideRemote) {
    if (!asSystem && readOnly) throw posixError(EROFS);
    validate(name);
    std::shared_ptr<Item> folder = item(folderId);
    {
        std::lock_guard guard(lock_);
        if (!folder->isDirectory || folder->removed()) throw posixError(ENOTDIR);
    }
    // Beside a node, the overlay alone decides (addNewToOverlay).
    if (!besideRemote && exists(name, *folder)) throw posixError(EEXIST);
    const bool localOnly = folder->backing().kind() == Backing::Kind::local || isLocalOnly(name);
    return {folder, localOnly};
}

void StreamingDrive::addNewToOverlay(const std::shared_ptr<Item>& item, ItemID folder) {
    std::lock_guard guard(lock_);
    // Checked again in the same hold as the insert: two creates of one new
    // name at the same moment must not both succeed.
    if (auto dir = overlay_.find(folder); dir != overlay_.end()) {
        if (auto entry = dir->second.find(nameKey(item->name()));
            entry != dir->second.end() && items_.count(entry->second))
            throw posixError(EEXIST);
    }
    addToOverlay(item, folder);
}

StreamingDrive::Found StreamingDrive::createFile(std::string_view name, ItemID folder) {
    return createFile(name, folder, /*asSystem=*/false);
}

StreamingDrive::Found StreamingDrive::createFileBesideArrival(std::string_view name,
                                                              ItemID folder) {
    return createFile(name, folder, /*asSystem=*/false, /*besideRemote=*/true);
}

StreamingDrive::Found StreamingDrive::createFile(std::string_view name, ItemID folderId,
                                                 bool asSystem, bool besideRemote) {
    const bool localOnly = prepareCreate(name, folderId, asSystem, besideRemote).second;
    const int64_t now = Clock::nowMs();
    auto made =
        std::make_shared<Item>(randomID(), false, localOnly ? Backing::local() : Backing::pending(),
                               folderId, std::string(name), now, now);

    const std::string key = makeUUID();
    const fs::path staging = (localOnly ? localDir_ : stagingDir_) / (key + ".data");
    FileSystem& files = fileLayer();
    try {
        files.close(files.open(staging, O_WRONLY | O_CREAT | O_EXCL, 0600));
    } catch (const FileError& e) {
        log(std::string("couldn't create a staging file: ") + e.what());
        throw posixError(EIO);
    }
    {
        std::lock_guard guard(lock_);
        made->setStaging(staging);
        made->setStagingKey(key);
        made->dirty = !localOnly;
    }
    try {
        addNewToOverlay(made, folderId);
    } catch (...) {
        try {
            files.remove(staging);
        } catch (const FileError&) {
        }
        throw;
    }
    if (!localOnly) saveStagingManifest(*made);
    return {made->id, std::string(name)};
}

StreamingDrive::Found StreamingDrive::createDirectory(std::string_view name, ItemID folderId) {
    auto [folder, localOnly] = prepareCreate(name, folderId, /*asSystem=*/false);
    const int64_t now = Clock::nowMs();
    if (localOnly) {
        auto made = std::make_shared<Item>(randomID(), true, Backing::local(), folderId,
                                           std::string(name), now, now);
        addNewToOverlay(made, folderId);
        return {made->id, std::string(name)};
    }
    const Backing parent = folder->backing();
    if (!parent.isRemote()) throw posixError(ENOTDIR);

    const LocalNode node = conflictAsExists(*this, [&] {
        return engine()->createFolder(parent.nodeId(), std::string(name), std::nullopt,
                                      Clock::date(now));
    });
    std::shared_ptr<Item> made = itemFor(node, folderId);
    bump(folderId);
    return {made->id, node.name};
}

// ---- removing ----

bool StreamingDrive::hasEntries(const Item& folder) {
    {
        std::lock_guard guard(lock_);
        if (auto dir = overlay_.find(folder.id); dir != overlay_.end()) {
            for (const auto& [key, id] : dir->second) {
                if (items_.count(id)) return true;
            }
        }
    }
    const Backing backing = folder.backing();
    return backing.isRemote() && !mirror_->children(backing.nodeId(), false).empty();
}

void StreamingDrive::markUnlinked(Item& target) {
    std::lock_guard guard(lock_);
    target.markRemoved();
    target.dirty = false;
    const Backing backing = target.backing();
    if (backing.isRemote()) {
        if (auto it = byNode_.find(backing.nodeId());
            it != byNode_.end() && it->second == target.id)
            byNode_.erase(it);
    }
}

void StreamingDrive::remove(ItemID id, std::string_view, ItemID from) {
    if (readOnly) throw posixError(EROFS);
    std::shared_ptr<Item> gone = item(id);
    if (id == rootID) throw posixError(EBUSY);
    if (gone->isDirectory && hasEntries(*gone)) throw posixError(ENOTEMPTY);

    // The trash is a step of the item's chain: an upload of the item has
    // completed and bound it to its node before (that node goes), or
    // completes after and finds the item removed.
    ChainHold step(*this, gone);
    const Backing backing = gone->backing();
    // A new file saved over a file of the service takes that file with it.
    const std::optional<std::string> node =
        backing.isRemote() ? std::optional(backing.nodeId()) : carriedNode(*gone);
    if (node) trashCarried(node);
    {
        std::lock_guard guard(lock_);
        markUnlinked(*gone);
        removeFromOverlay(*gone, from);
    }
    withdrawPending(*gone);
    dropStagingIfIdle(gone);
    bump(from);
    onChange();
}

// ---- renaming and moving ----

bool StreamingDrive::isAncestor(ItemID ancestor, ItemID id) {
    ItemID current = id;
    for (int step = 0; step < 512; ++step) {
        if (current == ancestor) return true;
        if (current == rootID) return false;
        try {
            current = attributes(current).parent;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

std::optional<std::string> StreamingDrive::carriedNode(const Item& item) {
    std::lock_guard guard(lock_);
    if (item.backing().kind() != Backing::Kind::pending) return std::nullopt;
    return item.replaceNodeId();
}

void StreamingDrive::trashCarried(const std::optional<std::string>& nodeId) {
    if (!nodeId) return;
    try {
        engine()->trash(*nodeId);
    } catch (const APIError& e) {
        // Already gone from the service: removed all the same, and the
        // mirror must stop listing it.
        if (e.status != 404 && e.status != 410) throw;
        syncQuietly(*this);
    }
}

void StreamingDrive::dropOver(const std::shared_ptr<Item>& target, bool keepNode) {
    if (!target) return;
    const Backing backing = target->backing();
    // The node a not-yet-uploaded target stood in for goes with it, unless
    // the file that replaces the target takes that node over.
    if (!keepNode) trashCarried(carriedNode(*target));
    if (backing.isRemote() && !keepNode) {
        try {
            engine()->trash(backing.nodeId());
        } catch (const APIError& e) {
            if (e.status != 404) throw;
        }
    }
    markReplaced(*target);
    cleanUpReplaced(target);
}

void StreamingDrive::markReplaced(Item& target) {
    std::lock_guard guard(lock_);
    markUnlinked(target);
    removeFromOverlay(target, target.parent);
}

void StreamingDrive::cleanUpReplaced(const std::shared_ptr<Item>& target) {
    const Backing backing = target->backing();
    // Staged changes of a replaced file are discarded with it.
    if (backing.kind() != Backing::Kind::local) withdrawPending(*target);
    if (!backing.isRemote()) dropStagingIfIdle(target);
}

std::string StreamingDrive::rename(ItemID id, ItemID from, std::string_view,
                                   std::string_view newNameView, ItemID to,
                                   std::optional<ItemID> over) {
    if (readOnly) throw posixError(EROFS);
    validate(newNameView);
    const std::string newName(newNameView);
    std::shared_ptr<Item> moving = item(id);
    std::shared_ptr<Item> folder = item(to);
    {
        std::lock_guard guard(lock_);
        if (!folder->isDirectory || folder->removed()) throw posixError(ENOTDIR);
    }
    if (moving->isDirectory && isAncestor(id, to)) throw posixError(EINVAL);

    // The folder holds one name per name key: without a target named by the
    // caller, the item holding the new name in another case or form is it.
    if (!over) {
        try {
            if (const Found holder = lookup(newName, to); holder.id != id) over = holder.id;
        } catch (const std::system_error& e) {
            if (e.code().value() != ENOENT) throw;
        }
    }
    std::shared_ptr<Item> target;
    if (over) {
        try {
            target = item(*over);
        } catch (const std::exception&) {
        }
        if (target == moving) target.reset();
    }
    if (target) {
        if (target->isDirectory != moving->isDirectory)
            throw posixError(target->isDirectory ? EISDIR : ENOTDIR);
        if (target->isDirectory && hasEntries(*target)) throw posixError(ENOTEMPTY);
    }
    const bool localOnly = folder->backing().kind() == Backing::Kind::local || isLocalOnly(newName);

    // One step of the chains of both items, taken in id order: no upload of
    // either completes while the rename decides by their backings and asks
    // the service.
    ChainHold step(*this, moving, target);
    {
        // Removed while the rename waited for the chains.
        std::lock_guard guard(lock_);
        if (moving->removed()) throw posixError(ENOENT);
        if (target && target->removed()) target.reset();
    }
    if (moving->backing().isRemote())
        return renameRemote(moving, from, folder, newName, target, localOnly);
    if (localOnly) return renameLocal(moving, from, to, newName, target);
    return renameIntoSynced(moving, from, folder, newName, target);
}

std::string StreamingDrive::renameLocal(const std::shared_ptr<Item>& moving, ItemID from, ItemID to,
                                        const std::string& newName,
                                        const std::shared_ptr<Item>& target) {
    dropOver(target, false);
    // Never uploaded now: the file of the service it stood in for is gone
    // from where it was, as on this disk.
    const std::optional<std::string> carried = carriedNode(*moving);
    trashCarried(carried);
    bool wasPending = false;
    {
        std::lock_guard guard(lock_);
        moveInOverlay(*moving, from, to, newName);
        wasPending = moving->backing().kind() == Backing::Kind::pending;
        if (wasPending) {
            moving->becomeLocalOnly();
            moving->dirty = false;
        }
    }
    // A local-only file is never uploaded; its copy stays where it is.
    if (wasPending) withdrawPending(*moving);
    return newName;
}

std::string StreamingDrive::renameIntoSynced(const std::shared_ptr<Item>& moving, ItemID from,
                                             const std::shared_ptr<Item>& folder,
                                             const std::string& newName,
                                             const std::shared_ptr<Item>& target) {
    if (!folder->backing().isRemote() || moving->isDirectory) throw posixError(EXDEV);

    // A file that stands in for a node of the service takes that node along
    // at once, as the rename of a remote file does: the service never keeps
    // the name the file left, and the target goes.
    std::optional<std::string> carried = carriedNode(*moving);
    bool replacedThere = false;
    if (carried) {
        const bool replace = target && (target->backing().isRemote() || carriedNode(*target));
        try {
            moveOver(*carried, folder->backing().nodeId(), newName, replace);
            replacedThere = replace;
        } catch (const APIError& e) {
            if (e.status != 404 && e.status != 410) throw;
            // Gone from the service meanwhile: the file goes up as a new one.
            std::lock_guard guard(lock_);
            moving->setReplaceNodeId(std::nullopt);
            moving->setBaseContentId(std::nullopt);
            carried.reset();
        }
    }

    // Otherwise the file takes over the target's node, or the node a
    // not-yet-uploaded target stood in for.
    std::optional<std::string> replaceNode;
    std::optional<std::string> baseContent;
    if (target && !carried) {
        if (target->backing().isRemote()) {
            replaceNode = target->backing().nodeId();
            if (std::optional<LocalNode> row = mirror_->node(*replaceNode))
                baseContent = row->contentId;
        } else if ((replaceNode = carriedNode(*target))) {
            baseContent = target->baseContentId();
        }
    }

    // A local-only file's copy moves into the staging folder before anything
    // else changes: should that fail, the file stays local-only where it was,
    // rather than looking synced while its bytes sit where nothing uploads
    // them and the next activation deletes them.
    std::optional<fs::path> oldStaging;
    std::optional<std::string> newKey;
    {
        std::lock_guard guard(lock_);
        if (moving->backing().kind() == Backing::Kind::local) oldStaging = moving->staging();
    }
    if (oldStaging) {
        newKey = makeUUID();
        fileLayer().rename(*oldStaging, stagingDir_ / (*newKey + ".data"));
        syncFolderQuietly(fileLayer(), stagingDir_);
        syncFolderQuietly(fileLayer(), oldStaging->parent_path());
    }

    // A target whose node this file takes over is marked replaced in the
    // same step as the file takes the node: an upload of the target ending
    // in between would find neither and trash the node.
    if (replacedThere && target->backing().isRemote()) {
        // The service sent the replaced node to Recently Deleted.
        markUnlinked(*target);
        withdrawPending(*target);
        syncQuietly(*this);
    } else if (!replaceNode) {
        dropOver(target, false);
    }
    {
        std::lock_guard guard(lock_);
        if (replaceNode) markReplaced(*target);
        moveInOverlay(*moving, from, folder->id, newName);
        if (newKey) {
            moving->setStaging(stagingDir_ / (*newKey + ".data"));
            moving->setStagingKey(*newKey);
        }
        if (moving->backing().kind() == Backing::Kind::local) moving->becomeFresh();
        if (replaceNode) {
            moving->setReplaceNodeId(replaceNode);
            moving->setBaseContentId(baseContent);
        }
        // The target's uploads still on their way go first: they end with
        // the target's node gone or handed on (its base moved), so this
        // file's upload finds the name free and the right base.
        std::shared_ptr<TaskTicket> ticket =
            target && target->uploads ? taskTicket() : nullptr;
        if (ticket) {
            std::vector<Task<void>> before{*target->uploads};
            if (moving->uploads) before.push_back(*moving->uploads);
            StopTokenScope owned{taskStopToken()};
            moving->uploads = spawn([before, ticket]() mutable {
                for (Task<void>& task : before) task.wait();
            });
        }
        moving->dirty = true;
    }
    if (replaceNode) cleanUpReplaced(target);
    saveStagingManifest(*moving);
    recordPlace(*moving);
    bool openWrite = false;
    {
        std::lock_guard guard(lock_);
        openWrite = moving->openWrite;
    }
    // A file still open for writing is flushed when its last writer closes it.
    if (!openWrite) scheduleFlush(moving);
    return newName;
}

std::string StreamingDrive::renameRemote(const std::shared_ptr<Item>& moving, ItemID from,
                                         const std::shared_ptr<Item>& folder,
                                         const std::string& newName,
                                         const std::shared_ptr<Item>& target, bool localOnly) {
    if (localOnly) throw posixError(EPERM);
    const Backing destination = folder->backing();
    if (!destination.isRemote()) throw posixError(EXDEV);

    // The service replaces a remote target, and the node a not-yet-uploaded
    // target stood in for when that node holds the name.
    const bool replace = target && (target->backing().isRemote() || carriedNode(*target));
    const LocalNode node =
        moveOver(moving->backing().nodeId(), destination.nodeId(), newName, replace);

    if (replace && target->backing().isRemote()) {
        markReplaced(*target);
        withdrawPending(*target);
        // The service sent the replaced node to Recently Deleted; the answer
        // names only the moved one.
        syncQuietly(*this);
    } else {
        // A not-yet-uploaded target goes only now that the service took the
        // move: a refused move leaves the user's file as it was.
        dropOver(target, false);
    }
    {
        std::lock_guard guard(lock_);
        removeFromOverlay(*moving, from);
        moving->parent = folder->id;
        moving->setName(node.name);
    }
    // Snapshots still waiting to place the node where the disk showed it
    // take the new place.
    recordPlace(*moving);
    bump(folder->id);
    return node.name;
}

LocalNode StreamingDrive::moveOver(const std::string& node, const std::string& folder,
                                   const std::string& name, bool replace) {
    return conflictAsExists(*this, [&] { return engine()->move(node, folder, name, replace); });
}

}  // namespace hc
