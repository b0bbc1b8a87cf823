// Uploading outbox snapshots against the development service in test mode:
// what each upload becomes, what a failure leaves behind, and how the item
// follows the node its bytes went to.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FaultyFileSystem.h"
#include "Platform/HCNotify.h"
#include "StagingSupport.h"
#include "Support/UUID.h"
#include "common/DevServerControl.h"

using hc::LocalNode;
using hc::StreamingDrive;
using hc::UploadManifest;

namespace {

namespace fs = std::filesystem;

constexpr const char* kDevice = "Desk";

class Snapshots : public stagingtest::StagingTest {
  protected:
    static void SetUpTestSuite() { startService({.extraArgs = {"--test-mode"}}); }

    void SetUp() override {
        StagingTest::SetUp();
        freshAccount();
    }

    // A new account for the drive (its mirror starts over), with a device
    // name of its own.
    void freshAccount() {
        account = enginetest::newAccount(baseURL());
        hc::StoredSession session = account.session(baseURL());
        session.deviceName = kDevice;
        storeSession(session);
        other_.reset();
    }

    void TearDown() override {
        control().clearFaults();
        StagingTest::TearDown();
        // No line any drive logged holds a signed address's query string.
        for (const std::string& line : logLines()) {
            EXPECT_EQ(line.find("sig="), std::string::npos) << line;
            EXPECT_EQ(line.find("expires="), std::string::npos) << line;
        }
    }

    static hctest::DevServerControl control() { return hctest::DevServerControl(baseURL()); }

    // Another device of the account with a data folder of its own.
    enginetest::Drive& other() {
        if (!other_) {
            other_ = std::make_unique<enginetest::Drive>(
                enginetest::anotherDevice(baseURL(), account).session(baseURL()));
        }
        return *other_;
    }

    // A snapshot in the outbox as the drive would leave it, taken at `createdAt`.
    UploadManifest snapshot(UploadManifest m, const std::string& bytes, int64_t createdAt = 0) {
        if (m.id.empty()) m.id = hc::makeUUID();
        m.mtime = 1'700'000'000'000;
        m.createdAt = createdAt ? createdAt : hc::Clock::nowMs();
        hctest::writeFile(drive->outboxDir() / (m.id + ".data"), bytes);
        m.write(hc::fileSystem(), drive->outboxDir() / (m.id + ".json"));
        return m;
    }
    // A snapshot of an edit of `node` that started from its current content.
    UploadManifest editOf(const LocalNode& node, const std::string& bytes,
                          std::optional<bool> recovered = std::nullopt) {
        return snapshot({.parentId = node.parentId.value_or("root"),
                         .name = node.name,
                         .nodeId = node.id,
                         .baseContentId = node.contentId,
                         .recovered = recovered},
                        bytes);
    }
    // The other device stores new content in `node`.
    void changeElsewhere(const LocalNode& node, const std::string& bytes) {
        const fs::path theirs = data / ("theirs-" + node.id);
        hctest::writeFile(theirs, bytes);
        other().engine->sync();
        other().engine->upload({.file = theirs,
                                .parentId = node.parentId.value_or("root"),
                                .name = node.name,
                                .replacing = node.id});
    }
    bool inOutbox(const UploadManifest& m) {
        return fs::exists(drive->outboxDir() / (m.id + ".data")) &&
               fs::exists(drive->outboxDir() / (m.id + ".json"));
    }

