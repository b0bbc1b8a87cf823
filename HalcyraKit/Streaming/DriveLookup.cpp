// Lookup, attributes and listing over the two sources of the tree: the mirror
// of the remote tree and the overlay of entries that exist only here.

#include <algorithm>
#include <cerrno>

#include "Mirror/DriveMirror.h"
#include "Mirror/NameClashes.h"
#include "Storage/SQLiteDB.h"
#include "Streaming/StreamingDrive.h"
#include "Support/NameKey.h"
#include "Support/Random.h"

namespace hc {

namespace {

// splitmix64's finaliser: every input bit affects every output bit.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58'476D'1CE4'E5B9ull;
    x ^= x >> 27;
    x *= 0x94D0'49BB'1331'11EBull;
    x ^= x >> 31;
    return x;
}

// A 64-bit hash of a few numbers, seeded once per process so that versions
// mean nothing outside it.
class VersionHasher {
  public:
    void add(uint64_t value) { state_ = mix(state_ ^ value) + 0x9E37'79B9'7F4A'7C15ull; }
    uint64_t value() const { return state_; }

  private:
    static uint64_t seed() {
        static const uint64_t s = [] {
            uint64_t v = 0;
            randomBytes(&v, sizeof v);
            return v;
        }();
        return s;
    }
    uint64_t state_ = seed();
};

}  // namespace

std::vector<StreamingDrive::ListedNode> StreamingDrive::listedChildren(
    const std::string& folderNodeId) {
    std::vector<LocalNode> children = mirror_->children(folderNodeId, false);
    std::erase_if(children, [&](const LocalNode& child) {
        if (validName(child.name)) return false;
        log("listing: skipped an entry whose name can't be used (" +
            std::to_string(child.name.size()) + " bytes) in " + folderNodeId);
        return true;
    });
    std::vector<std::string> names = listedNames(children);
    std::vector<ListedNode> out;
    out.reserve(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (names[i] != children[i].name) {
            bool first = false;
            {
                std::lock_guard guard(lock_);
                if (clashesLogged_.size() > maxGhosts) clashesLogged_.clear();
                first = clashesLogged_.insert(children[i].id).second;
            }
            if (first) {
                log("listing: the name of " + children[i].id + " in " + folderNodeId +
                    " clashes with a sibling's; listed under a distinguishing name");
            }
        }
        out.push_back(ListedNode{std::move(children[i]), std::move(names[i])});
    }
    return out;
}

std::optional<LocalNode> StreamingDrive::remoteChild(std::string_view folderNodeId,
                                                     std::string_view name) {
    if (std::optional<ListedNode> found = listedChild(folderNodeId, name))
        return std::move(found->node);
    return std::nullopt;
}

std::optional<StreamingDrive::ListedNode> StreamingDrive::listedChild(std::string_view folderNodeId,
                                                                      std::string_view name) {
    // SQLite folds only ASCII case: an ASCII name is first looked for
    // through the index on (parent_id, name COLLATE NOCASE). A sole match is
    // listed under its own name (see Mirror/NameClashes.h); none leaves only
    // a distinguishing name to look for.
    if (isASCII(name)) {
        std::vector<LocalNode> rows;
        try {
            rows = mirror_->queryNodes(
                " FROM nodes WHERE parent_id=? AND purged=0 AND deleted_at IS NULL AND "
                "name=? COLLATE NOCASE",
                {SQLiteDB::Value(folderNodeId), SQLiteDB::Value(name)}, /*keep=*/true);
        } catch (const SQLiteDB::DBError&) {
            // Counts as no row.
        }
        std::erase_if(rows, [](const LocalNode& row) { return !validName(row.name); });
        if (rows.size() == 1) {
            std::string listed = rows.front().name;
            return ListedNode{std::move(rows.front()), std::move(listed)};
        }
        if (rows.empty() && !mayBeDistinguished(name)) return std::nullopt;
    }
    // Other names, and clashes, by the names the listing shows.
    const std::string key = nameKey(name);
    for (ListedNode& child : listedChildren(std::string(folderNodeId))) {
        if (nameKey(child.name) == key) return std::move(child);
    }
    return std::nullopt;
}

StreamingDrive::Found StreamingDrive::lookup(std::string_view name, ItemID folderId) {
    std::shared_ptr<Item> folder = item(folderId);
    if (!folder->isDirectory) throw posixError(ENOTDIR);
    if (name == ".") return {folderId, "."};
    if (name == "..") {
        if (folderId == rootID) return {rootID, ".."};
        return {attributes(*folder).parent, ".."};
    }

    const std::string key = nameKey(name);
    bool unlinked = false;
    {
        std::lock_guard guard(lock_);
        if (auto dir = overlay_.find(folderId); dir != overlay_.end()) {
            if (auto entry = dir->second.find(key); entry != dir->second.end()) {
                if (auto it = items_.find(entry->second); it != items_.end())
                    return {it->first, it->second->name()};
            }
        }
        unlinked = folder->removed();
    }

    const Backing backing = folder->backing();
    if (backing.isRemote() && !unlinked) {
        if (std::optional<ListedNode> found = listedChild(backing.nodeId(), name)) {
            const LocalNode& node = found->node;
            std::shared_ptr<Item> child = itemFor(node, folderId);
            // A rename or move made on another device reaches the item
            // here, unless a step of its chain is changing its node right
            // now. The item keeps the node's own name.
            std::lock_guard guard(lock_);
            if (movedAwayHere(*child, folderId, key)) throw posixError(ENOENT);
            if (!child->inChain && child->backing() == Backing::remote(node.id)) {
                if (child->name() != node.name) child->setName(node.name);
                child->parent = folderId;
            }
            return {child->id, found->name};
        }
    }
    throw posixError(ENOENT);
}

DriveAttributes StreamingDrive::attributes(ItemID id) {
    return attributes(*item(id));
}

DriveAttributes StreamingDrive::attributes(const Item& item) {
    return attributes(item, nullptr, /*shows=*/false);
}

DriveAttributes StreamingDrive::shownAttributes(ItemID id) {
    return attributes(*item(id), nullptr, /*shows=*/true);
}

DriveAttributes StreamingDrive::attributes(const Item& item, const LocalNode* knownNode,
                                           bool shows) {
    auto ownFields = [&](bool localOnly) {
        std::lock_guard guard(lock_);
        return DriveAttributes{item.id,    item.parent, item.isDirectory, item.size,
                               item.mtime, item.ctime,  localOnly};
    };

    bool hasStaging = false;
    {
        std::lock_guard guard(lock_);
        hasStaging = item.hasStaging();
    }
    const Backing backing = item.backing();
    if (!backing.isRemote()) return ownFields(backing.kind() == Backing::Kind::local);

    // The row the caller read stands in for the mirror's, uncopied.
    std::optional<LocalNode> read;
    const LocalNode* node = knownNode && knownNode->id == backing.nodeId() ? knownNode : nullptr;
    if (!node) {
        read = mirror_->node(backing.nodeId());
        if (read) node = &*read;
    }
    bool unlinked = false;
    {
        std::lock_guard guard(lock_);
        unlinked = item.removed();
    }
    // An item removed through the disk keeps the attributes of its trashed node.
    if (node && !node->purged && (!node->isDeleted() || unlinked)) {
        DriveAttributes attrs{item.id,     0,           node->isFolder, node->size,
                              node->mtime, node->ctime, false};
        attrs.parent = item.id == rootID ? parentOfRootID : parentItemID(*node);
        std::lock_guard guard(lock_);
        if (hasStaging) {
            attrs.size = item.size;
            attrs.mtime = item.mtime;
        } else if (shows && !node->isFolder) {
            item.shown = PieceReader::Source::from(*node);
        }
        return attrs;
    }

    if (item.id == rootID) {
        std::lock_guard guard(lock_);
        return DriveAttributes{rootID, parentOfRootID, true, 0, item.mtime, item.ctime, false};
    }
    {
        std::lock_guard guard(lock_);
        if (!(hasStaging || item.removed() || item.openRead || item.openWrite))
            throw posixError(ENOENT);
    }
    return ownFields(false);
}

uint64_t StreamingDrive::directoryVersion(ItemID folderId) {
    std::shared_ptr<Item> folder;
    try {
        folder = item(folderId);
    } catch (const std::exception&) {
        return 1;
    }
    VersionHasher hasher;
    {
        std::lock_guard guard(lock_);
        auto it = dirGeneration_.find(folderId);
        hasher.add(it == dirGeneration_.end() ? 0 : it->second);
    }
    const Backing backing = folder->backing();
    if (backing.isRemote()) {
        uint64_t maxSeq = 0;
        uint64_t live = 0;
        try {
            auto rows = mirror_->db()->queryKept(
                "SELECT COALESCE(MAX(seq),0), SUM(CASE WHEN purged=0 AND deleted_at IS NULL "
                "THEN 1 ELSE 0 END) FROM nodes WHERE parent_id=?",
                {SQLiteDB::Value(backing.nodeId())}, [](const SQLiteDB::Row& r) {
                    return std::pair<uint64_t, uint64_t>(static_cast<uint64_t>(r.integer(0)),
                                                         static_cast<uint64_t>(r.integer(1)));
                });
            if (!rows.empty()) std::tie(maxSeq, live) = rows.front();
        } catch (const SQLiteDB::DBError&) {
            // Counts as 0 and 0.
        }
        hasher.add(maxSeq);
        hasher.add(live);
    }
    const uint64_t version = hasher.value();
    return version == 0 ? 1 : version;
}

std::vector<DriveEntry> StreamingDrive::entries(ItemID folderId) {
    std::shared_ptr<Item> folder = item(folderId);
    if (!folder->isDirectory) throw posixError(ENOTDIR);

    std::vector<std::pair<std::string, ItemID>> overlay;
    bool unlinked = false;
    {
        std::lock_guard guard(lock_);
        if (auto dir = overlay_.find(folderId); dir != overlay_.end())
            overlay.assign(dir->second.begin(), dir->second.end());
        unlinked = folder->removed();
    }

    // Each entry with its name key, sorted once at the end.
    std::vector<std::pair<std::string, DriveEntry>> keyed;
    const Backing backing = folder->backing();
    if (backing.isRemote() && !unlinked) {
        std::set<std::string> shadowed;
        for (const auto& entry : overlay) shadowed.insert(entry.first);
        appendMirrorEntries(backing.nodeId(), folderId, shadowed, keyed);
    }

    for (const auto& [key, id] : overlay) {
        std::shared_ptr<Item> child;
        {
            std::lock_guard guard(lock_);
            if (auto it = items_.find(id); it != items_.end()) child = it->second;
        }
        if (!child) continue;
        try {
            DriveAttributes attrs = attributes(*child);
            keyed.emplace_back(key, DriveEntry{child->name(), attrs});
        } catch (const std::exception&) {
            // An item whose attributes can't be had is left out.
        }
    }

    // Stable: equal keys keep mirror entries before overlay entries.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DriveEntry> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) out.push_back(std::move(entry.second));
    return out;
}

void StreamingDrive::appendMirrorEntries(const std::string& folderNodeId, ItemID folderId,
                                         const std::set<std::string>& shadowed,
                                         std::vector<std::pair<std::string, DriveEntry>>& out) {
    std::vector<ListedNode> children = listedChildren(folderNodeId);
    std::vector<std::string> keys;
    keys.reserve(children.size());
    for (const ListedNode& child : children) keys.push_back(nameKey(child.name));

    // One pass under the lock finds the items that stand for the children;
    // their attributes are read after it, as they ask the mirror.
    std::vector<std::shared_ptr<Item>> held(children.size());
    std::vector<bool> movedAway(children.size(), false);
    {
        std::lock_guard guard(lock_);
        for (std::size_t i = 0; i < children.size(); ++i) {
            held[i] = itemStandingFor(children[i].node);
            if (held[i]) movedAway[i] = movedAwayHere(*held[i], folderId, keys[i]);
        }
    }

    out.reserve(out.size() + children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
        const LocalNode& child = children[i].node;
        if (shadowed.count(keys[i]) || movedAway[i]) continue;
        if (held[i]) {
            try {
                // The row just read stands in for a second read of the node.
                DriveAttributes attrs = attributes(*held[i], &child, /*shows=*/false);
                out.emplace_back(std::move(keys[i]),
                                 DriveEntry{std::move(children[i].name), attrs});
                continue;
            } catch (const std::exception&) {
                // Described from its node below.
            }
        }
        DriveAttributes attrs{fileID(child.id), folderId,    child.isFolder, child.size,
                              child.mtime,      child.ctime, false};
        out.emplace_back(std::move(keys[i]), DriveEntry{std::move(children[i].name), attrs});
    }
}

bool StreamingDrive::exists(std::string_view name, const Item& folder) {
    {
        std::lock_guard guard(lock_);
        if (auto dir = overlay_.find(folder.id); dir != overlay_.end()) {
            if (auto entry = dir->second.find(nameKey(name));
                entry != dir->second.end() && items_.count(entry->second))
                return true;
        }
    }
    const Backing backing = folder.backing();
    if (!backing.isRemote()) return false;
    const std::string key = nameKey(name);
    // A row of an item that a running step of its chain shows under another
    // name or elsewhere is neither listed nor found here, yet it may end up
    // holding the name or leave it: the answer waits for that step. A few
    // rounds, as the item may begin another step meanwhile.
    for (int round = 0;; ++round) {
        const std::optional<LocalNode> node = remoteChild(backing.nodeId(), name);
        if (!node) return false;
        std::shared_ptr<Item> moving;
        {
            std::lock_guard guard(lock_);
            moving = itemStandingFor(*node);
            if (!moving || !movedAwayHere(*moving, folder.id, key)) return true;
        }
        if (round == 3) return true;
        ChainHold stepEnded(*this, std::move(moving));
    }
}

// ---- the overlay ----

void StreamingDrive::addToOverlay(const std::shared_ptr<Item>& item, ItemID dir) {
    std::lock_guard guard(lock_);
    overlay_[dir][nameKey(item->name())] = item->id;
    items_[item->id] = item;
    ++dirGeneration_[dir];
}

bool StreamingDrive::movedAwayHere(const Item& item, ItemID folderId,
                                   const std::string& key) const {
    return item.inChain &&
           (item.removed() || item.parent != folderId || nameKey(item.name()) != key);
}

void StreamingDrive::removeFromOverlay(const Item& item, ItemID dir) {
    std::lock_guard guard(lock_);
    if (auto it = overlay_.find(dir); it != overlay_.end()) {
        auto entry = it->second.find(nameKey(item.name()));
        if (entry != it->second.end() && entry->second == item.id) {
            it->second.erase(entry);
            if (it->second.empty()) overlay_.erase(it);
        }
    }
    ++dirGeneration_[dir];
}

void StreamingDrive::moveInOverlay(Item& item, ItemID from, ItemID to, const std::string& name) {
    std::lock_guard guard(lock_);
    if (auto it = overlay_.find(from); it != overlay_.end()) {
        auto entry = it->second.find(nameKey(item.name()));
        if (entry != it->second.end() && entry->second == item.id) it->second.erase(entry);
    }
    item.parent = to;
    item.setName(name);
    overlay_[to][nameKey(name)] = item.id;
    ++dirGeneration_[from];
    ++dirGeneration_[to];
}

void StreamingDrive::bump(ItemID dir) {
    std::lock_guard guard(lock_);
    ++dirGeneration_[dir];
}

}  // namespace hc
