// Items, lookup, attributes and listing of a drive over a real mirror filled
// from the development service.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>

#include "Crypto/HCCrypto.h"
#include "DriveFixture.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Support/Base64URL.h"
#include "Support/NameKey.h"
#include "common/ServiceDatabase.h"

using drivetest::errnoOf;
using drivetest::kTopBit;
using hc::StreamingDrive;
using Item = StreamingDrive::Item;
using Backing = StreamingDrive::Backing;

namespace {

// Adds two shortcuts to the signed-in drive: one reduces a listing to its names, the other puts an
// item into the overlay without touching the service or the mirror. Together they let a test set
// overlay entries against mirror children and compare the merged result.
class DriveTree : public drivetest::SignedInDriveTest {
  protected:
    // Keeps the order of the listing, so comparisons with the result check the order as well as
    // the names.
    std::vector<std::string> names(uint64_t folder) {
        std::vector<std::string> out;
        for (const hc::DriveEntry& e : drive->entries(folder)) out.push_back(e.name);
        return out;
    }
    // An item made on this computer, shown in `folder` through the overlay.
    std::shared_ptr<Item> addPending(uint64_t id, uint64_t folder, const std::string& name,
                                     Backing backing = Backing::pending()) {
        // The item is a file and takes the id it is given. Callers mostly pick ids with the top
        // bit set, which no natural id has, so a made-up item can't collide with a node from the
        // service by accident.
        auto item = std::make_shared<Item>(id, false, backing, folder, name, 1000, 1000);
        drive->addToOverlay(item, folder);
        return item;
    }
};

// Only the root has an item before anything is looked up. For an id without an item, item and
// attributes throw ESTALE, while nodeId answers nullopt and does not throw. The list covers ids
// below 16, the lowest natural id, a well-formed id that was never handed out, and the highest
// value.
TEST_F(DriveTree, RootExistsFromTheStartAndUnknownIdsAreStale) {
    auto root = drive->item(StreamingDrive::rootID);
    EXPECT_TRUE(root->isDirectory);
    EXPECT_EQ(root->name(), "Halcyra");
    EXPECT_EQ(drive->nodeId(StreamingDrive::rootID), "root");
    const hc::DriveAttributes attrs = drive->attributes(StreamingDrive::rootID);
    EXPECT_EQ(attrs.parent, StreamingDrive::parentOfRootID);
    EXPECT_TRUE(attrs.isDirectory);
    for (uint64_t id :
         std::vector<uint64_t>{0, 1, 3, 15, 16, StreamingDrive::fileID("never"), ~0ull}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(errnoOf([&] { drive->item(id); }), ESTALE);
        EXPECT_EQ(errnoOf([&] { drive->attributes(id); }), ESTALE);
        EXPECT_EQ(drive->nodeId(id), std::nullopt);
    }
}

TEST_F(DriveTree, LookupFindsNamesInAnyCaseAndFormAndAnswersTheStoredName) {
    const std::string nfd = "Cafe\xCC\x81 Menu";
    const std::string nfc = "Caf\xC3\xA9 Menu";
    const std::string storedNFC = "R\xC3\xA9sum\xC3\xA9";
    makeFolders("root", {"Report.PDF", storedNFC});
    sync();
    // Names from the service arrive composed; a row written by an older
    // client may hold the decomposed form.
    hc::LocalNode decomposed;
    decomposed.id = "decomposed-node";
    decomposed.parentId = "root";
    decomposed.isFolder = true;
    decomposed.name = nfd;
    decomposed.seq = 1;
    // Written straight into the mirror, because a name sent through the service would arrive
    // composed and the decomposed row could not be tested.
    drive->mirror()->upsert(decomposed);

    struct Case {
        std::string asked, stored;
    };
    const std::vector<Case> cases = {
        {"Report.PDF", "Report.PDF"},
        {"report.pdf", "Report.PDF"},
        {"REPORT.pdf", "Report.PDF"},
        {nfd, nfd},
        {nfc, nfd},                             // precomposed finds decomposed
        {"CAF\xC3\x89 MENU", nfd},              // and in another case
        {"Re\xCC\x81sume\xCC\x81", storedNFC},  // decomposed finds precomposed
        {"r\xC3\xA9sum\xC3\xA9", storedNFC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.asked));
        // The answer carries the stored spelling and not the one asked for: report.pdf finds
        // Report.PDF.
        const StreamingDrive::Found found = drive->lookup(c.asked, StreamingDrive::rootID);
        EXPECT_EQ(found.name, c.stored);
        EXPECT_EQ(drive->item(found.id)->name(), c.stored);
        // Every form reaches the same item.
        EXPECT_EQ(found.id, drive->lookup(c.stored, StreamingDrive::rootID).id);
    }
    // Near misses that folding must not bridge: a missing extension, a trailing space, a missing
    // accent and a name cut short by one letter.
    for (const char* missing : {"Report", "Report.PDF ", "Cafe Menu", "zzz", "R\xC3\xA9sum"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(errnoOf([&] { drive->lookup(missing, StreamingDrive::rootID); }), ENOENT);
    }
}

TEST_F(DriveTree, ItemsTakeNaturalIdsAndKeepThem) {
    const hc::RemoteNode folder = makeFolder("root", "Docs");
    sync();
    // The first lookup is what creates the item for a node; until then the node exists only in the
    // mirror.
    const auto found = drive->lookup("Docs", StreamingDrive::rootID);
    EXPECT_EQ(found.id, StreamingDrive::fileID(folder.id));
    EXPECT_EQ(drive->nodeId(found.id), folder.id);
    auto item = drive->item(found.id);

    // A rename elsewhere reaches the item at its next lookup; the id stays.
    engine().rename(folder.id, "Papers");
    sync();
    const auto again = drive->lookup("papers", StreamingDrive::rootID);
    EXPECT_EQ(again.id, found.id);
    EXPECT_EQ(again.name, "Papers");
    // Compares pointers: the mirror node must lead to the very item obtained before the rename, so
    // whoever still holds that pointer sees the new name too.
    EXPECT_EQ(drive->itemFor(*drive->mirror()->node(folder.id), StreamingDrive::rootID), item);
    EXPECT_EQ(item->name(), "Papers");
    EXPECT_EQ(errnoOf([&] { drive->lookup("Docs", StreamingDrive::rootID); }), ENOENT);
}

TEST_F(DriveTree, ANodeWhoseNaturalIdIsTakenGetsARandomId) {
    const hc::RemoteNode a = makeFolder("root", "A");
    const hc::RemoteNode b = makeFolder("root", "B");
    sync();
    // B must not be looked up before the squatter is in place. Its first lookup would give it the
    // natural id, which it would then keep, and there would be no clash.
    const uint64_t natural = StreamingDrive::fileID(b.id);
    // Something else already stands under B's natural id.
    auto squatter = addPending(natural, StreamingDrive::rootID, "squatter");

    const auto foundB = drive->lookup("B", StreamingDrive::rootID);
    EXPECT_NE(foundB.id, natural);
    // Random ids start at the top bit plus 16, and natural ids all lie below the top bit, so an id
    // of one kind can never equal one of the other.
    EXPECT_GE(foundB.id, kTopBit + StreamingDrive::lowestItemID);
    EXPECT_EQ(drive->nodeId(foundB.id), b.id);
    EXPECT_EQ(drive->item(natural), squatter);
    // The random id is remembered for the node. Drawing a new one at each lookup would leave
    // earlier holders with an id that no longer matches.
    EXPECT_EQ(drive->lookup("B", StreamingDrive::rootID).id, foundB.id);
    // Nodes without a clash keep their natural id.
    EXPECT_EQ(drive->lookup("A", StreamingDrive::rootID).id, StreamingDrive::fileID(a.id));
}

TEST_F(DriveTree, DotAndDotDotAnswerTheFolderAndItsParent) {
    const hc::RemoteNode outer = makeFolder("root", "Outer");
    makeFolder(outer.id, "Inner");
    sync();
    const auto outerId = drive->lookup("Outer", StreamingDrive::rootID).id;
    const auto innerId = drive->lookup("Inner", outerId).id;

    struct Case {
        uint64_t folder;
        std::string name;
        StreamingDrive::Found expected;
    };
    // Both names are answered as they were asked, not with the folder's real name. The parent of
    // the root is the root itself here, although the root's attributes name parentOfRootID as its
    // parent.
    const std::vector<Case> cases = {
        {StreamingDrive::rootID, ".", {StreamingDrive::rootID, "."}},
        {StreamingDrive::rootID, "..", {StreamingDrive::rootID, ".."}},
        {outerId, ".", {outerId, "."}},
        {outerId, "..", {StreamingDrive::rootID, ".."}},
        {innerId, "..", {outerId, ".."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.folder));
        EXPECT_EQ(drive->lookup(c.name, c.folder), c.expected);
    }
    EXPECT_EQ(drive->attributes(innerId).parent, outerId);
}

TEST_F(DriveTree, FilesHaveNoChildren) {
    // No sync follows: a file uploaded through the drive's own engine can be looked up at once,
    // unlike a folder made directly on the service.
    const hc::LocalNode file = uploadFile("root", "notes.txt", "hello");
    const auto found = drive->lookup("notes.txt", StreamingDrive::rootID);
    const hc::DriveAttributes attrs = drive->attributes(found.id);
    EXPECT_FALSE(attrs.isDirectory);
    EXPECT_EQ(attrs.size, 5);
    EXPECT_EQ(attrs.mtime, file.mtime);
    // Using a file as a folder fails with ENOTDIR, for a lookup as for a listing; ENOENT would
    // wrongly suggest that only the child is missing.
    EXPECT_EQ(errnoOf([&] { drive->lookup("x", found.id); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { drive->entries(found.id); }), ENOTDIR);
}

TEST_F(DriveTree, ListingMergesMirrorAndOverlayInNameKeyOrder) {
    const hc::RemoteNode trashed = makeFolder("root", "Trashed");
    const hc::RemoteNode purged = makeFolder("root", "Purged");
    makeFolders("root", {"banana", "Apple", "cherry", "Shadowed", "\xC3\x89tude", "zebra"});
    // One folder is only trashed and the other is trashed and then purged, so the listing has to
    // leave out both a node in the trash and one that is gone for good.
    drive->engine()->trash(trashed.id);
    drive->engine()->trash(purged.id);
    engine().purge(purged.id);
    sync();

    const uint64_t pendingId = kTopBit | 1000;
    addPending(pendingId, StreamingDrive::rootID, "Draft.txt");
    addPending(kTopBit | 1001, StreamingDrive::rootID, "shadowed");  // hides "Shadowed"
    addPending(kTopBit | 1002, StreamingDrive::rootID, ".DS_Store", Backing::local());

    const std::vector<hc::DriveEntry> entries = drive->entries(StreamingDrive::rootID);
    std::vector<std::string> listed;
    for (const auto& e : entries) listed.push_back(e.name);
    // The order is that of the name keys, so case plays no part: Apple, banana, cherry. The
    // accented name comes after zebra because its key begins with the composed letter, which sorts
    // beyond the ASCII ones. A key beginning with a plain e would put it right after Draft.txt.
    // The overlay's shadowed stands in for the mirror's Shadowed, as both have the same key.
    EXPECT_EQ(listed, (std::vector<std::string>{".DS_Store", "Apple", "banana", "cherry",
                                                "Draft.txt", "shadowed", "zebra", "\xC3\x89tude"}));
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        // Of the three overlay items only the one with local backing is marked local-only; a
        // pending item is not, although it too exists only on this computer so far.
        EXPECT_EQ(e.attributes.isLocalOnly, e.name == ".DS_Store");
        if (e.name == "Draft.txt") {
            EXPECT_EQ(e.attributes.id, pendingId);
            EXPECT_FALSE(e.attributes.isDirectory);
        }
        // Every listed name is found again by lookup, as the same id.
        EXPECT_EQ(drive->lookup(e.name, StreamingDrive::rootID).id, e.attributes.id);
        EXPECT_EQ(e.attributes.parent, StreamingDrive::rootID);
    }
    // Listing creates no items for mirror children; lookup does, under the listed id.
    EXPECT_EQ(drive->lookup("Apple", StreamingDrive::rootID).id,
              std::find_if(entries.begin(), entries.end(), [](const auto& e) {
                  return e.name == "Apple";
              })->attributes.id);

    // A folder that was removed keeps only its overlay entries.
    const hc::RemoteNode box = makeFolder("root", "Box");
    makeFolder(box.id, "Inside");
    sync();
    const uint64_t boxId = drive->lookup("Box", StreamingDrive::rootID).id;
    addPending(kTopBit | 1003, boxId, "local copy");
    EXPECT_EQ(names(boxId), (std::vector<std::string>{"Inside", "local copy"}));
    // Only the item is marked. The mirror still holds Box and the folder inside it, so a listing
    // has to look at the item's state before it adds the mirror's children.
    drive->item(boxId)->markRemoved();
    EXPECT_EQ(names(boxId), (std::vector<std::string>{"local copy"}));
}

TEST_F(DriveTree, RemovingFromTheOverlayShowsTheMirrorChildAgain) {
    makeFolder("root", "Plan");
    sync();
    // PLAN and Plan share a name key, so the overlay item hides the mirror's folder in listings
    // and lookups alike, and only one entry is left.
    auto local = addPending(kTopBit | 77, StreamingDrive::rootID, "PLAN");
    EXPECT_EQ(names(StreamingDrive::rootID), (std::vector<std::string>{"PLAN"}));
    EXPECT_EQ(drive->lookup("plan", StreamingDrive::rootID).id, local->id);
    EXPECT_TRUE(drive->exists("Plan", *drive->item(StreamingDrive::rootID)));

    drive->removeFromOverlay(*local, StreamingDrive::rootID);
    EXPECT_EQ(names(StreamingDrive::rootID), (std::vector<std::string>{"Plan"}));
    // The same name now leads to the mirror's folder, which gets an item of its own and does not
    // inherit the id of the one that hid it.
    EXPECT_NE(drive->lookup("plan", StreamingDrive::rootID).id, local->id);
    // The item stays reachable by its id.
    EXPECT_EQ(drive->item(local->id), local);

    // Moving within the overlay renames and re-parents.
    const uint64_t planId = drive->lookup("Plan", StreamingDrive::rootID).id;
    auto moved = addPending(kTopBit | 78, StreamingDrive::rootID, "moving.txt");
    // The arguments after the item are the old folder, the new folder and the new name. All of it
    // must change together: the old folder no longer has the entry, the new one lists it, and the
    // item's attributes name the new parent.
    drive->moveInOverlay(*moved, StreamingDrive::rootID, planId, "moved.txt");
    EXPECT_EQ(names(planId), (std::vector<std::string>{"moved.txt"}));
    EXPECT_EQ(drive->attributes(moved->id).parent, planId);
    EXPECT_FALSE(drive->exists("moving.txt", *drive->item(StreamingDrive::rootID)));
    EXPECT_TRUE(drive->exists("MOVED.TXT", *drive->item(planId)));
}

TEST_F(DriveTree, DirectoryVersionFollowsLocalAndRemoteChanges) {
    const uint64_t root = StreamingDrive::rootID;
    // A folder the drive has no item for answers the constant 1 and does not throw.
    EXPECT_EQ(drive->directoryVersion(StreamingDrive::fileID("never")), 1u);
    EXPECT_EQ(drive->directoryVersion(0), 1u);

    const uint64_t v0 = drive->directoryVersion(root);
    EXPECT_NE(v0, 0u);
    EXPECT_EQ(drive->directoryVersion(root), v0);  // stable while nothing changes

    // Adding to the overlay changes the version by itself; no separate bump is needed.
    addPending(kTopBit | 5, root, "new.txt");
    const uint64_t v1 = drive->directoryVersion(root);
    EXPECT_NE(v1, v0);

    // A bump alone is enough to change the version, even though the folder's content is the same
    // as before.
    drive->bump(root);
    const uint64_t v2 = drive->directoryVersion(root);
    EXPECT_NE(v2, v1);

    const hc::RemoteNode remote = makeFolder("root", "From elsewhere");
    // The version is worked out from what the drive already holds, so a folder made on the service
    // counts only after the sync. The checks ask only for a different number and do not promise
    // that it grows.
    EXPECT_EQ(drive->directoryVersion(root), v2);  // not synced yet
    sync();
    const uint64_t v3 = drive->directoryVersion(root);
    EXPECT_NE(v3, v2);

    // A rename elsewhere raises the seq without changing the count.
    engine().rename(remote.id, "Renamed");
    sync();
    EXPECT_NE(drive->directoryVersion(root), v3);
}

TEST_F(DriveTree, AttributesOfATrashedNodeLastOnlyWhileSomethingHoldsIt) {
    const hc::LocalNode file = uploadFile("root", "open.bin", "12345678");
    const auto id = drive->lookup("open.bin", StreamingDrive::rootID).id;
    auto item = drive->item(id);
    // Set before the node is trashed, so there is no moment at which the node is in the trash with
    // nothing holding it.
    item->openRead = true;
    drive->engine()->trash(file.id);
    sync();
    EXPECT_EQ(drive->attributes(id).size, 8);  // still open
    item->openRead = false;
    // The file is trashed, closed and not marked as removed, which is how a deletion made
    // elsewhere looks; its attributes end with ENOENT. Marking the item as removed brings them
    // back below, so the two states must not be merged.
    EXPECT_EQ(errnoOf([&] { drive->attributes(id); }), ENOENT);
    item->markRemoved();  // removed through the disk: the trashed node's attributes
    EXPECT_EQ(drive->attributes(id).size, 8);
}

TEST_F(DriveTree, AStagedWriteShowsItsOwnSizeAndTime) {
    const hc::RemoteNode folder = makeFolder("root", "Work");
    const hc::LocalNode file = uploadFile(folder.id, "draft.txt", "abc");
    sync();
    const uint64_t folderId = drive->lookup("Work", StreamingDrive::rootID).id;
    auto item = drive->item(drive->lookup("draft.txt", folderId).id);
    // No file is created at this path, so the size reported below can't come from the disk; it has
    // to be the one kept in the item.
    item->setStaging(data / "staged");
    item->size = 4096;
    item->mtime = file.mtime + 5000;
    // Size and time come from the item once it has a staged file: 4096 instead of the 3 bytes
    // uploaded, and a time 5000 later than the node's. The creation time is still the node's.
    const hc::DriveAttributes attrs = drive->attributes(item->id);
    EXPECT_EQ(attrs.size, 4096);
    EXPECT_EQ(attrs.mtime, file.mtime + 5000);
    EXPECT_EQ(attrs.ctime, file.ctime);
    EXPECT_EQ(attrs.parent, folderId);
}

TEST_F(DriveTree, HostileRemoteNamesAreListedUnderSafeNames) {
    std::vector<std::string> lines;
    drive->setLog([&](const std::string& line) { lines.push_back(line); });
    const std::string longName = std::string(296, 'x') + ".mp4";  // 300 bytes
    // U+202E (RIGHT-TO-LEFT OVERRIDE) would show this as "invoiceexe.pdf".
    const std::string disguised = "invoice\xE2\x80\xAE" + std::string("fdp.exe");
    // Each name breaks a different rule: a separator, a NUL, a reserved dot name, control
    // characters, too many bytes, a reserved folder name and a direction override. The explicit
    // length of 8 keeps the part after the NUL.
    makeFolders("root", {"a/b", std::string("nul\0here", 8), "..", "bell\x07", "\x1B[2Jclear",
                         "tab\there", longName, ".Trash", "/", disguised});
    sync();

    const std::vector<hc::DriveEntry> entries = drive->entries(StreamingDrive::rootID);
    std::vector<std::string> listed;
    for (const auto& e : entries) listed.push_back(e.name);
    // Ten names go in and nine come out. A slash becomes a colon, so a/b is listed as a:b; control
    // characters and the NUL are dropped; the dot-dot name becomes Untitled. The long name is cut
    // in front of its extension, 251 + 4 = 255 bytes.
    std::vector<std::string> expected = {
        ":",       "[2Jclear", "a:b",      "bell",
        "nulhere", "tabhere",  "Untitled", std::string(251, 'x') + ".mp4"};
    // The override character is replaced by U+FFFD rather than dropped. The literal is split
    // because the f and d that follow are hex digits and would otherwise be read as part of the
    // escape.
    expected.push_back("invoice\xEF\xBF\xBD" + std::string("fdp.exe"));
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return hc::nameKey(a) < hc::nameKey(b); });
    EXPECT_EQ(listed, expected);
    for (const auto& e : entries) {
        SCOPED_TRACE(testing::PrintToString(e.name));
        // Each name the listing shows must itself pass the drive's name rules and lead back to the
        // same entry, or a program that opens what it has just listed would fail.
        EXPECT_TRUE(StreamingDrive::validName(e.name));
        EXPECT_EQ(drive->lookup(e.name, StreamingDrive::rootID).id, e.attributes.id);
    }
    // ".Trash" can't be an entry: skipped, logged, and not found by lookup either.
    EXPECT_EQ(errnoOf([&] { drive->lookup(".Trash", StreamingDrive::rootID); }), ENOENT);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const auto& l) { return l.find("skipped") != std::string::npos; }));
}

