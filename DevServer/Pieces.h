#pragma once

#include <algorithm>
#include <cstdint>

namespace hcdev {

// The stored layout of a file's content: 1 MiB pieces, each followed by its
// 16-byte tag, grouped into upload parts of 8 pieces (more for very large
// files, so that no upload needs more than 10000 parts).
inline constexpr int64_t kPieceSize = 1048576;
inline constexpr int64_t kTagSize = 16;
inline constexpr int64_t kEncPieceSize = kPieceSize + kTagSize;
inline constexpr int64_t kPiecesPerPart = 8;
inline constexpr int64_t kMaxParts = 10000;
// Largest file the service takes (1 TiB of plaintext).
inline constexpr int64_t kMaxFileSize = int64_t{1} << 40;

inline int64_t pieceCount(int64_t size) {
    return size <= 0 ? 0 : (size + kPieceSize - 1) / kPieceSize;
}

inline int64_t encryptedSize(int64_t size) {
    return size > 0 ? size + kTagSize * pieceCount(size) : size;
}

inline int64_t piecesPerPart(int64_t size) {
    if (size <= 0) return kPiecesPerPart;
    return std::max(kPiecesPerPart, (pieceCount(size) + kMaxParts - 1) / kMaxParts);
}

inline int64_t partCount(int64_t size) {
    if (size <= 0) return 0;
    int64_t per = piecesPerPart(size);
    return (pieceCount(size) + per - 1) / per;
}

inline int64_t partSize(int64_t size) {
    return piecesPerPart(size) * kEncPieceSize;
}

// Stored bytes part n (from 1) must hold: a full part, or the rest for the last.
inline int64_t expectedPartSize(int64_t size, int64_t n) {
    int64_t full = partSize(size);
    return std::min(full, encryptedSize(size) - (n - 1) * full);
}

// The biggest request body the service accepts: the largest part it hands out.
inline constexpr int64_t kMaxPartBytes = 105 * kEncPieceSize;

}  // namespace hcdev
