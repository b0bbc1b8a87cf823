// Account key setup against the development service: keys made once and
// refused to a second machine, unlocking from another data folder, the journal
// after lost requests and answers, and rotating the recovery key.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Crypto/KeyRing.h"
#include "Engine/AccountSetup.h"
#include "Engine/EngineError.h"
#include "Storage/HCPaths.h"
#include "Storage/JSONFile.h"
#include "common/ServiceFixture.h"
#include "common/TestSupport.h"

using namespace hc;
using hctest::FaultyProxy;
using hctest::ProxyFault;
using hctest::RecordedRequest;

namespace {

// One machine: its own data folder and a signed-in device of the account.
struct Machine {
    // This member outlives the destructor body, so the folder is still there when the journal is
    // removed.
    hctest::TempDir folder;
    StoredSession session;
    std::shared_ptr<APIClient> api;

    // Signing in with an email that was used before adds another device to the same account, which
    // is how a test gets two machines. The machine built last is the current one, because the
    // constructor ends with use().
    Machine(const std::string& baseURL, const std::string& email, const std::string& name) {
        auto account = hctest::signInWithCode(baseURL, email, name);
        // The nullopt is the master key: a new machine starts locked and gets the key from
        // createKeys or unlock.
        session = StoredSession{baseURL,          account.token, account.accountId, account.email,
                                account.deviceId, name,          std::nullopt,      1};
        api = APIClient::make(baseURL, account.token);
        use();
    }
    // Journal calls act on whichever data folder is current, so use() has to come first. Without
    // it, the journal of a machine built later could be removed in place of this one's. Clearing
    // the override doesn't disturb a machine that still lives, since its own destructor calls
    // use() again.
    ~Machine() {
        use();
        AccountSetup::removeJournal();
        HCPaths::setSharedOverride(std::nullopt);
    }
    void use() const { HCPaths::setSharedOverride(folder.path()); }
    // The same device reached through another address (a proxy).
    APIClient via(const std::string& baseURL) const { return APIClient(baseURL, session.token); }
};

// PUT v1/keys gets `fault`; everything else passes.
FaultyProxy::Rule onKeysPut(ProxyFault fault) {
    // The fault is captured by value because the proxy keeps the rule after this function has
    // returned. Method and path must both match, so a GET of the same path still gets through and
    // the client can look at the stored record after a failed PUT.
    return [fault](const RecordedRequest& r) {
        return r.method == "PUT" && r.path() == "/v1/keys" ? fault : ProxyFault::none;
    };
}

// Runs f and hands back the code of the CryptoError it throws. An exception of another type is not
// caught here and fails the test by itself.
template <class F>
HCCrypto::CryptoError::Code cryptoCodeOf(F&& f) {
    try {
        f();
    } catch (const HCCrypto::CryptoError& e) {
        return e.code();
    }
    // ADD_FAILURE records the failure but does not leave the function, so a value must still be
    // returned. badKey differs from the badRecoveryKey that the callers expect.
    ADD_FAILURE() << "no CryptoError";
    return HCCrypto::CryptoError::badKey;
}

std::string lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

class AccountSetupService : public hctest::ServiceTest {};

TEST_F(AccountSetupService, KeysAreMadeOnceAndOpenOnAnotherMachine) {
    // Both machines sign in with this one address, which makes them devices of one account.
    const std::string email = hctest::uniqueEmail("keys");
    Machine first(baseURL(), email, "First");
    auto made = AccountSetup::createKeys(first.session, *first.api);
    ASSERT_TRUE(made.session.masterKey);
    // 32 bytes are 256 bits, and at 6 bits a character without padding that takes 43 characters.
    EXPECT_EQ(made.session.masterKey->size(), 43u);
    // 32 characters in eight groups of four, with seven dashes between them: 32 + 7 = 39.
    EXPECT_EQ(made.recoveryKey.size(), 39u);
    EXPECT_EQ(made.session.token, first.session.token);
    // The journal only bridges the time until the service has the keys, so a finished setup leaves
    // none.
    EXPECT_FALSE(AccountSetup::readJournal());

    // The stored record: version 0, a public key of 65 bytes, and a private key
    // that the master key opens and that matches the public key.
    auto record = first.api->keys();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, 0);
    auto ring = KeyRing::fromSession(made.session);
    ASSERT_TRUE(ring);
    auto privateKey =
        HCCrypto::unwrapPrivateKey(*fromBase64URL(record->wrappedPrivateKey), ring->subkeys());
    // The public key is derived again from the unwrapped private key, which shows that the two
    // halves in the record belong together.
    EXPECT_EQ(base64URL(privateKey.publicKey().x963Representation()), record->publicKey);
    // An uncompressed P-256 point is one prefix byte and two coordinates of 32 bytes: 1 + 32 + 32
    // = 65.
    EXPECT_EQ(fromBase64URL(record->publicKey)->size(), 65u);

