#pragma once

// The piece cache: sealed pieces of remote files kept on the local disk, so
// that a piece read a second time, also after a restart, needs no network.
// Nothing here is ever decrypted: a cached piece is byte for byte what the
// service stores (the piece's ciphertext followed by its 16-byte tag).
//
// Layout under the cache root (shared by every process and every build):
//
//   <first two characters of the safe id>/<safe id>/<piece number>
//
// The piece number is decimal without sign or leading zeros. A piece is
// written to ".<piece>.<pid>.<8 characters of a UUID>" in its content folder
// and renamed over its final name, so every reader sees it whole. Names that
// begin with "." are never indexed and never removed by the cache. Folders
// are owner-only; a piece file's modification time is its last access,
// moved forward at most every 300 s.
//
// The application and the file-system daemon each keep their own instance
// over the same folder, with their own index and limit and no lock between
// them; each tolerates pieces the other adds or removes.
//
// Eviction is least recently used, in the background on one thread per
// instance, started with the first pass and joined when the instance goes: when the total passes the limit,
// the unpinned pieces are brought down to 90 % of it, oldest first. Pieces
// of pinned content ids are never evicted.
//
// Every piece can be fetched again, so the cache never competes for room:
// it leaves the free space set by setKeepFree() to others (a piece that
// would take it replaces older ones or is not stored), and giveUp() hands
// room over, down to nothing, pinned pieces last.
//
// Every operation may be called from any thread; none throws.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Crypto/HCCrypto.h"
#include "Platform/FileSystem.h"
#include "Support/Base64URL.h"

namespace hc {

class ChunkCache : public std::enable_shared_from_this<ChunkCache> {
  public:
    // One piece of one content. Callers pass the raw content id; inside the
    // index every key holds the safe id.
    struct Key {
        std::string contentId;
        int64_t index = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    struct Entry {
        int64_t size = 0;          // bytes of the piece file
        double lastAccess = 0;     // seconds since 1970 of the last get or put
        double touchedOnDisk = 0;  // when the file's modification time was last set or read
    };

    // Seconds since 1970; the wall clock unless a test gives its own.
    using Now = std::function<double()>;
    using PinnedIds = std::function<std::set<std::string>()>;

    // The modification time of a piece is written on a hit at most this often.
    static constexpr double touchInterval = 300;
    // The name of the eviction thread.
    static constexpr std::string_view evictionThreadName = "halcyra-evict";

    // Builds a cache over `directory` (created owner-only when missing) with
    // a limit of max(limitBytes, 1) bytes and indexes what is there.
    // Its file work goes through `files`.
    static std::shared_ptr<ChunkCache> create(const std::filesystem::path& directory,
                                              int64_t limitBytes, Now now = {},
                                              FileSystem& files = fileSystem());
    ~ChunkCache();
    ChunkCache(const ChunkCache&) = delete;
    ChunkCache& operator=(const ChunkCache&) = delete;

    // The name of a content id on disk and in the index: each user-perceived
    // character (grapheme cluster) is kept when it is one of
    // "a-z A-Z 0-9 - _" and becomes "_" otherwise. When anything was
    // replaced, or the id is empty, "-" and the first 8 hexadecimal digits of
    // the SHA-256 of the raw id follow, so two ids that differ only in
    // replaced characters still get folders of their own. Ids made only of
    // those characters are their own safe id.
    static std::string safe(const std::string& contentId);

    const std::filesystem::path& directory() const { return directory_; }

    int64_t limitBytes() const;
    // Stores max(limit, 1), then evicts when needed.
    void setLimitBytes(int64_t limit);
    int64_t totalBytes() const;
    std::size_t count() const;

    // Free space, in bytes, that storing a piece never takes from the
    // cache's file system: older pieces go first, and when that is not
    // enough the piece is not stored. 0 (the default) keeps nothing.
    void setKeepFree(int64_t bytes);
    // Deletes pieces until `bytes` are released or none is left, oldest
    // first, unpinned before pinned; answers the bytes released.
    int64_t giveUp(int64_t bytes);
    // Whether the cache's file system has `bytes` free (no answer counts as
    // room), after giving up pieces for them when it had not. Nothing is
    // given up for more than the whole file system holds.
    bool makeRoom(int64_t bytes);

    // The content ids (raw form) whose pieces eviction spares. Set once by
    // the owner; spares nothing until then.
    void setPinnedContentIds(PinnedIds pinned);

    // The piece file of `key`; touches neither the disk nor the index.
    std::filesystem::path url(const Key& key) const;

    // Whether the index holds the key; otherwise whether its file exists.
    bool contains(const Key& key) const;
    // The piece's bytes, or none when its file can't be read (its entry then
    // leaves the index). A file the index doesn't know is indexed.
    std::optional<Bytes> get(const Key& key);
    // The same into `into`, reusing its memory; false for none.
    bool get(const Key& key, Bytes& into);
    // Stores the piece (temporary file, then rename over the piece) and
    // indexes it; a failure leaves the index as it was.
    void put(const Key& key, HCCrypto::ByteView bytes);
    // Deletes the piece's file and drops its entry (a piece that doesn't
    // open, so that the next read fetches it again).
    void remove(const Key& key);

    // The bytes of the indexed pieces of these raw content ids.
    int64_t bytes(const std::set<std::string>& contentIds) const;
    // Deletes every indexed piece (but those of pinned content when
    // keepPinned) and the folders left empty; answers the bytes released.
    int64_t clear(bool keepPinned);
    // Rebuilds the index from the folder: regular files named by a canonical
    // decimal piece number in a content folder that sits in the first-level
    // folder its name belongs in. Anything else is not a piece.
    void rescan();
    // Queues one eviction pass on the worker when over the limit and none is
    // queued or running.
    void evictIfNeeded();
    // One eviction pass (the worker runs it; tests may call it directly).
    void evictNow();
    // Removes content folders, then first-level folders, that are empty.
    void removeEmptyFolders();
    // Waits until no eviction pass is queued or running.
    void waitForEviction() const;

  private:
    struct Worker;

    ChunkCache(std::filesystem::path directory, int64_t limitBytes, Now now, FileSystem& files);

    // The index's key of a raw key.
    static Key indexKey(const Key& key);
    std::filesystem::path pathOf(const Key& safeKey) const;
    std::set<std::string> pinnedSafeIds() const;
    void setEvicting(bool value);
    // Deletes `victims` in their order until `toFree` bytes are released;
    // answers the bytes released.
    int64_t removeInOrder(const std::vector<std::pair<Key, Entry>>& victims, int64_t toFree);

    const std::filesystem::path directory_;
    const Now now_;
    FileSystem& files_;
    std::unique_ptr<Worker> worker_;

    mutable std::mutex lock_;
    mutable std::condition_variable evictionDone_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    int64_t total_ = 0;
    int64_t limit_ = 1;
    int64_t keepFree_ = 0;
    bool evicting_ = false;
    PinnedIds pinned_;
};

}  // namespace hc
