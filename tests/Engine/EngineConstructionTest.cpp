// Building an engine: the key ring, the account check of the mirror (with a
// database error told apart from an absent account), building from the
// stored files, and the limiter's rate from the settings.

#include <gtest/gtest.h>

#include <functional>

#include "EngineTestSupport.h"
#include "Platform/CredentialStore.h"
#include "Session/SettingsStore.h"
#include "Storage/HCPaths.h"
#include "Support/Clock.h"

using namespace hc;
using enginetest::newMasterKey;
using enginetest::offlineSession;

namespace {

// Nothing here reaches the network: the address is never asked.
constexpr const char* kServer = "http://127.0.0.1:9/";

// A mirror holding something in every table, owned by `accountId`.
struct SeededMirror {
    // Without an account no accountId is written, which gives a mirror that has rows but no known
    // owner. Each table gets exactly one row, the count everythingKept() compares with, so a
    // second row added here would break that check.
    explicit SeededMirror(const std::optional<std::string>& accountId)
        : mirror(std::make_shared<DriveMirror>(dir / "drive.sqlite")) {
        if (accountId) mirror->setMeta("accountId", *accountId);
        LocalNode node;
        node.id = "n1";
        node.parentId = "root";
        node.name = "Kept";
        node.nameTag = "tag";
        node.seq = 7;
        mirror->upsert(node);
        mirror->setCursor(7);
        mirror->setPinned("n1", true);
        TransferRecord transfer;
        transfer.id = "t1";
        transfer.name = "Kept.txt";
        mirror->upsertTransfer(transfer, false);
        mirror->savePendingUpload(DriveMirror::PendingUpload{"key", "u1", "c1", "w", std::nullopt,
                                                             "root", "Kept.txt", 3, 1});
        mirror->saveShare(DriveShareLink{"s1", "n1", "Kept", "https://x/#k", 1, std::nullopt});
    }

    int64_t rows(const std::string& table) const {
        return mirror->db()
            ->query("SELECT COUNT(*) FROM " + table, {},
                    [](const SQLiteDB::Row& r) { return r.integer(0); })
            .at(0);
    }
    bool everythingKept() const {
        return rows("nodes") == 1 && rows("pins") == 1 && rows("transfers") == 1 &&
               rows("uploads") == 1 && rows("shares") == 1;
    }

    // Must stay above mirror: the constructor builds the database path from dir, and members are
    // destroyed in reverse order, so this struct lets go of the database before the folder goes.
    hctest::TempDir dir;
    std::shared_ptr<DriveMirror> mirror;
};

// Only an EngineError is caught; another exception type passes through and fails the test by
// itself. When nothing is thrown, the failure is recorded and an unsupported error returned, a
// kind no caller here expects, so the caller's own check fails too.
EngineError engineErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EngineError& e) {
        return e;
    }
    ADD_FAILURE() << "no EngineError";
    return EngineError::unsupported("none");
}

}  // namespace

