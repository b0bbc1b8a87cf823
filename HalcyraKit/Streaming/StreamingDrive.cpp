/*
 * Builds the drive and keeps its table of items, the chains that order each item's changes, and
 * the engine that its service calls go through. make() creates the drive, then its folders, cache
 * and root item; later lookups turn a node into an item through completing_, byNode_ and items_,
 * in that order, and register a new item when none stands for it. A step that changes an item
 * holds a ChainHold, whose release clears what the step registered. engine() checks the session
 * file on each call and reuses the parsed session and the built engine while nothing changed. The
 * tables share lock_, while the engine's caches have engineMutex_.
 */
#include "Streaming/StreamingDrive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <limits>

#include "Crypto/EVP.h"
#include "Direct/DirectTransport.h"
#include "Engine/Engine.h"
#include "Engine/EngineError.h"
#include "Mirror/DriveMirror.h"
#include "Platform/CredentialStore.h"
#include "Platform/FileSystem.h"
#include "Session/SessionStore.h"
#include "Storage/HCPaths.h"
#include "Streaming/ChunkCache.h"
#include "Streaming/PieceReader.h"
#include "Streaming/StreamingSettings.h"
#include "Support/Clock.h"
#include "Support/Random.h"

namespace hc {

namespace fs = std::filesystem;

std::system_error posixError(int code) {
    return std::system_error(code, std::generic_category());
}

// ---- items ----

StreamingDrive::Item::Item(ItemID id, bool isDirectory, Backing backing, ItemID parent,
                           std::string name, int64_t mtime, int64_t ctime)
    : id(id),
      isDirectory(isDirectory),
      parent(parent),
      mtime(mtime),
      ctime(ctime),
      state_(backing.isRemote()                              ? State::synced
             : backing.kind() == Backing::Kind::pending ? State::fresh
                                                        : State::localOnly),
      backing_(std::move(backing)),
      name_(std::move(name)) {}

// Defines a getter that answers a copy and a setter, each locking the item for that one access.
// Two fields set one after the other are therefore not changed together: a reader may see the
// first new and the second old.
#define HC_ITEM_FIELD(Type, getter, setter, field)  \
    Type StreamingDrive::Item::getter() const {     \
        std::lock_guard guard(fieldLock_);          \
        return field;                               \
    }                                               \
    void StreamingDrive::Item::setter(Type value) { \
        std::lock_guard guard(fieldLock_);          \
        field = std::move(value);                   \
    }

// The answer is a copy that may be out of date once the lock is gone. A caller that asks for
// state() and then backing() takes the lock twice, so a transition can fall between the two.
StreamingDrive::State StreamingDrive::Item::state() const {
    std::lock_guard guard(fieldLock_);
    return state_;
}

StreamingDrive::Backing StreamingDrive::Item::backing() const {
    std::lock_guard guard(fieldLock_);
    return backing_;
}

void StreamingDrive::Item::becomeLocalOnly() {
    std::lock_guard guard(fieldLock_);
    assert(state_ == State::fresh);
    state_ = State::localOnly;
    backing_ = Backing::local();
    // Without this, a later return to the synced tree through becomeFresh() would still aim the
    // upload at the node the item once stood in for.
    replaceNodeId_.reset();
}

void StreamingDrive::Item::becomeFresh() {
    std::lock_guard guard(fieldLock_);
    assert(state_ == State::localOnly);
    state_ = State::fresh;
    backing_ = Backing::pending();
}

void StreamingDrive::Item::bindTo(std::string nodeId) {
    std::lock_guard guard(fieldLock_);
    assert(state_ != State::localOnly);
    // Only a fresh item changes state here. A synced one just gets another node, and a removed one
    // stays removed although its backing now names the node.
    if (state_ == State::fresh) state_ = State::synced;
    backing_ = Backing::remote(std::move(nodeId));
    replaceNodeId_.reset();
}

void StreamingDrive::Item::markRemoved() {
    std::lock_guard guard(fieldLock_);
    assert(state_ != State::removed);
    state_ = State::removed;
}

HC_ITEM_FIELD(std::string, name, setName, name_)
HC_ITEM_FIELD(std::optional<fs::path>, staging, setStaging, staging_)
HC_ITEM_FIELD(std::optional<std::string>, stagingKey, setStagingKey, stagingKey_)
HC_ITEM_FIELD(std::optional<std::string>, baseContentId, setBaseContentId, baseContentId_)
HC_ITEM_FIELD(std::optional<std::string>, replaceNodeId, setReplaceNodeId, replaceNodeId_)
HC_ITEM_FIELD(std::optional<PieceReader::Source>, snapshot, setSnapshot, snapshot_)

#undef HC_ITEM_FIELD

bool StreamingDrive::Item::hasStaging() const {
    std::lock_guard guard(fieldLock_);
    return staging_.has_value();
}

// ---- the items' chains ----

namespace {

// The ids of the chains the calling thread holds, in the order taken; kept
// to check the one ordering rule between chains in debug builds.
thread_local std::vector<StreamingDrive::ItemID> chainsHeld;

}  // namespace

// Either item may be null, which leaves it out. With takeNow false the hold only remembers its
// items, and take() can be called later, from an upload's hook for example.
StreamingDrive::ChainHold::ChainHold(StreamingDrive& drive, std::shared_ptr<Item> first,
                                     std::shared_ptr<Item> second, bool takeNow)
    : drive_(drive) {
    if (first) items_.push_back(std::move(first));
    // The same item given twice is kept once, as taking its chain a second time would wait for the
    // hold itself.
    if (second && (items_.empty() || second != items_.front())) items_.push_back(std::move(second));
    // Sorting here lets callers pass the items in whichever order suits them: ids 40 and 17 are
    // taken as 17, then 40.
    std::sort(items_.begin(), items_.end(),
              [](const auto& a, const auto& b) { return a->id < b->id; });
    if (takeNow) take();
}

StreamingDrive::ChainHold::~ChainHold() {
    release();
}

void StreamingDrive::ChainHold::take() {
    // A second take() does nothing, so a step can call it without knowing whether the chains are
    // held already.
    if (held_) return;
    for (const std::shared_ptr<Item>& item : items_) {
        // Chains are taken in rising id order, never one a thread holds
        // already: two steps that each hold one chain and want the other's
        // could otherwise wait for each other for ever.
        assert(std::all_of(chainsHeld.begin(), chainsHeld.end(),
                           [&](ItemID held) { return held < item->id; }));
        // The chain is waited for before lock_ is taken, as the wait may last for another step's
        // service call. The guard on lock_ below ends with each turn of the loop, so it is not
        // held while waiting for the second chain.
        item->chain.acquire();
        chainsHeld.push_back(item->id);
        std::lock_guard guard(drive_.lock_);
        item->inChain = true;
    }
    held_ = true;
}

void StreamingDrive::ChainHold::release() {
    // Makes an early release() and the destructor's work together: whichever comes second finds
    // nothing to do.
    if (!held_) return;
    held_ = false;
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        {
            // The flag and the registrations are cleared while the chain is still held. After the
            // chain is free, the next step may have set them for itself, and this would wipe them
            // out.
            std::lock_guard guard(drive_.lock_);
            (*it)->inChain = false;
            // An entry goes only while it still names this item. completingAs() overwrites, so
            // another item's upload of the same content id may have taken the entry over, and that
            // one has to stay.
            for (const std::string& contentId : (*it)->completing) {
                if (auto entry = drive_.completing_.find(contentId);
                    entry != drive_.completing_.end() && entry->second == (*it)->id)
                    drive_.completing_.erase(entry);
            }
            (*it)->completing.clear();
        }
        // The list belongs to the calling thread, so a hold should be released on the thread that
        // took it. Otherwise the id stays in the taking thread's list and can trip the assertion
        // in take() later.
        std::erase(chainsHeld, (*it)->id);
        (*it)->chain.release();
    }
}

