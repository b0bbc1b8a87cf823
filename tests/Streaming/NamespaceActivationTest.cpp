// Activation, the background loop, syncing when stale and shutting down,
// against the development service.

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "Engine/EngineError.h"
#include "NamespaceFixture.h"

using drivetest::errnoOf;
using namespace namespacetest;
namespace fs = std::filesystem;

namespace {

class NamespaceActivation : public NamespaceTest {
  protected:
    // The EngineError kind `f` throws; none when it throws something else or nothing.
    static std::optional<hc::EngineError::Kind> engineErrorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const hc::EngineError& e) {
            return e.kind();
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    std::vector<std::string> localFiles() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(drive->localDir()))
            out.push_back(e.path().filename());
        return out;
    }
    // The threads of this process running a background loop.
    static int loopThreads() {
        int count = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == StreamingDrive::loopThreadName) ++count;
        }
        return count;
    }
    int changeRequests() {
        int count = 0;
        for (const auto& r : control().requests()) {
            if (r.value("target", "").starts_with("/v1/changes")) ++count;
        }
        return count;
    }
};

TEST_F(NamespaceActivation, FailsWithoutASessionOrKeyOrFirstSync) {
    struct Case {
        std::string label;
        std::function<void()> setUp;
        std::optional<hc::EngineError::Kind> kind;  // none: another error
    };
    const std::vector<Case> cases = {
        {"no session", [&] { signOut(); }, hc::EngineError::Kind::signedOut},
        {"no master key",
         [&] {
             hc::StoredSession locked = account.session(baseURL());
             locked.masterKey.reset();
             storeSession(locked);
         },
         hc::EngineError::Kind::locked},
        {"no root yet and the service unreachable", [&] { goOffline(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        drive = makeLoggingDrive();
        c.setUp();
        bool threw = false;
        try {
            drive->activate();
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
        if (c.kind) {
            EXPECT_EQ(engineErrorOf([&] { drive->activate(); }), c.kind);
        }
        EXPECT_FALSE(drive->lastSync());
        signIn();
    }
}

TEST_F(NamespaceActivation, PreparesTheDriveAndEmptiesWhatAnEarlierRunLeftLocally) {
    uploadFile("root", "kept.txt", "k");
    sync();
    // Contents of local-only files of an earlier run.
    std::ofstream(drive->localDir() / "OLD-1.data") << "old";
    fs::create_directory(drive->localDir() / "old-folder");
    std::ofstream(drive->localDir() / "old-folder" / "x") << "x";

    // With a root in the mirror, a sync that fails is no reason to fail.
    goOffline();
    drive->activate();
    EXPECT_TRUE(drive->lastSync());
    signIn();

    const std::vector<std::string> left = localFiles();
    ASSERT_EQ(left.size(), 1u);
    const hc::DriveEntry marker = drive->entries(root).front();
    EXPECT_EQ(marker.name, ".metadata_never_index");
    EXPECT_TRUE(marker.attributes.isLocalOnly);
    EXPECT_EQ(marker.attributes.size, 0);
    EXPECT_EQ(drive->item(marker.attributes.id)->staging()->filename(), left[0]);

    // Once only, also on a read-only disk.
    drive->readOnly = true;
    drive->addSyntheticFiles();
    EXPECT_EQ(localFiles().size(), 1u);
    EXPECT_EQ(names(root), (std::vector<std::string>{".metadata_never_index", "kept.txt"}));
    // The marker is never uploaded.
    EXPECT_EQ(remoteNames("root"), std::vector<std::string>{"kept.txt"});

    // A fresh drive on a read-only mount gets its marker too.
    drive = makeLoggingDrive();
    drive->readOnly = true;
    drive->activate();
    EXPECT_EQ(drive->lookup(".metadata_never_index", root).name, ".metadata_never_index");
}

TEST_F(NamespaceActivation, ActivationOnAnEmptyMirrorSyncsAndStartsTheOutbox) {
    uploadFile("root", "from before.txt", "b");
    // A snapshot an earlier run left in the staging folder goes up.
    openFile("left behind.txt", root, "unsent");
    drive = makeLoggingDrive();  // the earlier run is gone
    drive->activate();
    EXPECT_TRUE(drive->lastSync());
    EXPECT_EQ(drive->lookup("from before.txt", root).name, "from before.txt");
    ASSERT_TRUE(drive->waitForUploads(30));
    EXPECT_EQ(remoteContent("left behind.txt"), "unsent");
}

TEST_F(NamespaceActivation, TheLoopPicksUpChangesMadeElsewhereAndWrittenFiles) {
    drive->activate();
    std::atomic<int> changes{0};
    drive->setOnChange([&changes] { ++changes; });
    // Two files open for writing: one without a write for over a minute is
    // snapshotted by a pass, one written just now is not.
    const ItemID idle = openFile("idle.txt", root, "idle bytes");
    const ItemID busy = openFile("busy.txt", root, "busy bytes");
    drive->item(idle)->lastWrite = hc::Clock::nowMs() / 1000.0 - 61;

    // Another device, with a data folder of its own, makes a folder before
    // the loop starts; no sync is asked for here. A pass polls before it
    // flushes, so the first pass finds the change (a later upload's own sync
    // would bring it in without an announcement).
    enginetest::Drive elsewhere(enginetest::anotherDevice(baseURL(), account).session(baseURL()));
    elsewhere.engine->sync();
    elsewhere.engine->createFolder("root", "From elsewhere");
    drive->startBackground(0.05);
    EXPECT_TRUE(
        eventually([&] { return drive->remoteChild("root", "From elsewhere").has_value(); }));
    // The change is announced once the pass that stored it has finished.
    EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));
    EXPECT_TRUE(eventually([&] { return remoteContent("idle.txt") == "idle bytes"; }));
    EXPECT_EQ(remoteContent("busy.txt"), "<missing>");

    // A restart replaces the loop and returns at once; the new one runs on.
    drive->startBackground(0.05);
    EXPECT_TRUE(eventually([&] { return drive->backgroundPasses() > 3; }));
    drive->shutdown(30);
    // Unmounting hands over every dirty file, also one open for writing.
    EXPECT_EQ(remoteContent("busy.txt"), "busy bytes");
    const int64_t stopped = drive->backgroundPasses();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(drive->backgroundPasses(), stopped + 1);
    drive->close(idle, false, false);
    drive->close(busy, false, false);
}

TEST_F(NamespaceActivation, AStopInThePauseRunsOneLastPassAtOnce) {
    drive->activate();
    // A pause far longer than the test: only a stop ends it. The loop is in
    // it once its thread has taken its name (a stop before that ends the
    // loop without a pass).
    drive->startBackground(3600);
    EXPECT_TRUE(eventually([&] { return loopThreads() == 1; }));
    const ItemID file = openFile("shut.txt", root, "written before the stop");
    drive->shutdown(30);
    // The shutdown handed the file over and waited for its upload.
    EXPECT_EQ(remoteContent("shut.txt"), "written before the stop");
    EXPECT_TRUE(eventually([&] { return drive->backgroundPasses() == 1; }));
    EXPECT_TRUE(eventually([&] { return loopThreads() == 0; }));
    drive->close(file, false, false);
}

// A tick runs on the loop's own thread between passes, at its own interval;
// removing it waits for a call in progress, and a stop still cuts the pause.
TEST_F(NamespaceActivation, ALoopTickRunsBetweenPassesOnTheLoopsThread) {
    drive->activate();
    std::mutex mutex;
    std::condition_variable changed;
    int ticks = 0;
    bool hold = false;
    bool inTick = false;
    std::string threadName;
    drive->setLoopTick(
        [&] {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::unique_lock lock(mutex);
            ++ticks;
            threadName = name;
            inTick = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold; });
            inTick = false;
        },
        std::chrono::milliseconds(10));
    drive->startBackground(3600);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return ticks >= 3;
    }));
    EXPECT_EQ(drive->backgroundPasses(), 0) << "a tick is no pass";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(threadName, StreamingDrive::loopThreadName);
        hold = true;
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return inTick; }));
    }
    bool inTickAtRemoval = true;
    std::thread remover([&] {
        drive->setLoopTick({}, {});
        std::lock_guard lock(mutex);
        inTickAtRemoval = inTick;
    });
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
    remover.join();
    EXPECT_FALSE(inTickAtRemoval) << "the removal returned during a tick";
    int removedAt = 0;
    {
        std::lock_guard lock(mutex);
        removedAt = ticks;
    }
    drive->shutdown(30);
    EXPECT_TRUE(eventually([&] { return drive->backgroundPasses() == 1; }));
    EXPECT_TRUE(eventually([&] { return loopThreads() == 0; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ticks, removedAt) << "a tick ran after its removal";
}

TEST_F(NamespaceActivation, SyncIfStaleSyncsOncePerAgeAndWaitsOnlySoLong) {
    drive->activate();
    control().clearRequests();
    // Fresh: nothing asked of the service.
    drive->syncIfStale(3.0, 1.5);
    EXPECT_EQ(changeRequests(), 0);

    // Stale, with a service that takes long to answer the feed.
    makeFolder("root", "Slow");
    delayNext("GET", "/v1/changes", 2000);
    clock.advance(std::chrono::seconds(4));
    drive->syncIfStale(3.0, 0.05);
    // Returned before the sync finished; a second listing starts none.
    EXPECT_FALSE(drive->remoteChild("root", "Slow"));
    drive->syncIfStale(3.0, 0.05);
    // The sync was not cancelled: it finishes on its own.
    EXPECT_TRUE(eventually([&] { return drive->remoteChild("root", "Slow").has_value(); }));
    EXPECT_EQ(changeRequests(), 1);

    // Signed out: nothing to do, nothing thrown.
    clock.advance(std::chrono::seconds(4));
    signOut();
    EXPECT_NO_THROW(drive->syncIfStale(3.0, 1.5));
    signIn();
}

TEST_F(NamespaceActivation, ShutdownWaitsForUploadsUpToItsDeadline) {
    drive->activate();
    delayNext("POST", "/v1/uploads", 3000);
    const ItemID file = openFile("slow.txt", root, "slow bytes");
    // The deadline passes first: the snapshot stays in the outbox.
    drive->shutdown(0.2);
    EXPECT_FALSE(drive->item(file)->dirty);
    EXPECT_TRUE(drive->hasUploadsInFlight());
    // A longer one outlasts the upload.
    drive->shutdown(30);
    EXPECT_FALSE(drive->hasUploadsInFlight());
    EXPECT_EQ(remoteContent("slow.txt"), "slow bytes");
    drive->close(file, false, false);
}

}  // namespace
