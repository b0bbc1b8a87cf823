// Construction, the engine built from the stored session, the account and the
// volume's statistics.

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include "API/APIClient.h"
#include "DriveFixture.h"
#include "Engine/Engine.h"
#include "Engine/EngineError.h"
#include "Mirror/DriveMirror.h"
#include "Platform/CredentialStore.h"
#include "Session/SessionStore.h"
#include "Streaming/PieceReader.h"
#include "Streaming/StreamingSettings.h"

using drivetest::errnoOf;
using hc::StreamingDrive;
using namespace std::chrono_literals;

namespace {

// Gives the kind of the EngineError that engine() throws. If nothing is thrown, the test is marked
// failed and `integrity` is returned, a kind no caller here expects, so the caller's own
// comparison fails as well. An exception of another type passes through to the test.
hc::EngineError::Kind engineErrorOf(StreamingDrive& drive) {
    try {
        drive.engine();
    } catch (const hc::EngineError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "engine() did not fail";
    return hc::EngineError::Kind::integrity;
}

// ---- construction ----

using DriveConstruction = drivetest::DataFolderTest;

TEST_F(DriveConstruction, MakesItsFoldersOwnerOnly) {
    auto drive = makeDrive();
    for (const char* sub : {"fs", "fs/staging", "fs/outbox", "fs/local", "fs/cache"}) {
        SCOPED_TRACE(sub);
        const auto status = std::filesystem::status(data / sub);
        EXPECT_TRUE(std::filesystem::is_directory(status));
        // The mask drops the set-id and sticky bits, so only the nine rwx bits are compared, and
        // these have to be 0700.
        EXPECT_EQ(status.permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    EXPECT_EQ(drive->stagingDir(), data / "fs/staging");
    EXPECT_TRUE(std::filesystem::exists(data / "drive.sqlite"));
}

// A GB is 1'000'000'000 bytes here. 0.5 and -3 are raised to the floor of one GB, while 9223372037
// GB is just over what int64_t holds and becomes its maximum. A value of the wrong type or a file
// that doesn't parse gives the same 10 GB as no file.
TEST_F(DriveConstruction, CacheLimitComesFromTheSettingsAndIsClamped) {
    struct Case {
        std::optional<std::string> file;
        int64_t limit;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 10'000'000'000},
        {R"({"cacheLimitGB": 0.5})", 1'000'000'000},
        {R"({"cacheLimitGB": 25})", 25'000'000'000},
        {R"({"cacheLimitGB": -3})", 1'000'000'000},
        {R"({"cacheLimitGB": 1e300})", std::numeric_limits<int64_t>::max()},
        {R"({"cacheLimitGB": 9223372037})", std::numeric_limits<int64_t>::max()},
        {R"({"cacheLimitGB": "lots"})", 10'000'000'000},
        {"not json", 10'000'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.value_or("no file"));
        // Each case starts without the file of the one before; removing a file that isn't there is
        // no error.
        std::filesystem::remove(data / "streaming.json");
        if (c.file) hctest::writeFile(data / "streaming.json", *c.file);
        EXPECT_EQ(makeDrive()->cacheLimitBytes(), c.limit);
    }
    // The file still holds "not json", which alone would give 10 GB. The limit passed in wins over
    // it and isn't raised to the one GB floor.
    EXPECT_EQ(makeDrive({.cacheLimitBytes = 4096})->cacheLimitBytes(), 4096);
}

// Only a .json file in the outbox counts as an upload: the .data file alone changes nothing, and
// the manifest counts even as an empty object.
TEST_F(DriveConstruction, UploadsInFlightAreTheOutboxsManifests) {
    auto drive = makeDrive();
    EXPECT_FALSE(drive->hasUploadsInFlight());
    hctest::writeFile(drive->outboxDir() / "a1.data", "bytes");
    EXPECT_FALSE(drive->hasUploadsInFlight());
    hctest::writeFile(drive->outboxDir() / "a1.json", "{}");
    EXPECT_TRUE(drive->hasUploadsInFlight());
}

TEST_F(DriveConstruction, WithoutASessionTheEngineIsSignedOut) {
    auto drive = makeDrive();
    EXPECT_EQ(engineErrorOf(*drive), hc::EngineError::Kind::signedOut);
    // The same failure as a file operation would report it: signed out becomes EACCES.
    EXPECT_EQ(errnoOf([&] { drive->engine(); }), EACCES);
    // Lookup and listing work from the mirror without any engine.
    EXPECT_TRUE(drive->entries(StreamingDrive::rootID).empty());
    // Without a session the refresh doesn't throw; it leaves the account unset.
    drive->refreshAccount();
    EXPECT_EQ(drive->currentAccount(), std::nullopt);
}

TEST_F(DriveConstruction, StatisticsWithoutAnAccountAreCachedFor15Seconds) {
    auto drive = makeDrive();
    // This first call also fills the cache, so the 15 seconds count from here on the test's clock.
    EXPECT_EQ(drive->statistics(),
              (hc::DriveStatistics{1'000'000'000'000, 1'000'000'000'000, 0, 0}));

    hc::LocalNode file;
    file.id = "f1";
    file.parentId = "root";
    file.name = "movie.mp4";
    file.size = 7000;
    file.seq = 1;
    // Written straight to the mirror, which doesn't make the drive drop the figures it has cached.
    drive->mirror()->upsert(file);

    clock.advance(10s);
    EXPECT_EQ(drive->statistics().fileCount, 0);  // still the cached figures
    // Now at 14.999 s, the last millisecond at which the old figures hold. One more makes exactly
    // 15 s, and the figures are counted afresh: 7000 bytes move from available to used.
    clock.advance(4999ms);
    EXPECT_EQ(drive->statistics().fileCount, 0);
    clock.advance(1ms);
    EXPECT_EQ(drive->statistics(),
              (hc::DriveStatistics{1'000'000'000'000, 1'000'000'000'000 - 7000, 7000, 1}));
    // Without an account nothing limits growth.
    EXPECT_NO_THROW(drive->checkCanGrow(std::numeric_limits<int64_t>::max()));
}

// ---- with the service ----

using DriveEngine = drivetest::SignedInDriveTest;

TEST_F(DriveEngine, TheEngineFollowsTheStoredSession) {
    std::shared_ptr<hc::Engine> first = std::dynamic_pointer_cast<hc::Engine>(drive->engine());
    EXPECT_EQ(first->session().token, account.dev.token);
    EXPECT_EQ(drive->engine(), first);  // unchanged session, same engine
    EXPECT_EQ(first->mirror(), drive->mirror());

    // A new sign-in (another token, same key) builds a new engine.
    const enginetest::TestAccount second = enginetest::anotherDevice(baseURL(), account);
    storeSession(second.session(baseURL()));
    std::shared_ptr<hc::Engine> rebuilt = std::dynamic_pointer_cast<hc::Engine>(drive->engine());
    // `first` is still held, so the new engine can't have taken over its address and comparing the
    // pointers is sound.
    EXPECT_NE(rebuilt, first);
    EXPECT_EQ(rebuilt->session().token, second.dev.token);
    EXPECT_EQ(drive->engine(), rebuilt);

    // Locked: a session without its master key.
    hc::StoredSession locked = second.session(baseURL());
    // The token stays in place; the missing master key alone makes the session count as locked.
    locked.masterKey.reset();
    storeSession(locked);
    EXPECT_EQ(engineErrorOf(*drive), hc::EngineError::Kind::locked);

    // Unlocked again with the same secrets: the engine of that key comes back.
    storeSession(second.session(baseURL()));
    // Being locked refuses the engine but doesn't discard it, so the very same object is handed
    // out once the key is back. A sign-out, below, does discard it.
    EXPECT_EQ(drive->engine(), rebuilt);

    // Signed out.
    hc::SessionStore::clear();
    EXPECT_EQ(engineErrorOf(*drive), hc::EngineError::Kind::signedOut);
    storeSession(second.session(baseURL()));
    EXPECT_NE(drive->engine(), rebuilt);  // the engine went with the sign-out
}

// The reader keeps file keys and decrypted bytes in memory. Both have to go as soon as engine()
// meets a session with other secrets or none, and both have to stay when the secrets are the same.
TEST_F(DriveEngine, TheReaderForgetsWhatItOpenedWhenTheSessionChanges) {
    const hc::LocalNode file = uploadFile("root", "secret.txt", "the plaintext");
    const auto source = hc::PieceReader::Source::from(file);
    ASSERT_TRUE(source.has_value());
    auto readAll = [&] {
        const hc::Bytes bytes = drive->reader()->read(*source, 0, source->size);
        return std::string(bytes.begin(), bytes.end());
    };
    // Either one is enough: a file key could open the content again, and the window holds bytes
    // already read. Both have to be zero for the reader to count as emptied.
    auto holdsPlaintext = [&] {
        return drive->reader()->fileKeyCount() > 0 || drive->reader()->windowBytes() > 0;
    };

    struct Step {
        std::string label;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"signed out", [&] { hc::SessionStore::clear(); }},
        {"locked",
         [&] {
             hc::StoredSession locked = account.session(baseURL());
             locked.masterKey.reset();
             storeSession(locked);
         }},
        {"another sign-in",
         [&] { storeSession(enginetest::anotherDevice(baseURL(), account).session(baseURL())); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        // Puts the first sign-in back, undoing the change made by the step before.
        storeSession(account.session(baseURL()));
        drive->engine();
        EXPECT_EQ(readAll(), "the plaintext");
        // Without this the check after the change would also pass for a reader that had never kept
        // anything.
        EXPECT_TRUE(holdsPlaintext());
        step.change();
        // The drive notices the change when it is asked for its engine. Signed out and locked make
        // that call throw, another sign-in doesn't; in all three cases only the reader's state
        // afterwards matters.
        try {
            drive->engine();
        } catch (const hc::EngineError&) {
        }
        EXPECT_FALSE(holdsPlaintext());
    }
    // An unchanged session keeps what the reader opened.
    storeSession(account.session(baseURL()));
    drive->engine();
    EXPECT_EQ(readAll(), "the plaintext");
    // Storing the session again is not a change by itself; the secrets in it decide.
    storeSession(account.session(baseURL()));  // rewritten, same secrets
    drive->engine();
    EXPECT_TRUE(holdsPlaintext());
}

// A credential store that answers "locked", or holds every read until released.
class TestStore : public hc::CredentialStore {
  public:
    explicit TestStore(std::shared_ptr<hc::CredentialStore> real) : real_(std::move(real)) {}

    // A locked store throws at once, even during a hold. Otherwise the read announces itself and
    // waits until nothing is held. The mutex is given up before the real store is asked, so a slow
    // answer there doesn't block the test's own calls.
    std::optional<std::string> get(std::string_view kind,
                                   const std::filesystem::path& folder) override {
        std::unique_lock lock(mutex_);
        if (locked_)
            throw hc::CredentialStoreError(hc::CredentialStoreError::Reason::locked, "locked");
        // Seen by waitForAReader only when the read is really held: without a hold the count goes
        // up and down again under one lock.
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
        --waiting_;
        lock.unlock();
        return real_->get(kind, folder);
    }
    // Writing and removing take no lock and ignore both switches, so a test can change the stored
    // session during a hold.
    void set(std::string_view kind, const std::filesystem::path& folder,
             std::string_view secret) override {
        real_->set(kind, folder, secret);
    }
    void remove(std::string_view kind, const std::filesystem::path& folder) override {
        real_->remove(kind, folder);
    }

    void setLocked(bool locked) {
        std::lock_guard lock(mutex_);
        locked_ = locked;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Returns false after ten seconds, so a read that never comes fails the test instead of
    // hanging it.
    bool waitForAReader() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return waiting_ > 0; });
    }

  private:
    std::shared_ptr<hc::CredentialStore> real_;
    std::mutex mutex_;
    // Signalled both ways: by a read that arrives, for the test, and by release(), for the reads
    // held.
    std::condition_variable changed_;
    bool locked_ = false;
    bool holding_ = false;
    int waiting_ = 0;
};

class DriveEngineWithStore : public DriveEngine {
  protected:
    void SetUp() override {
        DriveEngine::SetUp();
        // Wraps whichever store is shared once the base set-up is done, so secrets stored by then
        // can still be read through it.
        store = std::make_shared<TestStore>(hc::CredentialStore::shared());
        previous = hc::CredentialStore::setShared(store);
    }
    void TearDown() override {
        store->release();
        // The earlier store is back before the base class tears down, so that runs without the
        // wrapper.
        hc::CredentialStore::setShared(previous);
        DriveEngine::TearDown();
    }
    std::shared_ptr<TestStore> store;
    std::shared_ptr<hc::CredentialStore> previous;
};

TEST_F(DriveEngineWithStore, ALockedKeyringAnswersLockedAndIsAskedAgainLater) {
    store->setLocked(true);
    EXPECT_EQ(engineErrorOf(*drive), hc::EngineError::Kind::locked);
    EXPECT_EQ(errnoOf([&] { drive->engine(); }), EACCES);
    store->setLocked(false);  // unlocked without touching "session.json"
    // The refusal wasn't remembered: though the session file is unchanged, the store is asked
    // again and now answers.
    EXPECT_EQ(drive->engine()->session().token, account.dev.token);
}

TEST_F(DriveEngineWithStore, AStuckSecretServiceHoldsUpOnlyTheEngine) {
    makeFolder("root", "Reachable");
    // The sync also brings the folder into the mirror, which the lookups below need.
    drive->engine()->sync();  // the session is read now; a new one is read below
    const uint64_t folder = drive->lookup("Reachable", StreamingDrive::rootID).id;

    const enginetest::TestAccount second = enginetest::anotherDevice(baseURL(), account);
    storeSession(second.session(baseURL()));
    store->hold();
    // Needs a thread of its own, since engine() doesn't return until the store answers.
    auto pending = std::async(std::launch::async, [&] { return drive->engine(); });
    // Goes on only when that thread is inside the store's get(); otherwise the calls below might
    // run before the wait had begun.
    ASSERT_TRUE(store->waitForAReader());

    // While the engine waits for the store, the tree answers.
    EXPECT_EQ(drive->lookup("reachable", StreamingDrive::rootID).id, folder);
    EXPECT_EQ(drive->attributes(folder).parent, StreamingDrive::rootID);
    EXPECT_EQ(drive->entries(StreamingDrive::rootID).size(), 1u);
    drive->statistics();
    // A poll without waiting: the engine is still held up, so all the answers above came during
    // the hold.
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

    store->release();
    EXPECT_EQ(pending.get()->session().token, second.dev.token);
}

TEST_F(DriveEngine, StatisticsAndGrowthFollowTheAccount) {
    const hc::LocalNode file = uploadFile("root", "data.bin", std::string(40, 'd'));
    drive->refreshAccount();
    const std::optional<hc::Account> account = drive->currentAccount();
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(*account,
              std::dynamic_pointer_cast<hc::Engine>(drive->engine())->api()->me().account);
    ASSERT_GT(account->usedBytes, 40);  // sealed bytes: the content and its tag
    ASSERT_GT(account->quotaBytes, account->usedBytes);

    // Figures cached earlier are out of date after 15 seconds, so the next call has to use the
    // account just fetched.
    clock.advance(15s);
    const hc::DriveStatistics stats = drive->statistics();
    EXPECT_EQ(stats.totalBytes, account->quotaBytes);
    EXPECT_EQ(stats.usedBytes, account->usedBytes);  // the account's, not the mirror's
    EXPECT_EQ(stats.availableBytes, account->quotaBytes - account->usedBytes);
    EXPECT_EQ(stats.fileCount, 1);

    const int64_t free = account->quotaBytes - account->usedBytes;
    struct Case {
        int64_t growth;
        int error;
    };
    // Growth may use up the free space to the last byte; one byte more is EDQUOT. Shrinking or
    // staying the same size passes. The largest int64_t has to be refused too, although used bytes
    // plus that growth wouldn't fit the type.
    for (const Case& c : std::vector<Case>{{free, 0},
                                           {free + 1, EDQUOT},
                                           {0, 0},
                                           {-5, 0},
                                           {1, 0},
                                           {std::numeric_limits<int64_t>::max(), EDQUOT}}) {
        SCOPED_TRACE(c.growth);
        EXPECT_EQ(errnoOf([&] { drive->checkCanGrow(c.growth); }), c.error);
    }

    // A failed refresh keeps the account.
    hc::SessionStore::clear();
    drive->refreshAccount();
    EXPECT_EQ(drive->currentAccount(), account);
}

// A pin on a folder reaches files at any depth below it, as "b.jpg" in Inner shows, and a pin on a
// file covers that file. Files in the bin don't count, whether they lie under a pinned folder
// ("c.jpg") or are pinned themselves ("binned.txt").
TEST_F(DriveEngine, PinnedContentIsEveryLiveFileUnderAPin) {
    const hc::RemoteNode album = makeFolder("root", "Album");
    const hc::RemoteNode inner = makeFolder(album.id, "Inner");
    const hc::LocalNode top = uploadFile(album.id, "a.jpg", "aaa");
    const hc::LocalNode deep = uploadFile(inner.id, "b.jpg", "bbb");
    const hc::LocalNode gone = uploadFile(inner.id, "c.jpg", "ccc");
    const hc::LocalNode single = uploadFile("root", "single.txt", "s");
    const hc::LocalNode binned = uploadFile("root", "binned.txt", "t");
    const hc::LocalNode unpinned = uploadFile("root", "other.txt", "u");
    drive->engine()->trash(gone.id);
    drive->engine()->trash(binned.id);
    // Brings the trashed state into the mirror, the only thing pinnedContentIds is given to work
    // from.
    sync();
    for (const std::string& id : {album.id, single.id, binned.id})
        drive->mirror()->setPinned(id, true);

    EXPECT_EQ(StreamingDrive::pinnedContentIds(*drive->mirror()),
              (std::set<std::string>{*top.contentId, *deep.contentId, *single.contentId}));
    (void)unpinned;
}

}  // namespace
