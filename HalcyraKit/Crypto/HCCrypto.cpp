#include "Crypto/HCCrypto.h"

#include <openssl/crypto.h>

#include <cstring>

#include "Crypto/EVP.h"
#include "Support/NameKey.h"
#include "Support/Random.h"

namespace hc {

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    std::uint8_t digest[32];
    evp::sha256(bytes, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
}

namespace HCCrypto {

// ---- errors and keys ----

const char* CryptoError::text(Code code) noexcept {
    switch (code) {
        case badKey:
            return "The encryption key is not valid.";
        case badSealedBox:
            return "Encrypted data is malformed.";
        case badRecoveryKey:
            return "That recovery key doesn't look right. Check it and try again.";
        case decryptFailed:
            return "This data couldn't be decrypted with your key.";
    }
    return "Encrypted data is malformed.";
}

CryptoError::CryptoError(Code code)
    : Error(text(code), code == badKey || code == badRecoveryKey ? ErrorKind::invalid
                                                                   : ErrorKind::integrity),
      code_(code) {}

SymmetricKey::SymmetricKey(ByteView bytes) {
    if (bytes.size() != size) {
        throw PlatformError("The encryption key has the wrong size (" +
                            std::to_string(bytes.size()) + " bytes instead of 32).");
    }
    std::memcpy(bytes_.data(), bytes.data(), size);
}

SymmetricKey::~SymmetricKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool operator==(const SymmetricKey& a, const SymmetricKey& b) {
    return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), SymmetricKey::size) == 0;
}

SymmetricKey randomKey() {
    std::array<std::uint8_t, SymmetricKey::size> bytes;
    randomBytes(bytes.data(), bytes.size());
    SymmetricKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

Bytes keyData(const SymmetricKey& key) {
    return Bytes(key.bytes().begin(), key.bytes().end());
}

namespace {

SymmetricKey deriveSubkey(const SymmetricKey& master, std::string_view label) {
    std::array<std::uint8_t, SymmetricKey::size> out;
    evp::hkdfSha256(master.bytes(), byteSpan("hc1"), byteSpan(label), out.data(), out.size());
    SymmetricKey key(out);
    OPENSSL_cleanse(out.data(), out.size());
    return key;
}

}  // namespace

Subkeys subkeys(const SymmetricKey& masterKey) {
    return Subkeys{deriveSubkey(masterKey, "hc1/wrap"), deriveSubkey(masterKey, "hc1/name"),
                   deriveSubkey(masterKey, "hc1/tag")};
}

// ---- sealed boxes ----

Bytes seal(ByteView plaintext, const SymmetricKey& key, std::string_view aad,
           std::optional<ByteView> nonce) {
    if (nonce && nonce->size() != nonceSize) throw CryptoError(CryptoError::badSealedBox);
    Bytes box(nonceSize + plaintext.size() + evp::kTagSize);
    if (nonce) {
        std::memcpy(box.data(), nonce->data(), nonceSize);
    } else {
        randomBytes(box.data(), nonceSize);
    }
    evp::gcmSeal(key.data(), box.data(), byteSpan(aad), plaintext, box.data() + nonceSize,
                 box.data() + nonceSize + plaintext.size());
    return box;
}

Bytes open(ByteView box, const SymmetricKey& key, std::string_view aad) {
    if (box.size() < boxOverhead) throw CryptoError(CryptoError::badSealedBox);
    const std::size_t n = box.size() - boxOverhead;
    Bytes plaintext(n);
    if (!evp::gcmOpen(key.data(), box.data(), byteSpan(aad), box.subspan(nonceSize, n),
                      box.data() + nonceSize + n, plaintext.data())) {
        throw CryptoError(CryptoError::decryptFailed);
    }
    return plaintext;
}

// ---- file keys ----

Bytes wrapFileKey(const SymmetricKey& fileKey, const Subkeys& subkeys) {
    return seal(fileKey.bytes(), subkeys.wrap, "hc1/fk");
}

SymmetricKey unwrapFileKey(ByteView wrapped, const Subkeys& subkeys) {
    Bytes plain = open(wrapped, subkeys.wrap, "hc1/fk");
    if (plain.size() != SymmetricKey::size) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw CryptoError(CryptoError::badKey);
    }
    SymmetricKey key(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return key;
}

// ---- names ----

std::string normalize(std::string_view name) {
    return nfc(name);
}

std::string encryptName(std::string_view name, const Subkeys& subkeys) {
    return base64URL(seal(byteSpan(nfc(name)), subkeys.name, "hc1/name"));
}

std::string decryptName(std::string_view sealed, const Subkeys& subkeys) {
    std::optional<Bytes> box = fromBase64URL(sealed);
    if (!box) throw CryptoError(CryptoError::badSealedBox);
    Bytes plain = open(*box, subkeys.name, "hc1/name");
    std::string name(plain.begin(), plain.end());
    if (!isValidUTF8(name)) throw CryptoError(CryptoError::decryptFailed);
    return name;
}

std::string nameTag(std::string_view parentId, std::string_view name, const Subkeys& subkeys) {
    static constexpr std::uint8_t kSeparator = 0;
    const std::string key = nameKey(name);
    std::uint8_t mac[32];
    evp::hmacSha256(subkeys.tag.bytes(),
                    {byteSpan(parentId), ByteView(&kSeparator, 1), byteSpan(key)}, mac);
    return base64URL(ByteView(mac, 16));
}

}  // namespace HCCrypto
}  // namespace hc
