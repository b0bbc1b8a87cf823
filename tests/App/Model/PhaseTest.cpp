// Construction, start-up and the account phase: every phase reached from
// what the data folder and the service hold.

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>

#include "ModelFixture.h"
#include "Platform/CredentialStore.h"
#include "Storage/JSONFile.h"
#include "common/TestSupport.h"

using namespace modeltest;
namespace fs = std::filesystem;

// Drives an AppModel through start-up against a test server and a temporary data folder, then
// checks the phase it settles in. A typical test signs in, alters the session or scripts a server
// fault, stores the session, and only then builds and starts the model, because start() reads what
// is stored. Some results stand as soon as start() returns; later ones arrive asynchronously and
// need waitFor, while settle gives unwanted work time to show itself. The shared streaming
// recorder counts starts, mounts, checks and sign-outs, so a test can also prove that something
// was not asked for.
class ModelPhase : public ModelTest {};

TEST_F(ModelPhase, WithoutASessionStartEndsSignedOutWithTheSixTimers) {
    // Six different values, set before the model is built, so that the ordered comparison below
    // also fails if two timers swap periods.
    periods = {std::chrono::milliseconds(20),  std::chrono::milliseconds(60),
               std::chrono::milliseconds(30),  std::chrono::milliseconds(15),
               std::chrono::milliseconds(600), std::chrono::milliseconds(3600)};
    AppModel& m = build();
    EXPECT_EQ(m.phase(), AppModel::Phase::launching);
    m.start();
    EXPECT_EQ(m.phase(), AppModel::Phase::signedOut);
    EXPECT_FALSE(m.engine());
    EXPECT_FALSE(m.session());
    std::vector<int> intervals;
    for (QTimer* t : m.timers()) {
        EXPECT_TRUE(t->isActive());
        intervals.push_back(t->interval());
    }
    EXPECT_EQ(intervals, (std::vector<int>{20, 60, 30, 15, 600, 3600}));
    // The streaming service is started even when signed out; only the mount is held back.
    EXPECT_EQ(streaming->starts, 1);
    EXPECT_EQ(streaming->mounts, 0);
    // Signed out, the mount timer asks for nothing.
    settle(std::chrono::milliseconds(100));
    // The 100 ms wait is longer than the four short periods (20, 60, 30 and 15 ms), so those
    // timers have had time to fire by now.
    EXPECT_EQ(streaming->checks, 0);
}

TEST_F(ModelPhase, ASessionForAnotherServerIsDiscarded) {
    StoredSession session = signIn(true);
    // Only the server address differs from a valid session, so nothing else can explain the
    // discard.
    session.serverURL = "http://127.0.0.1:9/";
    storeSession(session);
    AppModel& m = build();
    m.start();
    EXPECT_EQ(m.phase(), AppModel::Phase::signedOut);
    EXPECT_FALSE(m.session());
    EXPECT_FALSE(m.engine());
    EXPECT_FALSE(SessionStore::load());
    // The file is checked as well as load(), which shows that the session was removed from disk
    // and not merely rejected on reading.
    EXPECT_FALSE(fs::exists(HCPaths::sessionFile()));
    EXPECT_FALSE(m.lastError());
}

TEST_F(ModelPhase, ASessionWithoutMasterKeyAsksTheServerForKeys) {
    struct Case {
        const char* name;
        bool serverHasKeys;
        AppModel::Phase settled;
    };
    // Both cases pass through locked first. Without a key record the server's answer moves the
    // model on to needsKeys; with one it stays locked.
    for (const Case& c : {Case{"no key record", false, AppModel::Phase::needsKeys},
                          Case{"key record", true, AppModel::Phase::locked}}) {
        SCOPED_TRACE(c.name);
        StoredSession session = signIn(c.serverHasKeys);
        session.masterKey.reset();
        storeSession(session);
        AppModel& m = build();
        bool finished = false;
        QObject scope;  // ends the connection before the locals it captures go
        // Connected before start(), so the signal can't be missed.
        QObject::connect(&m, &AppModel::keyQueryFinished, &scope, [&] { finished = true; });
        m.start();
        EXPECT_EQ(m.phase(), AppModel::Phase::locked);
        EXPECT_FALSE(m.engine());
        // Waiting for the phase alone would prove nothing in the second case: locked is both the
        // phase before the answer and the one after it.
        ASSERT_TRUE(waitFor([&] { return finished; }));
        EXPECT_EQ(m.phase(), c.settled);
        EXPECT_FALSE(m.lastError());
        EXPECT_EQ(streaming->mounts, 0);
        // The old model must go before the next round stores another session, since a live model
        // reloads on the session notification.
        model.reset();
    }
}