    // A second machine of the account can't make keys of its own; its journal stays.
    Machine second(baseURL(), email, "Second");
    try {
        // The journal is written before the PUT, so it exists by the time the service refuses. The
        // stored record holds another master key than this journal, so the conflict is passed on
        // and not taken for an earlier success.
        AccountSetup::createKeys(second.session, *second.api);
        ADD_FAILURE() << "second keys accepted";
    } catch (const APIError& e) {
        EXPECT_TRUE(e.isConflict());
    }
    auto journal = AccountSetup::readJournal();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->accountId, second.session.accountId);
    // The refused PUT must leave the first machine's record as it was.
    EXPECT_EQ(second.api->keys()->wrappedMasterKey, record->wrappedMasterKey);

    // It unlocks with the recovery key however it was typed.
    std::string spaced = made.recoveryKey;
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::string bare = made.recoveryKey;
    bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
    // The last form cuts the key at its middle dash: characters 0 to 18 are four groups with three
    // dashes, character 19 is the dash that a line break replaces, and the rest starts at 20.
    const std::string typed[] = {
        made.recoveryKey,
        lower(made.recoveryKey),
        spaced,
        bare,
        "  " + made.recoveryKey.substr(0, 19) + "\n" + made.recoveryKey.substr(20) + "\n",
    };
    for (const auto& t : typed) {
        // The session passed in stays locked, so each round starts from the same state. The result
        // carries the master key and keeps this machine's own device id.
        auto unlocked = AccountSetup::unlock(second.session, t, *second.api);
        EXPECT_EQ(unlocked.masterKey, made.session.masterKey) << t;
        EXPECT_EQ(unlocked.deviceId, second.session.deviceId);
    }
    // A well-formed key of someone else does not open it.
    const std::string wrong = HCCrypto::formatRecoveryKey(HCCrypto::newRecoveryKey());
    // This key has the right length and alphabet, so it passes the parser and fails only when the
    // master key is unwrapped. The code is the same one that a malformed key gets.
    EXPECT_EQ(cryptoCodeOf([&] { AccountSetup::unlock(second.session, wrong, *second.api); }),
              HCCrypto::CryptoError::badRecoveryKey);
    // Unlocking leaves the second machine's journal alone.
    EXPECT_EQ(AccountSetup::readJournal(), journal);
}

TEST_F(AccountSetupService, LookAlikeCharactersOfTheRecoveryKey) {
    Machine machine(baseURL(), "", "Desk");
    // Bytes whose text starts "011" so that O, I and L have something to stand for.
    Bytes recovery = HCCrypto::newRecoveryKey();
    // The text carries 5 bits a character. 0x00 0x42 is 00000 00001 00001 0 in bits, which gives
    // 0, 1, 1 and leaves one bit for the fourth character.
    recovery[0] = 0x00;
    recovery[1] = 0x42;
    const std::string text = HCCrypto::formatRecoveryKey(recovery);
    ASSERT_EQ(text.substr(0, 3), "011");
    const auto master = HCCrypto::randomKey();
    const KeyRing ring(master);
    const auto pair = HCCrypto::newAccountKeyPair();
    // The record is put together by hand because createKeys picks its own recovery key. The
    // account id goes into the wrapping, so it must be that of the session which unlocks later.
    machine.api->putKeys(KeysRecord{
        0, base64URL(HCCrypto::wrapMasterKey(master, recovery, machine.session.accountId)),
        base64URL(pair.publicKey().x963Representation()),
        base64URL(HCCrypto::wrapPrivateKey(pair, ring.subkeys()))});

    for (const char* head : {"OIL", "oil", "0Il", "O1L"}) {
        const std::string typed = std::string(head) + text.substr(3);
        auto unlocked = AccountSetup::unlock(machine.session, typed, *machine.api);
        EXPECT_EQ(unlocked.masterKey, base64URL(master.bytes())) << typed;
    }
}