TEST_F(DriveTree, NamesThatClashStayReachableUnderDistinctStableNames) {
    std::vector<std::string> lines;
    drive->setLog([&](const std::string& line) { lines.push_back(line); });
    const std::string nfc = "caf\xC3\xA9";
    const std::string nfd = "cafe\xCC\x81";
    // The first of each clash is made first; the others are made under
    // harmless names, then renamed on the service as a peer that neither
    // normalises nor checks names could have named them.
    const std::vector<hc::RemoteNode> firsts = makeFolders("root", {"Report", nfc, "Untitled"});
    // The first two share a name key with Report and the composed name. The empty name and the two
    // dot names are each shown as Untitled, so they clash with the real Untitled and with one
    // another.
    const std::vector<std::string> clashing = {"report", nfd, "", ".", ".."};
    hctest::ServiceDatabase database(serviceDataDir());
    const hc::KeyRing ring = account.ring();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < clashing.size(); ++i) {
        const hc::RemoteNode made = makeFolder("root", "placeholder " + std::to_string(i));
        const std::string& raw = clashing[i];
        // Seals the raw bytes under the ring's name subkey, so the sync can open them like any
        // other name while the decomposed, empty and dot forms stay as written.
        const std::string sealed = hc::base64URL(hc::HCCrypto::seal(
            hc::HCCrypto::ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()),
            ring.subkeys().name, "hc1/name"));
        database.editNode(made.id, "name_enc=?", {sealed});
        // Keeps ids in step with clashing: ids[i] is the node that was given clashing[i], and the
        // tags below rely on that.
        ids.push_back(made.id);
    }
    sync();

    // Each clash after the first carries the first 8 characters of its id.
    const auto tagged = [&](const std::string& name, std::size_t i) {
        // With an id that begins 0b7c5f0e, the second report is listed as "report (0b7c5f0e)".
        return name + " (" + ids[i].substr(0, 8) + ")";
    };
    std::vector<std::string> expected = {"Report",
                                         tagged("report", 0),
                                         nfc,
                                         tagged(nfd, 1),
                                         "Untitled",
                                         tagged("Untitled", 2),
                                         tagged("Untitled", 3),
                                         tagged("Untitled", 4)};
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return hc::nameKey(a) < hc::nameKey(b); });

    const std::vector<hc::DriveEntry> entries = drive->entries(StreamingDrive::rootID);
    std::vector<std::string> listed;
    std::set<uint64_t> entryIds;
    for (const auto& e : entries) {
        listed.push_back(e.name);
        entryIds.insert(e.attributes.id);
    }
    EXPECT_EQ(listed, expected);
    // Distinct names are not enough: if two clashing nodes shared one item, opening either entry
    // would reach the same node.
    EXPECT_EQ(entryIds.size(), expected.size()) << "two entries stand for one item";
    for (const auto& e : entries) {
        SCOPED_TRACE(testing::PrintToString(e.name));
        // Reachable under the name it is listed under, and found there again.
        const StreamingDrive::Found found = drive->lookup(e.name, StreamingDrive::rootID);
        EXPECT_EQ(found.id, e.attributes.id);
        EXPECT_EQ(found.name, e.name);
        EXPECT_EQ(drive->attributes(found.id).id, e.attributes.id);
    }
    // Other forms of a name reach the first of its clash.
    for (const std::string& other : {std::string("REPORT"), std::string("report"), nfd}) {
        // One node is stored as exactly "report", yet asking for that name answers Report. The
        // first of a clash owns the plain name in all its forms, and the others are reached only
        // through their tagged names.
        SCOPED_TRACE(testing::PrintToString(other));
        const StreamingDrive::Found found = drive->lookup(other, StreamingDrive::rootID);
        EXPECT_TRUE(found.name == "Report" || found.name == nfc) << found.name;
    }
    // The items keep their own names; only the listing tells them apart.
    const StreamingDrive::Found second = drive->lookup(tagged("report", 0), StreamingDrive::rootID);
    EXPECT_EQ(drive->item(second.id)->name(), "report");
    EXPECT_EQ(drive->mirror()->node(ids[0])->name, "report");
    EXPECT_EQ(drive->nodeId(second.id), ids[0]);

    // One line per clash after the first, naming the node, once.
    const auto clashLines = [&] {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("clashes") != std::string::npos;
        });
    };
    // Five clashing nodes give five lines, although the folder has by now been listed once and
    // searched many times.
    EXPECT_EQ(clashLines(), static_cast<long>(ids.size()));
    for (const std::string& id : ids) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(id) != std::string::npos;
        })) << id;
    }
    // Stable: the same names after another change in the folder and another listing.
    makeFolder("root", "Zebra");
    sync();
    std::vector<std::string> again;
    for (const auto& e : drive->entries(StreamingDrive::rootID)) {
        // The new folder is left out so that the remaining names can be compared with the first
        // listing. It changes the folder, so the names have to come out the same from a new state
        // and not merely be repeated.
        if (e.name != "Zebra") again.push_back(e.name);
    }
    EXPECT_EQ(again, expected);
    EXPECT_EQ(clashLines(), static_cast<long>(ids.size()));
}

