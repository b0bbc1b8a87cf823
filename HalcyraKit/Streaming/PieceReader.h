#pragma once

// The piece reader turns a byte range of a remote file into plaintext.
//
// A range covers pieces of 1 MiB. Each comes from the window of recently
// opened pieces in memory (at most memoryLimit bytes, first in first out),
// else from the piece cache, else from the service in ranged fetches of up
// to piecesPerRequest consecutive pieces; every fetched piece goes into the
// cache sealed, as the service stores it. Readers that miss the same piece
// at the same time share one fetch. When reads run through a file one after
// another, the next readAheadPieces pieces are fetched into the cache ahead
// of time.
//
// Readers that miss the same piece in the window at the same time share one
// opening of it: one of them fetches (or reads from the cache) and decrypts it,
// the others wait for its plaintext or its failure.
//
// A cached piece that does not open (a file damaged on disk) is deleted and
// fetched once more; only a second failure fails the read. A fetched piece
// that does not open is deleted from the cache before the read fails. Either
// way one log line names the content id and the piece (never a key).
//
// The window of plaintext and the table of file keys belong to a content id
// together with the wrapped key it was opened with: a service that hands one
// file another's content id (with the file's own wrapped key) gets a key
// that does not open that content, and the read fails, instead of showing
// the other file's bytes from the window or under its key.
//
// Threads: read() blocks its caller. Fetches that a read waits for run on a
// pool of their own (and a waiting reader runs a fetch that hasn't started
// itself), so a read never queues behind read-ahead or other work of the
// library; read-ahead and prefetchAll run on a separate background pool.
// Fetches are independent of the read that started them: cancelling that
// read leaves them running for the others that wait on them. stopFetches()
// cancels them all and waits until none runs, so that no thread works for
// the reader once its owner is done with it.
//
// Errors: EngineError::integrity with pieceMissingText, Engine::noKeyText or
// Engine::incompletePieceText; the engine function's failure (signed out,
// locked); the cipher's errors; the fetch's failures after its retries.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Crypto/HCCrypto.h"
#include "Engine/Engine.h"
#include "Mirror/LocalNode.h"
#include "Platform/Log.h"
#include "Streaming/ChunkCache.h"
#include "Support/Task.h"

namespace hc {

class PieceReader : public std::enable_shared_from_this<PieceReader> {
  public:
    // One remote file.
    struct Source {
        std::string contentId;
        int64_t size = 0;
        std::string wrappedKey;  // base64url, sealed with the account's wrap subkey

        // None for a folder, or a node without content or key.
        static std::optional<Source> from(const LocalNode& node);
        int64_t pieceCount() const { return HCCrypto::pieceCount(size); }
        friend bool operator==(const Source&, const Source&) = default;
    };
    struct SourceHash {
        std::size_t operator()(const Source& source) const noexcept;
    };

    struct Stats {
        int64_t requests = 0;      // ranged fetches that succeeded
        int64_t bytesFetched = 0;  // sealed bytes they received
        int64_t cacheHits = 0;     // pieces taken from the piece cache
        int64_t piecesOpened = 0;  // pieces decrypted
        friend bool operator==(const Stats&, const Stats&) = default;
    };

    // Yields the engine for fetching and for the account's subkeys; throws
    // when there is none (signed out, locked).
    using EngineFunction = std::function<std::shared_ptr<DriveService>()>;
    using Progress = std::function<void(int64_t bytesDone)>;

    static constexpr std::size_t maxSpare = 8;
    static constexpr const char* pieceMissingText = "A piece of this file is missing.";

