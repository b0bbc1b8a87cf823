// Account key setup where no service answer is needed: the journal's home in
// the credential store and the legacy file, and the checks made before any
// request is sent.

#include <gtest/gtest.h>

#include "Engine/AccountSetup.h"
#include "Engine/EngineError.h"
#include "Platform/CredentialStore.h"
#include "Storage/HCPaths.h"
#include "Storage/JSONFile.h"
#include "common/FaultServer.h"
#include "common/TestSupport.h"

using namespace hc;
using hctest::FaultReply;
using hctest::FaultServer;
using hctest::RecordedRequest;

namespace {

// Points the data folder at a fresh temporary folder for one test.
class DataFolder {
  public:
    DataFolder() { HCPaths::setSharedOverride(dir_.path()); }
    // The journal is removed while the override still points here, since removal acts on the
    // current data folder. The temporary folder itself goes last, after this body has run.
    ~DataFolder() {
        AccountSetup::removeJournal();
        HCPaths::setSharedOverride(std::nullopt);
    }
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    hctest::TempDir dir_;
};

// All fields are well formed and the secrets are random, so two journals can't be mistaken for
// each other.
AccountSetup::PendingKeys someJournal(const std::string& accountId) {
    const auto pair = HCCrypto::newAccountKeyPair();
    return {accountId, base64URL(HCCrypto::randomKey().bytes()),
            HCCrypto::formatRecoveryKey(HCCrypto::newRecoveryKey()),
            base64URL(pair.rawRepresentation())};
}

// Without a master key the session is a locked one. The other values are fixed, as no real service
// checks them.
StoredSession sessionFor(const std::string& server, const std::string& accountId,
                         std::optional<std::string> masterKey = std::nullopt) {
    return StoredSession{server, "token", accountId, "a@example.org", "dev", "Desk", masterKey, 1};
}

// A credential store that refuses every write.
class RefusingStore : public CredentialStore {
  public:
    // Reports no entry instead of failing, so createKeys finds no journal and goes on to the write
    // that is refused.
    std::optional<std::string> get(std::string_view, const std::filesystem::path&) override {
        return std::nullopt;
    }
    void set(std::string_view, const std::filesystem::path&, std::string_view) override {
        throw CredentialStoreError(CredentialStoreError::Reason::locked, "The keyring is locked.");
    }
    void remove(std::string_view, const std::filesystem::path&) override {}
};

}  // namespace

TEST(AccountSetupJournal, StoreFirstThenLegacyFileRemovedTogether) {
    DataFolder folder;
    EXPECT_FALSE(AccountSetup::readJournal());

    const auto legacy = someJournal("acct-legacy");
    JSONFile::write(legacy, HCPaths::pendingKeysFile(), true);
    EXPECT_EQ(AccountSetup::readJournal(), legacy);

    const auto stored = someJournal("acct-stored");
    AccountSetup::writeJournal(stored);
    // The legacy file was not removed by this test, so an entry in the store must win over
    // whatever the file holds.
    EXPECT_EQ(AccountSetup::readJournal(), stored);
    // The secret never lands in the data folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        // Only the stored master key is searched for, because a legacy file in this folder would
        // rightly contain its own.
        EXPECT_EQ(hctest::readFile(entry.path()).find(stored.masterKey), std::string::npos)
            << entry.path();
    }

    // Both places must be emptied: a file left behind would come back as the journal once the
    // store has no entry.
    AccountSetup::removeJournal();
    EXPECT_FALSE(AccountSetup::readJournal());
    EXPECT_FALSE(std::filesystem::exists(HCPaths::pendingKeysFile()));
}

TEST(AccountSetupJournal, UnreadableJournalsCountAsNone) {
    DataFolder folder;
    hctest::writeFile(HCPaths::pendingKeysFile(), "{not json");
    EXPECT_FALSE(AccountSetup::readJournal());
    // This is valid JSON, but it lacks the recovery key and the private key. Half a journal counts
    // as none and does not throw.
    hctest::writeFile(HCPaths::pendingKeysFile(), R"({"accountId":"a","masterKey":"m"})");
    EXPECT_FALSE(AccountSetup::readJournal());

    // An entry in the store that does not decode hides the file as well.
    JSONFile::write(someJournal("a"), HCPaths::pendingKeysFile(), true);
    // The file is readable again at this point, so a fallback to it would return a journal.
    // Entries are found by kind and data folder together.
    CredentialStore::shared()->set(AccountSetup::journalKind, HCPaths::shared(), "[1,2]");
    EXPECT_FALSE(AccountSetup::readJournal());
}

