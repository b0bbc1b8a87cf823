// Downloads of whole files and of aligned windows, fetched as batches of
// sealed pieces over parallel lanes.

#include <fcntl.h>
#include <sys/file.h>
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
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "API/APIError.h"
#include "Engine/DownloadInternals.h"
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

}  // namespace

namespace downloads {

std::string temporaryPrefix(const fs::path& destination) {
    const std::string name = destination.filename().string();
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    return ".hcdl-" + sha256Hex(bytes).substr(0, 16) + "-";
}

void sweepTemporaryFiles(const fs::path& destination) {
    const fs::path dir = destination.has_parent_path() ? destination.parent_path() : ".";
    const std::string prefix = temporaryPrefix(destination);
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // A lock that can be taken belongs to no running download.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

}  // namespace downloads

namespace {

std::string hexSuffix() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : randomBytes(6)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Where a download's bytes gather until they are whole: a file in the
// destination's folder that has no name while it is written (O_TMPFILE), so a
// crash leaves nothing behind; it gets a hidden name only at the end, and that
// name at once moves over the destination. Where the file system can't make
// such a file, a hidden named file is used instead, locked for as long as its
// download runs, and those that no download holds any more are swept away
// before a new download into the same destination.
class DownloadFile {
  public:
    explicit DownloadFile(const fs::path& destination)
        : destination_(destination),
          dir_(destination.has_parent_path() ? destination.parent_path() : fs::path(".")),
          prefix_(downloads::temporaryPrefix(destination)) {
        downloads::sweepTemporaryFiles(destination);
        // Default permissions, as for any file the user makes.
        try {
            file_ = files_.open(dir_, O_TMPFILE | O_WRONLY, 0666);
            // Locked too, for the moment it has a name before it is moved.
            ::flock(file_.get(), LOCK_EX | LOCK_NB);
            return;
        } catch (const FileError&) {
            // No unnamed files here: a hidden named one instead.
        }
        for (int attempt = 0;; ++attempt) {
            path_ = dir_ / (prefix_ + hexSuffix());
            try {
                file_ = files_.open(path_, O_WRONLY | O_CREAT | O_EXCL, 0666);
            } catch (const FileError& e) {
                if (e.code() != EEXIST || attempt >= 8) throw;
                continue;
            }
            // Held until the descriptor closes, also when the process dies.
            ::flock(file_.get(), LOCK_EX | LOCK_NB);
            named_ = true;
            return;
        }
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;
    ~DownloadFile() {
        file_.reset();
        if (named_ && !committed_) {
            try {
                files_.remove(path_);
            } catch (const FileError& e) {
                Logger("app.halcyra.kit", "download").error(e.what());
            }
        }
    }

    int fd() const { return file_.get(); }
    FileSystem& files() const { return files_; }

    // Checks the length, syncs the bytes, then moves the file over the
    // destination and syncs the folder: a crash leaves the old file or the
    // new one, never part of one.
    void commit(int64_t expectedSize) {
        if (files_.stat(fd()).size != expectedSize) {
            throw EngineError::integrity(Engine::incompletePieceText);
        }
        files_.fsync(fd());
        if (!named_) linkIn();
        files_.close(std::move(file_));
        files_.rename(path_, destination_);
        committed_ = true;
        files_.syncFolder(dir_);
    }

  private:
    // Gives the unnamed file a hidden name beside the destination.
    void linkIn() {
        for (int attempt = 0;; ++attempt) {
            path_ = dir_ / (prefix_ + hexSuffix());
            try {
                files_.link(fd(), path_);
                named_ = true;
                return;
            } catch (const FileError& e) {
                // Without /proc, a descriptor is linked by itself (needs a capability).
                if (e.code() == ENOENT &&
                    ::linkat(fd(), "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH) == 0) {
                    named_ = true;
                    return;
                }
                if (e.code() != EEXIST || attempt >= 8) throw;
            }
        }
    }

    fs::path destination_;
    fs::path dir_;
    std::string prefix_;
    fs::path path_;
    FileSystem& files_ = fileSystem();
    UniqueFd file_;
    bool named_ = false;
    bool committed_ = false;
};

// A size below 0 is no size a stored object can have.
void checkSize(int64_t size) {
    if (size < 0) throw EngineError::integrity(Engine::incompletePieceText);
}

// The object of an empty file must be empty too: a range of its first byte is
// then not satisfiable.
void checkEmptyObject(Engine& engine, const std::string& contentId) {
    try {
        withRetries(
            [&] {
                return engine.readContent(contentId, HCCrypto::ByteRange{0, 0});
            },
            isTransientFailure);
    } catch (const APIError& error) {
        if (error.status == 416) return;
        throw;
    }
    throw EngineError::integrity(Engine::incompletePieceText);
}

// Batches run on a pool of their own, never on the calling thread: that
// thread only waits and hands finished batches to the sink, so each one is
// written, and the next one started, as soon as it arrives.
TaskPool& downloadPool() {
    static TaskPool& pool = TaskPool::processWide(TaskPool::shared().threadCount());
    return pool;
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
    std::optional<int64_t> stored;
    Bytes bytes;
    try {
        bytes =
            withRetries([&] { return readContent(contentId, range, &stored); }, isTransientFailure);
    } catch (const APIError& error) {
        // The range begins past the end of the stored object: it is shorter
        // than the size says.
        if (error.status == 416) throw EngineError::integrity(incompletePieceText);
        throw;
    }
    // Checked once, outside the retries: a short or long answer, or an object
    // of another length than the size's sealed length, is not tried again.
    if (static_cast<int64_t>(bytes.size()) != range.hi - range.lo + 1 ||
        (stored && *stored != HCCrypto::encryptedSize(size))) {
        throw EngineError::integrity(incompletePieceText);
    }
    return bytes;
}

std::vector<Bytes> Engine::fetchEncryptedPieces(const std::string& contentId, int64_t size,
                                                int64_t first, int64_t last) {
    Bytes bytes = fetchSealedRange(contentId, size, first, last);
    std::vector<Bytes> pieces;
    // A range of one piece is that piece, handed on as it arrived: a copy
    // would touch a fresh megabyte on the way to the first byte.
    if (first == last) {
        pieces.push_back(std::move(bytes));
        return pieces;
    }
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
    const int64_t size = node.size;
    checkSize(size);
    DownloadFile file(destination);
    if (size == 0 || !node.contentId) {
        if (node.contentId) checkEmptyObject(*this, *node.contentId);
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
    checkSize(size);
    FileSystem& files = fileSystem();
    if (!node.contentId || size == 0) {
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