    static std::shared_ptr<PieceReader> create(std::shared_ptr<ChunkCache> cache,
                                               EngineFunction engine);
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // The plaintext of [offset, offset + length), cut at the end of the file.
    // A negative offset, a length of 0 or less, or an offset at or past the
    // end answer empty bytes and fetch nothing.
    Bytes read(const Source& source, int64_t offset, int64_t length);
    // The same range, [offset, offset + into.size()), copied into `into`;
    // answers the bytes copied. A caller that reuses its buffer (the
    // file-system daemon) spares an allocation per read.
    std::size_t read(const Source& source, int64_t offset, std::span<std::uint8_t> into);
    // Bytes of one opened piece, which the slice keeps alive.
    struct Slice {
        std::shared_ptr<const Bytes> piece;
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    // Work a caller runs once it has answered its read.
    using Deferred = std::function<void()>;
    // The same range, [offset, offset + length), as slices of the opened
    // pieces that hold it, in order, without a copy (the disk hands them to
    // the kernel as they are). With `readAheadLater`, the read-ahead this
    // read calls for is put there, for the caller to run once it has
    // answered, instead of being started before the slices are handed back:
    // the answer does not wait for the fetches to be set up. That work never
    // throws.
    std::vector<Slice> slices(const Source& source, int64_t offset, int64_t length,
                              Deferred* readAheadLater = nullptr);
    // Gives a read of the file that comes soon a head start (the file was
    // just opened): in the background, asks the engine to prepare a fetch of
    // its content (the download address) and unwraps its file key. Nothing
    // when its first piece is in the window, in flight or in the cache.
    // Counted with the fetches: stopFetches() waits for it, and after
    // stopFetches() it does not start.
    void prepare(const Source& source);
    // Puts `count` buffers of a whole sealed piece among the spares (at most
    // maxSpare), written through once, so that the first pieces opened
    // touch no fresh memory: a fresh megabyte costs milliseconds of page
    // faults, which the first read of a just-mounted disk would wait for.
    void warmBuffers(std::size_t count);
    // Brings every piece of the file into the piece cache, in steps of
    // max(the engine's download lanes, 1) x piecesPerRequest pieces; `progress`
    // gets the bytes covered after each step.
    void prefetchAll(const Source& source, const Progress& progress = {});
    // Whether every piece of the file is in the piece cache.
    bool isFullyCached(const Source& source) const;

    // Cancels every fetch, read-ahead included, and waits until none runs;
    // fetches started later fail at once. A read waiting for one fails.
    void stopFetches();

    // Drops the unwrapped file keys and the window of plaintext, so nothing
    // of an open file stays readable (after a sign-out, a lock, a new
    // account key). Reads running now don't put their pieces back.
    void forget();

    Stats stats() const;
    void resetStats();

    // Where the reader's log lines go; default the system log (subsystem
    // "app.halcyra.kit", category "reader").
    void setLog(LogSwitch::Sink log) { log_.set(std::move(log)); }

    // Tunables, read at each use.
    int64_t piecesPerRequest() const { return piecesPerRequest_.load(); }
    void setPiecesPerRequest(int64_t n) { piecesPerRequest_ = n; }
    int64_t readAheadPieces() const { return readAheadPieces_.load(); }
    void setReadAheadPieces(int64_t n) { readAheadPieces_ = n; }
    int64_t memoryLimit() const { return memoryLimit_.load(); }
    void setMemoryLimit(int64_t bytes) { memoryLimit_ = bytes; }
    // A read counts as continuing the previous one when it starts at most
    // this many bytes after where that ended. The kernel hands a mounted
    // disk's sequential reads to several threads, which may take them
    // slightly out of order.
    int64_t sequentialSlack() const { return sequentialSlack_.load(); }
    void setSequentialSlack(int64_t bytes) { sequentialSlack_ = bytes; }

    // What the window and the key table hold (for diagnostics and tests).
    int64_t windowBytes() const;
    bool windowHolds(const Source& source, int64_t piece) const;
    std::size_t fileKeyCount() const;

