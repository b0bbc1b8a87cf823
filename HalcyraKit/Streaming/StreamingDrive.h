#pragma once

// The streaming drive: the file tree behind the mounted disk.
//
// It lays the remote tree of the local mirror and an overlay of items that
// exist only on this computer over one table of items, each named by an
// unsigned 64-bit item id that the file-system daemon hands back on every
// call. The daemon only translates kernel requests into calls of this class;
// every decision about names, ids, attributes and error numbers is made here.
//
// Item ids:
//  - the root is rootID (2); the parent reported for it is parentOfRootID (1);
//    no other item has an id below 16;
//  - a remote node's natural id is fileID(nodeId): the first 8 bytes of the
//    SHA-256 of the node id, big-endian, top bit cleared, values below 16
//    raised by 16;
//  - items made on this computer, and nodes whose natural id another item
//    already holds, get a random id from 2^63 + 16 to 2^64 - 1.
//
// Names: the drive compares, keys and sorts names by nameKey (NFC, then
// lower-cased): the disk is case-insensitive and case-preserving. Every name
// that comes from the service has passed displayName (Mirror/NameRepair.h)
// before it becomes an entry.
//
// An item's life is one State: localOnly, fresh (made here, not on the
// service yet), synced (bound to a node) or removed. Each change of it is
// one transition function of Item, which asserts where it starts in debug
// builds (see State).
//
// One order per item on the service: every change that the drive asks the
// service to make to one item is a step of that item's serial chain
// (Item::chain), taken first come, first served:
//  - the move of a rename (rename() -> renameRemote() or renameIntoSynced()
//    -> moveOver() -> Engine::move);
//  - the trash of a remove, and of a target a rename replaces (remove(),
//    dropOver() -> Engine::trash);
//  - the completion of an upload together with its adoption: the upload
//    takes the chain just before it asks the service to complete (the
//    engine's nameAtEnd hook), then completes, binds the item to the node
//    (adopt()), moves the node to the item's place should the service have
//    kept another, trashes a node the item no longer wants, and sends a time
//    set meanwhile; only then is the chain free again. The upload of a new
//    node is discarded there instead (its snapshot with it) when the file
//    was removed, or saved over a file of the service whose node a later
//    snapshot takes the bytes to, and so is the upload of a version of a
//    file replaced by one that carries its node on; one renamed to a
//    local-only name completes under that name, which no file of this disk
//    takes on the service, and goes to Recently Deleted. So no node of the
//    item ever holds a name the disk has given another file;
//  - a modification time sent on its own (setModified, sendTimeSetMeanwhile).
// Outside the chain: sealing and sending an upload's parts (one item's
// snapshots still upload one after another through Item::uploads, so their
// completions take the chain in the order the snapshots were taken),
// downloads, reads, and reading the change feed.
// A completion reads the item's place when it holds the chain: a new file's
// folder and name on this disk; a file of the service's node as the mirror
// holds it (a rename made here moved it already, one made on another device
// is kept). No later step has to carry a rename, and a rename never waits
// for an upload's parts.
// A rename that involves two items (the one renamed and the one it
// replaces) holds both chains, taken in item-id order: the one ordering rule
// between chains. A step holding a chain never waits for another item's
// chain it does not already hold, nor for an upload. ChainHold takes and
// releases chains, and in debug builds asserts that a thread takes chains
// only in rising id order.
// While a step runs the item is "in its chain" (Item::inChain): its own
// folder and name are what the disk shows, and the mirror's row of its node,
// which the step may be changing, neither renames it nor lists it elsewhere.
// A completion names its node before the service makes it: holding the
// chain, just before it asks, the upload registers the content id the node
// will hold (completingAs). Until the step ends, a lookup or listing that
// finds a row of that content id, whether the answer or a sync put it in
// the mirror, resolves it to the uploading item (completingItem), never to
// a second item for that node; and while the item is in its chain, its own
// place is what the disk shows, so that row is listed only there. Nothing
// on the reading side waits for an upload.
//
// A rename, from the kernel to the service: FuseOperations.cpp onRename ->
// HalcyraVolume::rename -> StreamingDrive::rename (checks, the target, then
// ChainHold over the item and the target) -> renameRemote (a file of the
// service: moveOver -> Engine::move, then the target is dropped) or
// renameIntoSynced (a new file: its overlay entry, and the node it stands in
// for through moveOver) or renameLocal (to a local-only place).
//
// Locks, in the order they may be taken:
//  0. Item::chain of one or two items (in id order): the order of the item's
//     service changes. Held across the service calls of a step; taken
//     before any of the locks below, never while holding one.
//  0b. Item::snapshotting of one item: a snapshot being taken (see Item).
//     Taken after the item's chain, before any of the locks below.
//  0c. chainLock_: the outbox's manifests, each read-modify-write of one and
//     the hand-over of a node along a chain. Held across those files only.
//  1. engineMutex_: the stored session and the engine built from it. Held
//     across reading the session, which may be a round trip to the Secret
//     Service, so nothing else waits on it but callers of engine().
//  2. lock_ (recursive): every table of the drive and every plain field of
//     every Item. Held only for short stretches of memory work, never across
//     a mirror statement, a file, the network or another task.
//  3. Item::fieldLock_: the underscore fields of one item, for one read or
//     write. May be taken while lock_ is held, never the other way round.
//  4. TaskCount::mutex: the count of the drive's running tasks. May be taken
//     while lock_ is held, never the other way round.
//  The callback mutex guards only the two callbacks and is taken alone.
//
// Threads: the background loop and the drive's tasks (upload chains, the
// outbox runner, syncs it started) belong to the drive; stop() cancels and
// joins them all before the drive goes.
//
// Failures that the drive raises itself are std::system_error of the generic
// category carrying only an errno value (posixError()). Errors of the layers
// below pass through unchanged; errnoFor() maps any of them to the errno the
// daemon answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "API/Records.h"
#include "Mirror/LocalNode.h"
#include "Session/SessionStore.h"
#include "Streaming/PieceReader.h"
#include "Streaming/UploadManifest.h"
#include "Support/AsyncLock.h"
#include "Support/Base64URL.h"
#include "Support/Clock.h"
#include "Support/Task.h"

namespace hc {

class DriveMirror;
class DriveService;
class FileSystem;
class ChunkCache;
class PieceReader;

// One item's attributes as the drive hands them to the file-system daemon.
struct DriveAttributes {
    uint64_t id = 0;
    uint64_t parent = 0;  // the folder that holds it; 1 for the root
    bool isDirectory = false;
    int64_t size = 0;   // bytes
    int64_t mtime = 0;  // ms since 1970
    int64_t ctime = 0;  // ms since 1970
    bool isLocalOnly = false;

    friend bool operator==(const DriveAttributes&, const DriveAttributes&) = default;
};

// One listing entry: the name as stored, case preserved.
struct DriveEntry {
    std::string name;
    DriveAttributes attributes;

    friend bool operator==(const DriveEntry&, const DriveEntry&) = default;
};

// The volume's totals.
struct DriveStatistics {
    int64_t totalBytes = 0;
    int64_t availableBytes = 0;
    int64_t usedBytes = 0;
    int64_t fileCount = 0;

    friend bool operator==(const DriveStatistics&, const DriveStatistics&) = default;
};

// What a drive is built with, besides its data folder.
struct StreamingDriveOptions {
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    // The mirror; none opens "drive.sqlite" in the data folder, held alone
    // when the folder's disk has no room for the database's shared index.
    std::shared_ptr<DriveMirror> mirror = {};
    // The piece cache's limit; none reads "streaming.json" of the shared data
    // folder.
    std::optional<int64_t> cacheLimitBytes = {};
    // The clock the statistics cache is timed by; none is the steady clock.
    SteadyClock clock = {};
    // The file layer every file of the drive (staging copies, the outbox,
    // local-only files, the piece cache) is reached through; none is the
    // POSIX one. The drive keeps it as long as the drive and its tasks live.
    std::shared_ptr<FileSystem> files = {};
    // The service side every call of the drive goes to; none builds an
    // engine from the data folder's stored session (see engine()).
    std::shared_ptr<DriveService> service = {};
    // The pool the drive's tasks (upload chains, the outbox runner, syncs)
    // run on; none is the shared pool. A pool without workers runs them only
    // when its owner says (TaskPool::withoutWorkers, a test's scheduler).
    std::shared_ptr<TaskPool> pool = {};
    // Whether startBackground runs the loop on a thread of its own; without
    // it, a pass runs only when runBackgroundPass() is called.
    bool backgroundThread = true;
    // Where the ids of items made on this computer come from (64 bits a
    // call); none is the system's random source. A seeded one makes the
    // drive's tables iterate alike from run to run.
    std::function<uint64_t()> random = {};
    // Called with a snapshot's id as an upload of the outbox runner has
    // claimed it, before the upload looks for the file it is of: a test
    // holds the upload there to change that file meanwhile.
    std::function<void(const std::string&)> runnerClaimed = {};
};

// A failure the drive raises itself: only an errno value.
std::system_error posixError(int code);

class StreamingDrive : public std::enable_shared_from_this<StreamingDrive> {
  public:
    using ItemID = uint64_t;
    using SteadyClock = StreamingDriveOptions::SteadyClock;