// ---- ids ----

StreamingDrive::ItemID StreamingDrive::fileID(std::string_view nodeId) {
    // The root keeps its fixed id instead of one made from the digest of its node id.
    if (nodeId == rootNodeId) return rootID;
    uint8_t digest[32];
    evp::sha256({reinterpret_cast<const uint8_t*>(nodeId.data()), nodeId.size()}, digest);
    uint64_t prefix = 0;
    // The first byte ends up highest: a digest that starts 01 02 03 04 05 06 07 08 gives
    // 0x0102030405060708, on a machine of either byte order.
    for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | digest[i];
    return naturalID(prefix);
}

// A prefix of 0x8000000000000003 loses its top bit, becomes 3 and is raised to 19, so no node gets
// the root's id 2. Two prefixes can give the same id, 3 and 19 for example; itemFor() then falls
// back to a random one.
StreamingDrive::ItemID StreamingDrive::naturalID(uint64_t digestPrefix) {
    const ItemID value = digestPrefix & 0x7FFF'FFFF'FFFF'FFFFull;
    return value < lowestItemID ? value | lowestItemID : value;
}

StreamingDrive::ItemID StreamingDrive::randomID() {
    // Uniform below 2^63 - 16 by rejection, so that no value is favoured.
    constexpr uint64_t bound = 0x7FFF'FFFF'FFFF'FFF0ull;
    // The largest multiple of bound that fits 64 bits: the remainder is 31, which leaves 2^64 -
    // 32, twice the bound. Only the top 32 draws are thrown away.
    constexpr uint64_t usable =
        std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
    uint64_t draw = 0;
    do {
        if (random_) {
            // A source given in the options must sooner or later answer a value below `usable`, or
            // the loop does not end.
            draw = random_();
        } else {
            randomBytes(&draw, sizeof draw);
        }
    } while (draw >= usable);
    // The remainder plus 16 lies between 16 and 2^63 - 1, so the top bit is still free to set.
    // That bit keeps these ids apart from the natural ones, which have it cleared.
    return (draw % bound + lowestItemID) | 0x8000'0000'0000'0000ull;
}

