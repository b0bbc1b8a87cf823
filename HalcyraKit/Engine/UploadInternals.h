#pragma once

// Pieces of Engine::upload shared by its source files (EngineUpload*.cpp) and
// reachable from tests: the identity of a local file, the part arithmetic of a
// session, and the buffers that part tasks seal into.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "API/Records.h"
#include "Crypto/HCCrypto.h"
#include "Platform/FileSystem.h"
#include "Support/Base64URL.h"

namespace hc {
class Engine;
class DirectUpload;
}  // namespace hc

namespace hc::uploads {

// What tells one state of a local file from another: a key sealed over these
// bytes may seal them again (a resume, a resend) only while all four are the
// same. The change time moves with every write and can't be set back.
struct FileIdentity {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;

    static FileIdentity of(const FileStat& st);
    // stat() of the path; throws FileError on failure.
    static FileIdentity ofPath(const std::filesystem::path& path);
    // Compact text form, kept at the end of the stored local key.
    std::string text() const;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// (replacing or "new") | parentId | nameKey(name) |
std::string localKeyPrefix(const std::optional<std::string>& replacing, const std::string& parentId,
                           const std::string& name);
// prefix + size | mtime in ms. The transfer id derives from this form.
std::string localKey(const std::string& prefix, std::int64_t size, std::int64_t mtimeMs);
// The key a pending upload is stored under: the local key and the file's
// identity, so that a file changed in place never matches an older session.
std::string storedLocalKey(const std::string& localKey, const FileIdentity& identity);
// "up-" and the first 12 bytes of SHA-256 of the local key in lower-case hex.
std::string transferIdFor(const std::string& localKey);

// The part arithmetic of one session.
struct PartLayout {
    std::int64_t size = 0;
    std::int64_t pieceCount = 0;
    std::int64_t piecesPerPart = 1;
    std::int64_t partSize = 0;
    std::int64_t partCount = 0;

    // From the server's session. Nothing is checked.
    static PartLayout of(std::int64_t size, std::int64_t partSize, std::int64_t partCount);

    // Whether part size and count are the ones the file's piece arithmetic
    // gives; only then may parts be built and sent.
    bool fitsFile() const;

    std::int64_t firstPiece(std::int64_t n) const { return (n - 1) * piecesPerPart; }
    // The last piece of part n; below firstPiece(n) when the part holds none.
    std::int64_t lastPiece(std::int64_t n) const;
    // Plaintext bytes of part n (0 when it holds no piece).
    std::int64_t plainBytes(std::int64_t n) const;
    // Sealed bytes of part n.
    std::int64_t sealedBytes(std::int64_t n) const;
};

// One part to read, seal and send.
struct PartJob {
    std::int64_t n = 0;
    std::filesystem::path file;
    PartLayout layout;
    const HCCrypto::SymmetricKey* fileKey = nullptr;
    std::string uploadId;
    std::shared_ptr<DirectUpload> direct;
    // When given, the file must still be this one once the part's bytes are
    // read; otherwise the part's last piece never goes out and
    // EngineError::integrity is thrown.
    std::optional<FileIdentity> identity;
};

// Reads, seals and sends one part (see PartJob). Answers the part's plaintext bytes.
std::int64_t sendPart(Engine& engine, const PartJob& job);

}  // namespace hc::uploads