    // =====================================================================
    // Items and ids (StreamingDrive.cpp)
    // =====================================================================

    static constexpr ItemID rootID = 2;
    static constexpr ItemID parentOfRootID = 1;
    // The lowest id of any item but the root.
    static constexpr ItemID lowestItemID = 16;
    // The node id of the root folder in the mirror.
    static constexpr std::string_view rootNodeId = "root";
    // The name of the root item.
    static constexpr std::string_view rootName = "Halcyra";

    // Where an item's contents live.
    class Backing {
      public:
        enum class Kind {
            remote,   // a node of the mirror (nodeId)
            pending,  // made on this computer, not held by the service yet
            local,    // local-only: never uploaded
        };

        static Backing remote(std::string nodeId) {
            return Backing(Kind::remote, std::move(nodeId));
        }
        static Backing pending() { return Backing(Kind::pending, {}); }
        static Backing local() { return Backing(Kind::local, {}); }

        Kind kind() const { return kind_; }
        bool isRemote() const { return kind_ == Kind::remote; }
        // The node id of a remote backing; empty otherwise.
        const std::string& nodeId() const { return nodeId_; }

        friend bool operator==(const Backing&, const Backing&) = default;

      private:
        Backing(Kind kind, std::string nodeId) : kind_(kind), nodeId_(std::move(nodeId)) {}
        Kind kind_;
        std::string nodeId_;
    };

    // An item's life. Each change of it is one transition function of Item
    // below, which asserts where it starts (in debug builds) and changes the
    // state and the backing together:
    //
    //   fresh --becomeLocalOnly--> localOnly --becomeFresh--> fresh
    //   fresh --bindTo--> synced --bindTo--> synced (another node)
    //   any but removed --markRemoved--> removed --bindTo--> removed
    //
    // A live item's backing follows its state (localOnly: local, fresh:
    // pending, synced: remote); a removed item keeps the backing it had. An
    // upload of a removed item that stood for a node still completes and
    // binds it to that node, which then goes to Recently Deleted (a removed
    // new file's upload is discarded before it completes, and so is one
    // whose node another file carries on).
    enum class State {
        localOnly,  // on this computer only, never uploaded
        fresh,      // made here (maybe standing in for a node), not on the service yet
        synced,     // bound to a node of the service
        removed,    // removed or replaced on this disk
    };

    // One item of the tree, shared between the item table, the overlay, tasks
    // and the daemon's calls. The plain fields below are guarded by the
    // drive's lock; the accessors guard the rest with the item's own lock.
    class Item {
      public:
        Item(ItemID id, bool isDirectory, Backing backing, ItemID parent, std::string name,
             int64_t mtime, int64_t ctime);
        Item(const Item&) = delete;
        Item& operator=(const Item&) = delete;

        const ItemID id;
        const bool isDirectory;

        State state() const;
        bool removed() const { return state() == State::removed; }
        // The transitions (see State). becomeLocalOnly starts from fresh and
        // forgets the node the item stood in for; becomeFresh starts from
        // localOnly; bindTo starts from fresh, synced or removed and forgets
        // the node stood in for; markRemoved starts from any live state.
        void becomeLocalOnly();
        void becomeFresh();
        void bindTo(std::string nodeId);
        void markRemoved();

        Backing backing() const;
        std::string name() const;
        void setName(std::string name);
        // The staging copy of the item (for a local-only file its file in fs/"local").
        std::optional<std::filesystem::path> staging() const;
        void setStaging(std::optional<std::filesystem::path> staging);
        // Whether it has one, without copying its path.
        bool hasStaging() const;
        // The key that names the staging copy and its manifest.
        std::optional<std::string> stagingKey() const;
        void setStagingKey(std::optional<std::string> key);
        // The content id of the remote version the staging copy was taken from.
        std::optional<std::string> baseContentId() const;
        void setBaseContentId(std::optional<std::string> contentId);
        // The remote node that the item's upload is to replace.
        std::optional<std::string> replaceNodeId() const;
        void setReplaceNodeId(std::optional<std::string> nodeId);
        // The remote content pinned when the file was opened for reading.
        std::optional<PieceReader::Source> snapshot() const;
        void setSnapshot(std::optional<PieceReader::Source> source);

        // ---- guarded by the drive's lock ----
        ItemID parent;
        int64_t size = 0;
        int64_t mtime;  // ms since 1970
        int64_t ctime;  // ms since 1970
        bool dirty = false;
        bool openRead = false;
        bool openWrite = false;
        double lastWrite = 0;  // seconds since 1970
        std::optional<int64_t> snapshotAt;
        int queuedUploads = 0;
        // The last of the item's chained upload tasks.
        std::optional<Task<void>> uploads;
        // The staging file as it stood at the last snapshot (modification
        // time in ns, size), and the key of a snapshot being taken; both
        // kept in the staging manifest for recovery.
        std::optional<std::pair<int64_t, int64_t>> snapshotFile;
        std::optional<std::string> outboxKey;
        // A snapshot of the item went into the outbox in this run (taken, or
        // an earlier run's made its own); never cleared. A failed upload keeps
        // its snapshot there after the staging copy and outboxKey went, so
        // only this tells a removal or rename that it must look.
        bool inOutboxOnce = false;
        // The snapshot the one named by outboxKey follows (see
        // UploadManifest::after), also kept in the staging manifest.
        std::optional<std::string> outboxAfter;
        // The staging copy is another name of the outbox snapshot it was
        // restored from at activation (showing the file took no room): it
        // gets blocks of its own before anything is written into it.
        bool sharesSnapshot = false;
        // A modification time set after the last snapshot was taken while
        // its upload was queued: the next snapshot carries it, or, when none
        // follows, it is sent on its own once the uploads end.
        std::optional<int64_t> timeToSend;
        // Set while a step of the item's chain runs (see ChainHold): the
        // item's own folder and name are what the disk shows.
        bool inChain = false;
        // The version of the item's node the kernel was handed last: the
        // attributes of an answer to it (a lookup, a stat, an entry of a
        // listing it took, a size or time change, a create), or the bytes
        // a read served while their size agrees with the one it holds (see
        // showedBytes). A staging copy starts from it (startingVersion): the
        // kernel sized and placed its writes by it, an append at its end,
        // so a newer version the change feed brought since, unseen, is no
        // base of them. An upload of the item makes it the uploaded version,
        // whose bytes and size the kernel holds already. Looks that hand
        // nothing to the kernel never change it.
        mutable std::optional<PieceReader::Source> shown;
        // The content ids an upload of the item registered in the step that
        // runs (see completingAs); forgotten when the step ends.
        std::vector<std::string> completing;

        // Serialises preparing the item's staging copy.
        AsyncLock gate;
        // Held while a snapshot of the item is taken, from the check that
        // the item is live to its manifest in the outbox. A removal or
        // rename takes it before it rewrites the item's outbox manifests, so
        // a snapshot under way is in the outbox by then and gets the change
        // before the kernel's call is answered.
        AsyncLock snapshotting;
        // The item's serial chain: each change of the item on the service
        // is one step holding it (see the top of this file). Taken through
        // ChainHold only, before the drive's lock, never while holding it.
        AsyncLock chain;

      private:
        mutable std::mutex fieldLock_;
        State state_;
        Backing backing_;
        std::string name_;
        std::optional<std::filesystem::path> staging_;
        std::optional<std::string> stagingKey_;
        std::optional<std::string> baseContentId_;
        std::optional<std::string> replaceNodeId_;
        std::optional<PieceReader::Source> snapshot_;
    };

