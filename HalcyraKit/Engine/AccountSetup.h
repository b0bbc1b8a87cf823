#pragma once

// Writing and reading the account's key record on the service:
//  - createKeys: the first machine of an account makes the master key, the
//    recovery key and the account key pair and stores the record;
//  - unlock: a further machine opens the master key with the recovery key;
//  - rotateRecoveryKey: an unlocked machine rewraps the master key under a
//    new recovery key.
// Nothing here saves the session or posts a notification; callers do.
//
// createKeys survives interruption through a journal of the new keys kept in
// the credential store (kind `journalKind`, this data folder) from before the
// record is sent until the service holds it. A "pending-keys.json" left in
// the data folder by an older build is read when the store holds none and is
// deleted with the journal.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "API/APIClient.h"
#include "Session/SessionStore.h"

namespace hc {

class AccountSetup {
  public:
    AccountSetup() = delete;

    struct NewKeys {
        StoredSession session;    // the given session with masterKey set
        std::string recoveryKey;  // grouped text form, shown to the user once
    };

    // The journal of keys being created; all four members are required.
    struct PendingKeys {
        std::string accountId;
        std::string masterKey;    // base64url of 32 bytes
        std::string recoveryKey;  // grouped text form
        std::string privateKey;   // base64url of the 32-byte raw P-256 scalar
        bool operator==(const PendingKeys&) const = default;
    };

    static constexpr const char* journalKind = "pendingKeys";

    // Makes (or takes from the journal) the account's keys and stores them.
    // A conflict whose record holds this machine's master key counts as
    // success. Throws the store's error when the journal can't be written
    // (nothing sent), the conflict APIError when another machine's keys are
    // there, and the client's errors unchanged otherwise.
    static NewKeys createKeys(const StoredSession& session, const APIClient& api);

    // The session with the master key opened by the typed recovery key (any
    // case, blanks, dashes, line breaks). A malformed or wrong key throws
    // CryptoError(badRecoveryKey); no record: EngineError::integrity.
    static StoredSession unlock(const StoredSession& session, std::string_view recoveryKey,
                                const APIClient& api);

    // A new recovery key for the unlocked session's master key. When sending
    // the record fails in any way, the service's record is read again and the
    // new key is answered when it opens that record (the change did land).
    static std::string rotateRecoveryKey(const StoredSession& session, const APIClient& api);

    // The journal: the credential store's entry, else the legacy file. None
    // when missing, unreadable or not decodable.
    static std::optional<PendingKeys> readJournal();
    // Stores the journal in the credential store; throws the store's error.
    static void writeJournal(const PendingKeys& keys);
    // Removes the store's entry and the legacy file; ignores failures.
    static void removeJournal();

    // Text thrown when the service holds no usable key record.
    static constexpr const char* noKeysText = "This account has no keys yet.";
};

void to_json(nlohmann::json& j, const AccountSetup::PendingKeys& v);
void from_json(const nlohmann::json& j, AccountSetup::PendingKeys& v);

}  // namespace hc