    // The live node named `name` in `parentId` as the service has it now.
    std::optional<LocalNode> remote(const std::string& parentId, const std::string& name) {
        sync();
        return drive->remoteChild(parentId, name);
    }
    std::string contentOf(const LocalNode& node) {
        const fs::path into = data / ("content-" + node.id);
        fs::remove(into);
        drive->engine()->download(node, into);
        return hctest::readFile(into);
    }
    // The names of the live children of a folder, sorted.
    std::vector<std::string> namesUnder(const std::string& parentId) {
        sync();
        std::vector<std::string> names;
        for (const LocalNode& node : drive->mirror()->children(parentId))
            names.push_back(node.name);
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::unique_ptr<enginetest::Drive> other_;
};

// What one snapshot becomes, for each state the service may be in.
TEST_F(Snapshots, EachStateOfTheNodeGivesItsUpload) {
    struct Case {
        const char* what;
        // Shapes the service and answers the snapshot to upload.
        std::function<UploadManifest()> arrange;
        // The root's names afterwards, and the content of some of them.
        std::vector<std::string> names;
        std::vector<std::pair<std::string, std::string>> contents;
    } cases[] = {
        {"a new file",
         [this] { return snapshot({.parentId = "root", .name = "new.txt"}, "NEW"); },
         {"new.txt"},
         {{"new.txt", "NEW"}}},
        {"a new version of a live node",
         [this] { return editOf(uploadFile("root", "live.txt", "old"), "EDITED"); },
         {"live.txt"},
         {{"live.txt", "EDITED"}}},
        {"a node changed on another device since the edit began",
         [this] {
             LocalNode node = uploadFile("root", "Budget.xlsx", "v1");
             changeElsewhere(node, "THEIRS");
             return editOf(node, "MINE");
         },
         {"Budget (conflicted copy from Desk).xlsx", "Budget.xlsx"},
         {{"Budget.xlsx", "THEIRS"}, {"Budget (conflicted copy from Desk).xlsx", "MINE"}}},
        {"a node trashed on another device",
         [this] {
             LocalNode node = uploadFile("root", "trashed.txt", "v1");
             other().engine->sync();
             other().engine->trash(node.id);
             return editOf(node, "RESTORED");
         },
         {"trashed.txt"},
         {{"trashed.txt", "RESTORED"}}},
        {"a node trashed and changed on another device",
         [this] {
             LocalNode node = uploadFile("root", "both.txt", "v1");
             changeElsewhere(node, "THEIRS");
             other().engine->trash(node.id);
             return editOf(node, "MINE");
         },
         {"both (conflicted copy from Desk).txt", "both.txt"},
         {{"both.txt", "THEIRS"}, {"both (conflicted copy from Desk).txt", "MINE"}}},
        {"a node deleted for good on another device",
         [this] {
             LocalNode node = uploadFile("root", "Notes.txt", "v1");
             other().engine->sync();
             other().engine->trash(node.id);
             other().engine->purge(node.id);
             return editOf(node, "RESCUED");
         },
         {"Notes (recovered).txt"},
         {{"Notes (recovered).txt", "RESCUED"}}},
        {"a node the mirror never heard of",
         [this] {
             return snapshot({.parentId = "root", .name = "vanished.txt", .nodeId = "no-such-node"},
                             "AGAIN");
         },
         {"vanished.txt"},
         {{"vanished.txt", "AGAIN"}}},
        {"bytes rescued after a restart, beside a live node",
         [this] {
             uploadFile("root", "Report (recovered).txt", "an earlier rescue");
             return editOf(uploadFile("root", "Report.txt", "v1"), "RESCUED", true);
         },
         {"Report (recovered) 2.txt", "Report (recovered).txt", "Report.txt"},
         {{"Report.txt", "v1"}, {"Report (recovered) 2.txt", "RESCUED"}}},
        {"bytes rescued after a restart, whose folder was trashed",
         [this] {
             hc::RemoteNode folder = makeFolder("root", "Old");
             LocalNode node = uploadFile(folder.id, "Memo.txt", "v1");
             other().engine->sync();
             other().engine->trash(folder.id);
             sync();
             return editOf(node, "RESCUED", true);
         },
         {"Memo (recovered).txt"},
         {{"Memo (recovered).txt", "RESCUED"}}},
        {"a new file whose folder was trashed",
         [this] {
             hc::RemoteNode folder = makeFolder("root", "Gone");
             other().engine->sync();
             other().engine->trash(folder.id);
             sync();
             return snapshot({.parentId = folder.id, .name = "orphan.txt"}, "ORPHAN");
         },
         {"orphan.txt"},
         {{"orphan.txt", "ORPHAN"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshAccount();
        const UploadManifest m = c.arrange();
        drive->upload(m, false);
        EXPECT_FALSE(fs::exists(drive->outboxDir() / (m.id + ".data")));
        EXPECT_FALSE(fs::exists(drive->outboxDir() / (m.id + ".json")));
        EXPECT_EQ(namesUnder("root"), c.names);
        for (const auto& [name, bytes] : c.contents) {
            std::optional<LocalNode> node = remote("root", name);
            ASSERT_TRUE(node) << name;
            EXPECT_EQ(contentOf(*node), bytes) << name;
        }
    }
}

TEST_F(Snapshots, AFolderTheServiceDoesNotKnowSendsTheSnapshotToTheRootNextTime) {
    const UploadManifest m = snapshot({.parentId = "no-such-folder", .name = "lost.txt"}, "LOST");
    drive->upload(m, false);
    ASSERT_TRUE(inOutbox(m));
    std::optional<UploadManifest> kept =
        UploadManifest::read(hc::fileSystem(), drive->outboxDir() / (m.id + ".json"));
    ASSERT_TRUE(kept);
    UploadManifest expected = m;
    expected.parentId = "root";
    EXPECT_EQ(*kept, expected);

    // Already aimed at the root: a 404 keeps it as it is, for the next run.
    control().script({.path = "/v1/uploads", .method = "POST", .status = 404});
    drive->upload(*kept, false);
    EXPECT_TRUE(inOutbox(*kept));
    EXPECT_EQ(UploadManifest::read(hc::fileSystem(), drive->outboxDir() / (m.id + ".json")),
              expected);

    drive->upload(*kept, false);
    EXPECT_FALSE(inOutbox(*kept));
    std::optional<LocalNode> node = remote("root", "lost.txt");
    ASSERT_TRUE(node);
    EXPECT_EQ(contentOf(*node), "LOST");
}

TEST_F(Snapshots, PassingFailuresKeepTheSnapshotForALaterAttempt) {
    struct Case {
        const char* what;
        hctest::ScriptedFault fault;
    } cases[] = {
        {"401", {.path = "/v1/uploads", .method = "POST", .times = 1, .status = 401}},
        {"409", {.path = "/v1/uploads", .method = "POST", .times = 1, .status = 409}},
        // Each of these faults outlasts any retries the engine makes.
        {"429", {.path = "/v1/uploads", .method = "POST", .times = 8, .status = 429}},
        {"503", {.path = "/v1/uploads", .method = "POST", .times = 8, .status = 503}},
        {"dropped connection",
         {.path = "/v1/uploads", .method = "POST", .times = 8, .dropAfter = 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshAccount();
        // A new version: a new file would take the next free name on a 409.
        const std::string name = std::string("kept ") + c.what + ".txt";
        const UploadManifest m = editOf(uploadFile("root", name, "OLD"), "KEPT");
        control().script(c.fault);
        drive->upload(m, false);
        control().clearFaults();
        EXPECT_TRUE(inOutbox(m));
        EXPECT_EQ(UploadManifest::read(hc::fileSystem(), drive->outboxDir() / (m.id + ".json")), m);
        EXPECT_EQ(contentOf(*remote("root", name)), "OLD");
        EXPECT_TRUE(logged("upload of " + name + " failed: "));

        drive->upload(m, false);
        EXPECT_FALSE(inOutbox(m));
        EXPECT_EQ(namesUnder("root").size(), 1u);
        EXPECT_EQ(contentOf(*remote("root", name)), "KEPT");
    }
}

// Snapshots the outbox runner holds back after failed uploads: one that
// failed because the service was away goes at the run after the service's
// first good answer, not after its pause; one the service refused itself
// waits out its pause; and a held-back snapshot dropped meanwhile takes its
// pause with it. The clock never moves: a pause ends only by those rules.
TEST_F(Snapshots, ARetryPauseEndsAtTheServicesFirstGoodAnswerAndGoesWithItsSnapshot) {
    const LocalNode away = uploadFile("root", "away.txt", "OLD");
    const LocalNode refused = uploadFile("root", "refused.txt", "OLD");
    const UploadManifest awayEdit = editOf(away, "AWAY");
    const UploadManifest refusedEdit = editOf(refused, "REFUSED");
    struct Failing {
        const UploadManifest& edit;
        hctest::ScriptedFault fault;
    } failing[] = {
        {awayEdit, {.path = "/v1/uploads", .method = "POST", .times = 1'000'000, .status = 503}},
        {refusedEdit, {.path = "/v1/uploads", .method = "POST", .times = 1'000'000, .status = 409}},
    };
    for (const Failing& f : failing) {
        control().script(f.fault);
        // Twice in a row: held back from then on.
        drive->upload(f.edit, false);
        drive->upload(f.edit, false);
        control().clearFaults();
    }
    ASSERT_EQ(drive->pausedUploads(), 2u);

    // The background pass's look at the change feed is answered; the runner
    // it starts takes the snapshot held back while the service was away.
    drive->runBackgroundPass();
    EXPECT_TRUE(hctest::waitUntil([&] { return !inOutbox(awayEdit); }));
    EXPECT_EQ(contentOf(*remote("root", "away.txt")), "AWAY");
    EXPECT_TRUE(inOutbox(refusedEdit));
    EXPECT_EQ(drive->pausedUploads(), 1u);

    // A newer save of the refused file goes up and drops the older snapshot.
    drive->upload(editOf(refused, "NEWER"), false);
    EXPECT_FALSE(inOutbox(refusedEdit));
    EXPECT_EQ(contentOf(*remote("root", "refused.txt")), "NEWER");
    EXPECT_TRUE(hctest::waitUntil([&] {
        drive->kickOutbox();
        return drive->pausedUploads() == 0;
    }));
}

// The service completed an upload that the drive could not record: every
// answer of the completion was lost and the change feed could not be read,
// also once the note of the completion could not be written (a full data
// folder). The next attempt, while the feed still fails, leaves the snapshot
// waiting; the one after finds the node the session made and takes it. The
// bytes go up in one session, to one node, with no copy beside it.
TEST_F(Snapshots, ACompletionTheDriveCouldNotRecordIsAdoptedNeverSentAgain) {
    struct Case {
        const char* what;
        bool version;    // an edit of a file of the service; else a new file
        bool noteFails;  // the outbox manifest can't be written in the first attempt
    } cases[] = {
        {"a new file", false, false},
        {"a new version", true, false},
        {"a new file whose note fails", false, true},
        {"a new version whose note fails", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshAccount();
        const std::string name = std::string(c.what) + ".txt";
        const UploadManifest m = c.version ? editOf(uploadFile("root", name, "OLD"), "NEW")
                                           : snapshot({.parentId = "root", .name = name}, "NEW");
        control().clearRequests();
        const auto sessionsStarted = [&] {
            int count = 0;
            for (const auto& r : control().requests())
                if (r.value("method", "") == "POST" && r.value("target", "") == "/v1/uploads")
                    ++count;
            return count;
        };
        control().script({
            {.path = "/v1/uploads/[^/]+/complete", .method = "POST", .times = 8, .dropAfter = 0},
            {.path = "/v1/changes", .method = "GET", .times = 1'000'000, .status = 503},
        });
        {
            auto faulty = std::make_shared<hc::FaultyFileSystem>();
            if (c.noteFails)
                faulty->inject(hc::FileFault(hc::FileOp::write, ENOSPC, m.id + ".json", 0, -1));
            stagingtest::UsingFiles scope(*files, faulty);
            drive->upload(m, false);
            if (c.noteFails) {
                EXPECT_GT(faulty->faultsHit(), 0);
            }
        }
        EXPECT_TRUE(inOutbox(m));

        // The feed still fails: nothing tells whether the session made a node.
        const auto again = [&] {
            std::optional<UploadManifest> now =
                UploadManifest::read(hc::fileSystem(), drive->outboxDir() / (m.id + ".json"));
            ASSERT_TRUE(now);
            drive->upload(*now, false);
        };
        again();
        EXPECT_TRUE(inOutbox(m));
        EXPECT_EQ(sessionsStarted(), 1);

        control().clearFaults();
        again();
        EXPECT_FALSE(inOutbox(m));
        EXPECT_EQ(sessionsStarted(), 1);
        EXPECT_EQ(namesUnder("root"), std::vector<std::string>{name});
        EXPECT_EQ(contentOf(*remote("root", name)), "NEW");
    }
}

TEST_F(Snapshots, ARefusalSetsTheBytesAsideAndTellsTheUser) {
    std::atomic<int> toasts = 0;
    hc::ScopedObserver observer(hc::HCNotify::toast, [&] { ++toasts; });
    struct Case {
        const char* what;
        int status;
        std::string name;
        std::string setAside;  // the name after the id and a space
    } cases[] = {
        {"too large", 413, "Movie.mov", "Movie.mov"},
        {"forbidden", 403, "Plan.txt", "Plan.txt"},
        {"a name that is no file name here", 403, "a/b.txt", "a:b.txt"},
    };
    // The usual umask, which leaves new folders open to all readers.
    const mode_t oldMask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = toasts;
        const UploadManifest m = snapshot({.parentId = "root", .name = c.name}, "REFUSED");
        control().script({.path = "/v1/uploads",
                          .method = "POST",
                          .status = c.status,
                          .message = "Not this one."});
        drive->upload(m, false);

        EXPECT_FALSE(fs::exists(drive->outboxDir() / (m.id + ".data")));
        EXPECT_FALSE(fs::exists(drive->outboxDir() / (m.id + ".json")));
        const fs::path aside = data / "fs" / "not uploaded" / (m.id + " " + c.setAside);
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(hctest::readFile(aside), "REFUSED");
        // Set aside in a folder of the data folder that is still the owner's alone.
        struct stat st {};
        ASSERT_EQ(stat(aside.parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(drive->mirror()->meta("toast"),
                  "\u201C" + c.name + "\u201D couldn't upload: Not this one.");
        for (int i = 0; i < 250 && toasts == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GT(toasts, before);
    }
    umask(oldMask);
}

TEST_F(Snapshots, AnUploadDropsTheOlderSnapshotsOfTheSameFileOnly) {
    LocalNode node = uploadFile("root", "draft.txt", "v0");
    const UploadManifest base{.parentId = "root",
                              .name = "draft.txt",
                              .nodeId = node.id,
                              .baseContentId = node.contentId};
    const int64_t now = hc::Clock::nowMs();
    const UploadManifest t1 = snapshot(base, "T1", now - 3000);
    UploadManifest ofItem = base;
    ofItem.itemID = 77;
    const UploadManifest t2 = snapshot(ofItem, "T2", now - 2000);
    // Of the same item, taken while it was a new file under another name
    // (its upload failed and kept it).
    const UploadManifest whileNew =
        snapshot({.itemID = 77, .parentId = "root", .name = "Untitled.txt"}, "T0", now - 4000);
    const UploadManifest ofOtherItem =
        snapshot({.itemID = 78, .parentId = "root", .name = "Untitled 2.txt"}, "U0", now - 4000);
    const UploadManifest t3 = snapshot(base, "T3", now - 1000);
    // New files: the same name in another case is the same file; another
    // folder is another file.
    const UploadManifest photo =
        snapshot({.parentId = "root", .name = "Photo.JPG"}, "P1", now - 3000);
    const UploadManifest photoLater =
        snapshot({.parentId = "root", .name = "photo.jpg"}, "P2", now - 2000);
    const UploadManifest elsewhere = snapshot(
        {.parentId = makeFolder("root", "Other").id, .name = "photo.jpg"}, "P0", now - 3000);

    drive->upload(t2, false);
    drive->upload(photoLater, false);

    struct Case {
        const char* what;
        const UploadManifest& m;
        bool kept;
    } cases[] = {
        {"older snapshot of the node", t1, false},
        {"older snapshot of the item, taken while it was new", whileNew, false},
        {"older snapshot of another item", ofOtherItem, true},
        {"newer snapshot of the node", t3, true},
        {"older new file, name differing in case", photo, false},
        {"new file in another folder", elsewhere, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inOutbox(c.m), c.kept);
        EXPECT_EQ(fs::exists(drive->outboxDir() / (c.m.id + ".data")), c.kept);
    }
    EXPECT_TRUE(logged("dropped an older snapshot of draft.txt: a newer one already uploaded"));
    EXPECT_TRUE(logged("dropped an older snapshot of Photo.JPG: a newer one already uploaded"));
    EXPECT_EQ(contentOf(*remote("root", "draft.txt")), "T2");
}

TEST_F(Snapshots, SnapshotsWithNothingToUploadAreSettledAtOnce) {
    struct Case {
        const char* what;
        // Prepares the snapshot of the item.
        std::function<void(const UploadManifest&, StreamingDrive::Item&)> arrange;
    } cases[] = {
        {"its bytes never reached the outbox",
         [this](const UploadManifest& m, StreamingDrive::Item&) {
             fs::remove(drive->outboxDir() / (m.id + ".data"));
         }},
        {"the file was deleted on the disk since",
         [](const UploadManifest&, StreamingDrive::Item& item) { item.markRemoved(); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "settled" + std::to_string(++n) + ".txt";
        const uint64_t id = remoteFile(name, "v0");
        std::shared_ptr<StreamingDrive::Item> item = drive->item(id);
        UploadManifest m = editOf(*remote("root", name), "NEVER");
        m.itemID = id;
        c.arrange(m, *item);
        item->queuedUploads = 1;
        drive->upload(m, true);
        EXPECT_FALSE(fs::exists(drive->outboxDir() / (m.id + ".data")));
        EXPECT_FALSE(fs::exists(drive->outboxDir() / (m.id + ".json")));
        EXPECT_EQ(item->queuedUploads, 0);
        EXPECT_EQ(contentOf(*remote("root", name)), "v0");
    }
}

TEST_F(Snapshots, TwoCallsForOneSnapshotUploadItOnce) {
    const uint64_t id = remoteFile("once.txt", "v0");
    std::shared_ptr<StreamingDrive::Item> item = drive->item(id);
    UploadManifest m = editOf(*remote("root", "once.txt"), "ONCE");
    m.itemID = id;
    item->queuedUploads = 2;
    const int64_t version = drive->mirror()->node(*drive->nodeId(id))->version;
    control().script({.path = "/v1/uploads", .method = "POST", .delayMs = 1000});
    std::thread first([&] { drive->upload(m, true); });
    // The first call's upload is held at the service.
    ASSERT_TRUE(hctest::waitUntil([&] { return control().pendingFaults().empty(); }));
    // The second call finds the snapshot claimed: it only gives up its count.
    drive->upload(m, true);
    EXPECT_TRUE(inOutbox(m));
    first.join();

    EXPECT_EQ(item->queuedUploads, 0);
    EXPECT_FALSE(inOutbox(m));
    EXPECT_EQ(contentOf(*remote("root", "once.txt")), "ONCE");
    EXPECT_EQ(drive->mirror()->node(*drive->nodeId(id))->version, version + 1);
}

TEST_F(Snapshots, AFileDeletedOnTheDiskWhileItUploadsEndsInTheTrash) {
    const uint64_t id = remoteFile("doomed.txt", "v0");
    const std::string nodeId = *drive->nodeId(id);
    control().script({.path = "/v1/uploads", .method = "POST", .delayMs = 1000});
    save(id, "LAST WORDS");
    ASSERT_TRUE(hctest::waitUntil([&] { return control().pendingFaults().empty(); }));
    // What removing the file through the disk does to its item.
    drive->item(id)->markRemoved();
    ASSERT_TRUE(drive->waitForUploads(30));

    sync();
    std::optional<LocalNode> node = drive->mirror()->node(nodeId);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->isDeleted());
    EXPECT_TRUE(namesUnder("root").empty());
}

// Deleted on the disk while its upload's first look at the service waits:
// the node stays in Recently Deleted and is never brought back for the
// version, since a crash before it went again would leave the file back at
// its name (here a refused trash stands for that crash).
TEST_F(Snapshots, AFileDeletedBeforeItsUploadLooksAtTheServiceStaysDeleted) {
    const uint64_t id = remoteFile("gone.txt", "v0");
    const std::string nodeId = *drive->nodeId(id);
    const int64_t version = drive->mirror()->node(nodeId)->version;
    control().script({.path = "/v1/changes", .method = "GET", .delayMs = 1500});
    save(id, "LATER");
    ASSERT_TRUE(hctest::waitUntil([&] { return control().pendingFaults().empty(); }));
    drive->remove(id, "gone.txt", StreamingDrive::rootID);
    control().script({.path = "/v1/nodes/.*", .method = "DELETE", .times = 3, .status = 500});
    ASSERT_TRUE(drive->waitForUploads(30));

    EXPECT_TRUE(namesUnder("root").empty());
    std::optional<LocalNode> node = drive->mirror()->node(nodeId);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->isDeleted());
    EXPECT_EQ(node->version, version);
    EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());
}

// Holds the first snapshot's copy into the outbox until the test lets it go,
// and shows each manifest that lands in the outbox to `landed`.
class HeldSnapshot : public stagingtest::ForwardingFileSystem {
  public:
    HeldSnapshot(fs::path outbox, std::function<void(const fs::path&)> landed)
        : outbox_(std::move(outbox)), landed_(std::move(landed)) {}

    void clone(int from, int to) override {
        if (!held.exchange(true)) hctest::waitUntil([&] { return let.load(); }, std::chrono::seconds(60));
        ForwardingFileSystem::clone(from, to);
    }
    void rename(const fs::path& from, const fs::path& to) override {
        ForwardingFileSystem::rename(from, to);
        if (to.parent_path() == outbox_ && to.extension() == ".json") landed_(to);
    }

    std::atomic<bool> held{false};
    std::atomic<bool> let{false};

  private:
    const fs::path outbox_;
    const std::function<void(const fs::path&)> landed_;
};

// The manifests of item `id` that contradict a change answered on the disk:
// what a kill at that moment would leave.
class Contradicting {
  public:
    Contradicting(uint64_t id, std::function<bool(const UploadManifest&)> contradicts)
        : id_(id), contradicts_(std::move(contradicts)) {}

    void check(const fs::path& json) {
        std::optional<UploadManifest> m = UploadManifest::read(hc::fileSystem(), json);
        if (m && m->itemID == id_ && contradicts_(*m)) {
            std::lock_guard guard(mutex_);
            names_.push_back(m->name);
        }
    }
    void checkAll(const fs::path& outbox) {
        for (const auto& entry : fs::directory_iterator(outbox)) {
            if (entry.path().extension() == ".json") check(entry.path());
        }
    }
    std::vector<std::string> names() {
        std::lock_guard guard(mutex_);
        return names_;
    }

  private:
    const uint64_t id_;
    const std::function<bool(const UploadManifest&)> contradicts_;
    std::mutex mutex_;
    std::vector<std::string> names_;
};

// A removal or rename answered while a snapshot of the file is being taken
// is in that snapshot's manifest by the time it is answered: a crash right
// after the answer finds no manifest that would bring the file back, or
// back at its old name.
TEST_F(Snapshots, AChangeAnsweredWhileTheFileIsSnapshottedIsInItsManifest) {
    struct Case {
        const char* what;
        // The file stays open for writing, and a sync of the disk takes the
        // snapshot, rather than its close.
        bool keptOpen;
        std::function<void(uint64_t id, const std::string& name)> change;
        // Whether a manifest of the file contradicts the answered change.
        std::function<bool(const UploadManifest&)> contradicts;
    };
    const std::vector<Case> cases = {
        {"removed after its close", false,
         [&](uint64_t id, const std::string& name) {
             drive->remove(id, name, StreamingDrive::rootID);
         },
         [](const UploadManifest& m) { return !m.withdrawn.value_or(false); }},
        {"renamed while open, during a sync", true,
         [&](uint64_t id, const std::string& name) {
             drive->rename(id, StreamingDrive::rootID, name, "moved-" + name,
                           StreamingDrive::rootID);
         },
         [](const UploadManifest& m) { return m.name.rfind("moved-", 0) != 0; }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string name = "held-" + std::to_string(i) + ".txt";
        const uint64_t id = drive->createFile(name, StreamingDrive::rootID).id;
        drive->open(id, true, true);
        drive->write(id, 0, "acknowledged bytes");

        std::atomic<bool> answered{false};
        Contradicting contradicting(id, c.contradicts);
        // What a kill at each manifest's landing would leave, once the
        // change was answered.
        const auto check = [&](const fs::path& json) {
            if (answered) contradicting.check(json);
        };
        auto held = std::make_shared<HeldSnapshot>(drive->outboxDir(), check);
        std::thread snapshot;
        std::thread change;
        {
            stagingtest::UsingFiles using_(*files, held);
            snapshot = std::thread([&] {
                if (c.keptOpen) {
                    drive->synchronize();
                } else {
                    drive->close(id, false, false);
                }
            });
            ASSERT_TRUE(hctest::waitUntil([&] { return held->held.load(); }));
            change = std::thread([&] {
                c.change(id, name);
                answered = true;
            });
            // The change either waits for the snapshot or was answered
            // without it.
            EXPECT_TRUE(hctest::waitUntil([&] {
                return answered || drive->item(id)->snapshotting.waiterCount() == 1;
            }));
            held->let = true;
            snapshot.join();
            change.join();
        }
        contradicting.checkAll(drive->outboxDir());
        EXPECT_TRUE(contradicting.names().empty())
            << ::testing::PrintToString(contradicting.names());
        if (c.keptOpen) drive->close(id, false, false);
        ASSERT_TRUE(drive->waitForUploads(30));
    }
}

// An upload that fails notes what the next attempt needs in its manifest. A
// removal or rename answered while it failed is in that manifest all the
// same: a crash right after finds no snapshot that would bring the file
// back, or back at its old name.
TEST_F(Snapshots, AChangeAnsweredAsAnUploadFailsStaysInItsManifest) {
    struct Case {
        const char* what;
        std::function<void(uint64_t id, const std::string& name, uint64_t folder)> change;
        std::function<bool(const UploadManifest&)> contradicts;
    };
    const std::vector<Case> cases = {
        {"removed",
         [&](uint64_t id, const std::string& name, uint64_t folder) {
             drive->remove(id, name, folder);
         },
         [](const UploadManifest& m) { return !m.withdrawn.value_or(false); }},
        {"renamed",
         [&](uint64_t id, const std::string& name, uint64_t folder) {
             drive->rename(id, folder, name, "moved-" + name, folder);
         },
         [](const UploadManifest& m) { return m.name.rfind("moved-", 0) != 0; }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // In a folder: a failed attempt's note changes the manifest's folder.
        const std::string folderName = "failing-" + std::to_string(i);
        const hc::RemoteNode folderNode = makeFolder("root", folderName);
        const std::string name = "edited.txt";
        uploadFile(folderNode.id, name, "v1");
        sync();
        const uint64_t folder = drive->lookup(folderName, StreamingDrive::rootID).id;
        const uint64_t id = drive->lookup(name, folder).id;

        std::atomic<bool> answered{false};
        std::atomic<int> landedSince{0};
        Contradicting contradicting(id, c.contradicts);
        // Every manifest written once the change was answered.
        auto layer = std::make_shared<HeldSnapshot>(drive->outboxDir(), [&](const fs::path& json) {
            if (!answered) return;
            contradicting.check(json);
            ++landedSince;
        });
        layer->let = true;
        stagingtest::UsingFiles using_(*files, layer);

        // The change is made the moment the failure is known, before the
        // upload notes it.
        control().script({.path = "/v1/uploads", .method = "POST", .status = 404});
        std::atomic<bool> changing{false};
        drive->setLog([&](const std::string& line) {
            if (line.find("upload of " + name + " failed") == std::string::npos) return;
            if (changing.exchange(true)) return;
            c.change(id, name, folder);
            answered = true;
        });
        drive->open(id, true, true);
        drive->write(id, 0, "acknowledged edit");
        drive->close(id, false, false);

        ASSERT_TRUE(hctest::waitUntil([&] { return landedSince > 0; }));
        drive->setLog({});
        contradicting.checkAll(drive->outboxDir());
        EXPECT_TRUE(contradicting.names().empty())
            << ::testing::PrintToString(contradicting.names());
        ASSERT_TRUE(drive->waitForUploads(30));
    }
}

// A failed upload keeps its snapshot in the outbox, while the file's copy
// goes once the file is removed. A removal that reaches the outbox only after
// that still withdraws the snapshot: a crash right after must not bring the
// file back.
TEST_F(Snapshots, ARemovalThatWaitsWhileAFailedUploadEndsWithdrawsItsSnapshot) {
    const std::string name = "failing.txt";
    const uint64_t id = remoteFile(name, "v1");
    control().script({.path = "/v1/uploads", .method = "POST", .status = 404});

    // The upload task stops at its failure, before it ends, until the
    // removal waits to reach the outbox.
    std::atomic<bool> failed{false};
    std::atomic<bool> removalWaits{false};
    drive->setLog([&](const std::string& line) {
        if (line.find("upload of " + name + " failed") == std::string::npos) return;
        failed = true;
        hctest::waitUntil([&] { return removalWaits.load(); });
    });
    drive->open(id, true, true);
    drive->write(id, 0, "acknowledged edit");
    drive->close(id, false, false);
    ASSERT_TRUE(hctest::waitUntil([&] { return failed.load(); }));

    std::shared_ptr<StreamingDrive::Item> item = drive->item(id);
    std::optional<hc::AsyncLock::Guard> snapshotting;
    snapshotting.emplace(item->snapshotting);
    std::thread removal([&] { drive->remove(id, name, StreamingDrive::rootID); });
    EXPECT_TRUE(hctest::waitUntil([&] { return item->snapshotting.waiterCount() == 1; }));
    removalWaits = true;
    // The upload ended: the removed file's copy is gone.
    EXPECT_TRUE(hctest::waitUntil([&] { return !item->staging(); }));
    snapshotting.reset();
    removal.join();
    drive->setLog({});

    for (const std::string& json : namesIn(drive->outboxDir(), ".json")) {
        std::optional<UploadManifest> m =
            UploadManifest::read(hc::fileSystem(), drive->outboxDir() / json);
        if (!m || m->itemID != id) continue;
        EXPECT_TRUE(m->withdrawn.value_or(false)) << "a snapshot of the removed file waits";
    }
    ASSERT_TRUE(drive->waitForUploads(30));
}

TEST_F(Snapshots, TwoSavesInARowMakeVersionsOfOneFile) {
    const uint64_t id = remoteFile("doc.txt", "v0");
    const std::optional<std::string> nodeId = drive->nodeId(id);
    // The first upload waits at the service while the second save is made.
    control().script({.path = "/v1/uploads", .method = "POST", .delayMs = 1500});
    save(id, "first");
    ASSERT_TRUE(hctest::waitUntil([&] { return control().pendingFaults().empty(); }));
    save(id, "second");
    ASSERT_TRUE(drive->waitForUploads(30));

    EXPECT_EQ(namesUnder("root"), std::vector<std::string>{"doc.txt"});
    EXPECT_EQ(drive->nodeId(id), nodeId);
    EXPECT_EQ(contentOf(*remote("root", "doc.txt")), "second");
}

TEST_F(Snapshots, AConflictedCopyTakesTheNextSavesOfItsFile) {
    const uint64_t id = remoteFile("plan.txt", "v0");
    changeElsewhere(*drive->mirror()->node(*drive->nodeId(id)), "THEIRS");

    save(id, "MINE 1");
    ASSERT_TRUE(drive->waitForUploads(30));
    save(id, "MINE 2");
    ASSERT_TRUE(drive->waitForUploads(30));

    const std::string copy = "plan (conflicted copy from Desk).txt";
    EXPECT_EQ(namesUnder("root"), (std::vector<std::string>{copy, "plan.txt"}));
    EXPECT_EQ(contentOf(*remote("root", copy)), "MINE 2");
    EXPECT_EQ(contentOf(*remote("root", "plan.txt")), "THEIRS");
    // The item is the copy now; the node it left has an item of its own.
    EXPECT_EQ(drive->nodeId(id), remote("root", copy)->id);
    EXPECT_EQ(drive->lookup(copy, StreamingDrive::rootID).id, id);
    EXPECT_NE(drive->lookup("plan.txt", StreamingDrive::rootID).id, id);
}

TEST_F(Snapshots, ARenameOnAnotherDeviceDuringTheUploadIsKept) {
    const uint64_t id = remoteFile("a.txt", "v0");
    const std::string nodeId = *drive->nodeId(id);
    other().engine->sync();
    // The upload's first look at the service waits while the other device
    // renames the file: the version then goes up under the new name, and
    // nothing may move the node back afterwards.
    control().script({.path = "/v1/changes", .method = "GET", .delayMs = 1500});
    save(id, "NEW");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    other().engine->rename(nodeId, "b.txt");
    ASSERT_TRUE(drive->waitForUploads(30));

    EXPECT_EQ(namesUnder("root"), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(contentOf(*remote("root", "b.txt")), "NEW");
    // Lookup brings the item's name up to date.
    EXPECT_EQ(drive->lookup("b.txt", StreamingDrive::rootID).id, id);
    EXPECT_EQ(drive->item(id)->name(), "b.txt");
}

TEST_F(Snapshots, ARenameOnThisDiskDuringTheUploadReachesTheService) {
    const uint64_t id = remoteFile("before.txt", "v0");
    control().script({.path = "/v1/uploads", .method = "POST", .delayMs = 1000});
    save(id, "NEW");
    // Renamed on the disk while the upload's session is being opened: the
    // service moves the node at once, and the completion keeps the new name.
    EXPECT_EQ(drive->rename(id, StreamingDrive::rootID, "before.txt", "after.txt",
                            StreamingDrive::rootID),
              "after.txt");
    ASSERT_TRUE(drive->waitForUploads(30));

    EXPECT_EQ(namesUnder("root"), std::vector<std::string>{"after.txt"});
    EXPECT_EQ(contentOf(*remote("root", "after.txt")), "NEW");
    EXPECT_EQ(drive->lookup("after.txt", StreamingDrive::rootID).id, id);
}

TEST_F(Snapshots, LogLinesLoseEveryQueryStringAndWhatFollowsTheFirstLine) {
    drive->log(
        "PUT http://127.0.0.1:9/storage/parts/u/1?expires=9&sig=abc failed\n"
        "Authorization: Bearer secret");
    EXPECT_TRUE(logged("PUT http://127.0.0.1:9/storage/parts/u/1 failed"));
    for (const std::string& line : logLines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("sig="), std::string::npos) << line;
    }
}

}  // namespace