    // Holds the chains of one or two items for one step (see the top of
    // this file): taken in item-id order, at construction or by take(), and
    // released in the opposite order by release() or when the hold goes;
    // the release forgets the content ids the step registered.
    // Never taken while holding the drive's lock; in debug builds a thread
    // that takes a chain whose id is not above every chain it holds fails
    // an assertion.
    class ChainHold {
      public:
        ChainHold(StreamingDrive& drive, std::shared_ptr<Item> first,
                  std::shared_ptr<Item> second = nullptr, bool takeNow = true);
        ~ChainHold();
        ChainHold(const ChainHold&) = delete;
        ChainHold& operator=(const ChainHold&) = delete;
        // Takes the chains unless held already.
        void take();
        void release();

      private:
        StreamingDrive& drive_;
        std::vector<std::shared_ptr<Item>> items_;  // rising ids
        bool held_ = false;
    };
    // What an upload of an item hands the engine (see UploadRequest) so that
    // its completion is a step of the item's chain: `take` takes the chain
    // just before the completion and `nameAtEnd` then reads the item's place,
    // `unwanted` says the item no longer wants this upload (it is discarded),
    // and `completing` registers the content id of the node it is about to
    // complete (completingAs). An upload of no item has none.
    struct CompletionHooks {
        std::function<void()> take;
        std::function<void()> release;
        std::function<std::optional<std::string>()> nameAtEnd;
        std::function<void(const std::string&)> completing;
        std::function<bool()> unwanted;
        // Asked holding the step before a node in Recently Deleted is brought
        // back for the upload: true (the file was deleted on this disk)
        // gives the upload up.
        std::function<bool()> removedHere;
        // The hooks of a copy beside a node: the same step, the copy's own name.
        CompletionHooks forCopy() const;
    };
    // Where a step wants an item's node on the service: the folder's node id
    // and the name.
    struct Place {
        std::string folder;
        std::string name;
    };

    // The natural item id of a node id. Pure.
    static ItemID fileID(std::string_view nodeId);
    // The natural id made from the first 8 bytes of a digest (big-endian):
    // the top bit cleared, values below 16 raised by 16.
    static ItemID naturalID(uint64_t digestPrefix);

    // The item with that id; ESTALE when the id names nothing.
    std::shared_ptr<Item> item(ItemID id);

    // The item that stands for `node`, made and registered (listed under
    // `parent`) when there is none. An existing item is returned unchanged,
    // also when the node's name, size or times changed since.
    std::shared_ptr<Item> itemFor(const LocalNode& node, ItemID parent);

    // The node id of the item's remote backing; none for an unknown id or a
    // pending or local item.
    std::optional<std::string> nodeId(ItemID id);

    // =====================================================================
    // Construction and the engine (StreamingDrive.cpp)
    // =====================================================================

    using Options = StreamingDriveOptions;

    // Builds the drive over `dataDir`: the folders "fs", fs/"staging",
    // fs/"outbox", fs/"local" and fs/"cache" (owner-only; failures ignored),
    // the mirror, the piece cache and its reader, and the root item. Throws
    // only the mirror's error when it has to open the mirror itself.
    static std::shared_ptr<StreamingDrive> make(const std::filesystem::path& dataDir,
                                                Options options = {});

    StreamingDrive(const StreamingDrive&) = delete;
    StreamingDrive& operator=(const StreamingDrive&) = delete;
    ~StreamingDrive();

    const std::filesystem::path& dataDir() const { return dataDir_; }
    const std::shared_ptr<DriveMirror>& mirror() const { return mirror_; }
    const std::shared_ptr<ChunkCache>& cache() const { return cache_; }
    const std::shared_ptr<PieceReader>& reader() const { return reader_; }
    const std::filesystem::path& stagingDir() const { return stagingDir_; }
    const std::filesystem::path& outboxDir() const { return outboxDir_; }
    const std::filesystem::path& localDir() const { return localDir_; }
    // The file layer the drive was built with.
    FileSystem& fileLayer() const { return *files_; }
    // The piece cache's limit the drive was built with.
    int64_t cacheLimitBytes() const { return cacheLimitBytes_; }

    // Set by the daemon when the mount is read-only; every change then fails
    // with EROFS.
    std::atomic<bool> readOnly{false};

    // Called after the drive found or made a change of the tree.
    void setOnChange(std::function<void()> onChange);
    void onChange() const;
    // Where the drive's log lines go (nowhere until set). Each line is cut
    // at its first line break, and every URL in it before its query string.
    void setLog(std::function<void(const std::string&)> log);
    void log(const std::string& line) const;

    // The piece cache limit of "streaming.json" in the shared data folder:
    // max(cacheLimitGB, 1) x 10^9 bytes, clamped to the largest signed 64-bit
    // count; 10^10 without a usable file.
    static int64_t configuredCacheLimitBytes();

    // The engine of the data folder's stored session, built once per token and
    // master key. Throws EngineError::signedOut() without a session (the
    // cached engine is dropped), EngineError::locked() without a master key or
    // when the keyring is locked, or the error of building the engine. The
    // parsed session is kept while "session.json" keeps its inode,
    // modification time and size, so the credential store is asked again only
    // after a sign-in, an unlock or a sign-out rewrote the file. The piece
    // reader forgets what it holds whenever the answer is signed out or
    // locked, or the engine is rebuilt for another key. A drive built with a
    // service (Options::service) answers that service and reads no session.
    std::shared_ptr<DriveService> engine();

    // The content ids of every file kept on this computer (pinned files, and
    // the files at any depth of pinned folders), neither trashed nor purged.
    static std::set<std::string> pinnedContentIds(const DriveMirror& mirror);

    // Fetches the account (v1/me) and keeps it; any failure keeps what was held.
    void refreshAccount();
    std::optional<Account> currentAccount() const;
    // Whether fs/"outbox" holds any snapshot (a ".json" manifest).
    bool hasUploadsInFlight() const;
    // How many snapshots the outbox holds, not yet uploaded.
    size_t uploadsInFlight() const;
    // Whether uploads are still to be done; when only outbox snapshots that
    // no item's task waits for are left, starts the runner on them.
    bool retryOutboxUnlessQueued();
    // How many snapshots the outbox runner holds back after failed uploads.
    size_t pausedUploads() const;
    // Writes the records that waited for room; those that still fail keep
    // waiting. Each background pass and outbox run calls it. Never fails.
    void writeWaitingRecords();

    // =====================================================================
    // Statistics and error numbers (DriveStatistics.cpp)
    // =====================================================================

    // How long the mirror's file count and byte total are reused.
    static constexpr std::chrono::seconds statisticsLifetime{15};
    // The total reported without an account.
    static constexpr int64_t totalWithoutAccount = 1'000'000'000'000;

    // The volume's totals: the account's quota and use when an account was
    // fetched, else 10^12 bytes and the mirror's byte total; the file count
    // from the mirror. Never fails.
    DriveStatistics statistics();

    // Allows a growth of `bytes` when no account is known, the growth is below
    // 1, or the account's free space, less the bytes written here that the
    // service does not hold yet (pendingBytes()), holds it; otherwise throws
    // EDQUOT.
    void checkCanGrow(int64_t bytes) const;
    // What the account's use will grow by once everything written on this
    // computer has reached the service, in stored (sealed) bytes as the
    // account counts them: for each file whose bytes wait in its staging copy
    // or in the outbox, its size there less the node it replaces (never below
    // 0); snapshots an earlier run left in the outbox count the same way.
    // Reads the outbox folder and the mirror; never fails (what cannot be
    // read counts as 0).
    int64_t pendingBytes() const;

    // Free space the drive keeps in the data folder's file system for its own
    // records (the mirror, manifests), which neither a write nor the piece
    // cache ever takes: without them an upload that completed could not be
    // recorded and would be sent again as another file.
    static constexpr int64_t dataFolderReserveBytes = 16 * 1024 * 1024;
    // Allows a file to grow by `bytes` (below 1: always) when the data
    // folder's file system has room for them, for `snapshotBytes` more (the
    // snapshot the file's upload will be taken as, a full copy where the
    // file system cannot share blocks) and for dataFolderReserveBytes;
    // otherwise throws ENOSPC, so that the writer hears it rather than an
    // acknowledged file failing to reach the outbox. No answer from the file
    // system counts as room.
    void checkRoomToStage(int64_t bytes, int64_t snapshotBytes) const;
    // Whether the data folder's file system has `bytes` free (no answer
    // counts as room). When it has not, the piece cache gives up pieces for
    // them first: it holds only what can be fetched again, while staging
    // copies, the outbox and the records hold what cannot.
    bool makeRoom(int64_t bytes) const;

