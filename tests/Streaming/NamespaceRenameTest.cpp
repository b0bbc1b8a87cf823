// Renaming and moving through the drive, against the development service:
// the three paths by where the item lives, the refusals, and moves that fail
// on the service or on the disk.

#include <cerrno>

#include "NamespaceFixture.h"
#include "Platform/FaultyFileSystem.h"

using drivetest::errnoOf;
using namespace namespacetest;
using Backing = StreamingDrive::Backing;
namespace fs = std::filesystem;

namespace {

// Suite for rename, run through the namespace fixture's drive. The tests put items in place with
// openFile, closedFile, remoteIn or createDirectory, call rename through run, and look at the
// drive straight away. Where bytes still have to travel, they then wait for uploads and look at
// the service. A rename is only right if both views agree, and a failed one has to leave both as
// they were.
class NamespaceRename : public NamespaceTest {
  protected:
    // What a case hands to rename.
    struct Call {
        // id is the item to move, from and to are its old and new parent folders, and over is the
        // item the caller believes it replaces. An empty over means the caller names no target,
        // not that the name is free.
        ItemID id;
        ItemID from;
        std::string newName;
        ItemID to;
        std::optional<ItemID> over;
    };
    // Takes the old name from the item at the moment of the call, so a Call needs no old name. An
    // id the drive does not know fails here, before rename is reached. The answer is the name that
    // rename reports back.
    std::string run(const Call& c) {
        return drive->rename(c.id, c.from, drive->item(c.id)->name(), c.newName, c.to, c.over);
    }
    // A file uploaded into the folder and looked up in the drive.
    ItemID remoteIn(ItemID dir, const std::string& name, const std::string& bytes) {
        // The file goes to the service behind the drive's back, so the sync has to come between
        // the upload and the lookup.
        uploadFile(nodeOf(dir), name, bytes);
        sync();
        return drive->lookup(name, dir).id;
    }
    // Reads at most one mebibyte from the start, so a longer file would be cut short in the
    // comparison.
    std::string contentOf(ItemID id) { return text(drive->read(id, 0, 1 << 20)); }
};

// The letters in the labels group the cases. In A the item ends as local-only, in B an item
// without a node of its own enters the synced tree or stays in it, and in C the item is already on
// the service.
TEST_F(NamespaceRename, ThePathsByWhereTheItemLivesAndGoes) {
    struct Case {
        std::string label;
        // Sets up in its own folder and answers the call.
        std::function<Call(ItemID dir)> setUp;
        std::string answer;
        // Checked right after the rename, then again once uploads are done.
        std::function<void(const Call&)> after;
        // Gets the case's folder as well, because the call's target folder can be a different one,
        // as in the cases that move into a subfolder.
        std::function<void(const Call&, ItemID dir)> uploaded;
    };
    // The lambdas capture by reference and use the fixture. What one step learns reaches the next
    // only through the Call, so target ids travel in over.
    const std::vector<Case> cases = {
        {"A: a not-yet-uploaded file to a local-only name",
         [&](ItemID dir) {
             // The file is still open when it is renamed, so its bytes are waiting for an upload
             // that the new name must call off. The matching close is in the check after the
             // rename.
             return Call{openFile("draft.txt", dir, "draft"), dir, ".DS_Store", dir, {}};
         },
         ".DS_Store",
         [&](const Call& c) {
             auto item = drive->item(c.id);
             // The switch to local has to clear the dirty mark and the manifest together. Either
             // one left behind would still stand for an upload of a file that now stays here.
             EXPECT_EQ(item->backing().kind(), Backing::Kind::local);
             EXPECT_FALSE(item->dirty);
             EXPECT_FALSE(hasManifest(c.id));
             EXPECT_TRUE(drive->attributes(c.id).isLocalOnly);
             // Closing is what would normally send the file, so the empty remote folder checked
             // later also shows that this close sent nothing.
             drive->close(c.id, false, false);
         },
         [&](const Call&, ItemID dir) { EXPECT_TRUE(remoteNames(nodeOf(dir)).empty()); }},
        {"A: a local-only file into a local-only folder",
         [&](ItemID dir) {
             // The new folder is local-only because of its name, so "x" stays local inside it,
             // although the same name directly in dir would be synced.
             const ItemID local = drive->createDirectory(".TemporaryItems", dir).id;
             return Call{closedFile("._x", dir, "local"), dir, "x", local, {}};
         },
         "x",
         [&](const Call& c) {
             auto item = drive->item(c.id);
             EXPECT_EQ(item->backing().kind(), Backing::Kind::local);
             // Local to local is a change of name and parent only: the bytes stay in the local
             // folder and do not pass through staging.
             EXPECT_EQ(item->staging()->parent_path(), drive->localDir());
             EXPECT_EQ(drive->lookup("x", c.to).id, c.id);
             EXPECT_EQ(errnoOf([&] { drive->lookup("._x", c.from); }), ENOENT);
         },
         [&](const Call& c, ItemID dir) {
             // Neither the file nor its local-only folder may show up on the service.
             EXPECT_TRUE(remoteNames(nodeOf(dir)).empty());
             EXPECT_EQ(contentOf(c.id), "local");
         }},
        {"B: a local-only file into the synced tree, no target",
         [&](ItemID dir) {
             return Call{closedFile("._y", dir, "now synced"), dir, "y.txt", dir, {}};
         },
         "y.txt",
         [&](const Call& c) {
             auto item = drive->item(c.id);
             // Kind and place change together: the item becomes pending and its bytes move from
             // the local folder to the staging folder.
             EXPECT_EQ(item->backing().kind(), Backing::Kind::pending);
             EXPECT_EQ(item->staging()->parent_path(), drive->stagingDir());
             // The rename's step of the item's chain is over.
             EXPECT_FALSE(item->inChain);
         },
         [&](const Call& c, ItemID dir) {
             EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{"y.txt"});
             EXPECT_EQ(contentOf(c.id), "now synced");
         }},
        {"B: a new file saved over a remote one",
         [&](ItemID dir) {
             // The common way to save a document: write a temporary file, then rename it over the
             // old one. The target is uploaded first so that it has a node to make a new version
             // of.
             const ItemID target = remoteIn(dir, "doc.txt", "version one");
             return Call{openFile("doc.txt.tmp", dir, "version two"), dir, "doc.txt", dir, target};
         },
         "doc.txt",
         [&](const Call& c) {
             auto item = drive->item(c.id);
             const std::string targetNode = nodeOf(*c.over);
             // The item takes over the target's node id and the content id the mirror holds for
             // it, so the upload knows which node to replace and which version it started from.
             EXPECT_EQ(item->replaceNodeId(), targetNode);
             EXPECT_EQ(item->baseContentId(), drive->mirror()->node(targetNode)->contentId);
             // Only the target's item in the drive is gone. Its node lives on under the item that
             // replaced it.
             EXPECT_TRUE(drive->item(*c.over)->removed());
             // Not trashed: the upload makes a new version of that node.
             EXPECT_FALSE(drive->mirror()->node(targetNode)->isDeleted());
             drive->close(c.id, false, false);
         },
         [&](const Call& c, ItemID dir) {
             // One name on the service means the save neither left the temporary file behind nor
             // made a second document.
             EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{"doc.txt"});
             EXPECT_EQ(contentOf(drive->lookup("doc.txt", dir).id), "version two");
             (void)c;
         }},
        {"B: a local-only file over a not-yet-uploaded one",
         [&](ItemID dir) {
             // The target is open and has no node, so nothing on the service can be replaced. Its
             // own upload has to be withdrawn instead.
             const ItemID target = openFile("z.txt", dir, "older");
             return Call{closedFile("._z", dir, "newer"), dir, "z.txt", dir, target};
         },
         "z.txt",
         [&](const Call& c) {
             auto target = drive->item(*c.over);
             EXPECT_TRUE(target->removed());
             // With the manifest gone the older bytes can't go up after the newer ones and bring
             // the replaced file back.
             EXPECT_FALSE(hasManifest(*c.over));
             EXPECT_EQ(drive->lookup("z.txt", c.to).id, c.id);
             // The handle from the setup outlives the removal and still has to be closed. This
             // close must not upload "older", which the check after the uploads confirms.
             drive->close(*c.over, false, false);
         },
         [&](const Call& c, ItemID dir) {
             EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{"z.txt"});
             EXPECT_EQ(contentOf(c.id), "newer");
         }},
        {"C: a remote file over a remote file",
         [&](ItemID dir) {
             const ItemID target = remoteIn(dir, "b.txt", "bee");
             return Call{remoteIn(dir, "a.txt", "ay"), dir, "b.txt", dir, target};
         },
         "b.txt",
         [&](const Call& c) {
             EXPECT_TRUE(drive->item(*c.over)->removed());
             // Names are matched without regard to case: the item stored as "b.txt" is found as
             // "B.TXT".
             EXPECT_EQ(drive->lookup("B.TXT", c.to).id, c.id);
             // A replacing rename involves both items, so both have to be out of the chain when it
             // returns. One left in would still count as busy.
             EXPECT_FALSE(drive->item(c.id)->inChain);
             EXPECT_FALSE(drive->item(*c.over)->inChain);
         },
         [&](const Call& c, ItemID dir) {
             EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{"b.txt"});
             EXPECT_EQ(contentOf(c.id), "ay");
         }},
        {"C: a remote file over a not-yet-uploaded one",
         [&](ItemID dir) {
             const ItemID target = openFile("d.txt", dir, "pending");
             return Call{remoteIn(dir, "c.txt", "remote"), dir, "d.txt", dir, target};
         },
         "d.txt",
         [&](const Call& c) {
             EXPECT_TRUE(drive->item(*c.over)->removed());
             // The moved file already has a node, so the service takes part in the move, while the
             // target exists only here and is dropped by withdrawing its manifest.
             EXPECT_FALSE(hasManifest(*c.over));
             EXPECT_EQ(drive->lookup("d.txt", c.to).id, c.id);
             drive->close(*c.over, false, false);
         },
         [&](const Call& c, ItemID dir) {
             EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{"d.txt"});
             EXPECT_EQ(contentOf(c.id), "remote");
         }},
        {"C: a remote folder into a sibling",
         [&](ItemID dir) {
             const ItemID one = drive->createDirectory("one", dir).id;
             const ItemID two = drive->createDirectory("two", dir).id;
             // Changes folder and spelling in one call: "one" in dir becomes "One" in "two", and
             // the lookup of "one" there must still find it.
             return Call{one, dir, "One", two, {}};
         },
         "One",
         [&](const Call& c) {
             EXPECT_EQ(drive->attributes(c.id).parent, c.to);
             EXPECT_EQ(drive->lookup("one", c.to).id, c.id);
         },
         [&](const Call& c, ItemID dir) {
             // Looks at both levels, since a folder that was copied rather than moved would still
             // be listed beside "two".
             EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{"two"});
             EXPECT_EQ(remoteNames(nodeOf(c.to)), std::vector<std::string>{"One"});
         }},
    };
    // Keeps each call with its folder for the second pass, as the ids exist only once the setup
    // has run.
    std::vector<std::pair<Call, ItemID>> done;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        // A folder per case keeps the exact listings below free of files from other cases.
        const ItemID dir = folder("case " + std::to_string(i));
        const Call call = c.setUp(dir);
        EXPECT_EQ(run(call), c.answer);
        c.after(call);
        done.emplace_back(call, dir);
    }
    // One wait covers the uploads of all the cases. If it fails the test stops, because the checks
    // below would read a service that is only half up to date.
    ASSERT_TRUE(drive->waitForUploads(30));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        cases[i].uploaded(done[i].first, done[i].second);
    }
}

