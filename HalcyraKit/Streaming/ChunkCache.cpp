/*
 * Keeps pieces of content as files below one folder, with an index in memory of their sizes and
 * last uses. The index follows the disk: get reads the file first and then corrects the index, put
 * writes the file before counting it, and rescan rebuilds the index from the folder. Ids go
 * through safe() before they become keys or paths. lock_ guards the index, its total and the
 * settings, and is released around file work. Going over the limit posts a pass to the worker
 * thread, while put frees disk space on its caller's thread.
 */
#include "Streaming/ChunkCache.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "Streaming/CacheFiles.h"
#include "Support/UUID.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

// Plain ASCII ranges, independent of the locale. Neither '.' nor '/' passes, so an accepted id
// can't be ".." or name a path of several parts.
bool isSafeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

double wallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The first two characters of a safe id (all of it when shorter): the
// first-level folder. Safe ids are ASCII, so characters are bytes.
std::string prefixOf(const std::string& safeId) {
    return safeId.substr(0, 2);
}

// A piece number as the cache writes it: "0", or digits without a leading
// zero, within the range of a signed 64-bit number.
std::optional<int64_t> canonicalPieceNumber(const std::string& name) {
    // 9223372036854775807, the largest value, has 19 digits. "07" fails on its leading zero, "12a"
    // because parsing stops before the end, and "-5" as negative.
    if (name.empty() || name.size() > 19) return std::nullopt;
    if (name.size() > 1 && name[0] == '0') return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (error != std::errc() || end != name.data() + name.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// ---- the eviction worker -----------------------------------------------------------

// One thread per cache that runs eviction passes one after another, started
// with the first pass (a cache that never overflows has none). Its jobs never
// own the cache, so the cache is never released on this thread: the cache's
// destructor stops it and joins it before anything of the cache goes, and no
// thread of the cache outlives it.
struct ChunkCache::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::thread thread;

    ~Worker() {
        stop();
        // Started and joined under no lock of its own: only the cache's
        // owner, with no pass posting any more, destroys it.
        if (thread.joinable()) thread.join();
    }

    // The thread is created under the mutex, so two first calls can't both start one. After stop()
    // a job is dropped without being run.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            jobs.push_back(std::move(job));
            if (!thread.joinable()) thread = std::thread([this] { loop(); });
        }
        wake.notify_one();
    }

    // Jobs still queued are thrown away; one already running goes on to its end before loop() sees
    // the flag.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            jobs.clear();
        }
        wake.notify_one();
    }

    void loop() {
        // Named, so a listing of the process's threads tells it apart.
        ::pthread_setname_np(::pthread_self(), evictionThreadName.data());
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !jobs.empty(); });
                if (stopping) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

// ---- construction and settings -------------------------------------------------