std::shared_ptr<StreamingDrive::Item> StreamingDrive::item(ItemID id) {
    std::string ghostNode;
    {
        // The lock covers the table lookups only and is let go before the mirror is read below,
        // which must not happen under it.
        std::lock_guard guard(lock_);
        if (auto it = items_.find(id); it != items_.end()) return it->second;
        auto ghost = ghosts_.find(id);
        if (ghost == ghosts_.end()) throw posixError(ESTALE);
        ghostNode = ghost->second;
    }
    // A reclaimed remote item comes back while its node exists (trashed counts).
    std::optional<LocalNode> node = mirror_->node(ghostNode);
    if (!node || node->purged) throw posixError(ESTALE);

    // Another thread may have brought the same item back while the mirror was read. Its item is
    // returned then, so that one id does not stand for two objects.
    std::lock_guard guard(lock_);
    if (auto it = items_.find(id); it != items_.end()) return it->second;
    auto made = std::make_shared<Item>(id, node->isFolder, Backing::remote(node->id),
                                       parentItemID(*node), node->name, node->mtime, node->ctime);
    made->size = node->size;
    items_[id] = made;
    // An existing entry is kept, as the node may have been given another item since this id became
    // a ghost.
    byNode_.try_emplace(node->id, id);
    return made;
}

// item() calls this with lock_ already held, which works because that mutex is recursive. A parent
// that has no item yet is answered by its natural id, without making an item for it.
StreamingDrive::ItemID StreamingDrive::parentItemID(const LocalNode& node) {
    if (!node.parentId) return rootID;
    std::lock_guard guard(lock_);
    if (auto it = byNode_.find(*node.parentId); it != byNode_.end()) return it->second;
    return fileID(*node.parentId);
}

std::shared_ptr<StreamingDrive::Item> StreamingDrive::itemFor(const LocalNode& node,
                                                              ItemID parent) {
    // Held from the lookup to the registration, so two threads that list the same node at once end
    // up with one item between them.
    std::lock_guard guard(lock_);
    if (std::shared_ptr<Item> standing = itemStandingFor(node)) return standing;
    ItemID id = fileID(node.id);
    if (items_.count(id)) id = randomID();
    auto made = std::make_shared<Item>(id, node.isFolder, Backing::remote(node.id), parent,
                                       node.name, node.mtime, node.ctime);
    made->size = node.size;
    items_[id] = made;
    // Overwrites on purpose, unlike item(): byNode_ may still name an id that is no longer in
    // items_, which itemStandingFor() treats as no item.
    byNode_[node.id] = id;
    return made;
}

