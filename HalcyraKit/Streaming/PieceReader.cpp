#include "Streaming/PieceReader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <stop_token>
#include <utility>

#include "Platform/Log.h"
#include "Support/Base64URL.h"

namespace hc {

namespace {

// Fetches a read is waiting for. Never shared with other work of the
// library, so a read of the mounted disk never queues behind uploads or
// read-ahead; a reader whose fetch hasn't started yet runs it itself.
TaskPool& waitedForPool() {
    static TaskPool& pool = TaskPool::processWide(16);
    return pool;
}

// Read-ahead and prefetching: work nobody is waiting for right now.
TaskPool& backgroundPool() {
    static TaskPool& pool = TaskPool::processWide(8);
    return pool;
}

}  // namespace

// Counts one fetch from its start until its task lets go of its work, whether
// the work ran or, cancelled before it started, did not; the only owner of
// the reader in the task, so nothing of the task holds the reader once the
// count is down.
struct PieceReader::FetchCount {
    std::shared_ptr<PieceReader> reader;
    explicit FetchCount(std::shared_ptr<PieceReader> r) : reader(std::move(r)) {}
    FetchCount(const FetchCount&) = delete;
    FetchCount& operator=(const FetchCount&) = delete;
    ~FetchCount() {
        PieceReader& r = *reader;
        // The caller of stopFetches holds the reader too.
        std::shared_ptr<PieceReader> last = std::move(reader);
        {
            std::lock_guard lock(r.lock_);
            --r.fetchesRunning_;
        }
        r.fetchesEnded_.notify_all();
    }
};

// The outcome of one ranged fetch, read by its waiters once its task is done.
struct PieceReader::Run {
    std::map<int64_t, std::shared_ptr<Bytes>> pieces;
    std::exception_ptr error;
};

// One piece in flight: the fetch that brings it.
struct PieceReader::Flight {
    Task<void> task;
    std::shared_ptr<Run> run;
};

// One piece being opened by one reader, waited for by the others.
struct PieceReader::Opening {
    std::promise<Plain> promise;
    std::shared_future<Plain> plain = promise.get_future().share();
};

std::optional<PieceReader::Source> PieceReader::Source::from(const LocalNode& node) {
    if (node.isFolder || !node.contentId || !node.wrappedKey) return std::nullopt;
    return Source{*node.contentId, node.size, *node.wrappedKey};
}

std::size_t PieceReader::SourceHash::operator()(const Source& source) const noexcept {
    std::size_t h = std::hash<std::string>()(source.contentId);
    h = h * 31 + std::hash<int64_t>()(source.size);
    return h * 31 + std::hash<std::string>()(source.wrappedKey);
}

std::size_t PieceReader::WindowKeyHash::operator()(const WindowKey& key) const noexcept {
    std::size_t h = std::hash<std::string>()(key.contentId);
    h = h * 31 + std::hash<std::string>()(key.wrappedKey);
    return h * 31 + std::hash<int64_t>()(key.piece);
}

PieceReader::PieceReader(std::shared_ptr<ChunkCache> cache, EngineFunction engine)
    : cache_(std::move(cache)), engine_(std::move(engine)) {}

std::shared_ptr<PieceReader> PieceReader::create(std::shared_ptr<ChunkCache> cache,
                                                 EngineFunction engine) {
    return std::shared_ptr<PieceReader>(new PieceReader(std::move(cache), std::move(engine)));
}

// ---- reading -------------------------------------------------------------------------

Bytes PieceReader::read(const Source& source, int64_t offset, int64_t length) {
    if (offset < 0 || length <= 0 || offset >= source.size) return {};
    Bytes out(static_cast<std::size_t>(std::min(length, source.size - offset)));
    out.resize(read(source, offset, std::span<std::uint8_t>(out)));
    return out;
}

std::size_t PieceReader::read(const Source& source, int64_t offset, std::span<std::uint8_t> into) {
    std::size_t done = 0;
    for (const Slice& slice : slices(source, offset, static_cast<int64_t>(into.size()))) {
        std::memcpy(into.data() + done, slice.piece->data() + slice.offset, slice.length);
        done += slice.length;
    }
    return done;
}

std::vector<PieceReader::Slice> PieceReader::slices(const Source& source, int64_t offset,
                                                    int64_t length, Deferred* readAheadLater) {
    if (offset < 0 || length <= 0 || offset >= source.size) return {};
    const int64_t end = offset + std::min(length, source.size - offset);
    const int64_t first = offset / HCCrypto::pieceSize;
    const int64_t last = (end - 1) / HCCrypto::pieceSize;
    std::map<int64_t, Plain> pieces = plaintext(source, first, last);

    std::vector<Slice> out;
    for (int64_t i = first; i <= last; ++i) {
        const auto it = pieces.find(i);
        if (it == pieces.end()) throw EngineError::integrity(pieceMissingText);
        const int64_t start = i * HCCrypto::pieceSize;
        const int64_t from = std::max(offset, start) - start;
        const int64_t to = std::min(start + static_cast<int64_t>(it->second->size()), end) - start;
        // Only the file's last piece is short, so the slices follow each other.
        if (to <= from) break;
        out.push_back(Slice{std::move(it->second), static_cast<std::size_t>(from),
                            static_cast<std::size_t>(to - from)});
    }
    if (readAheadLater) {
        // Never throws: the caller runs it after its answer has gone.
        *readAheadLater = [self = shared_from_this(), source, offset, end, last] {
            try {
                self->scheduleReadAhead(source, offset, end, last);
            } catch (const std::exception&) {
                // Only ahead of time: a read that needs a piece fetches it.
            }
        };
    } else {
        scheduleReadAhead(source, offset, end, last);
    }
    return out;
}

std::map<int64_t, PieceReader::Plain> PieceReader::plaintext(const Source& source, int64_t first,
                                                             int64_t last) {
    std::map<int64_t, Plain> result;
    std::vector<int64_t> missing;
    std::vector<std::pair<int64_t, std::shared_ptr<Opening>>> mine;
    std::vector<std::pair<int64_t, std::shared_ptr<Opening>>> others;
    uint64_t generation = 0;
    {
        std::lock_guard lock(lock_);
        generation = generation_;
        for (int64_t i = first; i <= last; ++i) {
            const WindowKey key = windowKey(source, i);
            if (auto it = plain_.find(key); it != plain_.end()) {
                result.emplace(i, it->second);
            } else if (auto opening = opening_.find(key); opening != opening_.end()) {
                others.emplace_back(i, opening->second);
            } else {
                auto fresh = std::make_shared<Opening>();
                opening_.emplace(key, fresh);
                mine.emplace_back(i, std::move(fresh));
                missing.push_back(i);
            }
        }
    }
    // Every opening this read took on ends, with its plaintext or its
    // failure, before the read waits for anybody else's: two reads never wait
    // for each other.
    const auto finish = [&](std::size_t from, const Plain* plain, std::exception_ptr error) {
        std::lock_guard lock(lock_);
        for (std::size_t k = from; k < mine.size(); ++k) {
            const WindowKey key = windowKey(source, mine[k].first);
            if (auto it = opening_.find(key); it != opening_.end() && it->second == mine[k].second)
                opening_.erase(it);
            if (plain) {
                remember(key, *plain, generation);
                mine[k].second->promise.set_value(*plain);
                return;
            }
            mine[k].second->promise.set_exception(error);
        }
    };
    if (!missing.empty()) {
        std::size_t done = 0;
        try {
            std::map<int64_t, Sealed> sealed = ciphertext(source, missing, Priority::waitedFor);
            const HCCrypto::SymmetricKey key = fileKey(source);
            for (; done < mine.size(); ++done) {
                const int64_t i = mine[done].first;
                auto it = sealed.find(i);
                if (it == sealed.end()) throw EngineError::integrity(pieceMissingText);
                Plain plain = open(source, i, std::move(it->second), key);
                result.emplace(i, plain);
                finish(done, &plain, nullptr);
            }
        } catch (...) {
            finish(done, nullptr, std::current_exception());
            throw;
        }
    }
    for (auto& [i, opening] : others) {
        try {
            result.emplace(i, opening->plain.get());
        } catch (const CancellationError&) {
            // The read that was opening it was cancelled, not this one.
            result.emplace(i, plaintext(source, i, i).at(i));
        }
    }
    return result;
}

namespace {

// Opens one sealed piece: into `plain`, or in place when there is none
// (nobody else holds the sealed bytes).
std::shared_ptr<Bytes> openPiece(std::shared_ptr<Bytes> sealed, std::shared_ptr<Bytes> plain,
                                       int64_t index, bool isFinal,
                                       const HCCrypto::SymmetricKey& key) {
    if (!plain) plain = sealed;
    plain->resize(sealed->size());
    const std::size_t n = HCCrypto::decryptPiece(*sealed, index, isFinal, key, *plain);
    plain->resize(n);
    return plain;
}

}  // namespace

PieceReader::Plain PieceReader::open(const Source& source, int64_t piece, Sealed sealed,
                                     const HCCrypto::SymmetricKey& key) {
    const bool isFinal = piece == source.pieceCount() - 1;
    const Key cacheKey{source.contentId, piece};
    const std::string which =
        "piece " + std::to_string(piece) + " of content " + loggableId(source.contentId);
    {
        std::lock_guard lock(lock_);
        ++stats_.piecesOpened;
    }
    try {
        // Bytes read from the cache belong to this read alone; fetched ones
        // may be shared with other readers of the same fetch.
        const bool inPlace = sealed.fromCache && sealed.bytes.use_count() == 1;
        return handOut(
            openPiece(sealed.bytes, inPlace ? nullptr : takeBuffer(), piece, isFinal, key));
    } catch (const HCCrypto::CryptoError&) {
        // A piece that doesn't open never stays in the cache.
        cache_->remove(cacheKey);
        if (!sealed.fromCache) {
            log_.write(which + " failed authentication as fetched; dropped from the cache");
            throw;
        }
    }
    // The cached copy was damaged: fetch it once more, past the cache.
    std::map<int64_t, Sealed> again = ciphertext(source, {piece}, Priority::waitedFor, true);
    auto it = again.find(piece);
    if (it == again.end()) throw EngineError::integrity(pieceMissingText);
    try {
        Plain plain =
            handOut(openPiece(std::move(it->second.bytes), takeBuffer(), piece, isFinal, key));
        log_.write(which + " failed authentication in the cache; fetched again");
        return plain;
    } catch (const HCCrypto::CryptoError&) {
        cache_->remove(cacheKey);
        log_.write(which +
                   " failed authentication in the cache and as fetched again; dropped from "
                   "the cache");
        throw;
    }
}

void PieceReader::remember(const WindowKey& key, Plain plain, uint64_t generation) {
    if (generation != generation_) return;  // forgotten meanwhile
    const auto length = static_cast<int64_t>(plain->size());
    auto [it, added] = plain_.try_emplace(key);
    if (added) {
        plainOrder_.push_back(key);
        plainBytes_ += length;
    } else {
        // Opened again by a concurrent read: the same bytes, counted once.
        plainBytes_ += length - static_cast<int64_t>(it->second->size());
    }
    it->second = std::move(plain);
    const int64_t limit = memoryLimit_.load();
    while (plainBytes_ > limit && !plainOrder_.empty()) {
        const WindowKey oldest = std::move(plainOrder_.front());
        plainOrder_.pop_front();
        if (auto old = plain_.find(oldest); old != plain_.end()) {
            plainBytes_ -= static_cast<int64_t>(old->second->size());
            plain_.erase(old);
        }
    }
}

PieceReader::Plain PieceReader::handOut(std::shared_ptr<Bytes> opened) {
    const Bytes* bytes = opened.get();
    return Plain(bytes, [spares = spares_, opened = std::move(opened)](const Bytes*) mutable {
        std::lock_guard lock(spares->mutex);
        if (spares->buffers.size() < maxSpare) spares->buffers.push_back(std::move(opened));
    });
}

std::shared_ptr<Bytes> PieceReader::takeBuffer() {
    {
        std::lock_guard lock(spares_->mutex);
        if (!spares_->buffers.empty()) {
            std::shared_ptr<Bytes> buffer = std::move(spares_->buffers.back());
            spares_->buffers.pop_back();
            return buffer;
        }
    }
    return std::make_shared<Bytes>();
}

// ---- sealed pieces -------------------------------------------------------------------------

std::map<int64_t, PieceReader::Sealed> PieceReader::ciphertext(const Source& source,
                                                               const std::vector<int64_t>& pieces,
                                                               Priority priority, bool skipCache) {
    std::map<int64_t, Sealed> result;
    std::vector<std::pair<int64_t, std::shared_ptr<Flight>>> waits;
    std::vector<int64_t> missing;
    for (int64_t i : pieces) {
        const Key key{source.contentId, i};
        {
            std::lock_guard lock(lock_);
            if (auto it = inflight_.find(key); it != inflight_.end()) {
                waits.emplace_back(i, it->second);
                continue;
            }
        }
        if (!skipCache) {
            std::shared_ptr<Bytes> buffer = takeBuffer();
            if (cache_->get(key, *buffer)) {
                result[i] = Sealed{std::move(buffer), true};
                std::lock_guard lock(lock_);
                ++stats_.cacheHits;
                continue;
            }
        }
        missing.push_back(i);
    }

    const std::vector<std::vector<int64_t>> runs = groupRuns(missing);
    {
        std::lock_guard lock(lock_);
        for (const auto& run : runs) {
            std::vector<std::shared_ptr<Flight>> flights = startRun(source, run, priority);
            for (std::size_t k = 0; k < run.size(); ++k) waits.emplace_back(run[k], flights[k]);
        }
    }

    for (auto& [piece, flight] : waits) {
        flight->task.wait();
        if (flight->run->error) std::rethrow_exception(flight->run->error);
        auto it = flight->run->pieces.find(piece);
        if (it == flight->run->pieces.end()) throw EngineError::integrity(pieceMissingText);
        result[piece] = Sealed{it->second, false};
    }
    return result;
}

std::vector<std::vector<int64_t>> PieceReader::groupRuns(const std::vector<int64_t>& pieces) const {
    // Consecutive pieces share a fetch, up to piecesPerRequest each.
    const int64_t perRequest = std::max<int64_t>(1, piecesPerRequest_.load());
    std::vector<std::vector<int64_t>> runs;
    for (int64_t i : pieces) {
        if (!runs.empty() && runs.back().back() + 1 == i &&
            static_cast<int64_t>(runs.back().size()) < perRequest) {
            runs.back().push_back(i);
        } else {
            runs.push_back({i});
        }
    }
    return runs;
}

std::vector<std::shared_ptr<PieceReader::Flight>> PieceReader::startRun(
    const Source& source, const std::vector<int64_t>& run, Priority priority) {
    std::vector<int64_t> toFetch;
    for (int64_t i : run) {
        if (inflight_.count(Key{source.contentId, i}) == 0) toFetch.push_back(i);
    }
    std::shared_ptr<Flight> fresh;
    if (!toFetch.empty()) {
        // From the first to the last piece not in flight; one in flight
        // between them is fetched a second time as part of the range.
        const int64_t first = toFetch.front();
        const int64_t last = toFetch.back();
        auto outcome = std::make_shared<Run>();
        // Counted now; the count ends on the task's thread, never here under
        // lock_ (a task cancelled before it starts ends at once).
        ++fetchesRunning_;
        auto count = std::make_shared<FetchCount>(shared_from_this());
        TaskPool& pool = priority == Priority::waitedFor ? waitedForPool() : backgroundPool();
        fresh = std::make_shared<Flight>();
        fresh->run = outcome;
        // Not cancelled with the read that starts it: it runs to its end
        // whether or not anybody still waits for it, unless the reader stops.
        StopTokenScope owned{fetchStop_.get_token()};
        fresh->task = Task<void>::spawn(
            [count = std::move(count), source, first, last, outcome] {
                PieceReader* const self = count->reader.get();
                try {
                    std::shared_ptr<DriveService> engine = self->engine_();
                    std::vector<Bytes> pieces =
                        engine->fetchEncryptedPieces(source.contentId, source.size, first, last);
                    int64_t received = 0;
                    for (std::size_t k = 0; k < pieces.size(); ++k) {
                        const int64_t index = first + static_cast<int64_t>(k);
                        auto bytes = std::make_shared<Bytes>(std::move(pieces[k]));
                        received += static_cast<int64_t>(bytes->size());
                        self->cache_->put(Key{source.contentId, index}, *bytes);
                        outcome->pieces.emplace(index, std::move(bytes));
                    }
                    std::lock_guard lock(self->lock_);
                    ++self->stats_.requests;
                    self->stats_.bytesFetched += received;
                } catch (...) {
                    outcome->error = std::current_exception();
                }
                // Every outcome ends the flight: a later read looks in the
                // cache, or fetches again.
                std::lock_guard lock(self->lock_);
                for (int64_t i = first; i <= last; ++i) {
                    auto it = self->inflight_.find(Key{source.contentId, i});
                    if (it != self->inflight_.end() && it->second->run == outcome) {
                        self->inflight_.erase(it);
                    }
                }
            },
            pool);
    }
    std::vector<std::shared_ptr<Flight>> flights;
    for (int64_t i : run) {
        const Key key{source.contentId, i};
        auto [it, added] = inflight_.try_emplace(key, fresh);
        // Only a piece of this run without a flight of its own can be
        // missing here, and then `fresh` covers it.
        flights.push_back(it->second);
    }
    return flights;
}

void PieceReader::prepare(const Source& source) {
    if (source.size < 1) return;
    const Key first{source.contentId, 0};
    {
        std::lock_guard lock(lock_);
        if (plain_.count(windowKey(source, 0)) != 0 || inflight_.count(first) != 0) return;
    }
    if (cache_->contains(first)) return;
    {
        std::lock_guard lock(lock_);
        ++fetchesRunning_;
    }
    auto count = std::make_shared<FetchCount>(shared_from_this());
    StopTokenScope owned{fetchStop_.get_token()};
    // Dropping the task's handle leaves it running.
    Task<void>::spawn(
        [count = std::move(count), source] {
            PieceReader* const self = count->reader.get();
            try {
                self->engine_()->prepareFetch(source.contentId);
                self->fileKey(source);
            } catch (const std::exception&) {
                // Only a head start: the read meets any failure itself.
            }
        },
        backgroundPool());
}

void PieceReader::warmBuffers(std::size_t count) {
    const auto length = static_cast<std::size_t>(HCCrypto::encPieceSize);
    std::lock_guard lock(spares_->mutex);
    while (spares_->buffers.size() < std::min(count, maxSpare)) {
        // Zero-filled, so every page is touched now.
        spares_->buffers.push_back(std::make_shared<Bytes>(length));
    }
}

// ---- keys ----------------------------------------------------------------------------

HCCrypto::SymmetricKey PieceReader::fileKey(const Source& source) {
    uint64_t generation = 0;
    // A key is known for the content only as opened from this wrapped key.
    auto entry = std::make_pair(source.contentId, source.wrappedKey);
    {
        std::lock_guard lock(lock_);
        if (auto it = fileKeys_.find(entry); it != fileKeys_.end()) return it->second;
        generation = generation_;
    }
    std::optional<Bytes> wrapped = fromBase64URL(source.wrappedKey);
    if (!wrapped) throw EngineError::integrity(Engine::noKeyText);
    std::shared_ptr<DriveService> engine = engine_();
    HCCrypto::SymmetricKey key = HCCrypto::unwrapFileKey(*wrapped, engine->keys().subkeys());
    std::lock_guard lock(lock_);
    if (generation == generation_) fileKeys_.insert_or_assign(std::move(entry), key);
    return key;
}

void PieceReader::stopFetches() {
    fetchStop_.request_stop();
    std::unique_lock lock(lock_);
    fetchesEnded_.wait(lock, [&] { return fetchesRunning_ == 0; });
}

void PieceReader::forget() {
    std::lock_guard lock(lock_);
    ++generation_;
    fileKeys_.clear();
    plain_.clear();
    plainOrder_.clear();
    plainBytes_ = 0;
    std::lock_guard spares(spares_->mutex);
    spares_->buffers.clear();
}

// ---- reading ahead and prefetching -----------------------------------------------------

void PieceReader::scheduleReadAhead(const Source& source, int64_t offset, int64_t end,
                                    int64_t lastPiece) {
    std::optional<int64_t> previous;
    {
        std::lock_guard lock(lock_);
        if (auto it = lastEnd_.find(source.contentId); it != lastEnd_.end()) {
            previous = it->second;
        }
        lastEnd_[source.contentId] = end;
        if (lastEnd_.size() > 256) lastEnd_.clear();
    }
    const bool sequential = offset == 0 || (previous && offset >= *previous &&
                                            offset - *previous <= sequentialSlack_.load());
    if (!sequential) return;
    const int64_t ahead = readAheadPieces_.load();
    const int64_t count = source.pieceCount();
    if (ahead <= 0 || lastPiece + 1 >= count) return;

    std::vector<int64_t> candidates;
    {
        std::lock_guard lock(lock_);
        for (int64_t i = lastPiece + 1; i <= std::min(lastPiece + ahead, count - 1); ++i) {
            if (inflight_.count(Key{source.contentId, i}) == 0 &&
                plain_.count(windowKey(source, i)) == 0)
                candidates.push_back(i);
        }
    }
    std::erase_if(candidates, [&](int64_t i) {
        return cache_->contains(Key{source.contentId, i});
    });
    if (candidates.empty()) return;
    // Registered in flight at once, not by a task that starts later: small
    // reads that follow each other would otherwise schedule the same pieces
    // again until that task ran. Nobody waits for these fetches; a failure
    // is dropped and the read that needs the piece fetches it.
    const std::vector<std::vector<int64_t>> runs = groupRuns(candidates);
    std::lock_guard lock(lock_);
    for (const auto& run : runs) startRun(source, run, Priority::background);
}

void PieceReader::prefetchAll(const Source& source, const Progress& progress) {
    if (source.size < 1) return;
    const int64_t count = source.pieceCount();
    const int64_t batch = std::max(engine_()->options().downloadLanes, 1) *
                          std::max<int64_t>(1, piecesPerRequest_.load());
    for (int64_t first = 0; first < count; first += batch) {
        const int64_t last = std::min(first + batch - 1, count - 1);
        std::vector<int64_t> pieces;
        for (int64_t i = first; i <= last; ++i) pieces.push_back(i);
        ciphertext(source, pieces, Priority::background);
        if (progress) progress(std::min((last + 1) * HCCrypto::pieceSize, source.size));
    }
}

bool PieceReader::isFullyCached(const Source& source) const {
    for (int64_t i = 0; i < source.pieceCount(); ++i) {
        if (!cache_->contains(Key{source.contentId, i})) return false;
    }
    return true;
}

// ---- counters and views ---------------------------------------------------------------

PieceReader::Stats PieceReader::stats() const {
    std::lock_guard lock(lock_);
    return stats_;
}

void PieceReader::resetStats() {
    std::lock_guard lock(lock_);
    stats_ = Stats{};
}

int64_t PieceReader::windowBytes() const {
    std::lock_guard lock(lock_);
    return plainBytes_;
}

bool PieceReader::windowHolds(const Source& source, int64_t piece) const {
    std::lock_guard lock(lock_);
    return plain_.count(windowKey(source, piece)) != 0;
}

std::size_t PieceReader::fileKeyCount() const {
    std::lock_guard lock(lock_);
    return fileKeys_.size();
}

}  // namespace hc