// Renamed here while its first upload runs: the service ends with one file,
// under the new name, holding the bytes.
TEST_F(NamespaceRename, ARenameWhileTheUploadRunsReachesTheService) {
    struct Case {
        std::string label;
        bool remote;  // uploaded before, so the upload is a new version
    };
    for (const Case& c : {Case{"a new file", false}, Case{"a remote file", true}}) {
        SCOPED_TRACE(c.label);
        const ItemID dir = folder(c.label);
        ItemID id = 0;
        if (c.remote) {
            // "new" is as long as "old", so writing it at offset 0 replaces the whole content and
            // no old byte is left at the end.
            id = remoteIn(dir, "first.txt", "old");
            drive->open(id, false, true);
            drive->write(id, 0, "new");
        } else {
            id = openFile("first.txt", dir, "new");
        }
        // Set before the close, because the close starts the upload. The remote case's first
        // upload is already done by now and can't use up the delay.
        delayNext("POST", "/v1/uploads", 1000);
        drive->close(id, false, false);
        EXPECT_EQ(run({id, dir, "second.txt", dir, {}}), "second.txt");
        // The disk shows the new name at once, the upload still on its way.
        EXPECT_EQ(names(dir), std::vector<std::string>{"second.txt"});
        ASSERT_TRUE(drive->waitForUploads(30));
        EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{"second.txt"});
        const ItemID found = drive->lookup("second.txt", dir).id;
        // The item keeps its id through both the rename and the end of the upload, so an id handed
        // out earlier stays good.
        EXPECT_EQ(found, id);
        EXPECT_EQ(contentOf(found), "new");
    }
}