    // The errno for any error a drive operation can throw (EIO for unknown ones).
    static int errnoFor(const std::exception& error);
    static int errnoFor(const std::exception_ptr& error);

    // =====================================================================
    // Name rules (DriveNames.cpp)
    // =====================================================================

    // Names that can never be created or given: ".Trashes", ".Trash".
    static const std::set<std::string>& refusedNames();
    // Names that stay on this computer (besides those never synced).
    static const std::set<std::string>& localOnlyNames();

    // Returns for an acceptable new name; throws EINVAL for "", ".", "..", a
    // name holding "/" or NUL, ENAMETOOLONG for 256 bytes or more, EACCES for
    // a refused name.
    static void validate(std::string_view name);
    // Whether validate() accepts the name.
    static bool validName(std::string_view name);
    // Whether an item of that name stays on this computer.
    static bool isLocalOnly(std::string_view name);

    // =====================================================================
    // Lookup and listing (DriveLookup.cpp)
    // =====================================================================

    struct Found {
        ItemID id = 0;
        std::string name;  // as stored

        friend bool operator==(const Found&, const Found&) = default;
    };

    // The child of `folder` named `name` in any case and normalisation, with
    // its stored name; "." and ".." answer the folder and its parent.
    // ENOTDIR for a file, ENOENT when nothing has that name.
    Found lookup(std::string_view name, ItemID folder);

    // item(id), then attributes(*item): a look that hands nothing to the
    // kernel, so what it was shown (Item::shown) stays as it is.
    DriveAttributes attributes(ItemID id);
    // ENOENT when the item no longer exists anywhere.
    DriveAttributes attributes(const Item& item);
    // As attributes(id), for an answer the kernel is handed: the version of
    // the node it describes becomes the one shown (Item::shown), which the
    // item's next staging copy starts from.
    DriveAttributes shownAttributes(ItemID id);

    // A version of the folder's listing, never 0: it changes when the mirror
    // stores a newer row under the folder, when its number of live children
    // changes, or when a local change bumps it. 1 for an unknown id. Meaningful
    // only within this process.
    uint64_t directoryVersion(ItemID folder);

    // The folder's entries: its live mirror children merged with its overlay
    // (an overlay entry hides a mirror child of the same name key), sorted by
    // name key (stable). ENOTDIR for a file. Mirror children whose names
    // clash are listed as Mirror/NameClashes.h says, and lookup finds each
    // under the name it is listed under.
    std::vector<DriveEntry> entries(ItemID folder);

    // Whether the folder holds an entry of that name (overlay or mirror).
    // A mirror row whose item a running step of its chain shows elsewhere
    // (see movedAwayHere) is answered once that step has ended, so that a
    // create agrees with the lookup that follows it.
    bool exists(std::string_view name, const Item& folder);

    // A live mirror child and the name it is listed under: its own, or a
    // distinguishing one when its name clashes with a sibling's.
    struct ListedNode {
        LocalNode node;
        std::string name;
    };
    // The live mirror child of the node `folderNodeId` listed as `name` (in
    // any case and normalisation), or none.
    std::optional<ListedNode> listedChild(std::string_view folderNodeId, std::string_view name);
    // Its node alone.
    std::optional<LocalNode> remoteChild(std::string_view folderNodeId, std::string_view name);

    // Changes of the overlay; each takes the drive's lock (recursive, so a
    // caller may hold it around several calls) and raises the generation of
    // every folder it touches.
    void addToOverlay(const std::shared_ptr<Item>& item, ItemID dir);
    void removeFromOverlay(const Item& item, ItemID dir);
    void moveInOverlay(Item& item, ItemID from, ItemID to, const std::string& name);
    void bump(ItemID dir);

    // =====================================================================
    // Staging copies and the upload manifest (DriveStaging.cpp)
    // =====================================================================

    // Free space asked for on top of a file's size before it is downloaded
    // into a staging copy.
    static constexpr int64_t stagingMarginBytes = 536'870'912;

    // Writes the item's staging manifest (none for a local-only item or one
    // without a staging key). Failures are logged, never reported.
    void saveStagingManifest(const Item& item);
    // Deletes the item's staging manifest; failures ignored.
    void removeManifest(const Item& item);
    // Deletes the staging copy and its manifest when nothing needs them: not
    // open, and unlinked, or remote with nothing dirty, no queued upload and
    // no snapshot waiting in the outbox (snapshotWaiting).
    void dropStagingIfIdle(const std::shared_ptr<Item>& item);
    // Whether the live item's last snapshot (its outbox key) still waits in
    // the outbox while its staging copy is kept: the copy then holds bytes
    // the service may lack. True when the outbox cannot be read.
    bool snapshotWaiting(const Item& item);
    // Makes sure the item has a staging copy: with keepContents, the
    // contents of the version it starts from (startingVersion; from the
    // piece cache when it holds all of it), else empty; that version is
    // the copy's base. When its content is gone from the service because
    // another device saved a newer version, the copy holds the newer one
    // and keeps the older as its base, so its upload is a conflicted copy;
    // but only while the two have the same size, on which the kernel placed
    // its writes: otherwise ESTALE, for appending at the older one's end
    // into the newer one's bytes would make bytes nobody wrote. EIO when
    // the item is not a remote file of the mirror, ENOSPC when the staging
    // folder lacks the file's size plus stagingMarginBytes; the engine's
    // and the download's errors pass on. A copy that shares its snapshot's
    // blocks (Item::sharesSnapshot) is made the item's own first; ENOSPC
    // when there is no room for that.
    void ensureStaging(const std::shared_ptr<Item>& item, bool keepContents);
    // The version a staging copy of the item starts from: the one the
    // kernel was shown last, else the one its reads are pinned to; none
    // leaves the mirror's. The one rule for which version a change builds
    // on. Call with the drive's lock held.
    std::optional<PieceReader::Source> startingVersion(const Item& item) const;
    // The node id of a remote item in the table; none otherwise.
    std::optional<std::string> nodeIdOfDir(ItemID id);

    // =====================================================================
    // Opening, reading and writing (DriveFiles.cpp)
    // =====================================================================

    // EISDIR for a folder opened for writing, EROFS for writing on a
    // read-only drive, ENOENT when the remote node is gone. A remote file
    // without a staging copy pins the content it has now for its reads.
    void open(ItemID id, bool read, bool write);
    // Ends the modes not kept; the end of writing a dirty file snapshots it.
    // An unknown id is ignored.
    void close(ItemID id, bool keepRead, bool keepWrite);
    Bytes read(ItemID id, int64_t offset, int64_t length);
    // The same range, [offset, offset + into.size()), read into `into`;
    // answers the bytes read. A caller that reuses its buffer (the disk's
    // reads) spares an allocation and a zero-fill per read.
    size_t read(ItemID id, int64_t offset, std::span<uint8_t> into);
    // The same range as the reader's slices of plaintext, without a copy,
    // while the file's bytes are the service's; none when they come from a
    // staging copy (read them into a buffer then). `readAheadLater` as for
    // PieceReader::slices.
    std::optional<std::vector<PieceReader::Slice>> readSlices(
        ItemID id, int64_t offset, int64_t length,
        PieceReader::Deferred* readAheadLater = nullptr);
    // Gives the first read of a file just opened for reading a head start
    // (PieceReader::prepare of the content it reads); nothing while it is
    // read from a staging copy. Never throws: it is only a hint.
    void prepareRead(ItemID id) noexcept;
    // Where a read of the item finds its bytes: its staging copy, else the
    // remote content (neither: the item has no bytes).
    struct ReadSource {
        std::optional<std::filesystem::path> staging;
        std::optional<PieceReader::Source> remote;
    };
    ReadSource readSource(const Item& item);
    // Answers the bytes written (one positioned write into the staging copy).
    int64_t write(ItemID id, int64_t offset, std::string_view data);
    void setSize(ItemID id, int64_t size);
    void setModified(ItemID id, Clock::Date date);
    // Makes the file's staged bytes durable (fdatasync of the staging copy).
    void fsync(ItemID id);
    // One positioned read of a staging file.
    Bytes pread(const std::filesystem::path& file, int64_t offset, int64_t length);

    // =====================================================================
    // Flushing and the outbox (DriveOutbox.cpp)
    // =====================================================================

