// Downloads of whole files and of aligned windows, fetched as batches of
// sealed pieces over parallel lanes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "Engine/Engine.h"
#include "Platform/FileSystem.h"
#include "Platform/Log.h"
#include "Support/Base64URL.h"
#include "Support/Random.h"
#include "Support/Retry.h"
#include "Support/Task.h"
#include "Support/UUID.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

// Writes all of `bytes` at `offset`.
void writeAt(FileSystem& files, int fd, const Bytes& bytes, int64_t offset) {
    files.pwrite(fd, bytes.data(), bytes.size(), offset);
}

// The wrapped key of a node, decoded; none when absent or not base64url.
HCCrypto::SymmetricKey unwrapNodeKey(const LocalNode& node, const KeyRing& keys) {
    if (!node.wrappedKey) throw EngineError::integrity(Engine::noKeyText);
    std::optional<Bytes> wrapped = fromBase64URL(*node.wrappedKey);
    if (!wrapped) throw EngineError::integrity(Engine::noKeyText);
    return HCCrypto::unwrapFileKey(*wrapped, keys.subkeys());
}

// A hidden file beside the destination (the file layer's TemporaryFile),
// checked for its length before it is moved into place.
class DownloadFile {
  public:
    explicit DownloadFile(const fs::path& destination)
        : file_(fileSystem(), destination, options()) {}

    int fd() const { return file_.fd(); }
    FileSystem& files() const { return file_.fileSystem(); }

    // Checks the length, then syncs and moves the file over the destination
    // (and syncs its folder): a crash leaves the old file or the new one.
    void commit(int64_t expectedSize) {
        if (files().stat(fd()).size != expectedSize) {
            throw EngineError::integrity(Engine::incompletePieceText);
        }
        file_.commit();
    }

  private:
    static TemporaryFileOptions options() {
        TemporaryFileOptions o;
        o.tag = "hcdownload";  // default permissions, as for any file the user makes
        return o;
    }

    TemporaryFile file_;
};

// Batches run on a pool of their own, never on the calling thread: that
// thread only waits and hands finished batches to the sink, so each one is
// written, and the next one started, as soon as it arrives.
TaskPool& downloadPool() {
    // Never destroyed, like the shared pool: a batch may outlive static teardown at exit.
    static TaskPool* pool = [] {
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        return new TaskPool(std::clamp<std::size_t>(2 * cores, 8, 64));
    }();
    return *pool;
}

// The shared state of one fetchBatches call and its running batches.
struct BatchRun {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<int64_t, Bytes>> finished;
    std::exception_ptr error;
    int running = 0;
    std::stop_source stop;
};

}  // namespace

// ---- keys and reads ------------------------------------------------------------

HCCrypto::SymmetricKey Engine::fileKey(const LocalNode& node) const {
    return unwrapNodeKey(node, keys());
}

Bytes Engine::fetchSealedRange(const std::string& contentId, int64_t size, int64_t first,
                               int64_t last) {
    const HCCrypto::ByteRange range = HCCrypto::encryptedRange(first, last, size);
    Bytes bytes = withRetries([&] { return readContent(contentId, range); }, isTransientFailure);
    // Checked once, outside the retries: a short or long answer is not tried again.
    if (static_cast<int64_t>(bytes.size()) != range.hi - range.lo + 1) {
        throw EngineError::integrity(incompletePieceText);
    }
    return bytes;
}

