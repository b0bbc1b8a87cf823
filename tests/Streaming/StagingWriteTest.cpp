// Opening, reading and writing through staging copies, and snapshots into
// the outbox, against the development service.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FaultyFileSystem.h"
#include "StagingSupport.h"

using drivetest::errnoOf;
using hc::StreamingDrive;
using hc::UploadManifest;

namespace {

// Copies the whole range, zero bytes included, so that a mismatch is printed as readable text.
std::string text(const hc::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class StagingWrite : public stagingtest::StagingTest {};

// Follows one edit from the first write to the service: the staging copy must serve reads and the
// size before the upload, and must be gone after it.
TEST_F(StagingWrite, FirstWriteDownloadsThenReadsAndClosesIntoAnUpload) {
    const uint64_t id = remoteFile("notes.txt", "hello world");
    drive->open(id, true, true);
    // "hello world" has 11 bytes: the five at offset 6 replace "world", and the two at offset 11
    // append, which makes 13.
    EXPECT_EQ(drive->write(id, 6, "there"), 5);
    EXPECT_EQ(drive->write(id, 11, "!!"), 2);
    EXPECT_EQ(text(drive->read(id, 0, 100)), "hello there!!");
    EXPECT_EQ(drive->attributes(id).size, 13);

    // The two flags say which modes stay open, reading and then writing. With neither kept this is
    // the last close, which snapshots the copy and starts its upload.
    drive->close(id, false, false);
    // The upload runs in the background, so the service and the folders can be checked only after
    // the outbox has drained.
    ASSERT_TRUE(drive->waitForUploads(30));
    EXPECT_EQ(remoteContent("notes.txt"), "hello there!!");
    // Uploaded and idle: the copy and its manifest are gone.
    EXPECT_TRUE(namesIn(drive->stagingDir(), ".data").empty());
    EXPECT_TRUE(namesIn(drive->stagingDir(), ".json").empty());
}

TEST_F(StagingWrite, ASnapshotWaitsInTheOutboxUntilTheServiceCanBeReached) {
    const uint64_t id = remoteFile("offline.txt", "0123456789");
    drive->open(id, true, true);
    drive->write(id, 2, "ab");
    // Signing out has to come after the write: the first write downloads the file, which needs the
    // session. From here on only the upload can fail.
    signOut();
    // Writing ends while reading goes on: snapshotted, the copy kept.
    drive->close(id, true, false);

    // Exactly one snapshot, with its time; the staging manifest notes it.
    std::vector<std::string> manifests = namesIn(drive->outboxDir(), ".json");
    // Asserted rather than expected, because the first name is used as an index just below.
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(namesIn(drive->outboxDir(), ".data").size(), 1u);
    auto snapshot = UploadManifest::read(hc::fileSystem(), drive->outboxDir() / manifests[0]);
    ASSERT_TRUE(snapshot);
    // The two manifests are told apart by their times: the one in the outbox carries createdAt,
    // the one beside the staging copy carries snapshotAt, and neither carries both.
    EXPECT_TRUE(snapshot->createdAt);
    EXPECT_FALSE(snapshot->snapshotAt);
    EXPECT_EQ(snapshot->nodeId, drive->nodeId(id));
    std::vector<std::string> staged = namesIn(drive->stagingDir(), ".json");
    ASSERT_EQ(staged.size(), 1u);
    auto stagingManifest = UploadManifest::read(hc::fileSystem(), drive->stagingDir() / staged[0]);
    ASSERT_TRUE(stagingManifest);
    EXPECT_TRUE(stagingManifest->snapshotAt);
    EXPECT_FALSE(stagingManifest->createdAt);

    // The item's own upload fails while signed out and keeps the snapshot.
    for (int i = 0; i < 250 && !logged("upload of offline.txt failed: "); ++i) {
        // 250 rounds of 20 ms give the background upload about five seconds to fail; the loop ends
        // as soon as the log line shows up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logged("upload of offline.txt failed: "));
    // Compared with the names read before the failure, so a snapshot dropped and taken again under
    // another name would be noticed too.
    EXPECT_EQ(namesIn(drive->outboxDir(), ".json"), manifests);
    // Ends the reading that kept the staging copy alive; without this close the copy would still
    // be there at the end of the test.
    drive->close(id, false, false);

    signIn();
    ASSERT_TRUE(drive->waitForUploads(30));
    // "ab" written at offset 2 replaces "23" and leaves the other eight bytes as downloaded.
    EXPECT_EQ(remoteContent("offline.txt"), "01ab456789");
    EXPECT_TRUE(namesIn(drive->stagingDir(), ".data").empty());
}

TEST_F(StagingWrite, TruncatingToZeroNeedsNoDownloadWhileWritingDoes) {
    const uint64_t a = remoteFile("a.txt", "some bytes");
    const uint64_t b = remoteFile("b.txt", "other bytes");
    signOut();  // the service cannot be reached: any download fails
    // A size of zero keeps nothing of the old content, so there is nothing to fetch and the call
    // works without a session.
    EXPECT_EQ(errnoOf([&] { drive->setSize(a, 0); }), 0);
    EXPECT_EQ(drive->attributes(a).size, 0);
    // Writing one byte needs the other ten of the file, so this has to download, and the missing
    // session reaches the writer as EACCES.
    EXPECT_EQ(errnoOf([&] { drive->write(b, 0, "x"); }), EACCES);
    EXPECT_EQ(drive->attributes(b).size, 11);
    signIn();
    drive->close(a, false, false);
    // Snapshots what is staged and not open for writing. The session is back by now, so the
    // uploads can go through.
    drive->flushAll();
    ASSERT_TRUE(drive->waitForUploads(30));
    EXPECT_EQ(remoteContent("a.txt"), "");
    // The refused write must not leave an edit behind that is uploaded later.
    EXPECT_EQ(remoteContent("b.txt"), "other bytes");
}

// A small volume: the staging folder reports `available` bytes free.
class SmallVolume : public stagingtest::ForwardingFileSystem {
  public:
    // A negative number stands for a volume that cannot be asked: space() then throws instead of
    // answering.
    explicit SmallVolume(int64_t available) : available_(available) {}
    hc::SpaceInfo space(const std::filesystem::path&) override {
        if (available_ < 0) throw hc::FileError("statvfs", "staging", EIO);
        // Both figures are the same, so the result does not depend on which of them the drive goes
        // by.
        return {available_, available_};
    }

  private:
    int64_t available_;
};

// The staging copy of a 10-byte file is allowed from the margin plus 10 bytes on. With one byte
// less the write is refused, and the file still reads as before.
TEST_F(StagingWrite, FirstWriteNeedsTheFileSizePlusTheMarginFree) {
    const std::string bytes = "0123456789";
    struct Case {
        const char* what;
        int64_t available;  // -1: the question fails
        int expected;
    } cases[] = {
        {"one byte short", StreamingDrive::stagingMarginBytes + 9, ENOSPC},
        {"exactly enough", StreamingDrive::stagingMarginBytes + 10, 0},
        {"no answer counts as unlimited", -1, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new file for each case: one that already has a staging copy would not make a first
        // write again.
        const uint64_t id = remoteFile("f" + std::to_string(++n), bytes);
        // Put in only after the upload, so the small volume affects the write and the read below
        // but not the preparation. It is taken out at the end of each round.
        stagingtest::UsingFiles scope(*files, std::make_shared<SmallVolume>(c.available));
        EXPECT_EQ(errnoOf([&] { drive->write(id, 0, "X"); }), c.expected);
        // A refused write leaves "0123456789" to read; an accepted one shows its "X" in place of
        // the first byte.
        EXPECT_EQ(text(drive->read(id, 0, 20)), c.expected ? bytes : "X123456789");
    }
}

// A file grows only while the data folder keeps room for the new bytes, for
// the snapshot its upload will be taken as, and for the drive's own records;
// otherwise the writer hears ENOSPC and the file keeps what it had.
TEST_F(StagingWrite, GrowingAFileLeavesRoomForItsSnapshotAndTheDrivesRecords) {
    constexpr int64_t reserve = StreamingDrive::dataFolderReserveBytes;
    struct Case {
        const char* what;
        const char* name;
        bool remote;  // an uploaded 10-byte file, its staging copy already made
        std::function<void(uint64_t)> grow;
        int64_t needed;  // the least free space that allows it
    };
    // Makes the growing step of a case. The inner function holds its own copies of the offset and
    // the bytes, because it runs long after this call has returned.
    const auto write = [&](int64_t offset, std::string bytes) {
        return [this, offset, bytes](uint64_t id) { drive->write(id, offset, bytes); };
    };
    // The space needed is the bytes added, plus the whole file after growing for its snapshot,
    // plus the reserve. Appending 5 bytes to 10 needs 5 + 15, and going from 10 to 30 needs 20 +
    // 30. The "._" file is never snapshotted, so only its 10 new bytes count.
    const Case cases[] = {
        {"a new file's first bytes", "new.bin", false, write(0, "0123456789"), 10 + 10 + reserve},
        {"an uploaded file appended to", "appended.bin", true, write(10, "abcde"),
         5 + 15 + reserve},
        {"an uploaded file made longer", "longer.bin", true,
         [this](uint64_t id) { drive->setSize(id, 30); }, 20 + 30 + reserve},
        {"a local-only file, never snapshotted", "._local.bin", false, write(0, "0123456789"),
         10 + reserve},
    };
    for (const Case& c : cases) {
        // Each case runs twice, one byte below the limit and exactly at it, so a limit that is off
        // by one fails in one of the runs.
        for (const int64_t available : {c.needed - 1, c.needed}) {
            SCOPED_TRACE(std::string(c.what) + ", free " + std::to_string(available));
            // The free space becomes part of the name, which keeps the two runs of a case on
            // separate files. The "._" prefix stays in front.
            const std::string name = c.name + std::to_string(available);
            uint64_t id = 0;
            if (c.remote) {
                id = remoteFile(name, "ten bytes!");
                drive->open(id, true, true);
                // Makes the staging copy while there is still room, so that only the growth is
                // measured later. Replacing one byte leaves the size at 10.
                drive->write(id, 0, "T");
            } else {
                id = drive->createFile(name, StreamingDrive::rootID).id;
                drive->open(id, true, true);
            }
            const int64_t before = drive->attributes(id).size;
            {
                // The small volume lasts for this block only. The close below takes the snapshot
                // and must find the real space again.
                stagingtest::UsingFiles scope(*files, std::make_shared<SmallVolume>(available));
                const int expected = available < c.needed ? ENOSPC : 0;
                EXPECT_EQ(errnoOf([&] { c.grow(id); }), expected);
                if (expected) {
                    // A refused growth must not be applied in part: the size is the one from
                    // before the call.
                    EXPECT_EQ(drive->attributes(id).size, before);
                }
            }
            drive->close(id, false, false);
        }
    }
}

TEST_F(StagingWrite, AWriteToAFileOpenForReadingStartsFromWhatItRead) {
    const uint64_t id = remoteFile("pinned.txt", "version one");
    // Noted before the newer version arrives, since the mirror shows that version's content id
    // after the sync.
    const std::string oldContent = *drive->mirror()->node(*drive->nodeId(id))->contentId;
    drive->open(id, true, false);
    EXPECT_EQ(text(drive->read(id, 0, 100)), "version one");

    // A newer version arrives from elsewhere.
    const std::filesystem::path newer = data / "newer";
    hctest::writeFile(newer, "VERSION TWO, longer");
    // Uploads through the engine, past the drive's own staging, so to the drive it looks like a
    // change made elsewhere. The sync then brings it into the mirror while the file is open.
    drive->engine()->upload(
        {.file = newer, .parentId = "root", .name = "pinned.txt", .replacing = *drive->nodeId(id)});
    sync();
    EXPECT_EQ(text(drive->read(id, 0, 100)), "version one");

    drive->open(id, true, true);
    drive->write(id, 0, "V");
    // Only the first letter changed, and on the old text. Starting from the newer version would
    // give "VERSION TWO, longer" here.
    EXPECT_EQ(text(drive->read(id, 0, 100)), "Version one");
    auto staged = namesIn(drive->stagingDir(), ".json");
    ASSERT_EQ(staged.size(), 1u);
    auto manifest = UploadManifest::read(hc::fileSystem(), drive->stagingDir() / staged[0]);
    ASSERT_TRUE(manifest);
    // The manifest names the version the edit was made from, not the newest one, so the upload can
    // tell that the file changed in between.
    EXPECT_EQ(manifest->baseContentId, oldContent);
    drive->close(id, false, false);
}

// Eight threads write 8 bytes each to their own part of a 64-byte file, so the result is the same
// in whatever order they run. If each made its own copy, parts would be lost and dots would
// remain.
TEST_F(StagingWrite, ConcurrentFirstWritesShareOneCopy) {
    const uint64_t id = remoteFile("shared.txt", std::string(64, '.'));
    drive->open(id, false, true);
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value, because the loop goes on changing it while the threads
        // run.
        writers.emplace_back([&, i] { drive->write(id, i * 8, std::string(8, char('a' + i))); });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(namesIn(drive->stagingDir(), ".data").size(), 1u);
    EXPECT_EQ(text(drive->read(id, 0, 64)),
              "aaaaaaaabbbbbbbbccccccccddddddddeeeeeeeeffffffffgggggggghhhhhhhh");
    drive->close(id, false, false);
}

TEST_F(StagingWrite, ModesAndReadOnlyAnswerTheirErrors) {
    const uint64_t file = remoteFile("modes.txt", "abc");
    makeFolder("root", "dir");
    // The folder was made on the service; the drive can look it up only after a sync.
    sync();
    const uint64_t dir = drive->lookup("dir", StreamingDrive::rootID).id;
    EXPECT_EQ(errnoOf([&] { drive->open(dir, true, false); }), 0);
    EXPECT_EQ(errnoOf([&] { drive->open(dir, false, true); }), EISDIR);
    EXPECT_EQ(errnoOf([&] { drive->read(dir, 0, 1); }), EISDIR);
    EXPECT_EQ(errnoOf([&] { drive->setSize(file, -1); }), EINVAL);

    // Set after the file was uploaded and the folder found. In the table an expected 0 means that
    // the call goes through: reading still works, and each change is refused with EROFS.
    drive->readOnly = true;
    struct Case {
        const char* what;
        std::function<void()> call;
        int expected;
    } cases[] = {
        {"open for reading", [&] { drive->open(file, true, false); }, 0},
        {"read", [&] { drive->read(file, 0, 3); }, 0},
        {"open for writing", [&] { drive->open(file, false, true); }, EROFS},
        {"write", [&] { drive->write(file, 0, "x"); }, EROFS},
        {"set size", [&] { drive->setSize(file, 1); }, EROFS},
        {"set time", [&] { drive->setModified(file, std::chrono::system_clock::now()); }, EROFS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errnoOf(c.call), c.expected);
    }
    drive->close(file, false, false);
    drive->readOnly = false;
}

TEST_F(StagingWrite, CloseKeepingWriteChangesNothingAndTheLastCloseSnapshots) {
    const uint64_t id = remoteFile("keep.txt", "abc");
    drive->open(id, true, true);
    drive->write(id, 3, "d");
    // Without a session a snapshot stays in the outbox, where it can be counted instead of being
    // uploaded and removed.
    signOut();
    // Reading ends but writing is kept, so the edit is not finished and no snapshot may be taken
    // yet.
    drive->close(id, false, true);
    EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());
    drive->flushAll();  // open for writing: left alone
    EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());
    drive->close(id, false, false);
    EXPECT_EQ(namesIn(drive->outboxDir(), ".json").size(), 1u);
    signIn();
    ASSERT_TRUE(drive->waitForUploads(30));
    EXPECT_EQ(remoteContent("keep.txt"), "abcd");
}

// Each round ends with a last close, which takes a snapshot. If an older one were sent after a
// newer one, the service would end up with "1" or "2".
TEST_F(StagingWrite, SnapshotsOfOneFileUploadInTheOrderTaken) {
    const uint64_t id = remoteFile("order.txt", "0");
    for (const char* step : {"1", "2", "3"}) {
        drive->open(id, false, true);
        drive->write(id, 0, step);
        drive->close(id, false, false);
    }
    ASSERT_TRUE(drive->waitForUploads(30));
    EXPECT_EQ(remoteContent("order.txt"), "3");
}

// The file is never written, so it has no staging copy that could hold the new time. A shift of up
// to 1000 ms either way is ignored, and 1001 ms is applied.
TEST_F(StagingWrite, TimeChangesOfUnstagedFilesGoToTheServiceOnlyBeyondOneSecond) {
    const uint64_t id = remoteFile("time.txt", "t");
    const std::string node = *drive->nodeId(id);
    const int64_t mtime = drive->mirror()->node(node)->mtime;
    struct Case {
        int64_t shift;
        int64_t expected;
    } cases[] = {{900, mtime}, {-1000, mtime}, {1001, mtime + 1001}};
    // The shifts all count from the original time, so the one that changes it has to come last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        drive->setModified(id, hc::Clock::date(mtime + c.shift));
        EXPECT_EQ(drive->mirror()->node(node)->mtime, c.expected);
    }
}

}  // namespace