// The content id is written down twice: in the drive's table for lookups, and in the item's own
// list so that ChainHold::release() knows what to take back.
void StreamingDrive::completingAs(Item& item, const std::string& contentId) {
    std::lock_guard guard(lock_);
    assert(item.inChain);
    completing_[contentId] = item.id;
    item.completing.push_back(contentId);
}

std::shared_ptr<StreamingDrive::Item> StreamingDrive::itemStandingFor(
    const LocalNode& node) const {
    // A node an upload is completing is that upload's item's, bound or not
    // yet, whichever item the node stood for before.
    if (std::shared_ptr<Item> completing = completingItem(node)) return completing;
    if (auto known = byNode_.find(node.id); known != byNode_.end()) {
        if (auto it = items_.find(known->second); it != items_.end()) return it->second;
    }
    return nullptr;
}

std::shared_ptr<StreamingDrive::Item> StreamingDrive::completingItem(const LocalNode& node) const {
    // The match is by content id because the upload registers before its node has an id. A row
    // without a content id therefore cannot match.
    if (!node.contentId) return nullptr;
    auto entry = completing_.find(*node.contentId);
    if (entry == completing_.end()) return nullptr;
    auto it = items_.find(entry->second);
    return it == items_.end() ? nullptr : it->second;
}

std::optional<std::string> StreamingDrive::nodeId(ItemID id) {
    std::lock_guard guard(lock_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    Backing backing = it->second->backing();
    if (!backing.isRemote()) return std::nullopt;
    return backing.nodeId();
}

// ---- construction ----

StreamingDrive::StreamingDrive(fs::path dataDir, std::shared_ptr<DriveMirror> mirror,
                               SteadyClock clock, std::shared_ptr<FileSystem> files,
                               std::shared_ptr<DriveService> service)
    : dataDir_(std::move(dataDir)),
      mirror_(std::move(mirror)),
      clock_(clock ? std::move(clock)
                   : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      // The POSIX layer lives as long as the process: held, never owned.
      files_(files ? std::move(files)
                   : std::shared_ptr<FileSystem>(&posixFileSystem(), [](FileSystem*) {})),
      service_(std::move(service)) {}

StreamingDrive::~StreamingDrive() {
    // A loop holds the drive only during a pass, so it is either pausing
    // (and ends at once) or it is this very thread, which must not join itself.
    replacedLoops_.push_back(std::move(background_));
    for (std::jthread& loop : replacedLoops_) {
        // Skips a loop that was never started or has been moved from, as joining it would throw.
        if (!loop.joinable()) continue;
        loop.request_stop();
        if (loop.get_id() == std::this_thread::get_id()) {
            loop.detach();
        } else {
            loop.join();
        }
    }
}

std::shared_ptr<StreamingDrive> StreamingDrive::make(const fs::path& dataDir, Options options) {
    std::shared_ptr<DriveMirror> mirror = options.mirror;
    if (!mirror)
        mirror = std::make_shared<DriveMirror>(dataDir / "drive.sqlite",
                                               SQLiteDB::WhenNoRoom::holdAlone);

    // The drive must be owned by a shared_ptr before setUpCache() runs: weak_from_this() gives an
    // empty pointer until then, and the reader would answer every request for the engine as
    // cancelled.
    std::shared_ptr<StreamingDrive> drive(
        new StreamingDrive(dataDir, std::move(mirror), std::move(options.clock),
                           std::move(options.files), std::move(options.service)));
    const fs::path fsDir = HCPaths::ensure(dataDir / "fs");
    drive->stagingDir_ = HCPaths::ensure(fsDir / "staging");
    drive->outboxDir_ = HCPaths::ensure(fsDir / "outbox");
    drive->localDir_ = HCPaths::ensure(fsDir / "local");
    drive->pool_ = std::move(options.pool);
    drive->backgroundThread_ = options.backgroundThread;
    drive->random_ = std::move(options.random);
    drive->runnerClaimed_ = std::move(options.runnerClaimed);
    drive->setUpCache(options.cacheLimitBytes);

    const int64_t now = Clock::nowMs();
    auto root = std::make_shared<Item>(rootID, true, Backing::remote(std::string(rootNodeId)),
                                       parentOfRootID, std::string(rootName), now, now);
    // The root goes into both tables, so that it is found by its id and also as the parent of
    // nodes that name the root node.
    drive->items_[rootID] = root;
    drive->byNode_[std::string(rootNodeId)] = rootID;
    return drive;
}

void StreamingDrive::setUpCache(std::optional<int64_t> limitBytes) {
    // Only a missing limit falls back to the settings; a given one is used as it is, even 0.
    cacheLimitBytes_ = limitBytes ? *limitBytes : configuredCacheLimitBytes();
    cache_ = ChunkCache::create(HCPaths::ensure(dataDir_ / "fs" / "cache"), cacheLimitBytes_, {},
                                *files_);
    // Captures the mirror, not the drive. The drive owns the cache, so a shared pointer to the
    // drive in this callback would keep both alive for ever.
    cache_->setPinnedContentIds(
        [mirror = mirror_] { return StreamingDrive::pinnedContentIds(*mirror); });
    cache_->setKeepFree(dataFolderReserveBytes);
    // The reader refers to the drive without keeping it alive; once the drive
    // is gone its reads end as cancelled.
    reader_ = PieceReader::create(cache_, [weak = weak_from_this()] {
        std::shared_ptr<StreamingDrive> drive = weak.lock();
        if (!drive) throw EngineError::cancelled();
        return drive->engine();
    });
}

void StreamingDrive::forgetReader() {
    if (reader_) reader_->forget();
}

int64_t StreamingDrive::configuredCacheLimitBytes() {
    return StreamingSettingsStore::load().cacheLimitBytes();
}

void StreamingDrive::setOnChange(std::function<void()> onChange) {
    std::lock_guard guard(callbackMutex_);
    onChange_ = std::move(onChange);
}

void StreamingDrive::onChange() const {
    std::function<void()> f;
    {
        std::lock_guard guard(callbackMutex_);
        // The callback is copied and then called without the mutex, so it may itself call
        // setOnChange() or log(). One that was just replaced can still run once more on another
        // thread.
        f = onChange_;
    }
    if (f) f();
}

void StreamingDrive::setLog(std::function<void(const std::string&)> log) {
    std::lock_guard guard(callbackMutex_);
    log_ = std::move(log);
}

void StreamingDrive::log(const std::string& line) const {
    std::function<void(const std::string&)> f;
    {
        std::lock_guard guard(callbackMutex_);
        f = log_;
    }
    if (!f) return;
    // Error texts may quote a signed storage address (a credential until it
    // expires) or, after their first line, an answer's headers and body: a
    // line keeps its first line only, with every address cut before its query.
    const std::string_view first = std::string_view(line).substr(0, line.find_first_of("\r\n"));
    // Without a line break the search answers npos and the whole line is kept; "failed\r\nHeader:
    // x" is logged as "failed".
    f(DirectTransport::redactURLs(first));
}

// ---- the engine ----

namespace {

int64_t nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::shared_ptr<DriveService> StreamingDrive::engine() {
    if (service_) return service_;
    std::unique_lock guard(engineMutex_);

    struct stat st {};
    const fs::path sessionFile = dataDir_ / "session.json";
    // Signed out: the engine goes, its key stays (a sign-in with the same
    // secrets builds a fresh engine anyway, as the cached one is gone).
    auto signedOut = [&] {
        // Clearing the stamp makes the next call read the session afresh. The mutex is released
        // before the reader is told, because the reader's own callback leads back into engine(),
        // which takes it.
        sessionStamp_.reset();
        cachedSession_.reset();
        cachedEngine_.reset();
        guard.unlock();
        forgetReader();
        return EngineError::signedOut();
    };
    // The file is looked at before it is read. Should it be rewritten in between, the new session
    // is kept under the old stamp, and the next call sees a difference and reads it again.
    if (::stat(sessionFile.c_str(), &st) != 0) throw signedOut();
    const SessionFileStamp stamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                 nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
                                 static_cast<int64_t>(st.st_size)};

    // The stamp includes the change time, so a rewrite that leaves size and modification time
    // alike still counts as a new version.
    if (!sessionStamp_ || *sessionStamp_ != stamp) {
        // Read without holding the drive's lock: asking the Secret Service is
        // a D-Bus round trip that a locked or stuck keyring can hold up.
        std::optional<StoredSession> session;
        try {
            session = SessionStore::loadFrom(dataDir_);
        } catch (const CredentialStoreError& e) {
            // Nothing is cached, so the next call asks the store again.
            guard.unlock();
            forgetReader();
            if (e.reason() == CredentialStoreError::Reason::locked) throw EngineError::locked();
            // No store to read the secrets from: as unreadable as no session.
            throw EngineError::signedOut();
        }
        if (!session) throw signedOut();
        // Set only after a successful load. After a failure the old stamp stays and still differs
        // from the file's, so the next call comes back here.
        sessionStamp_ = stamp;
        cachedSession_ = std::move(session);
    }

    // The session and its stamp stay cached, so further calls answer locked without asking the
    // credential store until the file changes.
    if (!cachedSession_->masterKey) {
        guard.unlock();
        forgetReader();
        throw EngineError::locked();
    }
    const std::string key = cachedSession_->token + *cachedSession_->masterKey;
    if (cachedEngine_ && cachedEngineKey_ == key) return cachedEngine_;

    // If building throws, the cached engine and its key are still the earlier ones, and the next
    // call tries again.
    auto built = std::make_shared<Engine>(*cachedSession_, mirror_);
    // After a sign-out the reader has forgotten already; the same secrets
    // again need no second forget.
    const bool keyChanged = cachedEngineKey_.has_value() && *cachedEngineKey_ != key;
    // The key is compared before it is replaced here. The first build has no earlier key and
    // forgets nothing; going from one key to another does, also with a sign-out in between.
    cachedEngine_ = built;
    cachedEngineKey_ = key;
    guard.unlock();
    if (keyChanged) forgetReader();
    return built;
}

// ---- pinned content, account, outbox ----

std::set<std::string> StreamingDrive::pinnedContentIds(const DriveMirror& mirror) {
    // A set, so content reached twice, through a pinned file inside a pinned folder for instance,
    // is listed once.
    std::set<std::string> ids;
    for (const std::string& id : mirror.pinnedIds()) {
        std::optional<LocalNode> node = mirror.node(id);
        if (!node || node->isDeleted() || node->purged) continue;
        if (!node->isFolder) {
            if (node->contentId) ids.insert(*node->contentId);
            continue;
        }
        for (const LocalNode& below : mirror.descendants(node->id)) {
            if (!below.isFolder && below.contentId) ids.insert(*below.contentId);
        }
    }
    return ids;
}

void StreamingDrive::refreshAccount() {
    try {
        // The engine and the account are fetched before lock_ is taken, as both may wait on the
        // network or the keyring. A failure skips the assignment and leaves the earlier account in
        // place.
        std::shared_ptr<DriveService> current = engine();
        Account account = current->account();
        std::lock_guard guard(lock_);
        account_ = std::move(account);
    } catch (const std::exception& e) {
        log(std::string("account refresh failed: ") + e.what());
    }
}

std::optional<Account> StreamingDrive::currentAccount() const {
    std::lock_guard guard(lock_);
    return account_;
}

bool StreamingDrive::hasUploadsInFlight() const {
    return uploadsInFlight() > 0;
}

size_t StreamingDrive::uploadsInFlight() const {
    size_t count = 0;
    std::error_code ec;
    // Errors end the count instead of throwing: a folder that cannot be opened counts as 0, and
    // one that fails midway gives what was counted so far.
    for (fs::directory_iterator it(outboxDir_, ec), end; !ec && it != end; it.increment(ec)) {
        // A snapshot is a data file with a manifest beside it, so counting manifests alone counts
        // each snapshot once.
        if (it->path().extension() == ".json") ++count;
    }
    return count;
}

}  // namespace hc
