// Extended attributes kept in memory per item, forgetting items the kernel
// let go of, and the two read-outs of what waits to be uploaded.

#include <algorithm>
#include <cerrno>

#include "Platform/FileSystem.h"
#include "Streaming/StreamingDrive.h"
#include "Support/NameKey.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// How the drive treats an attribute name by its namespace.
enum class Namespace { stored, absent, unsupported };

Namespace namespaceOf(std::string_view name) {
    if (startsWith(name, "user.")) return Namespace::stored;
    // The kernel asks for security.capability before every write; "none"
    // is the cheap answer, and labels can't be kept anyway.
    if (startsWith(name, "security.")) return Namespace::absent;
    // system.posix_acl_*, trusted.* and anything else: not this file system's.
    return Namespace::unsupported;
}

}  // namespace

Bytes StreamingDrive::xattr(const std::string& name, ItemID id) {
    item(id);
    switch (namespaceOf(name)) {
        case Namespace::absent:
            throw posixError(ENODATA);
        case Namespace::unsupported:
            throw posixError(EOPNOTSUPP);
        case Namespace::stored:
            break;
    }
    std::lock_guard guard(lock_);
    if (auto map = xattrs_.find(id); map != xattrs_.end()) {
        if (auto value = map->second.find(name); value != map->second.end()) return value->second;
    }
    throw posixError(ENODATA);
}

std::vector<std::string> StreamingDrive::xattrNames(ItemID id) {
    item(id);
    std::vector<std::string> names;
    std::lock_guard guard(lock_);
    if (auto map = xattrs_.find(id); map != xattrs_.end()) {
        // A std::map keeps its keys in ascending byte order already.
        for (const auto& entry : map->second) names.push_back(entry.first);
    }
    return names;
}

void StreamingDrive::setXattr(const std::string& name, std::optional<Bytes> value, ItemID id,
                              XattrPolicy policy) {
    item(id);
    switch (namespaceOf(name)) {
        case Namespace::absent:
        case Namespace::unsupported:
            throw posixError(EOPNOTSUPP);
        case Namespace::stored:
            break;
    }
    if (value && value->size() > xattrMaxValueBytes) throw posixError(E2BIG);

    std::lock_guard guard(lock_);
    auto map = xattrs_.find(id);
    const bool exists = map != xattrs_.end() && map->second.count(name) > 0;
    auto erase = [&] {
        if (map != xattrs_.end()) map->second.erase(name);
    };
    auto store = [&] {
        if (!value) return erase();
        // The caps count what the item would hold afterwards, the attribute
        // being replaced left out.
        std::size_t count = 1;
        std::size_t bytes = name.size() + value->size();
        if (map != xattrs_.end()) {
            for (const auto& [other, stored] : map->second) {
                if (other == name) continue;
                ++count;
                bytes += other.size() + stored.size();
            }
        }
        if (count > xattrMaxCount || bytes > xattrMaxTotalBytes) throw posixError(ENOSPC);
        xattrs_[id][name] = std::move(*value);
    };
    switch (policy) {
        case XattrPolicy::always:
            return store();
        case XattrPolicy::create:
            if (exists) throw posixError(EEXIST);
            return store();
        case XattrPolicy::replace:
            if (!exists) throw posixError(ENODATA);
            return store();
        case XattrPolicy::remove:
            if (!exists) throw posixError(ENODATA);
            return erase();
    }
}

void StreamingDrive::reclaim(ItemID id) {
    if (id == rootID) return;
    // A file whose last snapshot waits in the outbox reads the bytes the
    // service lacks from its staging copy: forgotten, it would read as its
    // node's older version.
    bool waiting = false;
    {
        std::shared_ptr<Item> held;
        {
            std::lock_guard guard(lock_);
            if (auto it = items_.find(id); it != items_.end()) held = it->second;
        }
        waiting = held && snapshotWaiting(*held);
    }
    std::shared_ptr<Item> forgotten;
    {
        std::lock_guard guard(lock_);
        auto it = items_.find(id);
        if (it == items_.end()) return;
        const std::shared_ptr<Item>& held = it->second;
        if (held->dirty || held->queuedUploads > 0 || held->openRead || held->openWrite) return;
        if (waiting) return;
        if (!held->removed()) {
            if (auto dir = overlay_.find(held->parent); dir != overlay_.end()) {
                auto entry = dir->second.find(nameKey(held->name()));
                if (entry != dir->second.end() && entry->second == id) return;
            }
        }
        if (held->isDirectory) {
            if (auto own = overlay_.find(id); own != overlay_.end() && !own->second.empty()) return;
        }

        forgotten = held;
        items_.erase(it);
        const Backing backing = forgotten->backing();
        if (backing.isRemote()) {
            if (auto node = byNode_.find(backing.nodeId());
                node != byNode_.end() && node->second == id)
                byNode_.erase(node);
            if (!forgotten->removed()) {
                if (ghosts_.size() > maxGhosts) ghosts_.clear();
                ghosts_[id] = backing.nodeId();
            }
        }
        xattrs_.erase(id);
    }

    std::optional<fs::path> staging;
    bool local = false;
    bool unlinked = false;
    {
        std::lock_guard guard(lock_);
        staging = forgotten->staging();
        local = forgotten->backing().kind() == Backing::Kind::local;
        unlinked = forgotten->removed();
    }
    if (staging && (local || unlinked)) {
        try {
            fileLayer().remove(*staging);
        } catch (const FileError&) {
        }
        // A removed pending file's manifest names bytes that are gone now.
        if (!local) removeManifest(*forgotten);
        return;
    }
    dropStagingIfIdle(forgotten);
}

int64_t StreamingDrive::pendingUploadCount() const {
    int64_t items = 0;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, item] : items_) {
            if (item->dirty || item->queuedUploads >= 1) ++items;
        }
    }
    int64_t snapshots = 0;
    try {
        for (const DirectoryEntry& entry : fileLayer().list(outboxDir_)) {
            if (entry.name.size() > 5 && entry.name.ends_with(".json")) ++snapshots;
        }
    } catch (const FileError&) {
        // A folder that can't be listed counts as empty.
    }
    return std::max(items, snapshots);
}

int64_t StreamingDrive::stagingBytes() {
    FileSystem& files = fileLayer();
    int64_t total = 0;
    for (const fs::path& folder : {stagingDir_, outboxDir_, localDir_}) {
        std::vector<DirectoryEntry> entries;
        try {
            entries = files.list(folder);
        } catch (const FileError&) {
            continue;
        }
        for (const DirectoryEntry& entry : entries) {
            try {
                if (std::optional<FileStat> st = files.stat(folder / entry.name, false))
                    total += st->blocks * 512;
            } catch (const FileError&) {
                // Counts as 0.
            }
        }
    }
    return total;
}

}  // namespace hc
