/*
 * Answers the host's questions about items, pages and changes from the local mirror, bringing it
 * up to date through the engine first where needed. Requests that need a session go through
 * engine(), which reads the stored session anew and reuses the engine while that session is
 * unchanged. Listings and change sets then read the mirror and wrap its nodes as HCItem. An anchor
 * pairs the mirror's epoch with its highest seq, so a later changes() can tell whether it still
 * continues the same mirror. Hooks and the cached engine have separate locks.
 */
#include "FileProviderSupport/HCProvider.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "Crypto/HCCrypto.h"
#include "Engine/EngineError.h"
#include "Platform/HCNotify.h"
#include "Session/SessionStore.h"
#include "Support/UUID.h"

namespace hc {

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// offset + limit, the largest int64 when that overflows.
int64_t saturatedEnd(int64_t offset, int64_t limit) {
    // The test subtracts so that it can't overflow itself, which needs an offset of at least 0.
    // With offset 100 and the largest limit, the sum would overflow and the largest int64 is
    // returned.
    return limit > kMaxInt64 - offset ? kMaxInt64 : offset + limit;
}

// The cache key of a session: a digest, so no second plaintext copy of the
// token or the master key stays in memory beside the engine's.
std::string sessionDigest(const StoredSession& session) {
    std::string material = session.token;
    material.push_back('\0');
    if (session.masterKey) {
        // The mark keeps a session with an empty master key apart from one with none.
        material.push_back('1');
        material += *session.masterKey;
    }
    std::string digest = sha256Hex(byteSpan(material));
    std::fill(material.begin(), material.end(), '\0');
    return digest;
}

}  // namespace

HCProvider::HCProvider(std::shared_ptr<DriveMirror> mirror, TemporaryDirectory temporaryDirectory,
                       ProviderEngineFactory engineFactory)
    : mirror_(std::move(mirror)), engineFactory_(std::move(engineFactory)) {
    hooks_.temporaryDirectory = std::move(temporaryDirectory);
}

template <class F>
void HCProvider::setHook(F Hooks::*member, F hook) {
    std::lock_guard lock(hookMutex_);
    hooks_.*member = std::move(hook);
}

void HCProvider::setTemporaryDirectory(TemporaryDirectory hook) {
    setHook(&Hooks::temporaryDirectory, std::move(hook));
}
void HCProvider::setSignal(Signal hook) {
    setHook(&Hooks::signal, std::move(hook));
}
void HCProvider::setRequestDownload(NodeHook hook) {
    setHook(&Hooks::requestDownload, std::move(hook));
}
void HCProvider::setEvict(NodeHook hook) {
    setHook(&Hooks::evict, std::move(hook));
}
void HCProvider::setCopyText(CopyText hook) {
    setHook(&Hooks::copyText, std::move(hook));
}

// Hands out a copy, so hooks run without the lock and may call a setter without deadlock. A hook
// replaced meanwhile can still run once from an older copy.
HCProvider::Hooks HCProvider::hooks() const {
    std::lock_guard lock(hookMutex_);
    return hooks_;
}

void HCProvider::signal() {
    if (Signal hook = hooks().signal) hook();
}

std::filesystem::path HCProvider::newTemporaryFile() {
    TemporaryDirectory folder = hooks().temporaryDirectory;
    return folder() / makeUUID();
}

// The lock is held from loading the session to storing the engine, so parallel callers can't build
// two engines for one session. Callers still holding an earlier engine keep it alive through their
// own pointer.
std::shared_ptr<ProviderEngine> HCProvider::engine() {
    std::lock_guard lock(engineMutex_);
    std::optional<StoredSession> session = SessionStore::load();
    if (!session) {
        cachedEngine_.reset();
        throw EngineError::signedOut();
    }
    std::string digest = sessionDigest(*session);
    if (cachedEngine_ && cachedSessionDigest_ == digest) return cachedEngine_;
    std::shared_ptr<ProviderEngine> built = engineFactory_(*session, mirror_);
    // Stored only after the factory has succeeded: if it throws, the earlier engine and its digest
    // still belong together.
    cachedEngine_ = built;
    cachedSessionDigest_ = std::move(digest);
    return built;
}

std::string HCProvider::parentNodeId(const ItemIdentifier& parent) {
    if (parent == ItemContainer::trash)
        throw ProviderError(ProviderError::providerDomain, ProviderError::cannotSynchronize);
    // The working set has no node id, so it counts as the root here.
    return HCItem::nodeId(parent).value_or(std::string(DriveMirror::rootId));
}

HCItem HCProvider::item(const ItemIdentifier& identifier) {
    std::optional<std::string> id = HCItem::nodeId(identifier);
    if (!id) throw ProviderError(ProviderError::providerDomain, ProviderError::noSuchItem);
    std::shared_ptr<ProviderEngine> eng = engine();
    // A node the mirror already knows is answered without a sync. engine() has run by then, so a
    // missing session is an error even for a known node.
    if (!mirror_->node(*id)) eng->sync();
    std::optional<LocalNode> node = mirror_->node(*id);
    if (!node || node->purged) throw ProviderError::nonExistentItem(identifier);
    return HCItem(std::move(*node), *mirror_);
}