    // Freezes a dirty item's staging copy into an outbox snapshot and queues
    // its upload behind the item's earlier ones. Never fails: a snapshot that
    // cannot be made leaves the item dirty for a later trigger.
    void scheduleFlush(const std::shared_ptr<Item>& item);
    // Snapshots every dirty item that is not open for writing.
    void flushAll();
    // Snapshots every changed file, those open for writing too, so that
    // each is on its way to the service (a sync of the whole disk).
    void synchronize();
    // Starts the outbox runner (one pass, oldest snapshot first) unless one runs.
    void kickOutbox();
    // True once nothing is queued and the outbox holds no manifest; false
    // when `timeout` seconds pass first.
    bool waitForUploads(double timeout);
    // At activation: turns staging copies left by an earlier run into outbox
    // snapshots, gives snapshots left without a manifest one, deletes what
    // is left over. Never fails.
    void recoverStaging();
    // Makes `to` (which must not exist) a durable copy of `from`: a reflink
    // where the file system shares blocks, else a copy. Answers success.
    bool clone(const std::filesystem::path& from, const std::filesystem::path& to);
    // The time that orders the outbox: the manifest's createdAt, else the
    // file's birth time (its modification time where there is none), else 0.
    int64_t snapshotTime(const std::optional<UploadManifest>& manifest,
                                const std::filesystem::path& file);

    // =====================================================================
    // Uploading snapshots (DriveSnapshots.cpp)
    // =====================================================================

    // The folder in fs/ that keeps the bytes the service refused for good.
    static constexpr std::string_view notUploadedFolder = "not uploaded";
    // Most names tried for a copy beside a node ("name", "name 2" ... "name 50").
    static constexpr int maxCopyAttempts = 50;

    // Uploads one outbox snapshot (its data file beside the manifest) and
    // settles it: uploaded (both files gone, the item bound to the node),
    // kept for a later attempt (a passing failure), or set aside into
    // fs/"not uploaded" with a toast (refused for good). A queued upload is
    // one an item counted in queuedUploads. Never fails.
    void upload(const UploadManifest& manifest, bool queued);
    // What the snapshot of an existing node becomes: a new version, a new
    // version after a restore from the trash, a conflicted copy beside the
    // node (its content is no longer the manifest's base), a recovered copy
    // (the node was deleted for good) or a new node (the mirror lost it).
    // Answers the node produced; the engine's failures pass on. `hooks`
    // order the completion in the item's chain; `refused` is called when
    // the service refused that completion, before the bytes go up again as
    // a copy.
    LocalNode uploadVersion(const std::filesystem::path& data, const std::string& nodeId,
                            const UploadManifest& m, Clock::Date mtime, DriveService& engine,
                            const CompletionHooks& hooks = {},
                            const std::function<void()>& refused = {});
    // After an upload that produced `node`: a modification time set on the
    // item after its snapshot was taken, with no later snapshot to carry it,
    // goes to the node as a metadata update. Never fails.
    void sendTimeSetMeanwhile(Item& item, const LocalNode& node, bool queued, DriveService& engine);
    // Whether an upload to `nodeId` (none: a new node) is of a snapshot of a
    // not-yet-uploaded file taken before the file was saved over another
    // node of the service, with a later snapshot (or a flush still due) to
    // take its bytes there.
    bool supersededByCarriedNode(const Item& item, const std::optional<std::string>& nodeId,
                                 bool queued);
    // "Report (tag).pdf"; "Notes (tag)" for a name without an extension.
    static std::string suffixed(const std::string& name, const std::string& tag);
    // Deletes the outbox snapshots of the same file taken before `takenAt`
    // (ms since 1970) that no task is uploading. Never fails.
    void dropSuperseded(const UploadManifest& uploaded, int64_t takenAt, const std::string& nodeId);
    // The end of an upload's step in the item's chain (`step`, held):
    // binds the item to the node its upload produced, moves the node to
    // `wanted` (the place the completion read) when the service kept it
    // elsewhere, trashes the node of an item deleted meanwhile, and
    // snapshots again what was written meanwhile. A node that a file saved
    // over the deleted item carries on is moved to that file's place in the
    // file's own chain, after `step` is released. Never fails.
    void adopt(const std::shared_ptr<Item>& item, const LocalNode& node,
               const std::optional<Place>& wanted, ChainHold& step);
    // Where the item's node belongs when its upload completes: a new file's
    // folder and name on this disk, a file of the service's node as the
    // mirror holds it; none for an item removed, local-only, or carrying
    // another node than `nodeId`. Read holding the item's chain.
    std::optional<Place> placeAtCompletion(const Item& item,
                                           const std::optional<std::string>& nodeId);

    // =====================================================================
    // Creating, removing, renaming and moving (DriveNamespace.cpp)
    //
    // A new file is never sent to the service when it is made: it is an empty
    // staging file (0600, O_EXCL) and an overlay entry, uploaded when flushed;
    // a local-only one lives in fs/"local" and is never uploaded. A folder in
    // the synced tree is made on the service at once; a local-only folder is
    // an overlay entry only. Removing a remote item moves its node to
    // Recently Deleted; a pending or local item is only forgotten here.
    //
    // A rename takes one of three paths by the item's backing:
    //  A. pending or local item to a local-only place: moved in the overlay;
    //     a pending file becomes local and is never uploaded;
    //  B. pending or local file to the synced tree: the staging copy of a
    //     local file is moved into fs/"staging" first, then the overlay
    //     changes, the file becomes pending and is flushed;
    //  C. remote item: moved on the service; a pending or local target is
    //     dropped only after the service accepted the move.
    // Removed and replaced items stay in the item table until reclaimed.
    // =====================================================================

    // EROFS, name refusals, ENOTDIR, EEXIST, EIO when the staging file
    // can't be made. Answers the new item's id and name.
    Found createFile(std::string_view name, ItemID folder);
    // As createFile for a name the kernel was told is free, which a node of
    // the service took since (another device's, come through the change
    // feed): the new file is made all the same and shown in the node's
    // place here. It goes up as a new file, never as a version of that
    // node, and the service numbers it beside the node. EEXIST only for a
    // name another item of this disk holds.
    Found createFileBesideArrival(std::string_view name, ItemID folder);
    // As createFile; EEXIST also when the service already holds the name
    // (the mirror learns of it by a sync first). Answers the new folder's id
    // and its name as stored.
    Found createDirectory(std::string_view name, ItemID folder);
    // EROFS, EBUSY for the root, ENOTEMPTY; the engine's and service's
    // errors pass on (404 and 410 count as removed). `name` is not consulted.
    void remove(ItemID id, std::string_view name, ItemID from);
    // Answers the item's name afterwards (for a remote item as the service
    // stored it). `name` (the current one) is not consulted; `over` is the
    // item the client renames over, if any; without it, the item holding
    // `newName` in `to` in any case or normalisation is the one replaced.
    std::string rename(ItemID id, ItemID from, std::string_view name, std::string_view newName,
                       ItemID to, std::optional<ItemID> over = std::nullopt);
    // Whether `ancestor` is `id` or one of its folders (at most 512 steps).
    bool isAncestor(ItemID ancestor, ItemID id);
    // Gets rid of the item a rename replaces; a remote one is moved to
    // Recently Deleted unless `keepNode` (its upload replaces the node), and
    // so is the node a not-yet-uploaded one stands in for.
    void dropOver(const std::shared_ptr<Item>& target, bool keepNode);
    // The two steps of dropping a replaced item: marking it removed (and out
    // of its folder's listing), under the drive's lock; then deleting its
    // manifest and, unless it is remote, its staging copy.
    void markReplaced(Item& target);
    // After an upload that left `node` elsewhere: moves it into `folder`
    // (none: nowhere known) under `name`, logging a refusal. False when the
    // service refused it because the name is taken.
    bool moveNodeTo(const LocalNode& node, const std::optional<std::string>& folder,
                    const std::string& name);
    // Whether the mirror's row named `key` in the folder is stale for the
    // item: a step of its chain is changing its node, and the item's own
    // place is elsewhere, or it has none (removed). Called under the
    // drive's lock.
    bool movedAwayHere(const Item& item, ItemID folderId, const std::string& key) const;
    // Registers `contentId` as the content of the node the item's upload
    // is about to complete; the caller holds the item's chain (see the top
    // of this file).
    void completingAs(Item& item, const std::string& contentId);
    // The item whose running step completes the node holding `node`'s
    // content, if any; the caller holds the drive's lock.
    std::shared_ptr<Item> completingItem(const LocalNode& node) const;
    // The item that stands for `node` now: the one completing it, else the
    // one bound to it, if any; the caller holds the drive's lock.
    std::shared_ptr<Item> itemStandingFor(const LocalNode& node) const;
    void cleanUpReplaced(const std::shared_ptr<Item>& target);
    // The live not-yet-uploaded file that carries `nodeId` on (it took the
    // place of that node's file), if any.
    std::shared_ptr<Item> carrierOf(const std::string& nodeId);
    // The node of the service that a not-yet-uploaded file took the place
    // of, if it carries one.
    std::optional<std::string> carriedNode(const Item& item);
    // Moves a node that a not-yet-uploaded file stood in for to Recently
    // Deleted; one already gone (404, 410) counts as done.
    void trashCarried(const std::optional<std::string>& nodeId);
    // Marks the item removed; the caller holds the drive's lock.
    void markUnlinked(Item& item);