TEST_F(ModelPhase, ASessionThatGainsAKeyDuringTheQueryKeepsItsPhase) {
    StoredSession withKey = signIn(true);
    // Two copies of one sign-in that differ only in the master key, so storing the second later
    // looks like the same account being unlocked.
    StoredSession without = withKey;
    without.masterKey.reset();
    storeSession(without);
    hctest::ScriptedFault slow;
    slow.path = "/v1/keys";
    slow.method = "GET";
    // Holds the key query open for 700 ms, leaving time to store the full session before the
    // answer arrives.
    slow.delayMs = 700;
    control().script(slow);

    AppModel& m = build();
    bool finished = false;
    QObject scope;  // ends the connection before the locals it captures go
    QObject::connect(&m, &AppModel::keyQueryFinished, &scope, [&] { finished = true; });
    m.start();
    ASSERT_EQ(m.phase(), AppModel::Phase::locked);
    // Onboarding unlocks meanwhile: the saved session comes back through the
    // session notification.
    storeSession(withKey);
    ASSERT_TRUE(waitFor([&] { return m.phase() == AppModel::Phase::ready; }));
    ASSERT_TRUE(waitFor([&] { return finished; }));
    // The server has a key record, so its late answer would mean locked if applied blindly. The
    // phase must be checked after the query finishes, or that overwrite would go unseen.
    EXPECT_EQ(m.phase(), AppModel::Phase::ready);
}

TEST_F(ModelPhase, ASessionWithMasterKeyIsReadyAndSyncsAndMounts) {
    StoredSession session = signIn(true);
    {
        // Another device puts a file on the drive first.
        hctest::TempDir other;
        auto mirror = std::make_shared<DriveMirror>(other / "drive.sqlite");
        // This engine has its own mirror in its own folder, so the model can learn of the file
        // only from the server. The block ends before the model is built.
        Engine engine(session, mirror);
        engine.sync();
        hctest::writeFile(other / "hello.txt", "hello, drive");
        engine.uploadAvoidingConflicts(
            {.file = other / "hello.txt", .parentId = "root", .name = "hello.txt"});
    }
    storeSession(session);
    AppModel& m = build();
    m.start();
    EXPECT_EQ(m.phase(), AppModel::Phase::ready);
    ASSERT_TRUE(m.engine());
    // Checked without waiting: the mount is requested within start(), before the first sync has
    // finished.
    EXPECT_EQ(streaming->mounts, 1);
    EXPECT_EQ(m.panelState(), AppModel::PanelState::loading);
    EXPECT_EQ(m.statusLine(), "Reading your file list");
    // The sync, the file count and the account are waited for together, because the checks below
    // need all three.
    ASSERT_TRUE(waitFor([&] { return m.firstSyncDone() && m.fileCount() == 1 && m.account(); }));
    // The text "hello, drive" is 12 bytes, and as the only file, a .txt counted as a document, it
    // makes up both totals.
    EXPECT_EQ(m.liveBytes(), 12);
    EXPECT_EQ(m.bytesByKind().at("document"), 12);
    EXPECT_EQ(m.account()->id, session.accountId);
    EXPECT_EQ(m.panelState(), AppModel::PanelState::synced);
    EXPECT_EQ(m.statusLine(), "Up to date");
}

TEST_F(ModelPhase, AMasterKeyThatOpensNothingLeavesItLockedWithTheReason) {
    StoredSession session = signIn(true);
    // The key is present but wrong, unlike the missing key tested earlier: that case is locked
    // without an error, this one must give a reason.
    session.masterKey = "bm90IGEga2V5";
    storeSession(session);
    AppModel& m = build();
    m.start();
    // No wait is needed, as the key is tried within start().
    EXPECT_EQ(m.phase(), AppModel::Phase::locked);
    EXPECT_FALSE(m.engine());
    EXPECT_EQ(m.lastError(), std::optional<std::string>(
                                 "This computer needs your recovery key to open your files."));
    EXPECT_EQ(streaming->mounts, 0);
}

