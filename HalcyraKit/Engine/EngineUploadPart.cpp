// One part of an upload: read its pieces, seal them, send the body straight
// to storage or through the server. Also the small pieces of arithmetic and
// identity the upload rests on.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "API/APIError.h"
#include "Direct/DirectTransport.h"
#include "Direct/DirectUpload.h"
#include "Engine/Engine.h"
#include "Engine/UploadInternals.h"
#include "Support/BufferPool.h"
#include "Support/NameKey.h"
#include "Support/Retry.h"
#include "Support/Task.h"

namespace hc::uploads {

namespace fs = std::filesystem;
using HCCrypto::encPieceSize;
using HCCrypto::pieceSize;

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The file being uploaded, open for reading until the holder goes away.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const fs::path& path)
        : files_(fileSystem()), fd_(files_.open(path, O_RDONLY)) {}

    // Reads up to `length` bytes at `offset`; fewer only at the end of the file.
    std::int64_t readAt(std::uint8_t* into, std::int64_t length, std::int64_t offset) const {
        return static_cast<std::int64_t>(
            files_.pread(fd_.get(), into, static_cast<std::size_t>(length), offset));
    }

    FileIdentity identity() const { return FileIdentity::of(files_.stat(fd_.get())); }

  private:
    FileSystem& files_;
    UniqueFd fd_;
};

bool transient(const std::exception& error) {
    return isTransientFailure(error);
}

}  // namespace

// ---- identity and keys ----

FileIdentity FileIdentity::of(const FileStat& st) {
    FileIdentity id;
    id.inode = st.inode;
    id.size = st.size;
    id.mtimeNs = nanoseconds(st.modificationTime);
    id.ctimeNs = nanoseconds(st.changeTime);
    return id;
}

FileIdentity FileIdentity::ofPath(const fs::path& path) {
    std::optional<FileStat> st = fileSystem().stat(path);
    if (!st) throw FileError("stat", path, ENOENT);
    return of(*st);
}

std::string FileIdentity::text() const {
    return "i" + std::to_string(inode) + ".s" + std::to_string(size) + ".m" +
           std::to_string(mtimeNs) + ".c" + std::to_string(ctimeNs);
}

std::string localKeyPrefix(const std::optional<std::string>& replacing, const std::string& parentId,
                           const std::string& name) {
    return replacing.value_or("new") + "|" + parentId + "|" + nameKey(name) + "|";
}

std::string localKey(const std::string& prefix, std::int64_t size, std::int64_t mtimeMs) {
    return prefix + std::to_string(size) + "|" + std::to_string(mtimeMs);
}

std::string storedLocalKey(const std::string& key, const FileIdentity& identity) {
    return key + "|" + identity.text();
}

std::string transferIdFor(const std::string& key) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    return "up-" + sha256Hex(bytes).substr(0, 24);
}

// ---- part arithmetic ----

PartLayout PartLayout::of(std::int64_t size, std::int64_t partSize, std::int64_t partCount) {
    PartLayout l;
    l.size = size;
    l.pieceCount = HCCrypto::pieceCount(size);
    l.piecesPerPart = partSize >= encPieceSize ? partSize / encPieceSize : 1;
    l.partSize = partSize;
    l.partCount = partCount;
    return l;
}

bool PartLayout::fitsFile() const {
    if (size <= 0) return partCount == 0;
    return partSize == HCCrypto::piecesPerPart(size) * encPieceSize &&
           partCount == HCCrypto::partCount(size);
}

std::int64_t PartLayout::lastPiece(std::int64_t n) const {
    std::int64_t end = firstPiece(n) + piecesPerPart;
    return (end < pieceCount ? end : pieceCount) - 1;
}

std::int64_t PartLayout::plainBytes(std::int64_t n) const {
    std::int64_t first = firstPiece(n);
    std::int64_t last = lastPiece(n);
    if (n < 1 || last < first) return 0;
    std::int64_t end = (last + 1) * pieceSize;
    return (end < size ? end : size) - first * pieceSize;
}

std::int64_t PartLayout::sealedBytes(std::int64_t n) const {
    std::int64_t first = firstPiece(n);
    std::int64_t last = lastPiece(n);
    if (n < 1 || last < first) return 0;
    return plainBytes(n) + (last - first + 1) * HCCrypto::tagSize;
}

// ---- one part ----