    // =====================================================================
    // Extended attributes and reclaim (DriveXattrs.cpp)
    //
    // Attributes are kept per item in memory only: they last while the disk
    // is mounted and the item is held, and are never uploaded. Names of the
    // "user." namespace are stored; "security.*" reads as absent and cannot
    // be set; every other namespace ("system.posix_acl_*", "trusted.*", ...)
    // answers EOPNOTSUPP. Values are capped at xattrMaxValueBytes (E2BIG);
    // an item holds at most xattrMaxCount attributes of at most
    // xattrMaxTotalBytes (names and values) together (ENOSPC), so that no
    // one can fill the daemon's memory through one file.
    // =====================================================================

    // How an attribute is set. (`remove` deletes; it must exist.)
    enum class XattrPolicy {
        always,   // set or replace
        create,   // only when the attribute does not exist (else EEXIST)
        replace,  // only when it exists (else ENODATA)
        remove,   // remove; it must exist (else ENODATA)
    };

    // The largest value Linux lets an extended attribute hold.
    static constexpr std::size_t xattrMaxValueBytes = 65536;
    // Attributes per item, and their names and values together per item.
    static constexpr std::size_t xattrMaxCount = 64;
    static constexpr std::size_t xattrMaxTotalBytes = 262144;
    // Reclaimed remote items remembered; past this the table starts over.
    static constexpr std::size_t maxGhosts = 50'000;

    // ESTALE for an unknown id, ENODATA when the item has no such attribute.
    Bytes xattr(const std::string& name, ItemID id);
    // The item's attribute names, sorted; ESTALE for an unknown id.
    std::vector<std::string> xattrNames(ItemID id);
    // Without a value, storing removes. ESTALE, EEXIST, ENODATA, E2BIG,
    // ENOSPC, EOPNOTSUPP.
    void setXattr(const std::string& name, std::optional<Bytes> value, ItemID id,
                  XattrPolicy policy);
    // Called when the kernel forgets the item: the drive forgets it too
    // unless it is dirty, open, has an upload queued or a snapshot waiting in
    // the outbox (snapshotWaiting), is listed in its folder's overlay, or is
    // a folder with overlay entries. A forgotten
    // remote item becomes a ghost whose id still works; a forgotten
    // local-only or removed item loses its staging copy. Never fails.
    void reclaim(ItemID id);
    // The larger of: items dirty or with uploads queued; snapshots in the outbox.
    int64_t pendingUploadCount() const;
    // Bytes allocated on disk (st_blocks x 512) by the entries of fs/"staging",
    // fs/"outbox" and fs/"local" (not descending).
    int64_t stagingBytes();

    // =====================================================================
    // Activation and the background loop (DriveActivation.cpp)
    // =====================================================================

    // The name of the background loop's thread.
    static constexpr std::string_view loopThreadName = "halcyra-loop";
    // The empty local-only file in the root that tells indexers to stay away.
    static constexpr std::string_view neverIndexName = ".metadata_never_index";

    // Gets the engine and syncs the mirror (a failed sync fails activation
    // only while the mirror has no root), refreshes the account, empties
    // fs/"local", adds the synthetic files, recovers staging copies and
    // starts the outbox runner. Throws the engine's or the sync's error.
    void activate();
    // Makes sure the root holds the never-index marker. Never fails.
    void addSyntheticFiles();
    // Starts (or restarts) the background loop, pausing `intervalSeconds`
    // between passes, and returns at once. Each pass polls the change feed,
    // refreshes the account every third pass, snapshots dirty files not open
    // for writing (or idle for more than 60 s), kicks the outbox runner and
    // rescans the piece cache every thirtieth pass.
    void startBackground(double intervalSeconds);
    // One look at the change feed; syncs when it holds anything. Never fails.
    void pollRemote();
    // Stops the loop (a loop stopped in its pause runs one last pass),
    // snapshots every changed file and waits up to `timeoutSeconds` for the
    // outbox to drain and the drive's tasks to end. What is left stays for
    // the next activation. `waiting`, when set, hears how many uploads the
    // wait is for before it starts (not called when there are none).
    void shutdown(double timeoutSeconds, const std::function<void(size_t)>& waiting = {});
    // Ends every thread of the drive and waits for each: the background loop
    // is stopped and joined, and the drive's tasks (upload chains, the outbox
    // runner, syncs it started) are cancelled and waited for. What they leave
    // stays in the outbox for the next activation. From then on no task
    // starts: a snapshot taken later waits in the outbox. Called before the
    // drive goes (by the daemon after shutdown, by tests before their data
    // folder or file layer goes); never from one of the drive's tasks.
    void stop();
    // When the last sync is older than `maxAgeSeconds`, starts one on the
    // pool and waits for it at most `waitSeconds` (the sync runs on when the
    // wait ends first). Never fails.
    void syncIfStale(double maxAgeSeconds, double waitSeconds);
    // The drive's clock reading of the last sync start or finish; none
    // before the first.
    std::optional<std::chrono::steady_clock::time_point> lastSync() const;
    // Passes the background loop has run since it was last started.
    int64_t backgroundPasses() const { return backgroundPasses_.load(); }
    // Runs the loop's next pass on this thread, for a drive built without a
    // loop thread (Options::backgroundThread). Never fails.
    void runBackgroundPass();
    // Runs `tick` on the background loop's thread every `interval` between
    // its passes (the disk's look for changes the kernel must hear of), so
    // that such a look needs no thread of its own. An empty `tick` removes
    // it and waits for a call in progress. A tick must return soon and never
    // wait for the disk's file operations.
    void setLoopTick(std::function<void()> tick, std::chrono::milliseconds interval);

  private:
    // The drive's own tasks, each counted from when it is handed to a pool
    // until its body is gone, and all cancelled by one stop source, so that
    // stop() can end them and wait for them.
    struct TaskCount {
        std::mutex mutex;
        std::condition_variable ended;
        int running = 0;
    };
    // Held by one task of the drive; its end counts the task as ended.
    class TaskTicket {
      public:
        explicit TaskTicket(std::shared_ptr<TaskCount> count);
        ~TaskTicket();
        TaskTicket(const TaskTicket&) = delete;
        TaskTicket& operator=(const TaskTicket&) = delete;

      private:
        std::shared_ptr<TaskCount> count_;
    };
    // A ticket for a task about to start; none once stop() ran. Tasks are
    // started with taskStopToken() current, so stop() cancels them.
    std::shared_ptr<TaskTicket> taskTicket();
    std::stop_token taskStopToken() const { return taskStop_.get_token(); }
    // The pool the drive's tasks run on (Options::pool).
    TaskPool& taskPool() const { return pool_ ? *pool_ : TaskPool::shared(); }
    // Starts `fn` as a task on the drive's pool (the member hides hc::spawn,
    // so that every task of the drive goes there).
    template <class F>
    auto spawn(F&& fn) {
        return hc::spawn(std::forward<F>(fn), taskPool());
    }
    // Whether any task of the drive has not ended yet.
    bool tasksRunning() const;

