// Modifying items: place and name, contents, dates, and the clashes with
// changes made on another computer.

#include "FileProviderSupport/ProviderFixture.h"

namespace providertest {
namespace {

// The item as the host would propose it after the user's edit.
ItemTemplate proposed(const LocalNode& node, const std::string& parent, const std::string& name,
                      std::optional<Clock::Date> mtime = std::nullopt) {
    // The id is mapped to an identifier here but the parent is passed on as given, so a container
    // has to be named by its identifier, such as kRoot or kTrash, and not by a node id like
    // "root".
    return {HCItem::identifier(node.id), parent, name, std::nullopt, mtime};
}

using Modify = ProviderTest;

TEST_F(Modify, PlaceAndName) {
    const LocalNode docs = folder("root", "Docs");
    const LocalNode other = folder("root", "Other");
    struct Case {
        const char* what;
        bool startTrashed;
        std::function<ItemTemplate(const LocalNode&)> item;
        // Decides which parts of the proposed item are applied. The last case proposes the name
        // "zzz" without the filename bit, and the name stays "a.txt".
        uint64_t fields;
        // The trash is not a parent in the mirror: a trashed file keeps the id of the folder it
        // was in, so the cases that end in the trash still expect "docs" here.
        std::string parentAfter;  // node id
        std::string nameAfter;
        bool trashedAfter;
    };
    // Where a move to the trash comes with a new name, the name is dropped. A move out of the
    // trash applies both the new parent and the new name.
    const std::vector<Case> cases = {
        {"rename", false, [&](const LocalNode& n) { return proposed(n, docs.id, "b.txt"); },
         ItemField::filename, docs.id, "b.txt", false},
        {"move with a new name", false,
         [&](const LocalNode& n) { return proposed(n, other.id, "c.txt"); },
         ItemField::parentItemIdentifier | ItemField::filename, other.id, "c.txt", false},
        {"move to the working set", false,
         [&](const LocalNode& n) {
             // The working set is not a folder that can hold anything, so the file ends up in the
             // root.
             return proposed(n, std::string(ItemContainer::workingSet), "a.txt");
         },
         ItemField::parentItemIdentifier, "root", "a.txt", false},
        {"to the trash with a new name", false,
         [&](const LocalNode& n) { return proposed(n, kTrash, "ignored.txt"); },
         ItemField::parentItemIdentifier | ItemField::filename, docs.id, "a.txt", true},
        {"already in the trash", true,
         [&](const LocalNode& n) { return proposed(n, kTrash, "a.txt"); },
         ItemField::parentItemIdentifier, docs.id, "a.txt", true},
        {"out of the trash under its name", true,
         [&](const LocalNode& n) { return proposed(n, other.id, "a.txt"); },
         ItemField::parentItemIdentifier, other.id, "a.txt", false},
        {"out of the trash under a new name", true,
         [&](const LocalNode& n) { return proposed(n, kRoot, "back.txt"); },
         ItemField::parentItemIdentifier | ItemField::filename, "root", "back.txt", false},
        {"tags only", false, [&](const LocalNode& n) { return proposed(n, docs.id, "zzz"); },
         1u << 9, docs.id, "a.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalNode node = putFile(docs.id, "a.txt", "a");
        // Takes the row as it is after trashing, so the proposal is built from the state the host
        // would know.
        if (c.startTrashed) node = scene_->trash(node.id);
        ProviderProgress progress;
        const HCItem got =
            provider_->modify(c.item(node), c.fields, std::nullopt, progress, std::nullopt);
        const LocalNode after = row(node.id);
        // Compares whole nodes, so the returned item must match what the mirror holds after the
        // last step and not some stage in between.
        EXPECT_EQ(got.node(), after);
        EXPECT_EQ(after.parentId, c.parentAfter);
        EXPECT_EQ(after.name, c.nameAfter);
        EXPECT_EQ(after.isDeleted(), c.trashedAfter);
        // Clean the folders for the next case.
        if (!after.isDeleted()) scene_->trash(node.id);
        scene_->purge(node.id);
    }

    // A rename to the same name sends nothing.
    const LocalNode same = putFile(docs.id, "same.txt", "s");
    // Cleared after the upload above, which has requests of its own in the log.
    control().clearRequests();
    ProviderProgress progress;
    provider_->modify(proposed(same, docs.id, "same.txt"), ItemField::filename, std::nullopt,
                      progress, std::nullopt);
    EXPECT_TRUE(control().requests().empty());

    EXPECT_EQ(providerErrorCode([&] {
                  // The trash container has no node id, so there is nothing to modify, whatever
                  // the fields say.
                  provider_->modify({kTrash, kRoot, "x", std::nullopt, std::nullopt},
                                    ItemField::filename, std::nullopt, progress, std::nullopt);
              }),
              ProviderError::noSuchItem);
}

TEST_F(Modify, ModificationDatesChangeOnlyBeyondASecond) {
    const LocalNode file = putFile("root", "d.txt", "d", Clock::date(1700000000000));
    const struct {
        int64_t mtime;
        // A difference of exactly 1000 ms either way keeps the stored date, and 1001 ms replaces
        // it. The cases share one file and depend on their order: the third stores 1700000001001,
        // so the fourth, back at 1700000000000, is again 1001 ms away and is stored as well.
        int64_t stored;
    } cases[] = {
        {1700000001000, 1700000000000},
        {1699999999000, 1700000000000},
        {1700000001001, 1700000001001},
        {1700000000000, 1700000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtime);
        ProviderProgress progress;
        const HCItem got = provider_->modify(
            proposed(row(file.id), kRoot, "d.txt", Clock::date(c.mtime)),
            ItemField::contentModificationDate, std::nullopt, progress, std::nullopt);
        EXPECT_EQ(got.node().mtime, c.stored);
    }
}

TEST_F(Modify, NewContentsReplaceAnUnchangedFile) {
    const LocalNode file = putFile("root", "notes.txt", "first");
    ProviderProgress progress;
    // The base is the content id the file still has, so this is a plain replacement: same node,
    // new content id, and no signal, as the checks below show.
    const HCItem got =
        provider_->modify(proposed(file, kRoot, "notes.txt", Clock::date(1700000005000)),
                          ItemField::contents | ItemField::contentModificationDate,
                          localFile("second version"), progress, *file.contentId);
    EXPECT_EQ(got.node().id, file.id);
    EXPECT_NE(got.node().contentId, file.contentId);
    EXPECT_EQ(got.node().mtime, 1700000005000) << "the date travels with the upload";
    EXPECT_EQ(readBack(got.node()), "second version");
    // The length of "second version" in bytes.
    EXPECT_EQ(progress.totalUnitCount(), 14);
    EXPECT_EQ(signals(), 0);

    ProviderProgress emptyProgress;
    // The base has to be the content id from the edit above. The first one is out of date by now
    // and would make this a conflict.
    provider_->modify(proposed(row(file.id), kRoot, "notes.txt"), ItemField::contents,
                      localFile(""), emptyProgress, got.node().contentId);
    // As with fetching, an empty file reports a total of 1.
    EXPECT_EQ(emptyProgress.totalUnitCount(), 1);
    EXPECT_EQ(row(file.id).size, 0);
}

TEST_F(Modify, ContentsChangedElsewhereAreKeptAsAConflictedCopy) {
    OtherDevice other = otherDevice();
    const struct {
        const char* what;
        // Called with the row from before the other device's upload, so the first case names v1
        // while the service already holds v2.
        std::function<std::optional<std::string>(const LocalNode&)> base;
        // True for the base that names a real but outdated content id. A missing base, "folder"
        // and bytes that are not UTF-8 (0xFF and 0xFE don't occur in it) give nothing to compare,
        // so the edit simply becomes the current version.
        bool conflict;
    } cases[] = {
        {"edited from the old version", [](const LocalNode& n) { return n.contentId; }, true},
        {"no base version", [](const LocalNode&) { return std::nullopt; }, false},
        {"a folder's base", [](const LocalNode&) { return std::string("folder"); }, false},
        {"a base that isn't text", [](const LocalNode&) { return std::string("\xff\xfe"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LocalNode box = folder("root", c.what);
        const LocalNode mine = putFile(box.id, "Budget.xlsx", "mine v1");
        // The other device must know the folder and the file before it can replace the file by id.
        // This side is not synced after the upload, so the provider has to discover the newer
        // version during modify.
        other.engine->sync();
        const LocalNode theirs = other.engine->upload({.file = localFile("theirs v2"),
                                                       .parentId = box.id,
                                                       .name = "Budget.xlsx",
                                                       .replacing = mine.id});
        // The cases share one fixture, so the signal is checked as a difference and not as a
        // total.
        const int signalsBefore = signals();

        ProviderProgress progress;
        const HCItem got =
            provider_->modify(proposed(mine, HCItem::identifier(box.id), "Budget.xlsx"),
                              ItemField::contents, localFile("my edit"), progress, c.base(mine));
        // With or without a conflict the host gets back the item it asked about. The copy is a
        // separate node that it learns of through the signal.
        EXPECT_EQ(got.node().id, mine.id);
        if (c.conflict) {
            EXPECT_EQ(got.node().contentId, theirs.contentId) << "the item keeps their version";
            EXPECT_EQ(readBack(row(mine.id)), "theirs v2");
            // The addition goes before the extension, so the copy keeps its file type.
            const std::optional<LocalNode> copy =
                mirror_->child(box.id, "Budget (conflicted copy from Studio).xlsx");
            ASSERT_TRUE(copy);
            EXPECT_EQ(readBack(*copy), "my edit");
            EXPECT_EQ(toast(),
                      "\u201C"
                      "Budget.xlsx\u201D changed on another device, so your "
                      "version was saved as \u201C"
                      "Budget (conflicted copy from "
                      "Studio).xlsx\u201D.");
            EXPECT_EQ(signals(), signalsBefore + 1);
        } else {
            EXPECT_EQ(readBack(row(mine.id)), "my edit");
            // No copy beside the file: the edit went into the file itself.
            EXPECT_EQ(mirror_->childCount(box.id), 1);
        }
    }

    // A second clash on the same file numbers the copy.
    const LocalNode box = folder("root", "again");
    const LocalNode mine = putFile(box.id, "Budget.xlsx", "v1");
    // Takes the name that the conflict below would use first. The number then goes after the
    // closing bracket and before the extension.
    putFile(box.id, "Budget (conflicted copy from Studio).xlsx", "earlier copy");
    other.engine->sync();
    other.engine->upload(
        {.file = localFile("v2"), .parentId = box.id, .name = "Budget.xlsx", .replacing = mine.id});
    ProviderProgress progress;
    // The base is the content id of v1, out of date since the upload of v2, so this is a conflict
    // as in the first case above.
    provider_->modify(proposed(mine, HCItem::identifier(box.id), "Budget.xlsx"),
                      ItemField::contents, localFile("edit"), progress, mine.contentId);
    const std::optional<LocalNode> numbered =
        mirror_->child(box.id, "Budget (conflicted copy from Studio) 2.xlsx");
    ASSERT_TRUE(numbered);
    EXPECT_EQ(readBack(*numbered), "edit");
}

TEST_F(Modify, EditsBringBackAFileTrashedElsewhere) {
    OtherDevice other = otherDevice();
    const LocalNode docs = folder("root", "Docs");
    const LocalNode mine = putFile(docs.id, "plan.txt", "v1");
    other.engine->sync();
    // Trashing leaves the contents alone, so the base version still fits and the edit is no
    // conflict. The one obstacle is that the file is in the trash, and this side's mirror doesn't
    // know that yet.
    other.engine->trash(mine.id);

    ProviderProgress progress;
    const HCItem got =
        provider_->modify(proposed(mine, HCItem::identifier(docs.id), "plan.txt"),
                          ItemField::contents, localFile("v2 from here"), progress, mine.contentId);
    EXPECT_EQ(got.node().id, mine.id);
    EXPECT_FALSE(got.node().isDeleted());
    // Back in the folder it came from, under the same id, so the host goes on with the item it
    // has.
    EXPECT_EQ(got.node().parentId, docs.id);
    EXPECT_EQ(readBack(got.node()), "v2 from here");
    EXPECT_EQ(toast(),
              "\u201Cplan.txt\u201D was deleted on another device. Your edits brought "
              "it back.");
    EXPECT_EQ(signals(), 1);

    // When the host itself puts the item in the trash, it stays there; the
    // service takes no new contents for a trashed file, and says so.
    other.engine->sync();
    other.engine->trash(mine.id);
    // The difference from the first half is the parent field naming the trash, which keeps the
    // provider from restoring the file for the sake of its new contents.
    EXPECT_THROW(provider_->modify(proposed(row(mine.id), kTrash, "plan.txt"),
                                   ItemField::contents | ItemField::parentItemIdentifier,
                                   localFile("v3"), progress, got.node().contentId),
                 APIError);
    EXPECT_TRUE(row(mine.id).isDeleted());
    // The refused upload must leave the contents of the earlier edit in place.
    EXPECT_EQ(readBack(row(mine.id)), "v2 from here");
}

TEST_F(Modify, EditsOfAFileDeletedForGoodAreSavedAsARecoveredCopy) {
    OtherDevice other = otherDevice();
    const struct {
        const char* what;
        // With false, this side's mirror still shows the file as live when modify is called, and
        // the provider has to learn of the purge by itself.
        bool mirrorKnowsThePurge;  // synced before the edit arrives
        bool folderTrashed;
        // The copy goes next to the lost file if that folder is still live, and otherwise into the
        // root, where the user can see it.
        bool expectInFolder;
    } cases[] = {
        {"purge seen before", true, false, true},
        {"purge found by the sync before the upload", false, false, true},
        {"its folder is in the trash", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LocalNode box = folder("root", c.what);
        const LocalNode mine = putFile(box.id, "Budget.xlsx", "v1");
        other.engine->sync();
        other.engine->trash(mine.id);
        other.engine->purge(mine.id);
        // The folder is trashed after its file is purged, and this side isn't synced in that case,
        // so both changes are news to the provider.
        if (c.folderTrashed) other.engine->trash(box.id);
        if (c.mirrorKnowsThePurge) scene_->sync();

        ProviderProgress progress;
        // The call fails although the edits are saved: the old id is gone for good and can't be
        // returned as an item. A caller must not take noSuchItem to mean that the contents were
        // lost, since the copy is a new node of its own.
        EXPECT_EQ(providerErrorCode([&] {
                      provider_->modify(proposed(mine, HCItem::identifier(box.id), "Budget.xlsx"),
                                        ItemField::contents, localFile("saved edits"), progress,
                                        mine.contentId);
                  }),
                  ProviderError::noSuchItem);
        const std::string where = c.expectInFolder ? box.id : std::string("root");
        const std::optional<LocalNode> copy = mirror_->child(where, "Budget (recovered).xlsx");
        ASSERT_TRUE(copy);
        EXPECT_EQ(readBack(*copy), "saved edits");
        EXPECT_EQ(toast(),
                  "\u201C"
                  "Budget.xlsx\u201D was deleted on another device, so your "
                  "edits were saved as \u201C"
                  "Budget (recovered).xlsx\u201D.");
        if (!c.expectInFolder) scene_->trash(copy->id);  // keep the root free for the next case
    }

    // Without contents nothing is uploaded, and the item is gone all the same.
    const LocalNode gone = putFile("root", "gone.txt", "g");
    other.engine->sync();
    other.engine->trash(gone.id);
    other.engine->purge(gone.id);
    // Puts the purge in the mirror before the rename is asked for.
    scene_->sync();
    ProviderProgress progress;
    EXPECT_EQ(providerErrorCode([&] {
                  // The filename bit alone brings no contents, so there is nothing to recover and
                  // the last check finds no copy in the root.
                  provider_->modify(proposed(gone, kRoot, "renamed.txt"), ItemField::filename,
                                    std::nullopt, progress, std::nullopt);
              }),
              ProviderError::noSuchItem);
    EXPECT_FALSE(mirror_->child("root", "gone (recovered).txt"));
}

}  // namespace
}  // namespace providertest