TEST_F(DriveTree, DistinguishingNamesNeverTakeAnotherEntrysName) {
    // A sibling already holds the name the second "Notes" would get, so that
    // one carries its whole id instead; lookup agrees with the listing.
    const hc::RemoteNode first = makeFolder("root", "Notes");
    const hc::RemoteNode second = makeFolder("root", "placeholder");
    const hc::KeyRing ring = account.ring();
    hctest::ServiceDatabase database(serviceDataDir());
    // Shares its name key with Notes, which was made first and therefore keeps the plain name.
    database.editNode(second.id, "name_enc=?", {ring.encryptName("notes")});
    const std::string shortTag = "notes (" + second.id.substr(0, 8) + ")";
    // Made last, but this is the folder's real name. It must keep it, and the generated name has
    // to give way.
    const hc::RemoteNode squatter = makeFolder("root", shortTag);
    sync();

    std::string whole;
    // The longer tag uses only the letters and digits of the id, at most 32 of them. An id of 36
    // characters with four dashes yields exactly 32, so nothing of it is lost.
    for (char c : second.id) {
        if (std::isalnum(static_cast<unsigned char>(c))) whole.push_back(c);
    }
    const std::string longTag = "notes (" + whole.substr(0, 32) + ")";
    std::vector<std::string> expected = {"Notes", shortTag, longTag};
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return hc::nameKey(a) < hc::nameKey(b); });
    EXPECT_EQ(names(StreamingDrive::rootID), expected);
    EXPECT_EQ(drive->nodeId(drive->lookup("Notes", StreamingDrive::rootID).id), first.id);
    // The short tag leads to the folder really named so and not to the clashing node. If lookup
    // built its names in another way than the listing, the two would be swapped here.
    EXPECT_EQ(drive->nodeId(drive->lookup(shortTag, StreamingDrive::rootID).id), squatter.id);
    EXPECT_EQ(drive->nodeId(drive->lookup(longTag, StreamingDrive::rootID).id), second.id);
}

// A record of the change feed that can't be read (a negative size) is
// skipped by a sync; the background poll, which asks for one record, moves
// past it too and finds another device's change that follows it, without a
// listing or a sync of its own.
TEST_F(DriveTree, TheBackgroundPollMovesPastARecordItCannotRead) {
    const hc::LocalNode file = uploadFile("root", "sized.bin", "twelve bytes");
    // Brings the drive up to date first, so that only the two changes made below are left for the
    // background pass to find.
    sync();
    hctest::ServiceDatabase database(serviceDataDir());
    database.editNode(file.id, "size=?", {hctest::ServiceDatabase::Value(int64_t{-1})});
    // Made after the edit, so its change follows the unreadable record in the feed. A poll that
    // stopped at that record would never reach this folder.
    const hc::RemoteNode later = makeFolder("root", "made elsewhere");

    drive->runBackgroundPass();
    const StreamingDrive::Found found = drive->lookup("made elsewhere", StreamingDrive::rootID);
    EXPECT_EQ(drive->nodeId(found.id), later.id);
    // The unreadable record left the file as it was.
    EXPECT_EQ(drive->attributes(drive->lookup("sized.bin", StreamingDrive::rootID).id).size, 12);
}

}  // namespace
