#pragma once

// Sealing a received file's key and name for the owner of a request link.
//
// A sender knows only the request's id and the owner's P-256 public key. For
// every file it makes a one-time P-256 key pair, agrees a shared secret with
// the owner's key (ECDH, the 32-byte X coordinate) and derives a
// key-encryption key bound to the request:
//
//   kek = HKDF-SHA256(ikm = shared secret, salt = "hc1/inbound/" + requestId,
//                     info = "hc1/request", 32 bytes)
//
// With it, it seals two boxes (nonce 12 | ciphertext | tag 16, AES-256-GCM,
// each with its own random nonce):
//
//   sealedKey          the 32-byte file key, label "hc1/rk"      (60 bytes)
//   sealedName         the NFC name's UTF-8 bytes, label "hc1/rn" (28 + n bytes)
//   ephemeralPublicKey the one-time public key, X9.63 uncompressed (65 bytes)
//
// all three as base64url without padding. The owner repeats the agreement with
// the account's private key and opens both boxes.
//
// The functions keep no state and may run on any thread at once.

#include <cstddef>
#include <string>
#include <string_view>

#include "Crypto/HCCrypto.h"
#include "API/RequestRecords.h"

namespace hc::RequestCrypto {

// The three text fields a sender puts into a RequestItem.
struct SealedItem {
    std::string sealedKey;
    std::string sealedName;
    std::string ephemeralPublicKey;
};

// What the owner gets back from an item.
struct OpenedItem {
    HCCrypto::SymmetricKey fileKey;
    std::string name;  // as the sender sealed it; not normalised again
};

// The key-encryption key of a shared secret and a request id. Never fails.
HCCrypto::SymmetricKey kek(HCCrypto::ByteView shared, std::string_view requestId);

// The sender's side. `ownerPublicKey` is the 65 raw X9.63 bytes; bytes that are
// not a P-256 point, or a failed key agreement, throw HCCrypto::PlatformError.
SealedItem seal(const HCCrypto::SymmetricKey& fileKey, std::string_view name,
                std::string_view requestId, HCCrypto::ByteView ownerPublicKey);

// The owner's side. Errors, in the order they are checked:
//  - a field that is not base64url (ephemeralPublicKey, sealedKey, sealedName):
//    CryptoError(badSealedBox), before any key work;
//  - an ephemeral key that is no P-256 point, or a failed agreement:
//    HCCrypto::PlatformError;
//  - a box shorter than 28 bytes: badSealedBox;
//  - a box that does not verify (another owner, another request, the other
//    label, any changed byte), a key that is not 32 bytes, a name that is not
//    UTF-8: CryptoError(decryptFailed).
OpenedItem open(const RequestItem& item, const HCCrypto::P256PrivateKey& privateKey);

// The most bytes of UTF-8 a name of the drive may have.
constexpr std::size_t maxNameBytes = 255;

// Makes a sender's opened name a name the drive accepts (the rules of
// Support/Naming.h), every part of it that the drive refuses shown in a
// visible form, as the sender can't be asked for another name:
//  1. every "/" becomes ":" and every NUL is removed;
//  2. every other control character (U+0001...U+001F, U+007F...U+009F) becomes
//     "_", every bidirectional control (U+202A...U+202E, U+2066...U+2069)
//     becomes U+FFFD, as the drive shows it, and every byte that is not part
//     of well-formed UTF-8 becomes U+FFFD;
//  3. empty, "." and ".." become "Untitled";
//  4. a name longer than `maxBytes` bytes of UTF-8 is cut at a character
//     boundary, keeping its extension (the text after the last ".") when the
//     extension leaves room for at least one character before it;
//  5. a name the drive keeps for itself (".Trash", ".Trashes") gets "_" in
//     place of its leading ".".
// No other change is made (no trimming, no normalisation); a cleaned name
// comes back unchanged. A `maxBytes` below the length of "Untitled" counts as
// that length. Pure; never fails. The one rule for a sender's name, wherever
// it is used: the name a received file is adopted under, and the name the
// user is told of.
std::string cleanSenderName(std::string_view name, std::size_t maxBytes = maxNameBytes);

}  // namespace hc::RequestCrypto