TEST(EngineConstruction, LockedSessionFailsBeforeTheMirrorIsTouched) {
    struct Case {
        const char* what;
        std::optional<std::string> masterKey;
    };
    const Case cases[] = {
        {"no master key", std::nullopt},
        {"not base64url", std::string("***")},
        {"16 bytes", std::string("AAAAAAAAAAAAAAAAAAAAAA")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The mirror belongs to other-account while the session is for me. Had the constructor
        // compared accounts before checking the key, it would have emptied the mirror, so the
        // surviving rows show which check comes first.
        SeededMirror seeded("other-account");
        StoredSession session = offlineSession(kServer, "me", "");
        session.masterKey = c.masterKey;
        EngineError error = engineErrorOf([&] { Engine engine(session, seeded.mirror); });
        EXPECT_EQ(error.kind(), EngineError::Kind::locked);
        EXPECT_STREQ(error.what(), "This computer needs your recovery key to open your files.");
        EXPECT_EQ(seeded.mirror->storedAccountId(), "other-account");
        EXPECT_TRUE(seeded.everythingKept());
    }
}

TEST(EngineConstruction, MirrorOfAnotherAccountIsEmptiedAndOfTheSameKept) {
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        bool kept;
    };
    // A mirror with no recorded account is treated like a foreign one: its rows can't be tied to
    // the session, so they go too.
    const Case cases[] = {
        {"fresh mirror", std::nullopt, false},
        {"another account", std::string("other-account"), false},
        {"the same account", std::string("me"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeededMirror seeded(c.stored);
        Engine engine(offlineSession(kServer, "me", newMasterKey()), seeded.mirror);
        EXPECT_EQ(seeded.mirror->storedAccountId(), "me");
        EXPECT_EQ(seeded.everythingKept(), c.kept);
        if (c.kept) {
            EXPECT_EQ(seeded.mirror->cursor(), 7);
        } else {
            // everythingKept() turns false as soon as one table differs, so it can't show that all
            // were emptied. Row counts are never negative, so a sum of 0 means that each table is
            // empty.
            EXPECT_EQ(seeded.rows("nodes") + seeded.rows("pins") + seeded.rows("transfers") +
                          seeded.rows("uploads") + seeded.rows("shares"),
                      0);
            // The cursor has to go back with the rows; left at 7, the next pull would ask only for
            // later changes and miss the earlier nodes.
            EXPECT_EQ(seeded.mirror->cursor(), 0);
        }
    }
}

TEST(EngineConstruction, DatabaseErrorReadingTheAccountFailsAndKeepsEverything) {
    SeededMirror seeded("other-account");
    // A meta table whose value can't be read, while the other tables still
    // take writes: an engine that took the failed read for "no account"
    // would reset them.
    seeded.mirror->db()->exec("DROP TABLE meta; CREATE TABLE meta(key TEXT PRIMARY KEY, v TEXT);");
    EXPECT_THROW(Engine(offlineSession(kServer, "me", newMasterKey()), seeded.mirror),
                 SQLiteDB::DBError);
    EXPECT_TRUE(seeded.everythingKept());
}

TEST(EngineConstruction, CurrentBuildsFromTheStoredSession) {
    hctest::TempDir data;
    HCPaths::setSharedOverride(data.path());
    auto previousStore = CredentialStore::setShared(std::make_shared<MemoryCredentialStore>());
    // Puts the shared store and folder back however the test ends, a thrown exception included. It
    // is declared after data, so it runs before that folder is deleted and the paths never point
    // at a folder that has gone.
    struct Restore {
        std::shared_ptr<CredentialStore> store;
        ~Restore() {
            CredentialStore::setShared(store);
            HCPaths::setSharedOverride(enginetest::programDataFolder());
        }
    } restore{previousStore};

    EXPECT_EQ(engineErrorOf([] { Engine::current(); }).kind(), EngineError::Kind::signedOut);

    StoredSession session = offlineSession(kServer, "me", newMasterKey());
    session.signedInAt = Clock::nowMs();
    StoredSession locked = session;
    locked.masterKey.reset();
    SessionStore::save(locked);
    EXPECT_EQ(engineErrorOf([] { Engine::current(); }).kind(), EngineError::Kind::locked);
    // The missing key is noticed before the default mirror is opened, so a locked session leaves
    // no database file behind.
    EXPECT_FALSE(std::filesystem::exists(HCPaths::database()));

    SessionStore::save(session);
    std::shared_ptr<Engine> engine = Engine::current();
    EXPECT_EQ(engine->session(), session);
    EXPECT_EQ(engine->mirror()->db()->path(), HCPaths::database());
    EXPECT_EQ(engine->mirror()->storedAccountId(), "me");
    EXPECT_EQ(engine->api()->baseURL(), kServer);
    EXPECT_EQ(engine->api()->token(), session.token);

    // A given mirror is used as it is.
    hctest::TempDir other;
    auto mirror = std::make_shared<DriveMirror>(other / "drive.sqlite");
    EXPECT_EQ(Engine::current(mirror)->mirror(), mirror);
    EXPECT_EQ(mirror->storedAccountId(), "me");
}

TEST(EngineConstruction, LimiterTakesTheRateOfTheSettingsFile) {
    struct Case {
        const char* what;
        std::function<void()> write;
        std::optional<double> rate;
    };
    // The closure copies speed and mbps, which are gone once save returns, and writes nothing
    // until the loop calls it. Writing at once would let later rows of the table overwrite earlier
    // ones before any engine was built.
    auto save = [](DriveSettings::UploadSpeed speed, double mbps) {
        return [=] {
            DriveSettings s;
            s.uploadSpeed = speed;
            s.gentleMbps = mbps;
            SettingsStore::save(s);
        };
    };
    // The rate is in bytes per second, the setting in megabits: 8 Mbps is 8,000,000 / 8 =
    // 1,000,000. A missing or unparsable file gives the same default, and fast gives no rate at
    // all, although gentleMbps is still 8.
    const Case cases[] = {
        {"no file", [] {}, 5'000'000.0},
        {"unusable file", [] { hctest::writeFile(HCPaths::settingsFile(), "{not json"); },
         5'000'000.0},
        {"gentle at 8 Mbps", save(DriveSettings::UploadSpeed::gentle, 8), 1'000'000.0},
        {"fast", save(DriveSettings::UploadSpeed::fast, 8), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(HCPaths::settingsFile());
        c.write();
        hctest::TempDir dir;
        Engine engine(offlineSession(kServer, "me", newMasterKey()),
                      std::make_shared<DriveMirror>(dir / "drive.sqlite"));
        EXPECT_EQ(engine.limiter().bytesPerSecond(), c.rate);
        if (!c.rate) {
            // Unlimited: a huge consume returns at once and leaves no debt.
            engine.limiter().consume(100'000'000);
            EXPECT_EQ(engine.limiter().available(), 0);
        }
    }
    std::filesystem::remove(HCPaths::settingsFile());
}

TEST(EngineConstruction, NumberedNames) {
    struct Case {
        const char* name;
        long long n;
        const char* want;
    };
    // The number goes before the last extension only, so archive.tar.gz with 3 becomes archive.tar
    // 3.gz. A dot at the very start begins no extension, so .profile gets its number at the end. 1
    // and -1 leave the name unchanged.
    const Case cases[] = {
        {"Report.pdf", 1, "Report.pdf"},
        {"Report.pdf", 2, "Report 2.pdf"},
        {"archive.tar.gz", 3, "archive.tar 3.gz"},
        {"Photos", 2, "Photos 2"},
        {".profile", 4, ".profile 4"},
        {"Photos", -1, "Photos"},
    };
    for (const Case& c : cases) EXPECT_EQ(Engine::numbered(c.name, c.n), c.want) << c.name;
}