namespace {

// The sealed body of one part, made piece by piece as the sender asks for its
// bytes: the first time a byte of a piece is wanted, the piece is read to its
// place in the buffer and sealed there. So reading and sealing overlap with
// the sending of the pieces before, and each piece is sealed while still in
// the cache. Bytes made once are handed out again as they are, for a retry or
// the other road.
//
// The file is checked after the last piece is read and before any of that
// piece's bytes are handed out, so a part only ever goes out whole when the
// file stayed the one whose bytes were sealed.
class PartBody {
  public:
    PartBody(const PartJob& job, const ReadOnlyFile& file, PageBuffer& bytes)
        : job_(job),
          file_(file),
          bytes_(bytes),
          next_(job.layout.firstPiece(job.n)),
          last_(job.layout.lastPiece(job.n)) {}

    // Fills `into` with the body's bytes from `offset` on.
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) {
        if (failure_) std::rethrow_exception(failure_);
        try {
            while (ready_ <= offset && next_ <= last_) makeNext();
        } catch (...) {
            failure_ = std::current_exception();
            throw;
        }
        if (offset >= ready_) return 0;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), ready_ - offset));
        std::memcpy(into.data(), bytes_.data() + offset, n);
        return n;
    }

    HTTPBodySource source() {
        return HTTPBodySource{bytes_.size(),
                              [this](std::uint64_t offset, std::span<std::uint8_t> into) {
                                  return read(offset, into);
                              }};
    }

    // Whether making a piece failed; what failed is thrown again by read().
    bool failed() const { return static_cast<bool>(failure_); }

  private:
    void makeNext() {
        const PartLayout& layout = job_.layout;
        const std::int64_t i = next_;
        const std::int64_t wanted = HCCrypto::pieceLength(i, layout.size);
        const std::size_t at = static_cast<std::size_t>(i - layout.firstPiece(job_.n)) *
                               static_cast<std::size_t>(encPieceSize);
        std::uint8_t* place = bytes_.data() + at;
        if (file_.readAt(place, wanted, i * pieceSize) != wanted) {
            throw EngineError::integrity(Engine::fileChangedText);
        }
        if (i == last_ && job_.identity && file_.identity() != *job_.identity) {
            throw EngineError::integrity(Engine::fileChangedText);
        }
        HCCrypto::encryptPiece(
            std::span<const std::uint8_t>(place, static_cast<std::size_t>(wanted)), i,
            i == layout.pieceCount - 1, *job_.fileKey,
            std::span<std::uint8_t>(place, static_cast<std::size_t>(wanted) + HCCrypto::tagSize));
        ready_ = at + static_cast<std::size_t>(wanted) + HCCrypto::tagSize;
        ++next_;
    }

    const PartJob& job_;
    const ReadOnlyFile& file_;
    PageBuffer& bytes_;
    std::int64_t next_;
    const std::int64_t last_;
    std::uint64_t ready_ = 0;
    std::exception_ptr failure_;
};

}  // namespace

std::int64_t sendPart(Engine& engine, const PartJob& job) {
    const PartLayout& layout = job.layout;
    const std::int64_t n = job.n;
    const std::int64_t first = layout.firstPiece(n);
    const std::int64_t last = layout.lastPiece(n);
    if (n < 1 || last < first) {
        throw std::invalid_argument("upload part " + std::to_string(n) + " holds no piece");
    }
    const std::int64_t plain = layout.plainBytes(n);
    const std::int64_t sealed = layout.sealedBytes(n);

    ReadOnlyFile file(job.file);
    const auto room = static_cast<std::size_t>(layout.partSize > sealed ? layout.partSize : sealed);
    PooledBuffer buffer(BufferPool::shared(), room);
    buffer->resize(static_cast<std::size_t>(sealed));
    PartBody body(job, file, *buffer);

    checkCancellation();
    engine.limiter().consume(sealed);
    checkCancellation();

    if (job.direct && !job.direct->fellBack()) {
        try {
            std::string etag = job.direct->put(n, body.source());
            job.direct->record(UploadPart{n, etag, sealed});
            return plain;
        } catch (const std::exception& error) {
            // The file's own failures pass on; so does a cancellation.
            if (body.failed()) throw;
            if (DirectTransport::isCancellation(error)) throw CancellationError();
            // Anything else: this part goes through the server.
        }
    }

    APIClient& api = *engine.api();
    HTTPRequest request = api.uploadPartRequest(job.uploadId, n, body.source());
    withRetries([&] { api.send(request); }, transient);
    return plain;
}

}  // namespace hc::uploads
