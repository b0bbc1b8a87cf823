#include "Requests/RequestCrypto.h"

#include <openssl/crypto.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>

#include "Crypto/EVP.h"
#include "Support/Base64URL.h"
#include "Support/NameKey.h"
#include "Support/Naming.h"

namespace hc::RequestCrypto {

using HCCrypto::ByteView;
using HCCrypto::CryptoError;
using HCCrypto::P256PrivateKey;
using HCCrypto::P256PublicKey;
using HCCrypto::SymmetricKey;

namespace {

constexpr std::string_view kSaltPrefix = "hc1/inbound/";
constexpr std::string_view kInfo = "hc1/request";
constexpr std::string_view kKeyLabel = "hc1/rk";
constexpr std::string_view kNameLabel = "hc1/rn";

// Wipes a byte buffer when it goes out of scope.
struct Wipe {
    Bytes& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

SymmetricKey kek(ByteView shared, std::string_view requestId) {
    std::string salt(kSaltPrefix);
    salt += requestId;
    std::array<std::uint8_t, SymmetricKey::size> out;
    evp::hkdfSha256(shared, byteSpan(salt), byteSpan(kInfo), out.data(), out.size());
    SymmetricKey key(out);
    OPENSSL_cleanse(out.data(), out.size());
    return key;
}

SealedItem seal(const SymmetricKey& fileKey, std::string_view name, std::string_view requestId,
                ByteView ownerPublicKey) {
    const P256PublicKey owner = P256PublicKey::fromX963(ownerPublicKey);
    const P256PrivateKey ephemeral = HCCrypto::newAccountKeyPair();
    Bytes shared = ephemeral.sharedSecret(owner);
    Wipe wipeShared{shared};
    const SymmetricKey key = kek(shared, requestId);

    SealedItem out;
    out.sealedKey = base64URL(HCCrypto::seal(fileKey.bytes(), key, kKeyLabel));
    out.sealedName = base64URL(HCCrypto::seal(byteSpan(nfc(name)), key, kNameLabel));
    out.ephemeralPublicKey = base64URL(ephemeral.publicKey().x963Representation());
    return out;
}

OpenedItem open(const RequestItem& item, const P256PrivateKey& privateKey) {
    // Every field must decode before any key work is done.
    std::optional<Bytes> ephemeralBytes = fromBase64URL(item.ephemeralPublicKey);
    if (!ephemeralBytes) throw CryptoError(CryptoError::badSealedBox);
    std::optional<Bytes> keyBox = fromBase64URL(item.sealedKey);
    if (!keyBox) throw CryptoError(CryptoError::badSealedBox);
    std::optional<Bytes> nameBox = fromBase64URL(item.sealedName);
    if (!nameBox) throw CryptoError(CryptoError::badSealedBox);

    const P256PublicKey ephemeral = P256PublicKey::fromX963(*ephemeralBytes);
    Bytes shared = privateKey.sharedSecret(ephemeral);
    Wipe wipeShared{shared};
    const SymmetricKey key = kek(shared, item.requestId);

    Bytes fileKey = HCCrypto::open(*keyBox, key, kKeyLabel);
    Wipe wipeFileKey{fileKey};
    if (fileKey.size() != SymmetricKey::size) throw CryptoError(CryptoError::decryptFailed);

    const Bytes nameBytes = HCCrypto::open(*nameBox, key, kNameLabel);
    std::string name(nameBytes.begin(), nameBytes.end());
    if (!isValidUTF8(name)) throw CryptoError(CryptoError::decryptFailed);

    return OpenedItem{SymmetricKey(fileKey), std::move(name)};
}

// ---- sender names ----

namespace {

constexpr std::string_view kUntitled = "Untitled";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The longest prefix of well-formed UTF-8 `text` that fits in `limit` bytes
// without splitting a character.
std::string_view fitPrefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the character that
    // would be cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// `name` cut to at most `maxBytes` bytes at a character boundary, keeping
// its extension when that leaves room for at least one character before it.
std::string fitLength(const std::string& name, std::size_t maxBytes) {
    const std::string extension = pathExtension(name);
    if (!extension.empty() && extension.size() + 2 <= maxBytes) {
        const std::string stem = deletingPathExtension(name);
        const std::string_view kept = fitPrefix(stem, maxBytes - extension.size() - 1);
        if (!kept.empty()) {
            // Grown in one string: GCC 12 may misread a chain of temporaries (-Warray-bounds).
            std::string fitted(kept);
            fitted.append(".").append(extension);
            return fitted;
        }
    }
    return std::string(fitPrefix(name, maxBytes));
}

}  // namespace

std::string cleanSenderName(std::string_view name, std::size_t maxBytes) {
    maxBytes = std::max(maxBytes, kUntitled.size());

    std::string out;
    out.reserve(name.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out += kReplacement;
        } else if (c == '/') {
            out += ':';
        } else if (c == 0) {
            // removed
        } else if (isControlCharacter(static_cast<char32_t>(c))) {
            out += '_';
        } else if (isBidiControl(static_cast<char32_t>(c))) {
            // Shown as the drive shows it: the name's true order stays recognisable.
            out += kReplacement;
        } else {
            out.append(name.data() + start, static_cast<std::size_t>(i - start));
        }
    }

    if (out.empty() || out == "." || out == "..") return std::string(kUntitled);
    if (out.size() > maxBytes) out = fitLength(out, maxBytes);
    // A name the drive keeps for itself loses its leading ".", as a control
    // character gives way to "_".
    if (isRefusedItemName(out)) out.front() = '_';
    return out;
}

}  // namespace hc::RequestCrypto
