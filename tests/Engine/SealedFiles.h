#pragma once

// Puts sealed files on the development service for download tests and the
// download benchmark: each piece is sealed under a fresh file key, the key is
// wrapped with the account's wrap subkey, and the parts go up through the
// service's upload calls; the engine then pulls the new node into its mirror.
// Plaintext comes from a piece generator, so a large file never has to be
// held in memory whole.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "Crypto/HCCrypto.h"
#include "Engine/Engine.h"
#include "Support/Base64URL.h"

namespace hctest {

// The plaintext of piece `index` (pieceLength(index, size) bytes).
using PieceSource = std::function<hc::Bytes(int64_t index)>;

// Deterministic bytes of piece `index` of a file of `size` bytes, distinct per seed and piece.
inline hc::Bytes patternPiece(unsigned seed, int64_t index, int64_t size) {
    hc::Bytes out(static_cast<std::size_t>(hc::HCCrypto::pieceLength(index, size)));
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1) ^ (static_cast<uint64_t>(index) << 20) ^ 1;
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(out.data() + i, &x, 8);
    }
    for (; i < out.size(); ++i) out[i] = static_cast<uint8_t>(x >> (8 * (i % 8)));
    return out;
}

// The whole plaintext of a pattern file.
inline hc::Bytes patternFile(unsigned seed, int64_t size) {
    hc::Bytes out;
    out.reserve(static_cast<std::size_t>(std::max<int64_t>(size, 0)));
    for (int64_t i = 0; i < hc::HCCrypto::pieceCount(size); ++i) {
        hc::Bytes piece = patternPiece(seed, i, size);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

// Uploads a file of `size` bytes under `parentId` and answers its mirror row.
inline hc::LocalNode putSealedFile(hc::Engine& engine, const std::string& name, int64_t size,
                                   const PieceSource& pieces,
                                   const std::string& parentId = "root") {
    const hc::KeyRing& ring = engine.keys();
    const hc::HCCrypto::SymmetricKey fileKey = hc::HCCrypto::randomKey();
    const std::string wrapped = hc::base64URL(hc::HCCrypto::wrapFileKey(fileKey, ring.subkeys()));
    const std::string nameEnc = ring.encryptName(name);
    const std::string tag = ring.tag(parentId, name);
    hc::APIClient& api = *engine.api();
    hc::UploadSession session =
        api.startUpload(std::nullopt, parentId, nameEnc, tag, size, wrapped, 1700000000000);

    const int64_t count = hc::HCCrypto::pieceCount(size);
    const int64_t perPart = hc::HCCrypto::piecesPerPart(size);
    hc::Bytes body;
    for (int64_t n = 1; n <= session.partCount; ++n) {
        body.clear();
        const int64_t first = (n - 1) * perPart;
        const int64_t last = std::min(n * perPart, count) - 1;
        for (int64_t i = first; i <= last; ++i) {
            hc::Bytes sealed = hc::HCCrypto::encryptPiece(pieces(i), i, i == count - 1, fileKey);
            body.insert(body.end(), sealed.begin(), sealed.end());
        }
        api.uploadPart(session.uploadId, n, body);
    }
    hc::RemoteNode remote = api.completeUpload(session.uploadId, nameEnc, tag);
    engine.sync();
    std::optional<hc::LocalNode> node = engine.mirror()->node(remote.id);
    if (!node) throw std::runtime_error("the uploaded node is not in the mirror");
    return *node;
}

// The same for a file held in memory.
inline hc::LocalNode putSealedFile(hc::Engine& engine, const std::string& name,
                                   const hc::Bytes& plaintext,
                                   const std::string& parentId = "root") {
    const auto size = static_cast<int64_t>(plaintext.size());
    return putSealedFile(
        engine, name, size,
        [&](int64_t i) {
            auto from =
                plaintext.begin() + static_cast<std::ptrdiff_t>(i * hc::HCCrypto::pieceSize);
            return hc::Bytes(
                from, from + static_cast<std::ptrdiff_t>(hc::HCCrypto::pieceLength(i, size)));
        },
        parentId);
}

}  // namespace hctest