// Renamed to a name that stays on this computer while one snapshot uploads
// and another waits behind it: the waiting one is withdrawn, the uploading
// one's node goes to Recently Deleted, and the file stays here only.
TEST_F(NamespaceRename, ARenameToALocalOnlyNameWithdrawsItsSnapshots) {
    const ItemID dir = folder("withdrawn");
    const ItemID id = openFile("notes.txt", dir, "first");
    // Holds up the first snapshot, so the second close finds it still uploading and has to queue
    // behind it.
    delayNext("POST", "/v1/uploads", 1000);
    drive->close(id, false, false);
    drive->open(id, false, true);
    // "SECOND" is six bytes and "first" is five, so the second snapshot holds nothing of the
    // first.
    drive->write(id, 0, "SECOND");
    drive->close(id, false, false);
    EXPECT_EQ(run({id, dir, "._notes", dir, {}}), "._notes");
    ASSERT_TRUE(drive->waitForUploads(30));

    EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{});
    // No manifest may stay in the outbox. A leftover one would be an upload still owed for a file
    // that is now local-only.
    EXPECT_TRUE(namesIn(drive->outboxDir(), ".json").empty());
    std::vector<std::string> listed;
    for (const hc::DriveEntry& e : drive->entries(dir)) listed.push_back(e.name);
    EXPECT_EQ(listed, std::vector<std::string>{"._notes"});
    EXPECT_EQ(drive->item(id)->backing().kind(), Backing::Kind::local);
    // The file keeps the latest bytes, not those of the snapshot that was on its way.
    EXPECT_EQ(contentOf(id), "SECOND");
}

