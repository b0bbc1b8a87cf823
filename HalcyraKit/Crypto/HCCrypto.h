#pragma once

// The end-to-end cipher. Nothing the service stores about a file's contents or
// a node's name is readable without the account's 32-byte master key.
//
// Formats (all labels begin "hc1/"):
//  - sealed box: nonce (12) | AES-256-GCM ciphertext (n) | tag (16); the
//    associated data is a fixed label that the reader supplies again;
//  - subkeys: HKDF-SHA256 of the master key, salt "hc1", info "hc1/wrap",
//    "hc1/name", "hc1/tag";
//  - wrapped file key: a box of the key's 32 bytes under `wrap`, label "hc1/fk";
//  - sealed name: a box of the NFC name under `name`, label "hc1/name";
//  - name tag: first 16 bytes of HMAC-SHA256(`tag`, parentId | 0x00 | nameKey(name));
//  - pieces: 1 MiB plaintext runs, each sealed alone with a nonce and associated
//    data derived from its index and whether it is the last piece;
//  - recovery key: 20 bytes shown as 32 Crockford base-32 characters; it wraps
//    the master key (label "hc1/mk") through HKDF bound to the account id;
//  - account key pair: P-256, private scalar wrapped under `wrap` ("hc1/sk").
//
// Every function is pure apart from drawing random keys and nonces, and may be
// called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Support/Base64URL.h"
#include "Support/Error.h"

namespace hc {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

namespace HCCrypto {

using ByteView = std::span<const std::uint8_t>;

// The cipher's errors; what() is the text shown to the user.
class CryptoError : public Error {
  public:
    enum Code { badKey, badSealedBox, badRecoveryKey, decryptFailed };

    explicit CryptoError(Code code);
    Code code() const noexcept { return code_; }
    static const char* text(Code code) noexcept;

    friend bool operator==(const CryptoError& a, const CryptoError& b) {
        return a.code_ == b.code_;
    }

  private:
    Code code_;
};

// A failure of the underlying cryptographic library or a key it refuses
// (a symmetric key that is not 32 bytes, bytes that are no valid P-256 key).
class PlatformError : public Error {
  public:
    using Error::Error;
};

// A 256-bit symmetric key. The bytes are wiped when the value goes away.
class SymmetricKey {
  public:
    static constexpr std::size_t size = 32;

    // Throws PlatformError unless `bytes` is exactly 32 bytes.
    explicit SymmetricKey(ByteView bytes);
    SymmetricKey(const SymmetricKey&) = default;
    SymmetricKey& operator=(const SymmetricKey&) = default;
    ~SymmetricKey();

    const std::uint8_t* data() const { return bytes_.data(); }
    ByteView bytes() const { return {bytes_.data(), bytes_.size()}; }

    // Constant-time comparison.
    friend bool operator==(const SymmetricKey& a, const SymmetricKey& b);

  private:
    std::array<std::uint8_t, size> bytes_{};
};

// The three subkeys of a master key.
struct Subkeys {
    SymmetricKey wrap;  // seals file keys ("hc1/fk") and the private key ("hc1/sk")
    SymmetricKey name;  // seals node names ("hc1/name")
    SymmetricKey tag;   // HMAC key of name tags