std::size_t ChunkCache::KeyHash::operator()(const Key& key) const noexcept {
    const std::size_t h = std::hash<std::string>()(key.contentId);
    return h ^ (std::hash<int64_t>()(key.index) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

ChunkCache::ChunkCache(fs::path directory, int64_t limitBytes, Now now, FileSystem& files)
    : directory_(std::move(directory)),
      now_(now ? std::move(now) : Now(wallClock)),
      files_(files),
      worker_(std::make_unique<Worker>()),
      limit_(std::max<int64_t>(limitBytes, 1)) {}

std::shared_ptr<ChunkCache> ChunkCache::create(const fs::path& directory, int64_t limitBytes,
                                               Now now, FileSystem& files) {
    std::shared_ptr<ChunkCache> cache(new ChunkCache(directory, limitBytes, std::move(now), files));
    CacheFiles::makeFolders(files, directory);
    cache->rescan();
    return cache;
}

ChunkCache::~ChunkCache() {
    // A pass that runs now ends before the index it works on goes.
    worker_.reset();
}

int64_t ChunkCache::limitBytes() const {
    std::lock_guard lock(lock_);
    return limit_;
}

void ChunkCache::setLimitBytes(int64_t limit) {
    {
        std::lock_guard lock(lock_);
        limit_ = std::max<int64_t>(limit, 1);
    }
    // Called with lock_ released, as evictIfNeeded takes it itself. The pass runs on the worker,
    // so totalBytes() can still be above a lowered limit on return.
    evictIfNeeded();
}

int64_t ChunkCache::totalBytes() const {
    std::lock_guard lock(lock_);
    return total_;
}

std::size_t ChunkCache::count() const {
    std::lock_guard lock(lock_);
    return entries_.size();
}

// The callback is kept, not its answer: eviction passes, giveUp and a clear that keeps pinned
// pieces ask it afresh, on whichever thread does that work.
void ChunkCache::setPinnedContentIds(PinnedIds pinned) {
    std::lock_guard lock(lock_);
    pinned_ = std::move(pinned);
}

std::set<std::string> ChunkCache::pinnedSafeIds() const {
    PinnedIds pinned;
    {
        // Copied out so that the callback runs without lock_ and can itself ask the cache
        // something, such as totalBytes().
        std::lock_guard lock(lock_);
        pinned = pinned_;
    }
    std::set<std::string> out;
    if (!pinned) return out;
    for (const std::string& id : pinned()) out.insert(safe(id));
    return out;
}

// ---- names ---------------------------------------------------------------------

std::string ChunkCache::safe(const std::string& contentId) {
    // An id of allowed characters comes back unchanged. The names built below pass this test too,
    // and rescan relies on that to recognise its folders.
    if (!contentId.empty() && std::all_of(contentId.begin(), contentId.end(), isSafeCharacter)) {
        return contentId;
    }
    // One "_" per grapheme cluster that isn't a single allowed character.
    std::string out;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(contentId);
    UErrorCode status = U_ZERO_ERROR;
    // One iterator per thread, as it holds a text and a position. It is created on the thread's
    // first call only, so after a failure the null check is what catches later calls.
    thread_local std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (clusters && U_SUCCESS(status)) {
        clusters->setText(text);
        int32_t start = clusters->first();
        for (int32_t end = clusters->next(); end != icu::BreakIterator::DONE;
             start = end, end = clusters->next()) {
            const UChar first = text.charAt(start);
            // An "e" followed by a combining accent is a cluster of length 2 and gives one "_", as
            // does an emoji. The ASCII test must precede the cast, which would cut a larger unit
            // down to some other character.
            const bool kept = end - start == 1 && first < 0x80 && isSafeCharacter(char(first));
            out += kept ? char(first) : '_';
        }
    } else {
        // Without ICU's rules every code point counts as one character.
        for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
            const UChar first = text.charAt(i);
            out += first < 0x80 && isSafeCharacter(char(first)) ? char(first) : '_';
        }
    }
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(contentId.data()),
                                            contentId.size());
    if (out.empty()) out = "_";
    // Different ids can give the same text, "a/b" and "a:b" both "a_b", so part of a hash over the
    // original bytes is added to tell their folders apart.
    return out + "-" + sha256Hex(raw).substr(0, 8);
}

ChunkCache::Key ChunkCache::indexKey(const Key& key) {
    return Key{safe(key.contentId), key.index};
}

// Expects a key that has been through indexKey. Id "abc123" with index 7 gives ab/abc123/7 below
// the directory; rescan expects this same layout, so the two must change together.
fs::path ChunkCache::pathOf(const Key& safeKey) const {
    return directory_ / prefixOf(safeKey.contentId) / safeKey.contentId /
           std::to_string(safeKey.index);
}

fs::path ChunkCache::url(const Key& key) const {
    return pathOf(indexKey(key));
}

// ---- reading and writing pieces --------------------------------------------------

bool ChunkCache::contains(const Key& key) const {
    const Key k = indexKey(key);
    {
        std::lock_guard lock(lock_);
        // A hit is answered without looking whether the file is still there; only a miss goes to
        // the disk.
        if (entries_.count(k) != 0) return true;
    }
    return CacheFiles::exists(files_, pathOf(k));
}

std::optional<Bytes> ChunkCache::get(const Key& key) {
    Bytes bytes;
    if (!get(key, bytes)) return std::nullopt;
    return bytes;
}