HCProvider::Page HCProvider::items(const ItemIdentifier& container, int64_t offset, int64_t limit) {
    offset = std::max<int64_t>(offset, 0);
    limit = std::max<int64_t>(limit, 0);
    std::shared_ptr<ProviderEngine> eng = engine();
    // Only the first page syncs; later ones read the mirror as it stands.
    if (offset == 0) eng->sync();
    const HCItem::Context context(*mirror_);
    const int64_t end = saturatedEnd(offset, limit);

    std::vector<LocalNode> nodes;
    Page page;
    // Live nodes and trash heads are paged as one sequence, live first. With 5 live, 3 in the
    // trash, offset 4 and limit 3, stop is 7: one live node from offset 4, then trash entries 0
    // and 1, and hasMore is true.
    if (container == ItemContainer::workingSet) {
        const int64_t live = mirror_->liveCount();
        std::vector<LocalNode> trash = mirror_->trashRoots();
        const int64_t total = live + static_cast<int64_t>(trash.size());
        const int64_t stop = std::min(end, total);
        // Without this test an offset past the end would give a reversed trash range: offset 9 in
        // that example makes first 4 and last 3.
        if (offset < stop) {
            if (offset < live) nodes = mirror_->allLive(std::min(live, stop) - offset, offset);
            if (live < stop) {
                const auto first = static_cast<std::size_t>(std::max<int64_t>(offset - live, 0));
                const auto last = static_cast<std::size_t>(stop - live);
                nodes.insert(nodes.end(), std::make_move_iterator(trash.begin() + first),
                             std::make_move_iterator(trash.begin() + last));
            }
        }
        page.hasMore = stop < total;
    } else {
        std::vector<LocalNode> list;
        if (container == ItemContainer::trash) {
            list = mirror_->trashRoots();
        } else {
            const std::string id = HCItem::nodeId(container).value_or("");
            std::optional<LocalNode> folder = mirror_->node(id);
            if (!folder) throw ProviderError::nonExistentItem(container);
            if (folder->isFolder) {
                list = mirror_->children(id, folder->isDeleted());
                // In a trashed folder only children with the folder's own deletedAt are listed:
                // for a folder deleted at 500, a child with 500 stays and one with 300 is dropped.
                if (folder->isDeleted())
                    std::erase_if(list, [&](const LocalNode& child) {
                        return child.deletedAt != folder->deletedAt;
                    });
            }
        }
        const auto count = static_cast<int64_t>(list.size());
        const int64_t stop = std::min(end, count);
        for (int64_t i = offset; i < stop; ++i)
            nodes.push_back(std::move(list[static_cast<std::size_t>(i)]));
        page.hasMore = end < count;
    }
    page.items.reserve(nodes.size());
    for (LocalNode& node : nodes) page.items.emplace_back(std::move(node), *mirror_, &context);
    return page;
}

std::vector<HCItem> HCProvider::items(const ItemIdentifier& container) {
    return items(container, 0, kMaxInt64).items;
}

std::string HCProvider::epoch() const {
    // Resetting the mirror empties its meta table, so the next reader makes
    // a new epoch; of two processes racing here the first insert wins.
    if (std::optional<std::string> stored = mirror_->meta(epochMetaKey)) return *stored;
    try {
        mirror_->db()->run("INSERT OR IGNORE INTO meta(key,value) VALUES(?,?)",
                           {SQLiteDB::Value(epochMetaKey), SQLiteDB::Value(makeUUID())});
    } catch (const SQLiteDB::DBError&) {
    }
    // Read back instead of returning the UUID made above, since another process's insert may have
    // won.
    return mirror_->meta(epochMetaKey).value_or("");
}

HCProvider::ChangeSet HCProvider::changes(const Anchor& since) {
    engine()->sync();
    // Taken before the changes are read: a node changed in between may be reported twice, but
    // isn't skipped by the next call.
    const Anchor now{epoch(), mirror_->maxSeq()};
    // A mirror at seq 80 can't continue an anchor at 120, even within one epoch.
    if (since.epoch != now.epoch || now.seq < since.seq) throw AnchorError();
    ChangeSet set;
    set.anchor = now;
    // One context for the whole set: asking the mirror for each item's pin
    // and link would read every saved link once per item.
    const HCItem::Context context(*mirror_);
    for (LocalNode& node : mirror_->changed(since.seq)) {
        if (node.purged) {
            // Trashed nodes that aren't purged go out as updates; a purged root is left out
            // altogether.
            if (!node.isRoot()) set.deleted.push_back(HCItem::identifier(node.id));
        } else {
            set.updated.emplace_back(std::move(node), *mirror_, &context);
        }
    }
    return set;
}

// Unlike changes(), this tolerates a missing session or failed sync and answers from the mirror as
// it is.
HCProvider::Anchor HCProvider::currentAnchor() {
    try {
        std::shared_ptr<ProviderEngine> eng = engine();
        try {
            eng->sync();
        } catch (const std::exception&) {
        }
    } catch (const std::exception&) {
    }
    return {epoch(), mirror_->maxSeq()};
}

void HCProvider::showToast(const std::string& text) {
    // Stored before the post, so that a woken listener finds the new text. There is one slot: a
    // later toast replaces an unread one.
    mirror_->setMeta("toast", text);
    HCNotify::post(HCNotify::toast);
}

int64_t providerFileSize(const std::filesystem::path& file) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    // A failed lookup also gives 0, so callers can't tell it from an empty file.
    if (error || size > static_cast<std::uintmax_t>(kMaxInt64)) return 0;
    return static_cast<int64_t>(size);
}

}  // namespace hc
