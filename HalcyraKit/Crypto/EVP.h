#pragma once

// A thin layer over OpenSSL 3's EVP interface for the primitives of the cipher:
// AES-256-GCM with a 12-byte nonce and 16-byte tag, HKDF-SHA256, HMAC-SHA256 and
// SHA-256. Algorithm objects are fetched once per process; cipher and MAC
// contexts are kept per thread and reused, so the per-call work beyond the
// cipher itself is a key setup.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace hc::evp {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using ByteView = std::span<const std::uint8_t>;

// Encrypts `in` into `out` (same length; `out` may be `in` itself) and writes the
// tag. Throws HCCrypto::PlatformError when the library fails.
void gcmSeal(const std::uint8_t* key, const std::uint8_t* nonce, ByteView aad, ByteView in,
             std::uint8_t* out, std::uint8_t* tag);

// Verifies and decrypts `in` into `out` (same length; `out` may be `in` itself).
// Answers false when the tag does not verify; `out` is then wiped.
bool gcmOpen(const std::uint8_t* key, const std::uint8_t* nonce, ByteView aad, ByteView in,
             const std::uint8_t* tag, std::uint8_t* out);

// HKDF (RFC 5869) with SHA-256.
void hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::uint8_t* out,
                std::size_t outLength);

// HMAC-SHA256 of the concatenation of `message` parts; writes 32 bytes.
void hmacSha256(ByteView key, std::initializer_list<ByteView> message, std::uint8_t* out);

// SHA-256; writes 32 bytes.
void sha256(ByteView data, std::uint8_t* out);

}  // namespace hc::evp
