// File contents as a run of independently sealed 1 MiB pieces.
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Crypto/EVP.h"
#include "Crypto/HCCrypto.h"

namespace hc::HCCrypto {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

void putBigEndian64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

// a * b for non-negative values, saturating instead of overflowing.
std::int64_t mulSat(std::int64_t a, std::int64_t b) {
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

std::int64_t addSat(std::int64_t a, std::int64_t b) {
    return a > kMax - b ? kMax : a + b;
}

void checkIndex(std::int64_t index) {
    if (index < 0) throw std::invalid_argument("piece index must not be negative");
}

}  // namespace

std::int64_t pieceCount(std::int64_t size) {
    if (size <= 0) return 0;
    return size / pieceSize + (size % pieceSize != 0 ? 1 : 0);
}

std::int64_t encryptedSize(std::int64_t size) {
    if (size <= 0) return size;
    return addSat(size, mulSat(tagSize, pieceCount(size)));
}

std::int64_t pieceLength(std::int64_t index, std::int64_t size) {
    if (index < 0 || size <= 0) return 0;
    if (index >= pieceCount(size)) return 0;
    const std::int64_t left = size - index * pieceSize;  // index < pieceCount: no overflow
    return left < pieceSize ? left : pieceSize;
}

std::array<std::uint8_t, 12> pieceNonce(std::uint64_t index) {
    std::array<std::uint8_t, 12> nonce{};
    putBigEndian64(nonce.data() + 4, index);
    return nonce;
}

std::array<std::uint8_t, 18> pieceAAD(std::uint64_t index, bool isFinal) {
    std::array<std::uint8_t, 18> aad{};
    std::memcpy(aad.data(), "hc1/piece", 9);
    putBigEndian64(aad.data() + 9, index);
    aad[17] = isFinal ? 0x01 : 0x00;
    return aad;
}

std::size_t encryptPiece(ByteView plaintext, std::int64_t index, bool isFinal,
                         const SymmetricKey& fileKey, std::span<std::uint8_t> out) {
    checkIndex(index);
    const std::size_t n = plaintext.size();
    if (out.size() < n + evp::kTagSize) {
        throw std::invalid_argument("piece output buffer too small");
    }
    const auto nonce = pieceNonce(static_cast<std::uint64_t>(index));
    const auto aad = pieceAAD(static_cast<std::uint64_t>(index), isFinal);
    evp::gcmSeal(fileKey.data(), nonce.data(), aad, plaintext, out.data(), out.data() + n);
    return n + evp::kTagSize;
}

Bytes encryptPiece(ByteView plaintext, std::int64_t index, bool isFinal,
                   const SymmetricKey& fileKey) {
    checkIndex(index);
    Bytes out(plaintext.size() + evp::kTagSize);
    encryptPiece(plaintext, index, isFinal, fileKey, out);
    return out;
}

std::size_t decryptPiece(ByteView stored, std::int64_t index, bool isFinal,
                         const SymmetricKey& fileKey, std::span<std::uint8_t> out) {
    checkIndex(index);
    if (stored.size() < evp::kTagSize) throw CryptoError(CryptoError::badSealedBox);
    const std::size_t n = stored.size() - evp::kTagSize;
    if (out.size() < n) throw std::invalid_argument("piece output buffer too small");
    const auto nonce = pieceNonce(static_cast<std::uint64_t>(index));
    const auto aad = pieceAAD(static_cast<std::uint64_t>(index), isFinal);
    // The tag is copied first: opening in place overwrites the ciphertext only,
    // but the copy keeps the tag stable whatever the caller's buffers are.
    std::uint8_t tag[evp::kTagSize];
    std::memcpy(tag, stored.data() + n, evp::kTagSize);
    if (!evp::gcmOpen(fileKey.data(), nonce.data(), aad, stored.first(n), tag, out.data())) {
        throw CryptoError(CryptoError::decryptFailed);
    }
    return n;
}

Bytes decryptPiece(ByteView stored, std::int64_t index, bool isFinal, const SymmetricKey& fileKey) {
    checkIndex(index);
    if (stored.size() < evp::kTagSize) throw CryptoError(CryptoError::badSealedBox);
    Bytes out(stored.size() - evp::kTagSize);
    decryptPiece(stored, index, isFinal, fileKey, out);
    return out;
}

ByteRange encryptedRange(std::int64_t firstPiece, std::int64_t lastPiece, std::int64_t size) {
    const std::int64_t lo = mulSat(firstPiece < 0 ? 0 : firstPiece, encPieceSize);
    const std::int64_t last = lastPiece < 0 ? 0 : lastPiece;
    std::int64_t end = mulSat(addSat(last, 1), encPieceSize);
    const std::int64_t stored = encryptedSize(size);
    if (stored < end) end = stored;
    return ByteRange{lo, end - 1};
}

std::int64_t piecesPerPart(std::int64_t size) {
    if (size <= 0) return defaultPiecesPerPart;
    const std::int64_t pieces = pieceCount(size);
    const std::int64_t needed = pieces / maxParts + (pieces % maxParts != 0 ? 1 : 0);
    return needed > defaultPiecesPerPart ? needed : defaultPiecesPerPart;
}

std::int64_t partCount(std::int64_t size) {
    if (size <= 0) return 0;
    const std::int64_t pieces = pieceCount(size);
    const std::int64_t per = piecesPerPart(size);
    return pieces / per + (pieces % per != 0 ? 1 : 0);
}

}  // namespace hc::HCCrypto
