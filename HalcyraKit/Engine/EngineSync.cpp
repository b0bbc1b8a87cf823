// Pulling the change feed into the mirror, and recording single nodes.

#include <algorithm>
#include <exception>
#include <utility>

#include "Engine/Engine.h"
#include "Mirror/NameRepair.h"
#include "Platform/HCNotify.h"

namespace hc {

namespace {

// The name a node is stored under: the root's fixed name, the opened name, or
// the stand-in for a name that can't be opened; repaired in every case. The
// mirror's own apply stores names the same way.
std::string openedName(const RemoteNode& remote, const KeyRing& keys) {
    if (remote.id == DriveMirror::rootId || !remote.parentId)
        return std::string(DriveMirror::rootName);
    try {
        return repairName(keys.decryptName(remote.nameEnc));
    } catch (const std::exception&) {
        return repairName(unreadableItemName(remote.id));
    }
}

LocalNode localNode(const RemoteNode& r, const KeyRing& keys) {
    LocalNode n;
    n.id = r.id;
    n.parentId = r.parentId;
    n.isFolder = r.isFolder();
    n.name = openedName(r, keys);
    n.nameTag = r.nameTag;
    n.size = r.size;
    n.encSize = r.encSize;
    n.contentId = r.contentId;
    n.wrappedKey = r.wrappedKey;
    n.version = r.version;
    n.mtime = r.mtime;
    n.ctime = r.ctime;
    n.deletedAt = r.deletedAt;
    n.purged = r.purged;
    n.seq = r.seq;
    return n;
}

}  // namespace

std::vector<LocalNode> Engine::applyForAccount(const std::vector<RemoteNode>& nodes,
                                               std::optional<int64_t> cursor) {
    // Names are opened before the write lock is taken, so the other process
    // waits only for the statements themselves.
    std::vector<LocalNode> result;
    result.reserve(nodes.size());
    for (const RemoteNode& remote : nodes) result.push_back(localNode(remote, keys_));

    // The account check and the writes share one transaction: another
    // process's reset either happened before it (and is seen here) or waits
    // for it to commit (and then empties what it wrote).
    mirror_->db()->transaction([&] {
        if (mirror_->storedAccountIdChecked() != session_.accountId) throw EngineError::signedOut();
        for (const LocalNode& node : result) mirror_->upsert(node);
        if (cursor) mirror_->setCursor(*cursor);
    });
    return result;
}

int64_t Engine::sync() {
    AsyncLock::Guard guard(syncLock_);
    int64_t cursor = mirror_->cursor();
    int64_t total = 0;
    for (int64_t pages = 0; pages < maxPagesPerSync;) {
        APIClient::Changes page = api_->changes(cursor, pageLimit);
        ++pages;
        // A page never takes the cursor back.
        cursor = std::max(cursor, page.cursor);
        applyForAccount(page.nodes, cursor);
        total += static_cast<int64_t>(page.nodes.size());
        if (!page.more) break;
    }
    if (total > 0) HCNotify::post(HCNotify::tree);
    return total;
}

bool Engine::hasRemoteChanges() {
    return !api_->changes(mirror_->cursor(), 1).nodes.empty();
}

LocalNode Engine::applyOne(const RemoteNode& node) {
    LocalNode row = std::move(applyForAccount({node}, std::nullopt).front());
    HCNotify::post(HCNotify::tree);
    return row;
}

}  // namespace hc