  private:
    using Key = ChunkCache::Key;
    // A piece of plaintext in the window: its content id, the wrapped key it
    // was opened with, and its number.
    struct WindowKey {
        std::string contentId;
        std::string wrappedKey;
        int64_t piece = 0;
        friend bool operator==(const WindowKey&, const WindowKey&) = default;
    };
    struct WindowKeyHash {
        std::size_t operator()(const WindowKey& key) const noexcept;
    };
    static WindowKey windowKey(const Source& source, int64_t piece) {
        return WindowKey{source.contentId, source.wrappedKey, piece};
    }
    using Plain = std::shared_ptr<const Bytes>;
    struct Run;
    struct Flight;
    struct Opening;
    struct FetchCount;
    // A sealed piece and whether it came from the piece cache.
    struct Sealed {
        std::shared_ptr<Bytes> bytes;
        bool fromCache = false;
    };
    enum class Priority { waitedFor, background };

    PieceReader(std::shared_ptr<ChunkCache> cache, EngineFunction engine);

    std::map<int64_t, Plain> plaintext(const Source& source, int64_t first, int64_t last);
    std::map<int64_t, Sealed> ciphertext(const Source& source, const std::vector<int64_t>& pieces,
                                         Priority priority, bool skipCache = false);
    // Ascending piece numbers in runs of consecutive ones, piecesPerRequest at most.
    std::vector<std::vector<int64_t>> groupRuns(const std::vector<int64_t>& pieces) const;
    // Called with lock_ held.
    std::vector<std::shared_ptr<Flight>> startRun(const Source& source,
                                                  const std::vector<int64_t>& run,
                                                  Priority priority);
    Plain open(const Source& source, int64_t piece, Sealed sealed,
               const HCCrypto::SymmetricKey& key);
    // Called with lock_ held.
    void remember(const WindowKey& key, Plain plain, uint64_t generation);
    // A buffer for a piece read from the cache or for a fetched piece's
    // plaintext: one a plaintext let go of when there is one, so that reading
    // a piece touches no fresh memory.
    std::shared_ptr<Bytes> takeBuffer();
    // An opened piece as handed out: its buffer goes back to the spares when
    // the last holder of the plaintext lets go of it, on whichever thread.
    Plain handOut(std::shared_ptr<Bytes> opened);
    HCCrypto::SymmetricKey fileKey(const Source& source);
    void scheduleReadAhead(const Source& source, int64_t offset, int64_t end, int64_t lastPiece);

    const std::shared_ptr<ChunkCache> cache_;
    const EngineFunction engine_;

    std::atomic<int64_t> piecesPerRequest_{8};
    std::atomic<int64_t> readAheadPieces_{16};
    std::atomic<int64_t> memoryLimit_{50331648};
    std::atomic<int64_t> sequentialSlack_{1048576};

    // Guards everything below; never held while calling the cache, the
    // engine, the cipher or waiting for a fetch.
    mutable std::mutex lock_;
    // Buffers of plaintexts let go of, at most maxSpare; shared with the
    // plaintexts handed out, which may outlive the reader. Its mutex is taken
    // alone or inside lock_, never the other way round.
    struct Spares {
        std::mutex mutex;
        std::vector<std::shared_ptr<Bytes>> buffers;
    };
    const std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();
    std::unordered_map<Key, std::shared_ptr<Flight>, ChunkCache::KeyHash> inflight_;
    std::unordered_map<WindowKey, std::shared_ptr<Opening>, WindowKeyHash> opening_;
    std::unordered_map<WindowKey, Plain, WindowKeyHash> plain_;
    std::deque<WindowKey> plainOrder_;
    int64_t plainBytes_ = 0;
    // By content id and wrapped key.
    std::map<std::pair<std::string, std::string>, HCCrypto::SymmetricKey> fileKeys_;
    std::unordered_map<std::string, int64_t> lastEnd_;
    Stats stats_;
    // Moves on at every forget(): what a read opened under an older
    // generation is not remembered.
    uint64_t generation_ = 0;
    // Fetches started and not yet ended; fetchesEnded_ is told when one ends.
    int64_t fetchesRunning_ = 0;
    std::condition_variable fetchesEnded_;
    // Every fetch runs under its token.
    std::stop_source fetchStop_;

    // Has a lock of its own.
    LogSwitch log_{"app.halcyra.kit", "reader"};
};

}  // namespace hc