bool ChunkCache::get(const Key& key, Bytes& bytes) {
    const Key k = indexKey(key);
    const fs::path path = pathOf(k);
    // A piece that can't be read stops being counted, whatever the index said. The buffer may have
    // been resized by then, so its content means nothing after false.
    if (!CacheFiles::read(files_, path, bytes)) {
        std::lock_guard lock(lock_);
        if (auto it = entries_.find(k); it != entries_.end()) {
            total_ -= it->second.size;
            entries_.erase(it);
        }
        return false;
    }
    const double now = now_();
    bool touch = false;
    {
        std::lock_guard lock(lock_);
        if (auto it = entries_.find(k); it != entries_.end()) {
            it->second.lastAccess = now;
            // Limits how often hits rewrite the file's time. touchedOnDisk is set under the lock,
            // so of several threads reading the piece at once only one goes on to setModified.
            if (now - it->second.touchedOnDisk > touchInterval) {
                it->second.touchedOnDisk = now;
                touch = true;
            }
        } else {
            // Written by the other process, or since the last rescan.
            const auto size = static_cast<int64_t>(bytes.size());
            entries_.emplace(k, Entry{size, now, now});
            total_ += size;
        }
    }
    if (touch) CacheFiles::setModified(files_, path, now);
    return true;
}

void ChunkCache::put(const Key& key, HCCrypto::ByteView bytes) {
    int64_t keepFree = 0;
    {
        std::lock_guard lock(lock_);
        keepFree = keepFree_;
    }
    // A keepFree_ of 0 skips this check. Otherwise the piece and the reserve must both fit, and
    // makeRoom may delete other pieces for that, pinned ones last. On failure the piece is
    // silently not cached, as with the returns below.
    if (keepFree > 0 && !makeRoom(static_cast<int64_t>(bytes.size()) + keepFree)) return;
    const Key k = indexKey(key);
    const fs::path path = pathOf(k);
    if (!CacheFiles::makeFolders(files_, path.parent_path())) return;
    // Gives a name such as .7.4242.1a2b3c4d. Process id and random part keep two writers of one
    // piece apart, and the leading dot makes rescan pass over a leftover. It lies in the piece's
    // own folder, so the rename needs no move between folders.
    const std::string temporary = "." + std::to_string(k.index) + "." + std::to_string(::getpid()) +
                                  "." + makeUUID().substr(0, 8);
    if (!CacheFiles::writeReplacing(files_, path, path.parent_path() / temporary, bytes)) return;
    const double now = now_();
    {
        std::lock_guard lock(lock_);
        auto [it, added] = entries_.try_emplace(k);
        // A replaced piece first gives back its old size: with total_ at 1000, putting 200 bytes
        // over 300 goes to 700, then 900.
        if (!added) total_ -= it->second.size;
        it->second = Entry{static_cast<int64_t>(bytes.size()), now, now};
        total_ += it->second.size;
    }
    evictIfNeeded();
}

void ChunkCache::remove(const Key& key) {
    const Key k = indexKey(key);
    CacheFiles::remove(files_, pathOf(k));
    std::lock_guard lock(lock_);
    if (auto it = entries_.find(k); it != entries_.end()) {
        total_ -= it->second.size;
        entries_.erase(it);
    }
}

int64_t ChunkCache::bytes(const std::set<std::string>& contentIds) const {
    if (contentIds.empty()) return 0;
    std::set<std::string> ids;
    for (const std::string& id : contentIds) ids.insert(safe(id));
    std::lock_guard lock(lock_);
    int64_t sum = 0;
    for (const auto& [key, entry] : entries_) {
        if (ids.count(key.contentId) != 0) sum += entry.size;
    }
    return sum;
}

// ---- clearing, rescanning and eviction -------------------------------------------------

