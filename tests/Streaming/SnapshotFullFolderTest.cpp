// A data folder with no room left, as another program filling it leaves it:
// a record the drive cannot write keeps the one before and is written once
// there is room, a restart shows every waiting file without taking room,
// and every acknowledged file reaches the service at its own name, once,
// with nothing of it left behind in the data folder.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>

#include "Mirror/DriveMirror.h"
#include "Platform/FaultyFileSystem.h"
#include "StagingSupport.h"
#include "common/DevServerControl.h"

using drivetest::errnoOf;
using hc::FileFault;
using hc::FileOp;
using hc::StreamingDrive;
using hc::UploadManifest;

namespace {

namespace fs = std::filesystem;

class FullFolder : public stagingtest::StagingTest {
  protected:
    static void SetUpTestSuite() { startService({.extraArgs = {"--test-mode"}}); }

    void TearDown() override {
        control().clearFaults();
        StagingTest::TearDown();
    }

    static hctest::DevServerControl control() { return hctest::DevServerControl(baseURL()); }

    // Every upload fails as if the service were away, until the faults go.
    static void holdUploads() {
        control().script({.path = "/v1/uploads.*", .times = 1'000'000, .status = 503});
    }

    // A file layer that has no room for what `faults` name.
    static std::shared_ptr<hc::FaultyFileSystem> noRoomFor(const std::vector<FileFault>& faults) {
        auto layer = std::make_shared<hc::FaultyFileSystem>();
        for (const FileFault& f : faults) layer->inject(f);
        return layer;
    }

    // A new file saved while uploads fail: its snapshot waits in the outbox.
    uint64_t waitingFile(const std::string& name, const std::string& bytes) {
        const uint64_t id = drive->createFile(name, StreamingDrive::rootID).id;
        save(id, bytes);
        EXPECT_TRUE(hctest::waitUntil([&] { return logged("upload of " + name + " failed"); }));
        return id;
    }

    // The process ends (what waits in memory is lost), and a new one
    // activates over the same data folder through `layer` (none: the
    // folder has room again).
    void restart(std::shared_ptr<hc::FileSystem> layer = nullptr) {
        drive->stop();
        std::optional<stagingtest::UsingFiles> scope;
        if (layer) scope.emplace(*files, layer);
        drive = StagingTest::restart();
        drive->activate();
    }

    // The file's bytes as the disk reads them.
    std::string readBack(const std::string& name) {
        const uint64_t id = drive->lookup(name, StreamingDrive::rootID).id;
        const hc::Bytes bytes = drive->read(id, 0, 1 << 20);
        return std::string(bytes.begin(), bytes.end());
    }

    // The service answers again, and the pause its failures left has passed.
    void answerAgain() {
        control().clearFaults();
        clock.advance(std::chrono::minutes(5));
        drive->runBackgroundPass();
    }

    // With the service answering again: every upload done.
    void uploadAll() {
        answerAgain();
        ASSERT_TRUE(drive->waitForUploads(60));
    }