    // The process-wide claim on a snapshot id: false when a task of this
    // process holds it already.
    static bool claimSnapshot(const std::string& id);
    static void releaseSnapshot(const std::string& id);
    // Whether a task of this process holds the claim on a snapshot id.
    static bool snapshotClaimed(const std::string& id);
    // Whether the snapshot `m` follows still waits in the outbox or is being
    // uploaded: `m` then lands only after it, through the outbox runner.
    bool predecessorWaiting(const UploadManifest& m);
    // Failure handling of one upload: keeps, re-points or sets aside.
    void uploadFailed(const UploadManifest& m, const std::exception& error);
    // Moves bytes that cannot be uploaded into fs/"not uploaded" under
    // "<key> <name>", where the user can find them. Never fails.
    void setAside(const std::filesystem::path& data, const std::string& name);
    // The copy beside a node: `base`, then "base 2" ... while names are
    // taken; its completion is ordered by `hooks` (for a copy).
    LocalNode uploadCopy(DriveService& engine, const std::filesystem::path& data,
                         const std::string& base, const std::string& parentId, Clock::Date mtime,
                         const CompletionHooks& hooks = {});

    StreamingDrive(std::filesystem::path dataDir, std::shared_ptr<DriveMirror> mirror,
                   SteadyClock clock, std::shared_ptr<FileSystem> files,
                   std::shared_ptr<DriveService> service);
    void setUpCache(std::optional<int64_t> limitBytes);

    // createFile; `asSystem` skips the read-only check (the drive's own
    // files); `besideRemote` lets a node of the folder hold the name (see
    // createFileBesideArrival).
    Found createFile(std::string_view name, ItemID folder, bool asSystem,
                     bool besideRemote = false);
    // Validates a create: the folder item (ENOTDIR, EEXIST, EROFS, name
    // refusals) and whether the new item is local-only. With `besideRemote`
    // only an item of the overlay takes the name.
    std::pair<std::shared_ptr<Item>, bool> prepareCreate(std::string_view name, ItemID folder,
                                                         bool asSystem, bool besideRemote = false);
    // Under one hold of the lock: EEXIST when the folder's overlay already
    // holds the name, else adds the item.
    void addNewToOverlay(const std::shared_ptr<Item>& item, ItemID folder);
    // Whether a folder holds anything: overlay entries or live mirror children.
    bool hasEntries(const Item& folder);
    // The loop of startBackground, on its own thread.
    static void backgroundLoop(std::stop_token stop, std::weak_ptr<StreamingDrive> weak,
                               double intervalSeconds);
    // One pass of the loop (its number counted from 1).
    void backgroundPass(int64_t pass);
    // Snapshots the dirty items `pick` chooses.
    void flushWhere(const std::function<bool(const Item&)>& pick);
    // Sets lastSync_ to the clock's now.
    void markSynced();
    // The three paths of rename.
    std::string renameLocal(const std::shared_ptr<Item>& item, ItemID from, ItemID to,
                            const std::string& newName, const std::shared_ptr<Item>& target);
    std::string renameIntoSynced(const std::shared_ptr<Item>& item, ItemID from,
                                 const std::shared_ptr<Item>& folder, const std::string& newName,
                                 const std::shared_ptr<Item>& target);
    std::string renameRemote(const std::shared_ptr<Item>& item, ItemID from,
                             const std::shared_ptr<Item>& folder, const std::string& newName,
                             const std::shared_ptr<Item>& target, bool localOnly);
    // Moves `node` on the service to `name` in `folder`, replacing the node
    // that holds the name when `replace`. A name the service holds already
    // is EEXIST (the mirror learns it by a sync): the rename holds the
    // target's chain, so a target's upload has either completed and been
    // adopted (the target is remote, `replace` is set) or completes later.
    LocalNode moveOver(const std::string& node, const std::string& folder, const std::string& name,
                       bool replace);

    // attributes(item), with the item's node row when the caller just read
    // it; `shows` when the answer goes to the kernel (it then becomes the
    // version shown, see Item::shown), never for a look of the drive's own.
    DriveAttributes attributes(const Item& item, const LocalNode* knownNode, bool shows);
    // A read at `offset` served `served` of the `asked` bytes from
    // `version` (the pinned content, or the node's). The kernel then holds
    // that version's bytes, and the version becomes the one shown where its
    // size is the one the kernel holds (that of the version it was shown
    // last), or where the read stopped at the version's end short of the
    // kernel's size, which the kernel then takes as the file's end. Bytes
    // of a version of another size leave what was shown as it is: the
    // kernel places its writes by the size it holds.
    void showedBytes(const Item& item, const PieceReader::Source& version, int64_t offset,
                     int64_t asked, int64_t served);
    // A random id with the top bit set, at least 2^63 + 16.
    ItemID randomID();
    // The item id listed as a node's parent: 2 without a parent id, else the
    // item that stands for the parent node, else its natural id.
    ItemID parentItemID(const LocalNode& node);
    // The live mirror children of a folder node whose names can be entries,
    // each with the name it is listed under; the one function behind both
    // listing and lookup. Logs a skipped name each time, a clash once per node.
    std::vector<ListedNode> listedChildren(const std::string& folderNodeId);
    // The mirror part of a listing for one folder node.
    // (name key, entry) of each live mirror child of `folderNodeId` whose key
    // is not shadowed.
    void appendMirrorEntries(const std::string& folderNodeId, ItemID folder,
                             const std::set<std::string>& shadowed,
                             std::vector<std::pair<std::string, DriveEntry>>& out);
    // Tells the reader to drop what it holds (after a sign-out, lock or new key).
    void forgetReader();
    // saveStagingManifest, throwing the file layer's error.
    void writeStagingManifest(const Item& item);
    // An upload of the item made or updated `node`: its staging manifest
    // names the node (and its content as the base) before the snapshot
    // leaves the outbox, so that a crash before the item is bound recovers
    // the copy as that node's next version, not as another new file.
    void noteStagingNode(const Item& item, const LocalNode& node);
    // After the pinned content of `node` could not be read: the node as the
    // service holds it now (after a sync), when that is a live file with other
    // content; none otherwise.
    std::optional<LocalNode> newerThanPinned(const LocalNode& node,
                                             const PieceReader::Source& pinned);
    // Fills a new staging file from the content a reader pinned.
    void copyPinned(const PieceReader::Source& source, const std::filesystem::path& target);
    // recoverStaging; with `kept`, a staging copy whose bytes are those of
    // its last snapshot, while that snapshot still waits in the outbox, is
    // left for restorePending (snapshot id -> staging key) instead of
    // deleted.
    void recoverStaging(std::map<std::string, std::string>* kept);
    // At activation, after recoverStaging: each file whose snapshots wait
    // in the outbox is shown again at the name it had, read from a staging
    // copy of its newest snapshot (a new file as a pending item, an edit of
    // a node of the mirror as that node's item), and its snapshots are made
    // the item's, so that their uploads bind it. The copy is the earlier
    // run's own when recovery kept it (`kept`), else another name of the
    // snapshot's data file: showing a file never takes room. Kept copies no
    // file took are deleted. Never fails.
    void restorePending(const std::map<std::string, std::string>& kept);
    // The same for one file's snapshots, oldest first.
    void restoreFile(const std::vector<const UploadManifest*>& snapshots,
                     const std::map<std::string, std::string>& kept);
    // Gives the item's staging copy blocks of its own when it shares them
    // with a snapshot (same name, same modification time, so its manifest
    // still holds): under the item's gate, from the first write on. Whether
    // the item has a staging copy. ENOSPC when there is no room for it.
    bool separateFromSnapshot(const std::shared_ptr<Item>& item);
    // One pass of the outbox runner.
    void runOutbox();
    // Counts a failed upload of the snapshot `id` (`failure`; none: it went
    // up, and its failures are forgotten), and whether the outbox runner
    // leaves it for now: a snapshot that failed twice or more in a row
    // waits 5 s, doubling with each further failure up to 5 minutes, so one
    // that keeps failing is never tried round after round. Kept in memory
    // only: a new start tries every snapshot at once. An entry goes with its
    // snapshot (the runner drops those whose manifest is gone).
    void noteUploadOutcome(const std::string& id, const std::exception* failure);
    bool retryPaused(const std::string& id) const;
    // The service answered again: the snapshots held back because it did
    // not (it was away, or failed) are tried at the next run, not after
    // their pause.
    void serviceAnswered();
    // Applies `change` to each outbox manifest of this run's item `id` and
    // writes it back; `change` answers false to leave a manifest as it is.
    // A manifest no task is uploading is claimed while it is rewritten.
    // Whether the item had any manifest there. Never fails.
    bool rewriteOutboxOf(ItemID id,
                         const std::function<bool(UploadManifest&, bool claimedHere)>& change);
    // Reads the outbox manifest at `path` as it is now, applies `change` and
    // writes it back, as one step against every other change of an outbox
    // manifest (under chainLock_): a rename's withdrawal or new place and an
    // upload's own notes never write over each other. `change` answers false
    // to leave the manifest as it is; a manifest that is gone or unreadable
    // is left alone. Throws when it cannot be written.
    void rewriteManifest(const std::filesystem::path& path,
                         const std::function<bool(UploadManifest&)>& change);
    // As rewriteManifest, but a manifest that cannot be written (a full
    // disk) keeps its file as it was while the change waits in
    // waitingManifests_: readers of the outbox see it (outboxManifest), and
    // the next change of that manifest or writeWaitingRecords writes it.
    // Never fails.
    void changeManifest(const std::filesystem::path& path,
                        const std::function<bool(UploadManifest&)>& change);
    // The step of both, with chainLock_ held: from the manifest as it should
    // be (waiting, else its file's), while its file is there.
    void rewriteManifestLocked(const std::filesystem::path& path,
                               const std::function<bool(UploadManifest&)>& change);
    // An outbox manifest as it should be: one waiting for room, else its
    // file's; none when the file is gone or unreadable.
    std::optional<UploadManifest> outboxManifest(const std::filesystem::path& path);
    // Whether anything of the item can wait in the outbox or staging: a
    // staging copy, or a snapshot put in the outbox in this run. Without
    // one, the outbox and staging are not read or synced for it.
    bool mayWaitInOutbox(const Item& item) const;
    // The file was deleted, replaced or made local-only on the disk: its
    // snapshots waiting in the outbox are deleted (one being uploaded is
    // marked withdrawn), and its staging manifest goes, before the change
    // is acknowledged, so that no restart brings the file back.
    void withdrawPending(Item& item);
    // A pending (not yet uploaded) file was renamed or moved: its waiting
    // snapshots take its new name and folder, so that a restart uploads
    // them where the disk shows the file.
    void recordPlace(Item& item);
    // A modification time set on the item after its last snapshot was taken
    // goes into its waiting snapshots too, so that a restart keeps it.
    void recordTime(const Item& item, int64_t mtime);
    // Called once the snapshot `uploaded` produced `node`: the snapshot
    // taken after it (its `after`) becomes a new version of that node, on
    // disk and in memory, and the uploaded snapshot's files go. The chain
    // lock makes this and the writing of a new snapshot's manifest one step
    // each, so a follower written meanwhile is never missed.
    void handOnChain(const UploadManifest& uploaded, const LocalNode& node);
    // Called once the item took the node `uploaded` produced: its snapshots
    // in the outbox that name no node and follow none still waiting there
    // (one taken after a move back from a name that stays on this computer
    // follows the withdrawn one) are new versions of that node, also for a
    // restart after a crash.
    void handOnToUnchained(const Item& item, const UploadManifest& uploaded,
                           const LocalNode& node);
    // What handOnChain gave the followers of recent snapshots: key, node,
    // content. Read by a snapshot being written while its predecessor
    // completed (guarded by chainLock_).
    struct ChainLink {
        std::string key;
        std::string nodeId;
        std::optional<std::string> contentId;
    };
    std::deque<ChainLink> chainLinks_;
    // Also held across every read-modify-write of an outbox manifest and the
    // writing of a new one (rewriteManifest); 0c in the lock order.
    std::mutex chainLock_;
    // Outbox manifests as they should be where their files could not be
    // written yet, by path (guarded by chainLock_).
    std::map<std::filesystem::path, UploadManifest> waitingManifests_;
    // Held while a staging manifest is written or deleted, around the check
    // that its item is not deleted: a write that read the item before its
    // deletion never lands after the deletion removed the manifest.
    std::mutex manifestLock_;
    // Fills the node and base of `m` from its predecessor's upload, when
    // that is done. Call with chainLock_ held.
    void followChain(UploadManifest& m);
    // Moves one staging pair left by an earlier run into the outbox (or
    // keeps it, see recoverStaging(kept)).
    void recoverStagingPair(const std::filesystem::path& json,
                            std::map<std::string, std::string>* kept);
    // Gives an outbox data file left without a manifest one, when its item
    // is known.
    void recoverOrphanSnapshot(const std::filesystem::path& data,
                               const std::vector<UploadManifest>& stagingManifests);

