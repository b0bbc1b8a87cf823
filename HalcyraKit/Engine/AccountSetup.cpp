/*
 * Creates, opens and rewraps the master key behind an account's key record. createKeys puts new
 * keys in the journal before it sends the record and clears the journal only after the service
 * holds them, so a repeated call sends the same keys rather than fresh ones. createKeys and
 * rotateRecoveryKey both settle a doubtful send by reading the record back and testing it with
 * recordHolds. unlock only reads: it opens the stored record and changes nothing on the service.
 */
#include "Engine/AccountSetup.h"

#include <exception>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"
#include "Crypto/KeyRing.h"
#include "Engine/EngineError.h"
#include "Platform/CredentialStore.h"
#include "Platform/FileSystem.h"
#include "Platform/Log.h"
#include "Storage/HCPaths.h"
#include "Storage/JSONFile.h"
#include "Support/Task.h"

namespace hc {

namespace {

using HCCrypto::SymmetricKey;

// Made on first use and never deleted, so logging still works while other static objects are
// destroyed at exit.
const Logger& setupLogger() {
    static const Logger* log = new Logger("app.halcyra.kit", "account");
    return *log;
}

// Removes a journal an older build kept as a file; a failure is logged, the
// keys in the credential store are what counts.
void removeJournalFile() {
    try {
        fileSystem().remove(HCPaths::pendingKeysFile());
    } catch (const FileError& e) {
        setupLogger().error(e.what());
    }
}

struct Keys {
    SymmetricKey masterKey;
    Bytes recoveryKey;
    HCCrypto::P256PrivateKey privateKey;
};

// The journal's keys when all of them read back; none otherwise.
std::optional<Keys> keysFromJournal(const AccountSetup::PendingKeys& journal) {
    // Text that is not base64url returns early and a key that does not parse throws; both end as
    // none, and createKeys then makes a whole new set instead of mixing old and new keys.
    try {
        auto master = fromBase64URL(journal.masterKey);
        if (!master) return std::nullopt;
        SymmetricKey masterKey(*master);
        Bytes recovery = HCCrypto::parseRecoveryKey(journal.recoveryKey);
        auto raw = fromBase64URL(journal.privateKey);
        if (!raw) return std::nullopt;
        auto privateKey = HCCrypto::P256PrivateKey::fromRaw(*raw);
        return Keys{masterKey, std::move(recovery), std::move(privateKey)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether `record` holds `masterKey` wrapped under `recoveryKey` for the account.
bool recordHolds(const std::optional<KeysRecord>& record, const SymmetricKey& masterKey,
                 const Bytes& recoveryKey, const std::string& accountId) {
    if (!record) return false;
    auto wrapped = fromBase64URL(record->wrappedMasterKey);
    if (!wrapped) return false;
    // Unwrapping with the wrong recovery key throws, which counts as a no. The comparison also
    // turns down a record that opens but holds a different master key.
    try {
        return HCCrypto::unwrapMasterKey(*wrapped, recoveryKey, accountId) == masterKey;
    } catch (const std::exception&) {
        return false;
    }
}

// Works on its own copy, so the caller's session stays as it was.
StoredSession withMasterKey(StoredSession session, const SymmetricKey& masterKey) {
    session.masterKey = base64URL(masterKey.bytes());
    return session;
}

}  // namespace

void to_json(nlohmann::json& j, const AccountSetup::PendingKeys& v) {
    j = nlohmann::json{{"accountId", v.accountId},
                       {"masterKey", v.masterKey},
                       {"recoveryKey", v.recoveryKey},
                       {"privateKey", v.privateKey}};
}

void from_json(const nlohmann::json& j, AccountSetup::PendingKeys& v) {
    strict::requireObject(j);
    v.accountId = strict::requireString(j, "accountId");
    v.masterKey = strict::requireString(j, "masterKey");
    v.recoveryKey = strict::requireString(j, "recoveryKey");
    v.privateKey = strict::requireString(j, "privateKey");
}

// ---- journal ------------------------------------------------------------------

std::optional<AccountSetup::PendingKeys> AccountSetup::readJournal() {
    std::optional<std::string> stored;
    try {
        stored = CredentialStore::shared()->get(journalKind, HCPaths::shared());
    } catch (const std::exception&) {
        // A store that cannot be read is treated like an empty one, which gives the legacy file
        // its turn.
        stored.reset();
    }
    // An entry in the store outranks the file even when it does not decode: the answer is then
    // none and the file is not consulted.
    if (stored) {
        try {
            return strict::decode<PendingKeys>(*stored);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return JSONFile::read<PendingKeys>(HCPaths::pendingKeysFile());
}

void AccountSetup::writeJournal(const PendingKeys& keys) {
    const nlohmann::json value = keys;
    CredentialStore::shared()->set(journalKind, HCPaths::shared(), value.dump());
}

void AccountSetup::removeJournal() {
    try {
        CredentialStore::shared()->remove(journalKind, HCPaths::shared());
    } catch (const std::exception& e) {
        // A cancellation is passed on, and the legacy file then stays. Other standard exceptions
        // are logged and the file is removed all the same.
        if (isCancellation(e)) throw;
        setupLogger().error(std::string("cannot remove the key journal: ") + e.what());
    }
    removeJournalFile();
}

// ---- flows --------------------------------------------------------------------

AccountSetup::NewKeys AccountSetup::createKeys(const StoredSession& session, const APIClient& api) {
    std::optional<Keys> keys;
    std::string recoveryText;
    // A journal of another account is left unused here, and writeJournal below replaces it.
    if (auto journal = readJournal(); journal && journal->accountId == session.accountId) {
        keys = keysFromJournal(*journal);
        if (keys) recoveryText = HCCrypto::formatRecoveryKey(keys->recoveryKey);
    }
    if (!keys) {
        keys.emplace(
            Keys{HCCrypto::randomKey(), HCCrypto::newRecoveryKey(), HCCrypto::newAccountKeyPair()});
        recoveryText = HCCrypto::formatRecoveryKey(keys->recoveryKey);
        // Has to come before putKeys. In the other order, a process that ended between the two
        // could leave a record on the service whose recovery key nobody has seen.
        writeJournal(PendingKeys{session.accountId, base64URL(keys->masterKey.bytes()),
                                 recoveryText, base64URL(keys->privateKey.rawRepresentation())});
        // The store's entry now replaces a journal an older build left as a file.
        removeJournalFile();
    }

    const KeyRing ring(keys->masterKey);
    KeysRecord record;
    record.version = 0;
    // The recovery key wraps the master key, and the ring built from the master key wraps the
    // private key, so the recovery key alone is enough to reach both.
    record.wrappedMasterKey =
        base64URL(HCCrypto::wrapMasterKey(keys->masterKey, keys->recoveryKey, session.accountId));
    record.publicKey = base64URL(keys->privateKey.publicKey().x963Representation());
    record.wrappedPrivateKey =
        base64URL(HCCrypto::wrapPrivateKey(keys->privateKey, ring.subkeys()));

    try {
        api.putKeys(record);
    } catch (const APIError& error) {
        // Errors other than a conflict leave with the journal in place, so the next call picks up
        // the same keys.
        if (!error.isConflict()) throw;
        // An earlier attempt may have arrived: the service then holds these very keys.
        const auto stored = api.keys();
        // Rethrows the conflict and keeps the journal. If reading the record fails instead, that
        // error takes the conflict's place.
        if (!recordHolds(stored, keys->masterKey, keys->recoveryKey, session.accountId)) throw;
    }
    // Reached only when the service holds these keys. Should a cancellation leave the journal
    // behind, the next call meets a conflict, finds its own keys in the record and succeeds.
    removeJournal();
    return NewKeys{withMasterKey(session, keys->masterKey), recoveryText};
}

StoredSession AccountSetup::unlock(const StoredSession& session, std::string_view recoveryKey,
                                   const APIClient& api) {
    // Parsed first, so a malformed key fails without a request to the service.
    const Bytes parsed = HCCrypto::parseRecoveryKey(recoveryKey);
    const auto record = api.keys();
    if (!record) throw EngineError::integrity(noKeysText);
    const auto wrapped = fromBase64URL(record->wrappedMasterKey);
    if (!wrapped) throw EngineError::integrity(noKeysText);
    const SymmetricKey masterKey = HCCrypto::unwrapMasterKey(*wrapped, parsed, session.accountId);
    return withMasterKey(session, masterKey);
}

std::string AccountSetup::rotateRecoveryKey(const StoredSession& session, const APIClient& api) {
    const auto ring = KeyRing::fromSession(session);
    if (!ring) throw EngineError::locked();
    const auto record = api.keys();
    if (!record) throw EngineError::integrity(noKeysText);

    const Bytes newKey = HCCrypto::newRecoveryKey();
    // Starts from the record as read, so its version, public key and wrapped private key go back
    // unchanged. The private key needs no new wrapping because the master key stays the same.
    KeysRecord updated = *record;
    updated.wrappedMasterKey =
        base64URL(HCCrypto::wrapMasterKey(ring->masterKey(), newKey, session.accountId));

    try {
        api.putKeys(updated);
    } catch (...) {
        // The record may have been stored even though the answer never came (or was
        // not read): then only the new key opens it, so look before giving it up.
        const std::exception_ptr failure = std::current_exception();
        bool landed = false;
        try {
            // A cancelled caller still learns the outcome of what it sent.
            StopTokenScope uncancelled{std::stop_token{}};
            // Tests with the new key: a record still wrapped under the old recovery key does not
            // open and counts as not landed.
            landed = recordHolds(api.keys(), ring->masterKey(), newKey, session.accountId);
        } catch (const std::exception&) {
            landed = false;
        }
        // When the second read fails too, the caller gets the error of the send, not that of the
        // read.
        if (!landed) std::rethrow_exception(failure);
    }
    return HCCrypto::formatRecoveryKey(newKey);
}

}  // namespace hc