    // The root's files on the service: name -> bytes.
    std::map<std::string, std::string> remoteRoot() {
        drive->engine()->sync();
        std::map<std::string, std::string> out;
        for (const hc::LocalNode& node : drive->mirror()->children("root")) {
            if (node.isFolder || node.isDeleted() || node.purged) continue;
            out[node.name] = remoteContent(node.name);
        }
        return out;
    }
};

// A record whose write finds no room: what the drive does next goes by the
// record as it should be, the record is written once there is room, and a
// crash before that finds the one before it.
TEST_F(FullFolder, ARecordThereWasNoRoomForIsWrittenLaterAndTheFileKeepsItsName) {
    struct Case {
        const char* what;
        // Leaves the file `name` acknowledged; answers its last bytes.
        std::function<std::string(const std::string& name)> arrange;
    };
    const auto restoredWithoutItemNotes = [&](const std::string& name, bool saveAgain) {
        waitingFile(name, "FIRST");
        // The restart can't write the outbox manifests it gives the item.
        auto layer = noRoomFor({FileFault(FileOp::write, ENOSPC, "outbox/.", 0, -1)});
        restart(layer);
        EXPECT_GT(layer->faultsHit(), 0);
        EXPECT_EQ(readBack(name), "FIRST");
        uploadAll();
        if (!saveAgain) return std::string("FIRST");
        save(drive->lookup(name, StreamingDrive::rootID).id, "SECOND");
        return std::string("SECOND");
    };
    const Case cases[] = {
        {"a restart whose item notes wait, left alone",
         [&](const std::string& name) { return restoredWithoutItemNotes(name, false); }},
        {"a restart whose item notes wait, saved again",
         [&](const std::string& name) { return restoredWithoutItemNotes(name, true); }},
        {"a crash while the next snapshot waits for the node",
         [&](const std::string& name) {
             const uint64_t id = waitingFile(name, "ONE");
             save(id, "TWO");
             // The second snapshot follows the first: its manifest is to
             // get the node the first one's upload makes.
             std::string follower;
             for (const std::string& json : namesIn(drive->outboxDir(), ".json")) {
                 auto m = UploadManifest::read(hc::fileSystem(), drive->outboxDir() / json);
                 if (m && m->after) follower = m->id;
             }
             EXPECT_FALSE(follower.empty());
             {
                 // No room for the second snapshot's manifest: neither for
                 // the node nor for its own upload's note.
                 stagingtest::UsingFiles full(
                     *files, noRoomFor({FileFault(FileOp::write, ENOSPC, follower, 0, -1)}));
                 answerAgain();
                 EXPECT_TRUE(hctest::waitUntil(
                     [&] { return logged("couldn't hand the node of " + name); }));
                 drive->stop();
             }
             restart();
             return std::string("TWO");
         }},
        {"a crash after an acknowledged write while the copy's manifest waits",
         [&](const std::string& name) {
             control().clearFaults();
             const uint64_t id = drive->createFile(name, StreamingDrive::rootID).id;
             drive->open(id, true, true);
             drive->write(id, 0, "ONE");
             {
                 // The upload of the open file's snapshot names its node in
                 // the staging manifest, which can't be written.
                 auto layer = noRoomFor({FileFault(FileOp::write, ENOSPC, "staging/.", 0, -1)});
                 stagingtest::UsingFiles full(*files, layer);
                 drive->synchronize();
                 EXPECT_TRUE(drive->waitForUploads(60));
                 EXPECT_GT(layer->faultsHit(), 0);
             }
             drive->write(id, 0, "TWO");
             drive->fsync(id);
             // Room again: a pass of the loop writes what waited.
             drive->runBackgroundPass();
             restart();
             return std::string("TWO");
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        holdUploads();
        const std::string stem = "file-" + std::to_string(++n);
        const std::string name = stem + ".txt";
        const std::string expected = c.arrange(name);
        uploadAll();
        // The file alone, at its name: no numbered copy beside it.
        std::map<std::string, std::string> ofThisFile;
        for (const auto& [remoteName, bytes] : remoteRoot()) {
            if (remoteName.rfind(stem + ".", 0) == 0 || remoteName.rfind(stem + " ", 0) == 0)
                ofThisFile[remoteName] = bytes;
        }
        EXPECT_EQ(ofThisFile, (std::map<std::string, std::string>{{name, expected}}));
        EXPECT_EQ(readBack(name), expected);
        // Nothing of the file waits in the data folder any more.
        EXPECT_TRUE(hctest::waitUntil([&] {
            return namesIn(drive->stagingDir(), ".data").empty() &&
                   namesIn(drive->stagingDir(), ".json").empty();
        }));
        EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());
    }
}

// A restart into a data folder with no room at all shows every waiting file
// at its name with its bytes: from the staging copy the earlier run left, or,
// where that is gone, from its snapshot's own blocks, which a first write
// leaves to the snapshot.
TEST_F(FullFolder, ARestartWithNoRoomShowsEveryWaitingFile) {
    const auto full = [] {
        return noRoomFor({FileFault(FileOp::write, ENOSPC, "", 0, -1),
                          FileFault(FileOp::clone, ENOSPC, "", 0, -1)});
    };
    struct Case {
        const char* what;
        bool copyGone;  // the earlier run's staging copy is gone (killed in its recovery)
    };
    const Case cases[] = {
        {"the earlier run's copy is there", false},
        {"the earlier run's copy is gone", true},
    };
    holdUploads();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "shown-" + std::to_string(++n) + ".txt";
        waitingFile(name, "FIRST");
        drive->stop();
        if (c.copyGone) {
            for (const auto& entry : fs::directory_iterator(drive->stagingDir()))
                fs::remove(entry.path());
        }
        auto layer = full();
        restart(layer);
        stagingtest::UsingFiles noRoom(*files, layer);
        EXPECT_EQ(readBack(name), "FIRST");
        // Writing needs room the folder does not have.
        const uint64_t id = drive->lookup(name, StreamingDrive::rootID).id;
        drive->open(id, true, true);
        EXPECT_EQ(errnoOf([&] { drive->write(id, 0, "SECOND"); }), ENOSPC);
        drive->close(id, false, false);
        EXPECT_EQ(readBack(name), "FIRST");
    }
    // Room again: each file takes a second save, and its first snapshot
    // still holds the bytes it was taken with.
    std::map<std::string, std::string> first;
    for (const std::string& json : namesIn(drive->outboxDir(), ".json")) {
        auto m = UploadManifest::read(hc::fileSystem(), drive->outboxDir() / json);
        ASSERT_TRUE(m);
        first[m->id] = hctest::readFile(drive->outboxDir() / (m->id + ".data"));
    }
    EXPECT_EQ(first.size(), 2u);
    std::map<std::string, std::string> expected;
    for (int i = 1; i <= n; ++i) {
        const std::string name = "shown-" + std::to_string(i) + ".txt";
        save(drive->lookup(name, StreamingDrive::rootID).id, "SECOND");
        expected[name] = "SECOND";
    }
    for (const auto& [id, bytes] : first) {
        EXPECT_EQ(bytes, "FIRST");
        EXPECT_EQ(hctest::readFile(drive->outboxDir() / (id + ".data")), "FIRST");
    }
    uploadAll();
    EXPECT_EQ(remoteRoot(), expected);
}

}  // namespace