TEST(AccountSetupJournal, JournalsOfTwoDataFoldersAreApart) {
    hctest::TempDir other;
    const auto theirs = someJournal("acct-other");
    HCPaths::setSharedOverride(other.path());
    AccountSetup::writeJournal(theirs);
    {
        // Leaving this block removes the inner folder's journal and clears the override. That must
        // not touch the other folder's entry, and it is why the override is set again below.
        DataFolder mine;
        EXPECT_FALSE(AccountSetup::readJournal());
    }
    HCPaths::setSharedOverride(other.path());
    EXPECT_EQ(AccountSetup::readJournal(), theirs);
    // No DataFolder guards this folder, so the entry is removed by hand, and before the override
    // is cleared.
    AccountSetup::removeJournal();
    HCPaths::setSharedOverride(std::nullopt);
}

TEST(AccountSetupChecks, NothingIsSentWhenALocalStepFails) {
    DataFolder folder;
    // Any request would be answered with 500 and recorded, so the empty list at the end covers
    // every step of this test.
    FaultServer server([](const RecordedRequest&) { return FaultReply::json(500, "{}"); });
    APIClient api(server.baseURL(), "token");

    // The journal can't be stored: no keys leave this machine unrecorded.
    auto previous = CredentialStore::setShared(std::make_shared<RefusingStore>());
    EXPECT_THROW(AccountSetup::createKeys(sessionFor(server.baseURL(), "a1"), api),
                 CredentialStoreError);
    CredentialStore::setShared(previous);

    // A recovery key of 31 characters.
    const std::string shortKey = "ABCD-EFGH-JKMN-PQRS-TVWX-YZ01-2345-678";
    try {
        AccountSetup::unlock(sessionFor(server.baseURL(), "a1"), shortKey, api);
        ADD_FAILURE() << "accepted";
    } catch (const HCCrypto::CryptoError& e) {
        EXPECT_EQ(e.code(), HCCrypto::CryptoError::badRecoveryKey);
        EXPECT_STREQ(e.what(), "That recovery key doesn't look right. Check it and try again.");
    }

    // Rotating needs a usable master key.
    for (std::optional<std::string> master :
         {std::optional<std::string>(), std::optional<std::string>("not*base64"),
          std::optional<std::string>(base64URL(Bytes(16, 1)))}) {
        // The three values are no key at all, text with a character outside the base64url
        // alphabet, and a key that decodes to only 16 bytes. All of them count as locked.
        try {
            AccountSetup::rotateRecoveryKey(sessionFor(server.baseURL(), "a1", master), api);
            ADD_FAILURE() << "rotated";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Kind::locked);
            EXPECT_STREQ(e.what(), "This computer needs your recovery key to open your files.");
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(AccountSetupChecks, RecordsThatHoldNoUsableKey) {
    DataFolder folder;
    // The answer decodes as a record, but its wrapped master key is not base64url. Unlocking
    // treats that like an account without keys and does not blame the recovery key.
    FaultServer server([](const RecordedRequest&) {
        return FaultReply::json(200, R"({"version":0,"wrappedMasterKey":"***","publicKey":"p",)"
                                     R"("wrappedPrivateKey":"s"})");
    });
    APIClient api(server.baseURL(), "token");
    const std::string key = HCCrypto::formatRecoveryKey(HCCrypto::newRecoveryKey());
    try {
        AccountSetup::unlock(sessionFor(server.baseURL(), "a1"), key, api);
        ADD_FAILURE() << "unlocked";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), EngineError::Kind::integrity);
        EXPECT_STREQ(e.what(), "This account has no keys yet.");
    }
    // The well-formed recovery key lets the fetch go out, and an unusable record is not asked for
    // a second time.
    EXPECT_EQ(server.requests().size(), 1u);
}