    friend bool operator==(const Subkeys&, const Subkeys&) = default;
};

// ---- sealed boxes, subkeys, file keys, names ----

constexpr std::size_t nonceSize = 12;
constexpr std::size_t boxOverhead = 28;  // nonce + tag

// A fresh random 32-byte key.
SymmetricKey randomKey();
// The key's 32 raw bytes.
Bytes keyData(const SymmetricKey& key);
// HKDF-SHA256 of the master key (salt "hc1") for "hc1/wrap", "hc1/name", "hc1/tag".
Subkeys subkeys(const SymmetricKey& masterKey);

// Seals `plaintext` into nonce | ciphertext | tag with the UTF-8 bytes of `aad`.
// Without a nonce, 12 random bytes are drawn. A given nonce that is not 12 bytes
// throws CryptoError(badSealedBox).
Bytes seal(ByteView plaintext, const SymmetricKey& key, std::string_view aad,
           std::optional<ByteView> nonce = std::nullopt);
// Opens a sealed box. Shorter than 28 bytes: badSealedBox; anything that does not
// verify (wrong key, wrong label, altered bytes): decryptFailed.
Bytes open(ByteView box, const SymmetricKey& key, std::string_view aad);

// 60 bytes: the file key sealed under `wrap` with "hc1/fk".
Bytes wrapFileKey(const SymmetricKey& fileKey, const Subkeys& subkeys);
// Opens a wrapped file key; errors of open() pass through, a plaintext that is
// not 32 bytes throws badKey.
SymmetricKey unwrapFileKey(ByteView wrapped, const Subkeys& subkeys);

// The NFC form of a name.
std::string normalize(std::string_view name);
// Seals the NFC name's UTF-8 bytes under `name` with "hc1/name"; base64url text.
std::string encryptName(std::string_view name, const Subkeys& subkeys);
// Opens a sealed name: not base64url -> badSealedBox; errors of open() pass
// through; not UTF-8 -> decryptFailed. The name comes back as stored.
std::string decryptName(std::string_view sealed, const Subkeys& subkeys);
// The 22-character tag of a name under a parent: equal for names that are equal
// after NFC and lower-casing, different under another parent. Never fails.
std::string nameTag(std::string_view parentId, std::string_view name, const Subkeys& subkeys);

// ---- pieces ----

constexpr std::int64_t pieceSize = 1048576;
constexpr std::int64_t tagSize = 16;
constexpr std::int64_t encPieceSize = pieceSize + tagSize;  // 1048592
constexpr std::int64_t defaultPiecesPerPart = 8;
constexpr std::int64_t partSize = defaultPiecesPerPart * encPieceSize;  // 8388736
constexpr std::int64_t maxParts = 10000;

// A closed byte range lo ... hi (both included), as in "bytes=lo-hi".
struct ByteRange {
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// ceil(size / pieceSize); 0 when size <= 0.
std::int64_t pieceCount(std::int64_t size);
// Stored length: size + 16 per piece; size itself when size <= 0. Saturates at
// the largest signed 64-bit value instead of overflowing.
std::int64_t encryptedSize(std::int64_t size);
// Plaintext length of piece `index`: size - index * pieceSize clamped to
// 0 ... pieceSize; 0 for a negative index.
std::int64_t pieceLength(std::int64_t index, std::int64_t size);
// 4 zero bytes, then the index as unsigned 64-bit big-endian.
std::array<std::uint8_t, 12> pieceNonce(std::uint64_t index);
// "hc1/piece", the index as unsigned 64-bit big-endian, then 0x01 for the last
// piece or 0x00.
std::array<std::uint8_t, 18> pieceAAD(std::uint64_t index, bool isFinal);

// Seals one piece: ciphertext followed by the 16-byte tag, no nonce. A negative
// index throws std::invalid_argument.
Bytes encryptPiece(ByteView plaintext, std::int64_t index, bool isFinal,
                   const SymmetricKey& fileKey);
// The same into a caller's buffer of at least plaintext.size() + 16 bytes (it
// may start at plaintext's own address); answers the bytes written.
std::size_t encryptPiece(ByteView plaintext, std::int64_t index, bool isFinal,
                         const SymmetricKey& fileKey, std::span<std::uint8_t> out);
// Opens one stored piece. Shorter than 16 bytes: badSealedBox; any failure to
// verify (wrong key, index, final flag, altered bytes): decryptFailed. A
// negative index throws std::invalid_argument.
Bytes decryptPiece(ByteView stored, std::int64_t index, bool isFinal, const SymmetricKey& fileKey);
// The same into a caller's buffer of at least stored.size() - 16 bytes (it may
// start at stored's own address, to open in place); answers the plaintext
// length. On failure the written part of `out` is wiped.
std::size_t decryptPiece(ByteView stored, std::int64_t index, bool isFinal,
                         const SymmetricKey& fileKey, std::span<std::uint8_t> out);

// The stored bytes of pieces firstPiece ... lastPiece, cut at the object's end.
// Callers pass 0 <= firstPiece <= lastPiece and firstPiece < pieceCount(size).
ByteRange encryptedRange(std::int64_t firstPiece, std::int64_t lastPiece, std::int64_t size);
// Pieces per upload part: the larger of 8 and ceil(pieceCount / 10000); 8 when size <= 0.
std::int64_t piecesPerPart(std::int64_t size);
// Upload parts: ceil(pieceCount / piecesPerPart); 0 when size <= 0.
std::int64_t partCount(std::int64_t size);

// ---- recovery key and account key pair ----

// Crockford's base-32 alphabet: digits, then A-Z without I, L, O, U.
inline constexpr std::string_view crockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t recoveryKeySize = 20;

// 20 fresh random bytes.
Bytes newRecoveryKey();
// Crockford base-32 of the bytes (5 bits a character, the last one zero-filled),
// in groups of four joined by "-": 39 characters for 20 bytes.
std::string formatRecoveryKey(ByteView bytes);
// Reads a recovery key as a user typed it: any case, whitespace and "-"
// anywhere, O read as 0 and I, L as 1. Anything that is not exactly 32
// characters of the alphabet throws badRecoveryKey.
Bytes parseRecoveryKey(std::string_view text);
// HKDF-SHA256(recovery key, salt "hc1/rkwsalt9/" + accountId, info "hc1/recovery").
SymmetricKey recoveryWrapKey(ByteView recoveryKey, std::string_view accountId);
// 60 bytes: the master key sealed under the recovery wrap key with "hc1/mk".
Bytes wrapMasterKey(const SymmetricKey& masterKey, ByteView recoveryKey,
                    std::string_view accountId);
// Opens a wrapped master key; every failure throws badRecoveryKey.
SymmetricKey unwrapMasterKey(ByteView wrapped, ByteView recoveryKey, std::string_view accountId);

// A P-256 public key for key agreement.
class P256PublicKey {
  public:
    // From the 65-byte uncompressed X9.63 form (0x04 | X | Y); throws
    // PlatformError unless it is a point on the curve.
    static P256PublicKey fromX963(ByteView bytes);
    // The 65-byte uncompressed X9.63 form.
    const Bytes& x963Representation() const { return x963_; }