int64_t ChunkCache::clear(bool keepPinned) {
    const std::set<std::string> pinned = keepPinned ? pinnedSafeIds() : std::set<std::string>{};
    // Copied so that files are deleted without holding lock_. Only indexed pieces are seen; a file
    // another process wrote and this index doesn't count stays in place.
    std::vector<std::pair<Key, int64_t>> victims;
    {
        std::lock_guard lock(lock_);
        for (const auto& [key, entry] : entries_) {
            if (pinned.count(key.contentId) == 0) victims.emplace_back(key, entry.size);
        }
    }
    int64_t released = 0;
    for (const auto& [key, size] : victims) {
        CacheFiles::remove(files_, pathOf(key));
        {
            std::lock_guard lock(lock_);
            if (auto it = entries_.find(key); it != entries_.end()) {
                total_ -= it->second.size;
                entries_.erase(it);
            }
        }
        released += size;
    }
    removeEmptyFolders();
    return released;
}

void ChunkCache::rescan() {
    std::unordered_map<Key, Entry, KeyHash> found;
    int64_t sum = 0;
    // Only root/<prefix>/<safe id>/<number>, where <prefix> and <number> are
    // what url() would build for that safe id: a stray file anywhere else is
    // not a piece of anything.
    for (const std::string& first : CacheFiles::list(files_, directory_)) {
        if (first.starts_with(".")) continue;
        const fs::path firstDir = directory_ / first;
        for (const std::string& content : CacheFiles::list(files_, firstDir)) {
            // ab/abc is taken, while ab/xyz fails on the prefix and ab/abc.d on safe(), which
            // would change it.
            if (content.starts_with(".") || prefixOf(content) != first ||
                safe(content) != content) {
                continue;
            }
            const fs::path contentDir = firstDir / content;
            for (const std::string& name : CacheFiles::list(files_, contentDir)) {
                const std::optional<int64_t> index = canonicalPieceNumber(name);
                if (!index) continue;
                const std::optional<CacheFiles::Info> info =
                    CacheFiles::info(files_, contentDir / name);
                // info doesn't follow links, so a symbolic link is passed over here just as a
                // folder is.
                if (!info || !info->regular) continue;
                // The modification time stands in for the last access. get refreshes it on disk
                // now and then, so the eviction order roughly survives a restart.
                found[Key{content, *index}] = Entry{info->size, info->modified, info->modified};
                sum += info->size;
            }
        }
    }
    {
        std::lock_guard lock(lock_);
        entries_ = std::move(found);
        total_ = sum;
    }
    evictIfNeeded();
}

void ChunkCache::evictIfNeeded() {
    {
        std::lock_guard lock(lock_);
        // total_ includes pinned bytes, so this is only a cheap first test; evictNow subtracts
        // them before it decides. Testing and setting evicting_ under one lock keeps a second pass
        // from being posted meanwhile.
        if (evicting_ || total_ <= limit_) return;
        evicting_ = true;
    }
    worker_->post([this] { evictNow(); });
}

void ChunkCache::setEvicting(bool value) {
    {
        std::lock_guard lock(lock_);
        evicting_ = value;
    }
    evictionDone_.notify_all();
}

void ChunkCache::evictNow() {
    const std::set<std::string> pinned = pinnedSafeIds();
    std::vector<std::pair<Key, Entry>> victims;
    int64_t toFree = 0;
    {
        std::lock_guard lock(lock_);
        int64_t pinnedBytes = 0;
        for (const auto& [key, entry] : entries_) {
            if (pinned.count(key.contentId) != 0) pinnedBytes += entry.size;
        }
        const int64_t unpinned = total_ - pinnedBytes;
        if (unpinned > limit_) {
            // Aims at nine tenths of the limit, so the next put doesn't start another pass at
            // once. With limit 1000, total 1500 and 300 pinned, unpinned is 1200, so 300 must go
            // and 900 stays.
            toFree = unpinned - limit_ * 9 / 10;
            for (const auto& [key, entry] : entries_) {
                if (pinned.count(key.contentId) == 0) victims.emplace_back(key, entry);
            }
        }
    }
    std::sort(victims.begin(), victims.end(), [](const auto& a, const auto& b) {
        return a.second.lastAccess < b.second.lastAccess;
    });
    removeInOrder(victims, toFree);
    // Needed even when nothing was removed: while evicting_ is true no further pass is posted and
    // waitForEviction keeps waiting.
    setEvicting(false);
}

