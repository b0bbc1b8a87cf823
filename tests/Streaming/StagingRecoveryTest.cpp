// What an earlier run leaves in the staging and outbox folders, faults of the
// file layer at each step, and crashes that drop unsynced data: every edit
// that was acknowledged reaches the service.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FaultyFileSystem.h"
#include "StagingSupport.h"

using drivetest::errnoOf;
using hc::FileFault;
using hc::FileOp;
using hc::StreamingDrive;
using hc::UploadManifest;

namespace {

namespace fs = std::filesystem;

class StagingRecovery : public stagingtest::StagingTest {
  protected:
    // The only manifest in a folder.
    UploadManifest onlyManifest(const fs::path& folder) {
        auto names = namesIn(folder, ".json");
        EXPECT_EQ(names.size(), 1u);
        if (names.empty()) return {};
        return UploadManifest::read(hc::fileSystem(), folder / names[0]).value_or(UploadManifest{});
    }
};

TEST_F(StagingRecovery, EveryStateAnEarlierRunLeavesEndsWithTheLastEditUploaded) {
    struct Case {
        const char* what;
        // Runs against the first drive (signed out: nothing uploads).
        std::function<void(StreamingDrive&, uint64_t)> before;
        std::string expected;
    } cases[] = {
        {"crash after a write",
         [](StreamingDrive& d, uint64_t id) {
             d.open(id, false, true);
             d.write(id, 0, "EDIT");
         },
         "EDIT: base"},
        {"crash after the snapshot",
         [](StreamingDrive& d, uint64_t id) {
             d.open(id, false, true);
             d.write(id, 0, "SNAP");
             d.close(id, false, false);
         },
         "SNAP: base"},
        {"a write right after the snapshot",
         [](StreamingDrive& d, uint64_t id) {
             d.open(id, true, true);
             d.write(id, 0, "SNAP");
             d.close(id, true, false);
             d.open(id, true, true);
             d.write(id, 0, "MORE");
         },
         "MORE: base"},
        {"a truncation after the snapshot",
         [](StreamingDrive& d, uint64_t id) {
             d.open(id, true, true);
             d.write(id, 0, "SNAP");
             d.close(id, true, false);
             d.setSize(id, 4);
         },
         "SNAP"},
        {"a failing outbox manifest write",
         [this](StreamingDrive& d, uint64_t id) {
             auto faulty = std::make_shared<hc::FaultyFileSystem>();
             faulty->inject(FileFault(FileOp::write, ENOSPC, "outbox/.", 0, -1));
             stagingtest::UsingFiles scope(*files, faulty);
             d.open(id, false, true);
             d.write(id, 0, "FAIL");
             d.close(id, false, false);
         },
         "FAIL: base"},
        {"a crash between the clone and its manifest",
         [](StreamingDrive& d, uint64_t id) {
             d.open(id, true, true);
             d.write(id, 0, "LOST");
             d.close(id, true, false);
             for (const auto& e : fs::directory_iterator(d.outboxDir())) {
                 if (e.path().extension() == ".json") fs::remove(e.path());
             }
         },
         "LOST: base"},
        {"a crash after the staging manifest named a snapshot whose bytes never came",
         [this](StreamingDrive& d, uint64_t id) {
             d.open(id, true, true);
             d.write(id, 0, "SNAP");
             d.close(id, true, false);
             const std::vector<std::string> first = namesIn(d.outboxDir(), ".json");
             d.open(id, true, true);
             d.write(id, 0, "MORE");
             d.close(id, true, false);
             // The crash came between the staging manifest naming the second
             // snapshot and its clone: no files of it, and the manifest still
             // stamped as of the first.
             for (const auto& e : fs::directory_iterator(d.outboxDir())) {
                 const std::string json = e.path().stem().string() + ".json";
                 if (std::find(first.begin(), first.end(), json) == first.end())
                     fs::remove(e.path());
             }
             for (const std::string& json : namesIn(d.stagingDir(), ".json")) {
                 const fs::path path = d.stagingDir() / json;
                 UploadManifest m = UploadManifest::read(hc::fileSystem(), path).value();
                 ASSERT_TRUE(m.after.has_value());
                 m.snapshotFileMtimeNs.reset();
                 m.snapshotFileSize.reset();
                 m.write(hc::fileSystem(), path);
             }
         },
         "MORE: base"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "r" + std::to_string(++n) + ".txt";
        const uint64_t id = remoteFile(name, "base: base");
        drive->ensureStaging(drive->item(id), true);
        signOut();
        c.before(*drive, id);
        drive.reset();  // the process ends without closing anything

        signIn();
        drive = restart();
        recoverAndUpload(*drive);
        EXPECT_EQ(lastEdit(name), c.expected);
        EXPECT_TRUE(namesIn(drive->stagingDir(), ".data").empty());
        EXPECT_TRUE(namesIn(drive->outboxDir(), ".data").empty());
    }
}

TEST_F(StagingRecovery, AnUnchangedSnapshottedCopyIsDeletedNotSentAgain) {
    const uint64_t id = remoteFile("done.txt", "abc");
    drive->open(id, true, true);
    drive->write(id, 0, "X");
    drive->close(id, true, false);
    ASSERT_TRUE(drive->waitForUploads(30));
    const std::string node = *drive->nodeId(id);
    const int64_t version = drive->mirror()->node(node)->version;
    drive.reset();  // still open for reading: the staging pair stays

    drive = restart();
    EXPECT_EQ(namesIn(drive->stagingDir(), ".data").size(), 1u);
    recoverAndUpload(*drive);
    EXPECT_TRUE(namesIn(drive->stagingDir(), ".data").empty());
    EXPECT_TRUE(namesIn(drive->stagingDir(), ".json").empty());
    drive->engine()->sync();
    EXPECT_EQ(drive->mirror()->node(node)->version, version);
    EXPECT_EQ(remoteContent("done.txt"), "Xbc");
}

TEST_F(StagingRecovery, LeftoversAreSortedIntoUploadsDeletionsAndKeptFiles) {
    const fs::path staging = drive->stagingDir();
    const fs::path outbox = drive->outboxDir();
    auto manifest = [](const std::string& id, const std::string& name) {
        UploadManifest m;
        m.id = id;
        m.itemID = 77;
        m.parentId = "root";
        m.name = name;
        m.mtime = 1'700'000'000'000;
        return m;
    };
    // A new file that never reached the service.
    manifest("NEW", "new.txt").write(hc::fileSystem(), staging / "NEW.json");
    hctest::writeFile(staging / "NEW.data", "brand new");
    // Garbage: a manifest without data, data without manifest, an unreadable
    // manifest, a partial download.
    manifest("NODATA", "x").write(hc::fileSystem(), staging / "NODATA.json");
    hctest::writeFile(staging / "ALONE.data", "alone");
    hctest::writeFile(staging / "BAD.json", "{");
    hctest::writeFile(staging / "BAD.data", "bad");
    hctest::writeFile(staging / ".partial.tmp-1", "p");
    // A snapshot nobody names: set aside where the user finds it, never
    // left in the outbox for good.
    hctest::writeFile(outbox / "STRAY.data", "stray");
    const fs::path setAside = outbox.parent_path() / StreamingDrive::notUploadedFolder / "STRAY";

    drive->recoverStaging();
    auto moved = UploadManifest::read(hc::fileSystem(), outbox / "NEW.json");
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->itemID);
    EXPECT_FALSE(moved->recovered);  // no node: a new file
    EXPECT_TRUE(namesIn(staging, ".data").empty());
    EXPECT_TRUE(namesIn(staging, ".json").empty());
    EXPECT_FALSE(fs::exists(staging / ".partial.tmp-1"));
    EXPECT_FALSE(fs::exists(outbox / "STRAY.data"));
    EXPECT_EQ(hctest::readFile(setAside), "stray");
    EXPECT_TRUE(logged("set aside STRAY.data"));

    drive->kickOutbox();
    ASSERT_TRUE(drive->waitForUploads(30));
    EXPECT_EQ(remoteContent("new.txt"), "brand new");
    EXPECT_EQ(hctest::readFile(setAside), "stray");
}

// An edit of a synced file left in its staging copy is the file's next
// version after a restart; only a version saved elsewhere meanwhile makes
// it a conflicted copy beside the file.
TEST_F(StagingRecovery, ARecoveredEditIsTheNextVersionUnlessTheFileChangedElsewhere) {
    struct Case {
        const char* what;
        std::string name;
        bool changedElsewhere;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"unchanged on the service", "m1.txt", false, {{"m1.txt", "zbc"}}},
        {"changed on the service meanwhile",
         "m2.txt",
         true,
         {{"m2.txt", "THEIRS"},
          {"m2 (conflicted copy from " + drive->engine()->session().deviceName + ").txt",
           "zbc"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t id = remoteFile(c.name, "abc");
        drive->ensureStaging(drive->item(id), true);
        const std::string nodeId = *drive->nodeId(id);
        signOut();
        drive->open(id, false, true);
        drive->write(id, 0, "z");
        signIn();
        if (c.changedElsewhere) {
            // Another version lands on the service before the restart.
            const fs::path theirs = data.path() / "theirs";
            hctest::writeFile(theirs, "THEIRS");
            drive->engine()->upload(
                {.file = theirs, .parentId = "root", .name = c.name, .replacing = nodeId});
        }
        drive.reset();  // killed: nothing closed
        drive = restart();
        drive->recoverStaging();
        UploadManifest m = onlyManifest(drive->outboxDir());
        EXPECT_FALSE(m.recovered);
        EXPECT_TRUE(m.nodeId);
        drive->kickOutbox();
        ASSERT_TRUE(drive->waitForUploads(30));
        for (const auto& [file, bytes] : c.expected) EXPECT_EQ(remoteContent(file), bytes) << file;
        EXPECT_EQ(remoteContent(c.name.substr(0, 2) + " (recovered).txt"), "<missing>");
    }
}

// A crash after the service completed a snapshot's upload and before the
// snapshot left the outbox: the next start finds the node that holds what
// the snapshot noted it was completing, and sends nothing again (no
// conflicted copy of this disk's own version, no numbered copy of a new file).
TEST_F(StagingRecovery, ASnapshotWhoseUploadLandedBeforeACrashIsNotSentAgain) {
    struct Case {
        const char* what;
        std::string name;
        bool edit;  // a version of a file of the service, else a new file
    } cases[] = {
        {"an edit of a file of the service", "l1.txt", true},
        {"a new file", "l2.txt", false},
    };
    const fs::path outbox = drive->outboxDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadManifest m;
        m.id = "LANDED-" + c.name;
        m.parentId = "root";
        m.name = c.name;
        m.mtime = 1'700'000'000'000;
        m.createdAt = 100;
        std::optional<hc::LocalNode> before;
        if (c.edit) {
            const uint64_t id = remoteFile(c.name, "abc");
            before = drive->mirror()->node(*drive->nodeId(id));
            m.nodeId = before->id;
            m.baseContentId = before->contentId;
        }
        const fs::path data = outbox / (m.id + ".data");
        hctest::writeFile(data, "landed bytes");
        // The upload as the service completed it, the content id noted in
        // the manifest just before.
        hc::UploadRequest request{.file = data, .parentId = "root", .name = c.name};
        if (before) request.replacing = before->id;
        request.completing = [&](const std::string& contentId) {
            m.completingContentId = contentId;
        };
        const hc::LocalNode landed = drive->engine()->upload(request);
        ASSERT_TRUE(m.completingContentId);
        m.write(hc::fileSystem(), outbox / (m.id + ".json"));

        drive.reset();  // killed before the snapshot left the outbox
        drive = restart();
        recoverAndUpload(*drive);
        EXPECT_EQ(remoteContent(c.name), "landed bytes");
        const std::vector<hc::LocalNode> children = drive->mirror()->children("root");
        std::set<std::string> names;
        for (const hc::LocalNode& node : children) names.insert(node.name);
        const std::string stem = c.name.substr(0, 2);
        for (const std::string& name : names)
            EXPECT_TRUE(name.rfind(stem, 0) != 0 || name == c.name) << name;
        EXPECT_EQ(drive->mirror()->node(landed.id)->version, landed.version);
        EXPECT_TRUE(namesIn(outbox, ".json").empty());
        EXPECT_TRUE(namesIn(outbox, ".data").empty());
    }
}

TEST_F(StagingRecovery, TheRunnerUploadsOldestFirstAndDropsUnreadableManifests) {
    const fs::path outbox = drive->outboxDir();
    for (const auto& [key, createdAt, bytes] :
         {std::tuple{"C", 300, "third"}, {"A", 100, "first"}, {"B", 200, "second"}}) {
        UploadManifest m;
        m.id = key;
        m.parentId = "root";
        m.name = "same.txt";
        m.mtime = 1'700'000'000'000;
        m.createdAt = createdAt;
        m.write(hc::fileSystem(), outbox / (std::string(key) + ".json"));
        hctest::writeFile(outbox / (std::string(key) + ".data"), bytes);
    }
    hctest::writeFile(outbox / "BAD.json", "not json");
    hctest::writeFile(outbox / "BAD.data", "kept");

    drive->kickOutbox();
    ASSERT_TRUE(drive->waitForUploads(30));
    // Each arrived as a new file: the first keeps the name, the later ones
    // are numbered in the order they were sent.
    EXPECT_EQ(remoteContent("same.txt"), "first");
    EXPECT_EQ(remoteContent("same 2.txt"), "second");
    EXPECT_EQ(remoteContent("same 3.txt"), "third");
    EXPECT_FALSE(fs::exists(outbox / "BAD.json"));
    EXPECT_TRUE(fs::exists(outbox / "BAD.data"));
}

TEST_F(StagingRecovery, FaultsAtEachStepEndInAnErrorOrALaterTryAndLoseNothing) {
    struct Case {
        const char* what;
        FileFault fault;
        // The writer's errno (0: the write is acknowledged).
        int writeError;
        // Whether the fault is met at the snapshot, the recovery or neither.
        enum { none, snapshot, recovery } laterTry;
    } cases[] = {
        {"staging write, full disk", FileFault(FileOp::write, ENOSPC, "staging/"), ENOSPC,
         Case::none},
        {"staging write, I/O error", FileFault(FileOp::write, EIO, "staging/"), EIO, Case::none},
        {"staging manifest, full disk", FileFault(FileOp::write, ENOSPC, "staging/."), ENOSPC,
         Case::none},
        {"staging manifest, I/O error", FileFault(FileOp::fsync, EIO, "staging/."), EIO,
         Case::none},
        {"clone, full disk", FileFault(FileOp::clone, ENOSPC), 0, Case::snapshot},
        {"clone, I/O error", FileFault(FileOp::clone, EIO), 0, Case::snapshot},
        {"outbox manifest, full disk", FileFault(FileOp::write, ENOSPC, "outbox/."), 0,
         Case::snapshot},
        {"outbox manifest, I/O error", FileFault(FileOp::fsync, EIO, "outbox/."), 0,
         Case::snapshot},
        {"recovery move, full disk", FileFault(FileOp::rename, ENOSPC, "staging/"), 0,
         Case::recovery},
        {"recovery move, I/O error", FileFault(FileOp::rename, EIO, "staging/"), 0, Case::recovery},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(++n) + ".txt";
        const uint64_t id = remoteFile(name, "....");
        auto faulty = std::make_shared<hc::FaultyFileSystem>();
        stagingtest::UsingFiles scope(*files, faulty);
        drive->open(id, false, true);
        if (c.laterTry != Case::recovery) faulty->inject(c.fault);

        EXPECT_EQ(errnoOf([&] { drive->write(id, 0, "ab"); }), c.writeError);
        if (c.writeError) {
            // Refused, not half-done: the writer tries again.
            EXPECT_TRUE(namesIn(drive->stagingDir(), ".data").size() <= 1u);
            faulty->clearFaults();
            ASSERT_EQ(drive->write(id, 0, "ab"), 2);
        }
        if (c.laterTry == Case::recovery) {
            drive.reset();
            drive = restart();
            faulty->inject(c.fault);
            drive->recoverStaging();
            EXPECT_EQ(namesIn(drive->stagingDir(), ".data").size(), 1u);
            EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());
            faulty->clearFaults();
            drive->recoverStaging();
        } else {
            drive->close(id, false, false);
        }
        if (c.laterTry == Case::snapshot) {
            EXPECT_TRUE(logged("couldn't snapshot " + name + " for upload"));
            EXPECT_TRUE(namesIn(drive->outboxDir(), ".data").empty());
            faulty->clearFaults();
            drive->flushAll();
        }
        drive->kickOutbox();
        ASSERT_TRUE(drive->waitForUploads(30));
        EXPECT_EQ(lastEdit(name), "ab..");
    }
}

TEST_F(StagingRecovery, ACrashKeepsWhatWasSyncedOrSnapshotted) {
    struct Case {
        const char* what;
        std::function<void(StreamingDrive&, uint64_t)> steps;
        std::string expected;
    } cases[] = {
        {"synced, then an unsynced write",
         [](StreamingDrive& d, uint64_t id) {
             d.open(id, false, true);
             d.write(id, 0, "SYNC");
             d.fsync(id);
             d.write(id, 4, "lost");
         },
         "SYNC-----"},
        {"snapshotted, then an unsynced write",
         [](StreamingDrive& d, uint64_t id) {
             d.open(id, true, true);
             d.write(id, 0, "SNAP");
             d.close(id, true, false);
             d.write(id, 4, "lost");
         },
         "SNAP-----"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "c" + std::to_string(++n) + ".txt";
        const uint64_t id = remoteFile(name, "---------");
        drive->ensureStaging(drive->item(id), true);
        signOut();
        {
            auto faulty = std::make_shared<hc::FaultyFileSystem>();
            stagingtest::UsingFiles scope(*files, faulty);
            c.steps(*drive, id);
            // The crash comes after every task of the drive has ended (an
            // upload a close started fails: signed out); what they leave in
            // the outbox is what a crash leaves.
            drive->stop();
            drive.reset();
            faulty->crash();
        }
        signIn();
        drive = restart();
        recoverAndUpload(*drive);
        EXPECT_EQ(lastEdit(name), c.expected);
    }
}

}  // namespace