    friend bool operator==(const P256PublicKey& a, const P256PublicKey& b) {
        return a.x963_ == b.x963_;
    }

  private:
    friend class P256PrivateKey;
    P256PublicKey() = default;
    Bytes x963_;
    std::shared_ptr<void> pkey_;  // EVP_PKEY
};

// A P-256 private key for key agreement.
class P256PrivateKey {
  public:
    // From the 32-byte big-endian scalar; throws PlatformError unless it is a
    // valid private key (1 ... n-1).
    static P256PrivateKey fromRaw(ByteView scalar);
    // The 32-byte big-endian scalar.
    Bytes rawRepresentation() const;
    const P256PublicKey& publicKey() const { return public_; }
    // ECDH: the 32-byte X coordinate of the shared point with `peer`.
    Bytes sharedSecret(const P256PublicKey& peer) const;

    P256PrivateKey(const P256PrivateKey&) = default;
    P256PrivateKey& operator=(const P256PrivateKey&) = default;
    ~P256PrivateKey();

  private:
    P256PrivateKey() = default;
    std::array<std::uint8_t, 32> scalar_{};
    P256PublicKey public_;
    std::shared_ptr<void> pkey_;  // EVP_PKEY
};

// A fresh random account key pair (the public key derives from the private one).
P256PrivateKey newAccountKeyPair();
// 60 bytes: the private scalar sealed under `wrap` with "hc1/sk".
Bytes wrapPrivateKey(const P256PrivateKey& privateKey, const Subkeys& subkeys);
// Opens a wrapped private key (errors of open() pass through); a plaintext that
// is no valid P-256 scalar throws PlatformError.
P256PrivateKey unwrapPrivateKey(ByteView wrapped, const Subkeys& subkeys);

}  // namespace HCCrypto
}  // namespace hc

template <>
struct std::hash<hc::HCCrypto::CryptoError> {
    std::size_t operator()(const hc::HCCrypto::CryptoError& e) const noexcept {
        return std::hash<int>{}(static_cast<int>(e.code()));
    }
};