// Whole pieces go, so it can overshoot: asked for 300 with pieces of 200, it removes two and
// returns 400. The sum uses the sizes in the caller's copy, whether or not a file could be
// deleted.
int64_t ChunkCache::removeInOrder(const std::vector<std::pair<Key, Entry>>& victims,
                                  int64_t toFree) {
    int64_t freed = 0;
    for (const auto& [key, entry] : victims) {
        if (freed >= toFree) break;
        // The entry leaves the index even when its file can't be deleted:
        // the limit must hold for what the index counts.
        CacheFiles::remove(files_, pathOf(key));
        {
            std::lock_guard lock(lock_);
            // Looked up again because lock_ was free since the copy: giveUp can overlap an
            // eviction pass, and a piece must leave total_ only once.
            if (auto it = entries_.find(key); it != entries_.end()) {
                total_ -= it->second.size;
                entries_.erase(it);
            }
        }
        freed += entry.size;
    }
    if (freed > 0) removeEmptyFolders();
    return freed;
}

void ChunkCache::setKeepFree(int64_t bytes) {
    std::lock_guard lock(lock_);
    keepFree_ = std::max<int64_t>(bytes, 0);
}

int64_t ChunkCache::giveUp(int64_t bytes) {
    if (bytes < 1) return 0;
    const std::set<std::string> pinned = pinnedSafeIds();
    std::vector<std::pair<Key, Entry>> victims;
    {
        std::lock_guard lock(lock_);
        victims.assign(entries_.begin(), entries_.end());
    }
    std::sort(victims.begin(), victims.end(), [&](const auto& a, const auto& b) {
        const bool aPinned = pinned.count(a.first.contentId) != 0;
        const bool bPinned = pinned.count(b.first.contentId) != 0;
        // Unpinned pieces sort first, and within each group the longest unused leads, so pinned
        // ones go only when the rest isn't enough.
        if (aPinned != bPinned) return bPinned;
        return a.second.lastAccess < b.second.lastAccess;
    });
    return removeInOrder(victims, bytes);
}

bool ChunkCache::makeRoom(int64_t bytes) {
    const auto space = [&]() -> std::optional<SpaceInfo> {
        try {
            return files_.space(directory_);
        } catch (const FileError&) {
            return std::nullopt;
        }
    };
    std::optional<SpaceInfo> now = space();
    // When the space can't be determined the answer is yes, and the write itself decides.
    if (!now || now->available >= bytes) return true;
    // More than the whole file system: no piece is given up for nothing.
    if (bytes > now->total) return false;
    // With 500 needed and 200 available, 300 is given up. The space is then measured again, since
    // giveUp adds up index sizes and not what the disk got back.
    giveUp(bytes - now->available);
    now = space();
    return !now || now->available >= bytes;
}

// Returns at once when no pass is pending. The pinned-ids callback must not call this: evictNow
// runs it with evicting_ set, so the wait would never end.
void ChunkCache::waitForEviction() const {
    std::unique_lock lock(lock_);
    evictionDone_.wait(lock, [&] { return !evicting_; });
}

void ChunkCache::removeEmptyFolders() {
    for (const std::string& first : CacheFiles::list(files_, directory_)) {
        const fs::path firstDir = directory_ / first;
        for (const std::string& content : CacheFiles::list(files_, firstDir)) {
            const fs::path contentDir = firstDir / content;
            // With list, whatever can't be listed would look empty, and a stray file here would be
            // deleted as if it were an empty folder.
            std::optional<std::vector<std::string>> inside =
                CacheFiles::listIfFolder(files_, contentDir);
            if (inside && inside->empty()) CacheFiles::remove(files_, contentDir);
        }
        // Checked after the inner loop, so a prefix folder that has just lost its last content
        // folder goes in the same round.
        std::optional<std::vector<std::string>> inside = CacheFiles::listIfFolder(files_, firstDir);
        if (inside && inside->empty()) CacheFiles::remove(files_, firstDir);
    }
}

}  // namespace hc