TEST_F(ModelPhase, AnAuthorisationFailureDuringTheSyncSignsOutLocally) {
    StoredSession session = signIn(true);
    storeSession(session);
    // Drops the requests made while signing in, so the counts at the end cover the model alone.
    control().clearRequests();
    hctest::ScriptedFault refused;
    refused.path = "/v1/changes";
    refused.status = 401;
    refused.error = "unauthorized";
    control().script(refused);

    AppModel& m = build();
    m.start();
    ASSERT_TRUE(waitFor([&] { return m.phase() == AppModel::Phase::signedOut; }));
    EXPECT_EQ(m.lastError(), std::optional<std::string>(AppModel::signedOutText));
    EXPECT_FALSE(m.session());
    EXPECT_FALSE(m.engine());
    EXPECT_FALSE(m.firstSyncDone());
    EXPECT_FALSE(fs::exists(HCPaths::sessionFile()));
    // Waited for separately, because the phase can change before the streaming service has been
    // told.
    ASSERT_TRUE(waitFor([&] { return streaming->signOuts == 1; }));
    // Only start-up asked for the account (with the transfer list empty); the
    // follow-up refresh after the failed sync finds no engine and asks
    // nothing. The server is not told of the sign-out either.
    settle(std::chrono::milliseconds(200));
    EXPECT_EQ(requestCount("GET", "/v1/me"), 1);
    EXPECT_EQ(requestCount("POST", "/v1/auth/signout"), 0);
    // Repeated after the settle to show that no second sign-out followed.
    EXPECT_EQ(streaming->signOuts, 1);
}

TEST_F(ModelPhase, ANetworkFailureOfTheSyncSetsOfflineUntilTheAccountAnswers) {
    storeSession(signIn(true));
    hctest::ScriptedFault dropped;
    dropped.path = "/v1/changes";
    dropped.dropAfter = 0;
    control().script(dropped);

    AppModel& m = build();
    // The account refresh that follows the failed sync may answer at once and
    // set online again, so the offline state is caught as it happens.
    std::optional<std::string> offlineLine;
    QObject scope;  // ends the connection before the locals it captures go
    QObject::connect(&m, &AppModel::changed, &scope, [&] {
        // Keeps only the first offline line, so later changes can't overwrite it.
        if (!m.online() && !offlineLine) offlineLine = m.statusLine();
    });
    m.start();
    ASSERT_TRUE(waitFor([&] { return offlineLine.has_value(); }));
    EXPECT_EQ(offlineLine, std::optional<std::string>("Waiting for the internet"));
    // Unlike the 401 above, a dropped connection leaves the account ready.
    EXPECT_EQ(m.phase(), AppModel::Phase::ready);
    EXPECT_FALSE(m.firstSyncDone());
    ASSERT_TRUE(waitFor([&] { return m.online() && m.account(); }));
}

TEST_F(ModelPhase, EqualSettingsPostedAgainChangeNothing) {
    AppModel& live = build();
    int changes = 0;
    QObject scope;  // ends the connection before the locals it captures go
    QObject::connect(&live, &AppModel::changed, &scope, [&] { ++changes; });
    // Registered after the model's handler, so it runs after it in each delivery.
    int deliveries = 0;
    ScopedObserver seen(HCNotify::settings, [&] { ++deliveries; });

    DriveSettings edited = live.settings();
    edited.gentleMbps = 12.5;
    SettingsStore::save(edited);
    ASSERT_TRUE(waitFor([&] { return live.settings() == edited; }));
    EXPECT_EQ(changes, 1);

    // The first save's delivery must be used up before the counter is reset. Otherwise it could
    // satisfy the second wait before the second save had been handled.
    ASSERT_TRUE(waitFor([&] { return deliveries > 0; }));
    deliveries = 0;
    SettingsStore::save(edited);
    ASSERT_TRUE(waitFor([&] { return deliveries > 0; }));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(live.settings(), edited);
}

TEST_F(ModelPhase, ASnapshotModelIgnoresTheNetworkTheNotificationsAndTheMount) {
    AppModel& snap = build(true);
    // Both models share the same services. The live one acts as the control: once it has reacted,
    // the change was delivered, and the snapshot's unchanged state means something.
    AppModel live(false, services());
    network->set({false, true});
    ASSERT_TRUE(waitFor([&] { return !live.online(); }));
    EXPECT_TRUE(live.lowDataMode());
    EXPECT_TRUE(snap.online());
    EXPECT_FALSE(snap.lowDataMode());

    DriveSettings edited = snap.settings();
    // Flipped rather than set, so the edit differs from whatever was loaded.
    edited.pauseOnBattery = !edited.pauseOnBattery;
    SettingsStore::save(edited);
    ASSERT_TRUE(waitFor([&] { return live.settings() == edited; }));
    EXPECT_NE(snap.settings(), edited);

    storeSession(signIn(true));
    // A direct call still loads the session into a snapshot model; it is only the notification
    // that it ignores.
    snap.reloadSession();
    EXPECT_EQ(snap.phase(), AppModel::Phase::ready);
    // The live model reloads through the session notification and mounts;
    // the snapshot model never asks.
    ASSERT_TRUE(waitFor([&] { return live.phase() == AppModel::Phase::ready; }));
    // One mount for two ready models: a request from the snapshot would make it two.
    EXPECT_EQ(streaming->mounts, 1);
}