std::vector<Bytes> Engine::fetchEncryptedPieces(const std::string& contentId, int64_t size,
                                                int64_t first, int64_t last) {
    const Bytes bytes = fetchSealedRange(contentId, size, first, last);
    std::vector<Bytes> pieces;
    pieces.reserve(static_cast<std::size_t>(last - first + 1));
    std::size_t at = 0;
    for (int64_t i = first; i <= last; ++i) {
        const auto length =
            static_cast<std::size_t>(HCCrypto::pieceLength(i, size) + HCCrypto::tagSize);
        pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return pieces;
}

Bytes Engine::fetchPieces(const std::string& contentId, int64_t size, int64_t first, int64_t last,
                          const HCCrypto::SymmetricKey& key) {
    const int64_t finalPiece = HCCrypto::pieceCount(size) - 1;
    Bytes bytes = fetchSealedRange(contentId, size, first, last);
    // Each piece is opened in place and its plaintext moved down to where it
    // belongs in the joined result, so one buffer serves the whole batch.
    std::size_t readAt = 0;
    std::size_t writeAt = 0;
    for (int64_t i = first; i <= last; ++i) {
        const auto stored =
            static_cast<std::size_t>(HCCrypto::pieceLength(i, size) + HCCrypto::tagSize);
        std::span<std::uint8_t> slice(bytes.data() + readAt, stored);
        const std::size_t plain = HCCrypto::decryptPiece(slice, i, i == finalPiece, key, slice);
        if (writeAt != readAt) std::memmove(bytes.data() + writeAt, bytes.data() + readAt, plain);
        readAt += stored;
        writeAt += plain;
    }
    bytes.resize(writeAt);
    return bytes;
}

void Engine::fetchBatches(const std::string& contentId, int64_t size, int64_t first, int64_t last,
                          const HCCrypto::SymmetricKey& key, const IsCancelled& isCancelled,
                          const BatchSink& sink) {
    const int lanes = std::max(1, options().downloadLanes);
    auto run = std::make_shared<BatchRun>();
    // The caller's cancellation reaches every batch.
    std::stop_callback link(currentStopToken(), [run] { run->stop.request_stop(); });
    // Every way out stops the batches still running and waits for them: they use this call's
    // arguments and the engine.
    struct Drain {
        std::shared_ptr<BatchRun> run;
        ~Drain() {
            run->stop.request_stop();
            std::unique_lock lock(run->mutex);
            run->changed.wait(lock, [&] { return run->running == 0; });
        }
    } drain{run};

    int64_t next = first;
    auto startBatch = [&] {
        const int64_t from = next;
        const int64_t to = std::min(next + downloadBatchPieces - 1, last);
        next += downloadBatchPieces;
        {
            std::lock_guard lock(run->mutex);
            ++run->running;
        }
        downloadPool().post([this, run, contentId, size, from, to, key] {
            std::optional<Bytes> plaintext;
            std::exception_ptr error;
            {
                StopTokenScope scope(run->stop.get_token());
                try {
                    checkCancellation();
                    plaintext = fetchPieces(contentId, size, from, to, key);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            {
                std::lock_guard lock(run->mutex);
                if (error) {
                    if (!run->error) run->error = error;
                } else {
                    run->finished.emplace_back(from, std::move(*plaintext));
                }
                --run->running;
            }
            if (error) run->stop.request_stop();
            run->changed.notify_all();
        });
    };
    for (int lane = 0; lane < lanes && next <= last; ++lane) startBatch();

    for (;;) {
        std::pair<int64_t, Bytes> batch;
        {
            std::unique_lock lock(run->mutex);
            run->changed.wait(
                lock, [&] { return run->error || !run->finished.empty() || run->running == 0; });
            if (run->error) std::rethrow_exception(run->error);
            if (run->finished.empty()) return;
            batch = std::move(run->finished.front());
            run->finished.pop_front();
        }
        if (isCancelled && isCancelled()) throw EngineError::cancelled();
        sink(batch.first, std::move(batch.second));
        if (next <= last) startBatch();
    }
}

// ---- whole files ---------------------------------------------------------------

void Engine::download(const LocalNode& node, const fs::path& destination,
                      const DownloadOptions& options) {
    const std::optional<std::string>& transferId = options.transferId;
    const IsCancelled& isCancelled = options.isCancelled;
    const DownloadProgress& progress = options.progress;
    if (node.isFolder) throw EngineError::notAFile();
    DownloadFile file(destination);
    const int64_t size = node.size;
    if (size <= 0 || !node.contentId) {
        file.commit(0);
        return;
    }
    const HCCrypto::SymmetricKey key = fileKey(node);

    const bool keepsRow = size >= downloadRowThreshold;
    TransferRecord row;
    row.id = transferId ? *transferId : makeUUID();
    row.nodeId = node.id;
    row.name = node.name;
    row.kind = TransferRecord::Kind::download;
    row.total = size;
    row.state = TransferRecord::State::active;
    row.createdAt = Clock::nowMs();
    bool rowWritten = false;

    try {
        if (isCancelled && isCancelled()) throw EngineError::cancelled();
        int64_t written = 0;
        fetchBatches(*node.contentId, size, 0, HCCrypto::pieceCount(size) - 1, key, isCancelled,
                     [&](int64_t firstPiece, Bytes plaintext) {
                         writeAt(file.files(), file.fd(), plaintext,
                                 firstPiece * HCCrypto::pieceSize);
                         written += static_cast<int64_t>(plaintext.size());
                         if (progress) progress(written, size);
                         if (keepsRow) {
                             row.done = written;
                             row.state = written >= size ? TransferRecord::State::done
                                                         : TransferRecord::State::active;
                             row.updatedAt = Clock::nowMs();
                             mirror()->upsertTransfer(row, true);
                             rowWritten = true;
                         }
                     });
        file.commit(size);
    } catch (const std::exception& error) {
        // The row would otherwise stay active until the mirror prunes it.
        if (rowWritten) {
            row.state = TransferRecord::State::failed;
            row.error = isCancellation(error) ? EngineError::cancelled().what() : error.what();
            row.updatedAt = Clock::nowMs();
            mirror()->upsertTransfer(row, true);
        }
        throw;
    }
}

// ---- windows -------------------------------------------------------------------

std::pair<int64_t, int64_t> Engine::downloadRange(const LocalNode& node, int64_t offset,
                                                  int64_t length, int64_t alignment,
                                                  const fs::path& into) {
    const int64_t size = node.size;
    FileSystem& files = fileSystem();
    if (!node.contentId || size <= 0) {
        files.close(files.open(into, O_WRONLY | O_CREAT | O_TRUNC, 0666));
        return {0, 0};
    }
    const HCCrypto::SymmetricKey key = fileKey(node);

    const int64_t unit = std::max(alignment, HCCrypto::pieceSize);
    const int64_t start = std::max<int64_t>(offset, 0) / unit * unit;
    const int64_t span = std::max<int64_t>(length, 1);
    int64_t end = offset > std::numeric_limits<int64_t>::max() - span
                      ? std::numeric_limits<int64_t>::max()
                      : offset + span;
    end = std::max(end, start + 1);
    end = std::min(end, size);
    end = (end + unit - 1) / unit * unit;
    end = std::min(end, size);
    const int64_t firstPiece = start / HCCrypto::pieceSize;
    const int64_t lastPiece = (end - 1) / HCCrypto::pieceSize;

    bool created = false;
    UniqueFd file;
    try {
        file = files.open(into, O_WRONLY);
    } catch (const FileError& e) {
        if (e.code() != ENOENT) throw;
        file = files.open(into, O_WRONLY | O_CREAT | O_EXCL, 0666);
        created = true;
    }
    // A window at or past the end of the file: nothing to write, and no
    // negative length handed back.
    if (lastPiece < firstPiece) {
        files.close(std::move(file));
        return {start, 0};
    }
    try {
        fetchBatches(*node.contentId, size, firstPiece, lastPiece, key, {},
                     [&](int64_t batchFirst, Bytes plaintext) {
                         writeAt(files, file.get(), plaintext, batchFirst * HCCrypto::pieceSize);
                     });
        files.close(std::move(file));
    } catch (...) {
        file.reset();
        if (created) {
            try {
                files.remove(into);
            } catch (const FileError& e) {
                Logger("app.halcyra.kit", "download").error(e.what());
            }
        }
        throw;
    }
    return {start, end - start};
}

}  // namespace hc
