// Creating and removing files and folders through the drive, against the
// development service.

#include <sys/stat.h>

#include <cerrno>

#include "NamespaceFixture.h"
#include "Platform/FaultyFileSystem.h"

using drivetest::errnoOf;
using namespace namespacetest;
using Backing = StreamingDrive::Backing;
namespace fs = std::filesystem;

namespace {

class NamespaceCreate : public NamespaceTest {};

TEST_F(NamespaceCreate, AFileIsMadeHereAndUploadedWhenClosedAFolderOnTheServiceAtOnce) {
    const StreamingDrive::Found made = drive->createFile("Plan.txt", root);
    EXPECT_EQ(made.name, "Plan.txt");
    // Only bit 63 is tested: the id of a file made here must have it set, whatever the lower bits
    // hold.
    EXPECT_NE(made.id & 0x8000'0000'0000'0000ull, 0u);
    auto file = drive->item(made.id);
    EXPECT_EQ(file->backing().kind(), Backing::Kind::pending);
    ASSERT_TRUE(file->staging());
    EXPECT_EQ(file->staging()->parent_path(), drive->stagingDir());
    struct stat st {};
    ASSERT_EQ(::stat(file->staging()->c_str(), &st), 0);
    // The mask drops the file type bits, so a regular file's 0100600 compares as 0600: read and
    // write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(hasManifest(made.id));
    // Lookup ignores case, yet its result must equal the one from creation, which carries the name
    // as first written.
    EXPECT_EQ(drive->lookup("plan.TXT", root), made);
    // Nothing reached the service yet.
    EXPECT_EQ(remoteNames("root"), std::vector<std::string>{});

    drive->open(made.id, false, true);
    drive->write(made.id, 0, "first draft");
    // Nothing flushes explicitly, so the upload awaited next has to come from this close.
    drive->close(made.id, false, false);
    ASSERT_TRUE(drive->waitForUploads(30));
    EXPECT_EQ(remoteContent("Plan.txt"), "first draft");

    const StreamingDrive::Found docs = drive->createDirectory("Docs", root);
    EXPECT_EQ(docs.name, "Docs");
    // The folder's id is derived from its node id on the service, unlike the file above, which was
    // still pending after its creation.
    EXPECT_EQ(docs.id, StreamingDrive::fileID(nodeOf(docs.id)));
    // No sync ran in between: creating the folder must itself have put it into the mirror.
    ASSERT_TRUE(drive->remoteChild("root", "Docs"));
    EXPECT_EQ(drive->lookup("docs", root).id, docs.id);
    // A file inside the new folder goes up into it.
    closedFile("inner.txt", docs.id, "inside");
    ASSERT_TRUE(drive->waitForUploads(30));
    EXPECT_EQ(remoteNames(nodeOf(docs.id)), std::vector<std::string>{"inner.txt"});
}

TEST_F(NamespaceCreate, LocalOnlyNamesAndEverythingInLocalOnlyFoldersNeverReachTheService) {
    const ItemID localFolder = drive->createDirectory(".TemporaryItems", root).id;
    EXPECT_EQ(drive->item(localFolder)->backing().kind(), Backing::Kind::local);
    control().clearRequests();

    struct Case {
        std::string name;
        ItemID folder;
    };
    // The first two are local-only because of their names, although they lie in the root. The
    // third has a name that would normally be uploaded and is local-only through its folder alone.
    const std::vector<Case> cases = {
        {".DS_Store", root},
        {"._Plan.txt", root},
        {"ordinary.txt", localFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ItemID id = closedFile(c.name, c.folder, "stays on this computer");
        auto item = drive->item(id);
        EXPECT_EQ(item->backing().kind(), Backing::Kind::local);
        ASSERT_TRUE(item->staging());
        // Local-only contents live in localDir, apart from the stagingDir that holds files meant
        // for upload.
        EXPECT_EQ(item->staging()->parent_path(), drive->localDir());
        EXPECT_FALSE(hasManifest(id));
        EXPECT_TRUE(drive->attributes(id).isLocalOnly);
        // The text written above is 22 bytes long: 5 + 2 + 4 + 8 letters and three spaces.
        EXPECT_EQ(drive->attributes(id).size, 22);
        EXPECT_EQ(drive->lookup(c.name, c.folder).id, id);
    }
    // A folder inside a local-only folder is local-only as well.
    const ItemID nested = drive->createDirectory("nested", localFolder).id;
    EXPECT_EQ(drive->item(nested)->backing().kind(), Backing::Kind::local);

    // Flushing and then waiting gives a wrongly queued file the chance to go up, so the zero below
    // isn't just an upload that had yet to start.
    drive->flushAll();
    ASSERT_TRUE(drive->waitForUploads(30));
    EXPECT_EQ(uploadsStarted(), 0);
    EXPECT_EQ(remoteNames("root"), std::vector<std::string>{});
    EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());
}

TEST_F(NamespaceCreate, RefusedCreatesLeaveNothingBehind) {
    uploadFile("root", "Report.pdf", "remote");
    sync();
    // Left open and not uploaded, this file exists only on this side; its name must block creation
    // just as the remote one does.
    const ItemID pending = openFile("draft.txt", root, "");
    const ItemID file = drive->lookup("Report.pdf", root).id;
    // The id is kept after the removal, to show that a folder which is gone answers ENOTDIR while
    // an id never handed out answers ESTALE.
    const ItemID gone = folder("gone");
    drive->remove(gone, "gone", root);

    struct Case {
        std::string label;
        std::string name;
        ItemID folder;
        int error;
    };
    // Each row goes through both createFile and createDirectory, which must agree on the error.
    // The long name has 256 bytes, one more than the 255 Linux allows in a file name.
    const std::vector<Case> cases = {
        {"remote name in another case", "REPORT.PDF", root, EEXIST},
        {"a pending file's name", "Draft.TXT", root, EEXIST},
        {"empty", "", root, EINVAL},
        {"dot", ".", root, EINVAL},
        {"slash", "a/b", root, EINVAL},
        {"too long", std::string(256, 'x'), root, ENAMETOOLONG},
        {"refused", ".Trash", root, EACCES},
        {"in a file", "x", file, ENOTDIR},
        {"in a removed folder", "x", gone, ENOTDIR},
        {"in an unknown folder", "x", 77, ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(errnoOf([&] { drive->createFile(c.name, c.folder); }), c.error);
        EXPECT_EQ(errnoOf([&] { drive->createDirectory(c.name, c.folder); }), c.error);
    }
    drive->readOnly = true;
    // The name is valid and free and the folder exists, so only the read-only flag can cause this
    // refusal.
    EXPECT_EQ(errnoOf([&] { drive->createFile("new", root); }), EROFS);
    EXPECT_EQ(errnoOf([&] { drive->createDirectory("new", root); }), EROFS);
    drive->readOnly = false;

    // Only the pending file's copy and manifest exist.
    EXPECT_EQ(namesIn(drive->stagingDir(), ".data").size(), 1u);
    EXPECT_EQ(namesIn(drive->stagingDir(), ".json").size(), 1u);
    EXPECT_TRUE(namesIn(drive->localDir(), ".data").empty());
    // Byte order would put "Report.pdf" first, since 'R' is 0x52 and 'd' is 0x64; the listing is
    // expected the other way round.
    EXPECT_EQ(names(root), (std::vector<std::string>{"draft.txt", "Report.pdf"}));
    drive->close(pending, false, false);
}

TEST_F(NamespaceCreate, AFolderMadeElsewhereMeanwhileIsTakenAndTheMirrorLearnsIt) {
    // Another device made the folder; this drive's mirror has not seen it.
    const hc::RemoteNode elsewhere = makeFolder("root", "Shared");
    // Confirms the starting point: with the folder absent from the mirror, the refusal below can't
    // come from a local name check and has to come from the service.
    EXPECT_FALSE(drive->remoteChild("root", "Shared"));
    EXPECT_EQ(errnoOf([&] { drive->createDirectory("shared", root); }), EEXIST);
    // Again without a sync, so the refused creation itself must have stored the other device's
    // folder, under the id derived from its node.
    EXPECT_EQ(drive->lookup("Shared", root).id, StreamingDrive::fileID(elsewhere.id));
}

TEST_F(NamespaceCreate, AStagingFileThatCannotBeMadeIsEIOAndLeavesNoItem) {
    auto faulty = std::make_shared<hc::FaultyFileSystem>();
    faulty->inject(hc::FileFault(hc::FileOp::open, ENOSPC, "staging", 0, 1));
    {
        stagingtest::UsingFiles scope(*files, faulty);
        // The injected ENOSPC isn't handed through as it is: the caller sees EIO.
        EXPECT_EQ(errnoOf([&] { drive->createFile("full.txt", root); }), EIO);
    }
    // A name registered before its staging file was opened would still be found here.
    EXPECT_EQ(errnoOf([&] { drive->lookup("full.txt", root); }), ENOENT);
    EXPECT_TRUE(namesIn(drive->stagingDir(), ".data").empty());
}

TEST_F(NamespaceCreate, RemovingSendsRemoteItemsToRecentlyDeletedAndForgetsLocalOnes) {
    uploadFile("root", "old.txt", "old bytes");
    sync();
    const ItemID remote = drive->lookup("old.txt", root).id;
    // Fetched while the file is still there, to look up the node in the mirror after the removal.
    const std::string node = nodeOf(remote);
    control().clearRequests();

    // A client still holds the remote file open: it is answered by id.
    drive->open(remote, true, false);
    drive->remove(remote, "old.txt", root);
    EXPECT_EQ(errnoOf([&] { drive->lookup("old.txt", root); }), ENOENT);
    // Still answered by id after the name is gone: "old bytes" is 9 bytes long.
    EXPECT_EQ(drive->attributes(remote).size, 9);
    drive->close(remote, false, false);
    auto trashed = drive->mirror()->node(node);
    ASSERT_TRUE(trashed);
    // The node stays in the mirror, marked deleted but not purged; that is what sets the trash
    // apart from a final removal.
    EXPECT_TRUE(trashed->isDeleted());
    EXPECT_FALSE(trashed->purged);

    // Not-yet-uploaded and local-only files, removed while still open.
    for (const std::string name : {"draft.txt", ".DS_Store"}) {
        SCOPED_TRACE(name);
        const ItemID id = openFile(name, root, "some bytes");
        // Saved before the removal, so that the path can be checked once the last close has
        // dropped the copy.
        const auto staging = drive->item(id)->staging();
        ASSERT_TRUE(staging);
        drive->remove(id, name, root);
        EXPECT_EQ(errnoOf([&] { drive->lookup(name, root); }), ENOENT);
        // The item outlives its name while a client has it open; it is only flagged as removed,
        // and its 10 bytes still count.
        EXPECT_TRUE(drive->item(id)->removed());
        EXPECT_EQ(drive->attributes(id).size, 10);
        // The last close lets go of the copy, and nothing is uploaded.
        drive->close(id, false, false);
        EXPECT_FALSE(fs::exists(*staging));
        EXPECT_FALSE(hasManifest(id));
    }
    ASSERT_TRUE(drive->waitForUploads(30));
    // Without the removal, closing draft.txt would have sent it up, as it does for Plan.txt in the
    // first test.
    EXPECT_EQ(uploadsStarted(), 0);
    EXPECT_EQ(remoteNames("root"), std::vector<std::string>{});
    EXPECT_TRUE(names(root).empty());
}

TEST_F(NamespaceCreate, RemoveRefusals) {
    const ItemID withPending = folder("with-pending");
    // Kept open so that it stays pending: the service sees an empty folder, and only this side
    // knows that it isn't.
    const ItemID pending = openFile("draft", withPending, "");
    const ItemID withRemote = folder("with-remote");
    uploadFile(nodeOf(withRemote), "file", "x");
    sync();

    struct Case {
        std::string label;
        ItemID id;
        int error;
    };
    const std::vector<Case> cases = {
        {"root", root, EBUSY},
        {"folder holding a not-yet-uploaded file", withPending, ENOTEMPTY},
        {"folder holding a remote file", withRemote, ENOTEMPTY},
        {"unknown id", 77, ESTALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The name "x" fits none of these items; the expected errors follow from the id.
        EXPECT_EQ(errnoOf([&] { drive->remove(c.id, "x", root); }), c.error);
    }
    drive->readOnly = true;
    // The same call gave EBUSY above, so the read-only check must come before the one for the
    // root.
    EXPECT_EQ(errnoOf([&] { drive->remove(root, "x", root); }), EROFS);
    drive->readOnly = false;
    EXPECT_EQ(names(root), (std::vector<std::string>{"with-pending", "with-remote"}));
    drive->close(pending, false, false);
}

TEST_F(NamespaceCreate, RemovingAFilePurgedElsewhereSucceeds) {
    const hc::LocalNode node = uploadFile("root", "purged.txt", "x");
    sync();
    const ItemID id = drive->lookup("purged.txt", root).id;
    // Purged through another client with no sync afterwards, so the mirror still lists a file the
    // service no longer has.
    account.client(baseURL())->purgeNode(node.id);
    // Must not throw: a node already gone from the service counts as removed, and the drive then
    // forgets the name as usual.
    drive->remove(id, "purged.txt", root);
    EXPECT_TRUE(drive->item(id)->removed());
    EXPECT_EQ(errnoOf([&] { drive->lookup("purged.txt", root); }), ENOENT);
}

}  // namespace