TEST_F(AccountSetupService, NoRecordYet) {
    Machine machine(baseURL(), "", "Desk");
    const std::string key = HCCrypto::formatRecoveryKey(HCCrypto::newRecoveryKey());
    try {
        // The key is well formed, so the missing record is what fails here. It is reported as an
        // integrity error and not as a bad recovery key.
        AccountSetup::unlock(machine.session, key, *machine.api);
        ADD_FAILURE() << "unlocked";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::integrity);
        EXPECT_STREQ(e.what(), "This account has no keys yet.");
    }
    StoredSession unlocked = machine.session;
    // A well-formed master key takes rotation past its local check, so that it gets as far as
    // asking for the record.
    unlocked.masterKey = base64URL(HCCrypto::randomKey().bytes());
    EXPECT_THROW(AccountSetup::rotateRecoveryKey(unlocked, *machine.api), EngineError);
}

TEST_F(AccountSetupService, ARequestThatNeverArrivedIsSentAgainWithTheSameKeys) {
    Machine machine(baseURL(), "", "Desk");
    FaultyProxy proxy(baseURL(), onKeysPut(ProxyFault::dropRequest));
    // The journal must be written before the PUT: it is the only place where these keys survive
    // when the request fails.
    EXPECT_THROW(AccountSetup::createKeys(machine.session, machine.via(proxy.baseURL())),
                 NetworkError);
    auto journal = AccountSetup::readJournal();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->accountId, machine.session.accountId);
    // Asked directly and not through the proxy, the service confirms that nothing arrived.
    EXPECT_FALSE(machine.api->keys());

    // The retry must take up the journal. Fresh keys would also be accepted here, so only the
    // comparisons below show that the old ones were used.
    auto made = AccountSetup::createKeys(machine.session, *machine.api);
    EXPECT_EQ(made.recoveryKey, journal->recoveryKey);
    EXPECT_EQ(made.session.masterKey, journal->masterKey);
    // The journal holds the raw private key while the record holds the public one, so the public
    // key is derived before comparing.
    const auto privateKey = HCCrypto::P256PrivateKey::fromRaw(*fromBase64URL(journal->privateKey));
    EXPECT_EQ(machine.api->keys()->publicKey,
              base64URL(privateKey.publicKey().x963Representation()));
    EXPECT_FALSE(AccountSetup::readJournal());
}

TEST_F(AccountSetupService, AnAnswerLostAfterTheKeysArrivedCountsAsSuccess) {
    Machine machine(baseURL(), "", "Desk");
    FaultyProxy proxy(baseURL(), onKeysPut(ProxyFault::dropAnswer));
    // The caller sees the same NetworkError as for a lost request. Only the stored record tells
    // the two cases apart.
    EXPECT_THROW(AccountSetup::createKeys(machine.session, machine.via(proxy.baseURL())),
                 NetworkError);
    ASSERT_TRUE(machine.api->keys());  // it did arrive
    auto journal = AccountSetup::readJournal();
    ASSERT_TRUE(journal);

    // The retry is answered with a conflict; the stored record holds this very master key.
    auto made = AccountSetup::createKeys(machine.session, *machine.api);
    EXPECT_EQ(made.recoveryKey, journal->recoveryKey);
    EXPECT_FALSE(AccountSetup::readJournal());
    // Opening the stored record shows that the recovery key handed out really works, beyond
    // matching the journal.
    EXPECT_EQ(AccountSetup::unlock(machine.session, made.recoveryKey, *machine.api).masterKey,
              made.session.masterKey);
}

TEST_F(AccountSetupService, JournalsThatCantBeUsedAreReplaced) {
    Machine machine(baseURL(), "", "Desk");
    struct Case {
        const char* name;
        AccountSetup::PendingKeys journal;
    };
    const auto pair = HCCrypto::newAccountKeyPair();
    const std::string master = base64URL(HCCrypto::randomKey().bytes());
    const std::string recovery = HCCrypto::formatRecoveryKey(HCCrypto::newRecoveryKey());
    const std::string priv = base64URL(pair.rawRepresentation());
    // Each case spoils one field and leaves the other three usable, so the spoiled field alone
    // must cause the journal to be dropped.
    const Case cases[] = {
        {"another account", {"someone-else", master, recovery, priv}},
        {"recovery key that does not parse", {machine.session.accountId, master, "nope", priv}},
        {"no P-256 private key",
         {machine.session.accountId, master, recovery, base64URL(Bytes(32, 0))}},
        {"short master key", {machine.session.accountId, base64URL(Bytes(16, 3)), recovery, priv}},
    };
    for (const auto& c : cases) {
        // This also overwrites the journal that the case before left behind.
        AccountSetup::writeJournal(c.journal);
        // The PUT is lost, so the journal written in place of this one stays to be looked at.
        FaultyProxy proxy(baseURL(), onKeysPut(ProxyFault::dropRequest));
        EXPECT_THROW(AccountSetup::createKeys(machine.session, machine.via(proxy.baseURL())),
                     NetworkError)
            << c.name;
        auto replaced = AccountSetup::readJournal();
        ASSERT_TRUE(replaced) << c.name;
        EXPECT_EQ(replaced->accountId, machine.session.accountId) << c.name;
        // Both secrets must change, even where only one field was bad: a journal is replaced as a
        // whole and not repaired.
        EXPECT_NE(replaced->masterKey, c.journal.masterKey) << c.name;
        EXPECT_NE(replaced->recoveryKey, c.journal.recoveryKey) << c.name;
    }
}