    // ---- set once at construction ----
    const std::filesystem::path dataDir_;
    const std::shared_ptr<DriveMirror> mirror_;
    const SteadyClock clock_;
    const std::shared_ptr<FileSystem> files_;
    // The service given at construction; none builds engines from the session.
    const std::shared_ptr<DriveService> service_;
    // Options::pool, Options::backgroundThread and Options::random.
    std::shared_ptr<TaskPool> pool_;
    bool backgroundThread_ = true;
    std::function<uint64_t()> random_;
    std::function<void(const std::string&)> runnerClaimed_;
    std::filesystem::path stagingDir_;
    std::filesystem::path outboxDir_;
    std::filesystem::path localDir_;
    int64_t cacheLimitBytes_ = 0;
    std::shared_ptr<ChunkCache> cache_;
    std::shared_ptr<PieceReader> reader_;

    // ---- guarded by lock_ ----
    mutable std::recursive_mutex lock_;
    std::unordered_map<ItemID, std::shared_ptr<Item>> items_;
    std::unordered_map<std::string, ItemID> byNode_;
    std::unordered_map<ItemID, std::map<std::string, ItemID>> overlay_;
    std::unordered_map<ItemID, uint64_t> dirGeneration_;
    // Remote items that were reclaimed, so that their ids can come back.
    std::unordered_map<ItemID, std::string> ghosts_;
    // Nodes whose name clash was logged (starts over past maxGhosts).
    std::unordered_set<std::string> clashesLogged_;
    std::optional<Account> account_;
    // What pendingBytes() learnt of each outbox manifest it read (by key):
    // manifests are written once, so each is read only once.
    struct OutboxSnapshot {
        std::optional<ItemID> itemID;
        std::optional<std::string> nodeId;
    };
    mutable std::map<std::string, OutboxSnapshot> outboxSeen_;
    struct StatsCache {
        std::chrono::steady_clock::time_point at;
        int64_t files = 0;
        int64_t bytes = 0;
    };
    std::optional<StatsCache> statsCache_;
    bool outboxRunning_ = false;
    // The snapshots whose last uploads failed, by id (noteUploadOutcome);
    // under lock_.
    struct RetryPause {
        int failures = 0;
        std::chrono::steady_clock::time_point until{};
        // The last failure was the service's (away, or failing itself).
        bool serviceAway = false;
    };
    std::map<std::string, RetryPause> retryPauses_;
    // Items whose staging manifest could not be written (a full disk): each
    // is written again by writeWaitingRecords; under lock_.
    std::set<ItemID> waitingStagingManifests_;
    // The content ids of the nodes uploads are completing, each with its
    // item (see completingAs): from just before the service makes the node
    // until the step that binds or trashes it ends, the mirror may hold a
    // row no item is bound to yet.
    std::unordered_map<std::string, ItemID> completing_;
    std::unordered_map<ItemID, std::map<std::string, Bytes>> xattrs_;
    std::optional<std::chrono::steady_clock::time_point> lastSync_;
    // The background loop. A replaced loop is told to stop and kept until
    // stop() or the destructor joins it.
    std::jthread background_;
    std::vector<std::jthread> replacedLoops_;
    // setLoopTick's; tickMutex_ is held while the tick runs.
    std::mutex tickMutex_;
    std::function<void()> tick_;
    std::atomic<int64_t> tickMs_{0};
    // Set by stop(): no task of the drive starts any more.
    bool stopped_ = false;
    std::atomic<int64_t> backgroundPasses_{0};

    // ---- the drive's tasks (their own locking) ----
    const std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();
    std::stop_source taskStop_;

    // ---- guarded by engineMutex_ ----
    // What identifies one version of "session.json" on disk.
    struct SessionFileStamp {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t mtimeNs = 0;
        int64_t ctimeNs = 0;
        int64_t size = 0;
        bool operator==(const SessionFileStamp&) const = default;
    };
    std::mutex engineMutex_;
    std::optional<SessionFileStamp> sessionStamp_;
    std::optional<StoredSession> cachedSession_;
    std::shared_ptr<DriveService> cachedEngine_;
    std::optional<std::string> cachedEngineKey_;

    // ---- guarded by callbackMutex_ ----
    mutable std::mutex callbackMutex_;
    std::function<void()> onChange_;
    std::function<void(const std::string&)> log_;
};

}  // namespace hc