TEST_F(NamespaceRename, Refusals) {
    const ItemID top = folder("top");
    const ItemID child = drive->createDirectory("child", top).id;
    const ItemID sibling = folder("sibling");
    const ItemID full = folder("full");
    // Held open, so it exists only in the drive. The refusal for a non-empty folder must count it,
    // although the service sees "full" as empty.
    const ItemID pendingInFull = openFile("in full", full, "");
    const ItemID remote = remoteIn(root, "remote.txt", "r");
    const ItemID local = drive->createDirectory(".TemporaryItems", root).id;

    struct Case {
        std::string label;
        Call call;
        int error;
    };
    // The calls share one tree and need no order, since a refused call changes nothing.
    // ".DS_Store" may exist here but only locally, hence EPERM for a remote file, while ".Trashes"
    // is refused outright with EACCES. EXDEV is the code on which tools such as mv fall back to
    // copying.
    const std::vector<Case> cases = {
        {"a folder into itself", {top, root, "top", top, {}}, EINVAL},
        {"a folder into its subfolder", {top, root, "top", child, {}}, EINVAL},
        {"a remote file to a local-only name", {remote, root, ".DS_Store", root, {}}, EPERM},
        {"a remote file into a local-only folder", {remote, root, "r", local, {}}, EPERM},
        {"a local-only folder into the synced tree", {local, root, "Temp", root, {}}, EXDEV},
        {"a file over a folder", {remote, root, "sibling", root, sibling}, EISDIR},
        {"a folder over a file", {sibling, root, "remote.txt", root, remote}, ENOTDIR},
        {"a folder over a non-empty folder", {sibling, root, "full", root, full}, ENOTEMPTY},
        {"into a file", {sibling, root, "x", remote, {}}, ENOTDIR},
        {"a refused name", {remote, root, ".Trashes", root, {}}, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(errnoOf([&] { run(c.call); }), c.error);
    }
    drive->readOnly = true;
    // None of the reasons in the table applies to this rename, so the error comes from the
    // read-only flag.
    EXPECT_EQ(errnoOf([&] { run({remote, root, "other.txt", root, {}}); }), EROFS);
    drive->readOnly = false;

    // Nothing moved.
    EXPECT_EQ(remoteNames("root"),
              (std::vector<std::string>{"full", "remote.txt", "sibling", "top"}));
    EXPECT_EQ(drive->lookup("child", top).id, child);
    // Looked up in the drive, because this file is not on the service yet and the remote listing
    // can't vouch for it.
    EXPECT_EQ(drive->lookup("in full", full).id, pendingInFull);
    drive->close(pendingInFull, false, false);
}

// Because names match without regard to case, the item found under the new name is the moving item
// itself. Treating it as a target to replace would remove the very file being renamed.
TEST_F(NamespaceRename, RenamingOntoThisItemInAnotherCaseIsAPlainRename) {
    const ItemID remote = remoteIn(root, "a.txt", "a");
    EXPECT_EQ(run({remote, root, "A.txt", root, remote}), "A.txt");
    // Read without waiting for uploads: for a remote item the new name is on the service when
    // rename returns.
    EXPECT_EQ(remoteNames("root"), std::vector<std::string>{"A.txt"});
    const ItemID pending = openFile("p.txt", root, "");
    EXPECT_EQ(run({pending, root, "P.txt", root, pending}), "P.txt");
    // The lookup matches any spelling but answers with the stored one: asked for "p.TXT", it
    // reports "P.txt".
    EXPECT_EQ(drive->lookup("p.TXT", root), (StreamingDrive::Found{pending, "P.txt"}));
    drive->close(pending, false, false);
}

// A caller that names no target still replaces the item that holds the
// new name in another case: the folder keeps one item per name key.
TEST_F(NamespaceRename, ARenameOntoAnotherItemsCaseVariantReplacesIt) {
    struct Case {
        const char* label;
        std::function<ItemID(ItemID dir)> held;  // makes "a.txt"
    } cases[] = {
        {"not uploaded", [&](ItemID dir) { return openFile("a.txt", dir, "held"); }},
        {"uploaded", [&](ItemID dir) { return remoteIn(dir, "a.txt", "held"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ItemID dir = folder(c.label);
        // Made before the moving file, so the name key of "A.txt" is already taken when the rename
        // comes.
        const ItemID held = c.held(dir);
        const ItemID moving = closedFile("x.txt", dir, "moved");
        // Passes no target on purpose: rename has to find "a.txt" by itself. If it didn't, the
        // folder would hold two items that one lookup can't tell apart.
        EXPECT_EQ(run({moving, dir, "A.txt", dir, std::nullopt}), "A.txt");
        EXPECT_TRUE(drive->item(held)->removed());
        EXPECT_EQ(names(dir), std::vector<std::string>{"A.txt"});
        // The old spelling now leads to the moved file, so the replaced item no longer answers to
        // the key.
        EXPECT_EQ(contentOf(drive->lookup("a.txt", dir).id), "moved");
        drive->close(held, false, false);
        ASSERT_TRUE(drive->waitForUploads(30));
        EXPECT_EQ(remoteNames(nodeOf(dir)), std::vector<std::string>{"A.txt"});
    }
}

TEST_F(NamespaceRename, ANameTakenOnTheServiceMeanwhileIsEEXISTAndTheMirrorLearnsIt) {
    const ItemID remote = remoteIn(root, "mine.txt", "m");
    // Made on the service with no sync afterwards, so the mirror does not know the name and the
    // drive can't refuse by itself. The refusal has to come from the service, which also treats
    // "taken" and "Taken" as the same name.
    const hc::RemoteNode elsewhere = makeFolder("root", "Taken");
    EXPECT_EQ(errnoOf([&] { run({remote, root, "taken", root, {}}); }), EEXIST);
    // There is still no sync in between: handling the conflict is what brought the folder into the
    // mirror. Without that, the caller would get EEXIST for a name it can't see.
    EXPECT_EQ(drive->lookup("Taken", root).id, StreamingDrive::fileID(elsewhere.id));
    EXPECT_EQ(drive->lookup("mine.txt", root).id, remote);
}

// A remote file renamed over a file that is not uploaded yet: when the
// service refuses the move or can't be reached, the user's file stays.
TEST_F(NamespaceRename, AFailedRemoteMoveLeavesTheNotYetUploadedTargetAlone) {
    struct Case {
        std::string label;
        std::optional<int> status;  // scripted answer to the move; none: offline
        // Zero does not mean success here. It stands for a failure whose code the case leaves
        // open.
        int error;
    };
    const std::vector<Case> cases = {
        {"conflict", 409, EEXIST},
        {"service unavailable", 503, EIO},
        {"service unreachable", std::nullopt, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const ItemID dir = folder("case " + std::to_string(i));
        const ItemID remote = remoteIn(dir, "remote.txt", "remote");
        // Its bytes exist only on this computer, so a target dropped before the service has agreed
        // to the move would be lost for good.
        const ItemID target = openFile("mine.txt", dir, "not uploaded yet");
        if (c.status) {
            hctest::ScriptedFault fault;
            // The path is a pattern that matches a single node, and together with PATCH it picks
            // out the request that moves one.
            fault.path = "/v1/nodes/[^/]+";
            fault.method = "PATCH";
            fault.status = c.status;
            control().script(fault);
        } else {
            goOffline();
        }
        const int error = errnoOf([&] { run({remote, dir, "mine.txt", dir, target}); });
        if (c.error) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_NE(error, 0);
        }
        // The connection has to be back before the upload below and before the next case makes its
        // folder.
        signIn();
        auto kept = drive->item(target);
        EXPECT_FALSE(kept->removed());
        // Dirty mark and manifest both have to survive. The item alone would keep the bytes but
        // not the upload they are waiting for.
        EXPECT_TRUE(kept->dirty);
        EXPECT_TRUE(hasManifest(target));
        EXPECT_EQ(drive->lookup("mine.txt", dir).id, target);
        EXPECT_EQ(drive->lookup("remote.txt", dir).id, remote);
        EXPECT_EQ(contentOf(target), "not uploaded yet");
        // Faults are cleared before the close, so that a scripted answer can't disturb the upload
        // or the next case.
        control().clearFaults();
        // Its upload still goes up under its name.
        drive->close(target, false, false);
        ASSERT_TRUE(drive->waitForUploads(30));
        EXPECT_EQ(remoteNames(nodeOf(dir)), (std::vector<std::string>{"mine.txt", "remote.txt"}));
    }
}

// A local-only file moved into the synced tree whose copy can't be moved
// into the staging folder stays a local-only file where it was.
TEST_F(NamespaceRename, AFailedStagingMoveLeavesTheLocalFileWhereItWas) {
    // Runs with and without a target, because with one there is a second item that must not be
    // touched before the move of the bytes has worked.
    for (const bool withTarget : {false, true}) {
        SCOPED_TRACE(withTarget ? "over a not-yet-uploaded file" : "no target");
        const ItemID dir = folder(withTarget ? "with target" : "no target");
        const ItemID local = closedFile("._notes", dir, "local notes");
        // Remembered before the attempt, to show afterwards that the item still points at the same
        // file.
        const auto staging = drive->item(local)->staging();
        std::optional<ItemID> target;
        if (withTarget) target = openFile("notes.txt", dir, "pending notes");

        auto faulty = std::make_shared<hc::FaultyFileSystem>();
        // Makes the file rename fail with EIO when its path lies in the local folder, which is
        // where the bytes start from.
        faulty->inject(hc::FileFault(hc::FileOp::rename, EIO, "/local/", 0, 1));
        {
            // The faulty file system is in place for this block only, so the checks and the upload
            // below work on the normal one.
            stagingtest::UsingFiles scope(*files, faulty);
            EXPECT_EQ(errnoOf([&] { run({local, dir, "notes.txt", dir, target}); }), EIO);
        }
        // Shows that the EIO came from the injected fault and that rename did not try the move
        // again.
        EXPECT_EQ(faulty->faultsHit(), 1);

        auto item = drive->item(local);
        // Every part of the item has to be as before: kind, name, path and dirty mark. A half-done
        // change, such as pending with its bytes still in the local folder, would leave the upload
        // without its file.
        EXPECT_EQ(item->backing().kind(), Backing::Kind::local);
        EXPECT_EQ(item->name(), "._notes");
        EXPECT_EQ(item->staging(), staging);
        EXPECT_FALSE(item->dirty);
        EXPECT_EQ(drive->lookup("._notes", dir).id, local);
        EXPECT_EQ(contentOf(local), "local notes");
        if (target) {
            EXPECT_FALSE(drive->item(*target)->removed());
            EXPECT_EQ(drive->lookup("notes.txt", dir).id, *target);
            drive->close(*target, false, false);
        } else {
            // The new name must not be left behind as an entry without a file.
            EXPECT_EQ(errnoOf([&] { drive->lookup("notes.txt", dir); }), ENOENT);
        }
        ASSERT_TRUE(drive->waitForUploads(30));
        // Only the target's own upload arrives, after its close above. The local-only file must
        // send nothing in either case.
        EXPECT_EQ(remoteNames(nodeOf(dir)),
                  withTarget ? std::vector<std::string>{"notes.txt"} : std::vector<std::string>{});
    }
}

}  // namespace