TEST_F(AccountSetupService, AJournalLeftAsAFileIsUsedAndDeleted) {
    Machine machine(baseURL(), "", "Desk");
    const auto pair = HCCrypto::newAccountKeyPair();
    const AccountSetup::PendingKeys legacy{machine.session.accountId,
                                           base64URL(HCCrypto::randomKey().bytes()),
                                           HCCrypto::formatRecoveryKey(HCCrypto::newRecoveryKey()),
                                           base64URL(pair.rawRepresentation())};
    // The file is written directly because writeJournal puts its entry in the credential store.
    JSONFile::write(legacy, HCPaths::pendingKeysFile(), true);

    auto made = AccountSetup::createKeys(machine.session, *machine.api);
    EXPECT_EQ(made.recoveryKey, legacy.recoveryKey);
    EXPECT_EQ(made.session.masterKey, legacy.masterKey);
    // The file holds the keys in the open, so it must go once setup has succeeded.
    EXPECT_FALSE(std::filesystem::exists(HCPaths::pendingKeysFile()));
    EXPECT_FALSE(AccountSetup::readJournal());
}

TEST_F(AccountSetupService, RotatingTheRecoveryKey) {
    Machine machine(baseURL(), "", "Desk");
    auto made = AccountSetup::createKeys(machine.session, *machine.api);
    const auto before = *machine.api->keys();

    const std::string rotated = AccountSetup::rotateRecoveryKey(made.session, *machine.api);
    EXPECT_EQ(rotated.size(), 39u);
    EXPECT_NE(rotated, made.recoveryKey);
    const auto after = *machine.api->keys();
    // Rotation wraps the same master key under a new recovery key. The private key is wrapped with
    // subkeys of the master key, so it stays valid as it is, and only wrappedMasterKey changes.
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(after.publicKey, before.publicKey);
    EXPECT_EQ(after.wrappedPrivateKey, before.wrappedPrivateKey);
    EXPECT_NE(after.wrappedMasterKey, before.wrappedMasterKey);

    EXPECT_EQ(AccountSetup::unlock(machine.session, rotated, *machine.api).masterKey,
              made.session.masterKey);
    EXPECT_EQ(cryptoCodeOf(
                  [&] { AccountSetup::unlock(machine.session, made.recoveryKey, *machine.api); }),
              HCCrypto::CryptoError::badRecoveryKey);
}

TEST_F(AccountSetupService, RotationWhoseAnswerIsLostKeepsTheNewKey) {
    Machine machine(baseURL(), "", "Desk");
    auto made = AccountSetup::createKeys(machine.session, *machine.api);

    // The record reached the service but the answer did not come back: the new
    // key is the only one that opens it now, and it is handed out.
    FaultyProxy losesAnswer(baseURL(), onKeysPut(ProxyFault::dropAnswer));
    // Unlike createKeys under the same fault, this must return and not throw. Otherwise the caller
    // would never learn the one key that opens the record.
    const std::string rotated =
        AccountSetup::rotateRecoveryKey(made.session, machine.via(losesAnswer.baseURL()));
    EXPECT_EQ(rotated.size(), 39u);
    EXPECT_EQ(AccountSetup::unlock(machine.session, rotated, *machine.api).masterKey,
              made.session.masterKey);
    const auto seen = losesAnswer.requests();
    // One GET fetches the record to be changed, the other checks after the lost answer whether the
    // new record was stored.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](auto& r) { return r.method == "GET" && r.path() == "/v1/keys"; }),
              2);

    // The record never reached the service: the failure stands and the last key still opens it.
    FaultyProxy losesRequest(baseURL(), onKeysPut(ProxyFault::dropRequest));
    // Here the check finds the earlier record still in place, so the network error is passed on
    // and the unused new key is dropped.
    EXPECT_THROW(AccountSetup::rotateRecoveryKey(made.session, machine.via(losesRequest.baseURL())),
                 NetworkError);
    EXPECT_EQ(AccountSetup::unlock(machine.session, rotated, *machine.api).masterKey,
              made.session.masterKey);
}
