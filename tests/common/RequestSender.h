#pragma once

#include <cstdint>
#include <string>

#include "common/HttpClient.h"

namespace hctest {

// A sender's side of a file request, written with OpenSSL alone so that it
// checks the client's reading of the format instead of sharing its code.
// Programs that use it link OpenSSL::Crypto (hc_add_test(... LIBS OpenSSL::Crypto)).

// The three sealed values of one item, in their base64url text form.
struct SealedRequestItem {
    std::string sealedKey;           // 80 characters
    std::string sealedName;          // 28 + name bytes, as text
    std::string ephemeralPublicKey;  // 87 characters
};

// Seals a 32-byte file key and a name for the owner of request `requestId`:
// a fresh P-256 key pair agrees a secret with `ownerPublicKey` (65 raw bytes,
// 0x04 X Y); HKDF-SHA256 over it with the salt "hc1/inbound/" + requestId and
// the info "hc1/request" gives the AES-256-GCM key; the key is sealed with
// the additional data "hc1/rk", the name's bytes (taken as given: pass NFC)
// with "hc1/rn", each as nonce, cipher text, tag. Throws std::runtime_error.
SealedRequestItem sealRequestItem(const std::string& fileKey, const std::string& name,
                                  const std::string& requestId, const std::string& ownerPublicKey);

// The stored form of `plain` under `fileKey`: 1 MiB pieces, each sealed with
// AES-256-GCM under the nonce 0x00000000 + index (64-bit big-endian) and the
// additional data "hc1/piece" + index + final flag, cipher text then tag.
std::string sealContent(const std::string& plain, const std::string& fileKey);

// A fresh P-256 key pair: {private scalar (32 bytes), public point (65 bytes)}.
std::pair<std::string, std::string> makeP256KeyPair();

// Sends one item through the request link's public endpoint
// (POST v1/inbound/{requestId}/items, no token): `stored` is the body, the
// plain size and the sealed values go in Halcyra-Size, Halcyra-Sealed-Key,
// Halcyra-Sealed-Name and Halcyra-Ephemeral-Public-Key.
HttpResponse sendRequestItem(const std::string& baseURL, const std::string& requestId,
                             const SealedRequestItem& item, int64_t size,
                             const std::string& stored);

}  // namespace hctest
