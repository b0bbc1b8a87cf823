#include "Crypto/KeyRing.h"

#include <openssl/crypto.h>

#include "Support/Base64URL.h"

namespace hc {

KeyRing::KeyRing(const HCCrypto::SymmetricKey& masterKey)
    : masterKey_(masterKey), subkeys_(HCCrypto::subkeys(masterKey)) {}

std::optional<KeyRing> KeyRing::fromMasterKeyText(const std::optional<std::string>& base64url) {
    if (!base64url) return std::nullopt;
    std::optional<Bytes> bytes = fromBase64URL(*base64url);
    if (!bytes) return std::nullopt;
    std::optional<KeyRing> ring;
    if (bytes->size() == HCCrypto::SymmetricKey::size) ring.emplace(HCCrypto::SymmetricKey(*bytes));
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return ring;
}

std::string KeyRing::encryptName(std::string_view name) const {
    return HCCrypto::encryptName(name, subkeys_);
}

std::string KeyRing::decryptName(std::string_view sealed) const {
    return HCCrypto::decryptName(sealed, subkeys_);
}

std::string KeyRing::tag(std::string_view parent, std::string_view name) const {
    return HCCrypto::nameTag(parent, name, subkeys_);
}

}  // namespace hc
