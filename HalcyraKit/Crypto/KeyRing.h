#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Crypto/HCCrypto.h"

namespace hc {

// The account's master key with its three subkeys, derived once when the ring
// is made. Immutable: copies may be used from any number of threads at once.
class KeyRing {
  public:
    explicit KeyRing(const HCCrypto::SymmetricKey& masterKey);

    // The ring of a session's master key as stored (base64url text). None when
    // the text is absent, is not base64url or does not hold exactly 32 bytes:
    // the process is then still locked.
    static std::optional<KeyRing> fromMasterKeyText(const std::optional<std::string>& base64url);
    // The ring of a signed-in session (a StoredSession, or anything with its
    // `masterKey` text); none while the session has no usable master key. A
    // template so that the keys need not know the session store above them.
    template <class Session>
    static std::optional<KeyRing> fromSession(const Session& session) {
        return fromMasterKeyText(session.masterKey);
    }

    const HCCrypto::SymmetricKey& masterKey() const { return masterKey_; }
    const HCCrypto::Subkeys& subkeys() const { return subkeys_; }

    // The name operations of HCCrypto with this ring's subkeys.
    std::string encryptName(std::string_view name) const;
    std::string decryptName(std::string_view sealed) const;
    std::string tag(std::string_view parent, std::string_view name) const;

  private:
    HCCrypto::SymmetricKey masterKey_;
    HCCrypto::Subkeys subkeys_;
};

}  // namespace hc