// ---- a credential store that can't be read -----------------------------------------------

// Runs only as a child with no session bus: the Secret Service is unreachable.
TEST(ModelChild, AnUnreachableSecretServiceIsShownNotSignedOut) {
    if (!std::getenv("HC_MODEL_TEST_CHILD")) GTEST_SKIP() << "runs only as a child process";
    hctest::TempDir data;
    HCPaths::setSharedOverride(data.path());
    StoredSession session{serverURL(),   "",           "acct", "a@example.com", "dev",
                          "Test device", std::nullopt, 1};
    // Written straight to the file, without SessionStore, because the credential store can't be
    // reached in this process.
    JSONFile::write(session, HCPaths::sessionFile(), true);
    AppModelServices s;
    s.network = std::make_shared<FakeNetworkProbe>();
    s.streaming = std::make_shared<RecordingStreaming>();
    AppModel m(false, s);
    m.start();
    // An unreadable store doesn't show that there is no session, so the model stays in launching
    // and the file is kept.
    EXPECT_EQ(m.phase(), AppModel::Phase::launching);
    EXPECT_EQ(m.lastError(),
              std::optional<std::string>("The Secret Service is not available. Start the desktop's "
                                         "keyring (for example gnome-keyring) and try again."));
    EXPECT_FALSE(m.engine());
    EXPECT_TRUE(fs::exists(HCPaths::sessionFile()));
    HCPaths::setSharedOverride(std::nullopt);
}

TEST(ModelCredentialStore, AnUnreachableSecretServiceIsShownNotSignedOut) {
    hctest::TempDir dir;
    // The bus address names a socket that is never created in the temporary folder, so connecting
    // fails. A child process keeps that environment away from the other tests.
    hctest::ChildProcess child({hctest::selfExecutable(), "--gtest_filter=ModelChild.*"},
                               {"HC_MODEL_TEST_CHILD=1", "HC_SERVER=" + serverURL(),
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()});
    const std::string out = child.readAll(std::chrono::seconds(60));
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0) << out;
    // Exit code 0 isn't enough, since a skipped test or a filter that matches nothing also exits
    // with 0.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// A keyring that is locked until the test unlocks it; unlocking a real one
// needs the user's password at a prompt.
class LockableStore : public MemoryCredentialStore {
  public:
    std::optional<std::string> get(std::string_view kind, const fs::path& folder) override {
        // Throws instead of returning nothing, which keeps "can't be read" apart from "no such
        // secret".
        if (locked) {
            throw CredentialStoreError(CredentialStoreError::Reason::locked,
                                       "The login keyring is locked. Unlock it and try again.");
        }
        return MemoryCredentialStore::get(kind, folder);
    }
    std::atomic<bool> locked{false};
};

TEST_F(ModelPhase, ALockedKeyringIsShownAndTheSessionReadOnceUnlocked) {
    auto store = std::make_shared<LockableStore>();
    // Swapped in before the session is stored, so that its secrets land in this store, and locked
    // only afterwards.
    auto previous = CredentialStore::setShared(store);
    storeSession(signIn(true));
    store->locked = true;

    // At 50 ms the disk timer can fire about four times in the 200 ms settle below, so the model
    // stays in launching through several retries.
    periods.disk = std::chrono::milliseconds(50);
    AppModel& m = build();
    m.start();
    EXPECT_EQ(m.phase(), AppModel::Phase::launching);
    EXPECT_EQ(m.lastError(),
              std::optional<std::string>("The login keyring is locked. Unlock it and try again."));
    EXPECT_TRUE(fs::exists(HCPaths::sessionFile()));
    settle(std::chrono::milliseconds(200));
    EXPECT_EQ(m.phase(), AppModel::Phase::launching);

    // Unlocked, the next disk timer reads the session again.
    store->locked = false;
    EXPECT_TRUE(waitFor([&] { return m.phase() == AppModel::Phase::ready; }));
    EXPECT_TRUE(waitFor([&] { return m.firstSyncDone(); }));
    // The model goes first, so it can't read from the restored store.
    model.reset();
    CredentialStore::setShared(previous);
}
