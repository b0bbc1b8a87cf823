// Items built from rows of a real mirror file.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "FileProviderSupport/HCItem.h"
#include "Mirror/DriveMirror.h"
#include "Support/Clock.h"
#include "common/TestSupport.h"

namespace {

using namespace hc;

// Folders are left without size, content id and key, which is what the expectations for folder
// items rest on. The tag is derived from the id, so nodes with different ids have different tags.
LocalNode makeNode(const std::string& id, std::optional<std::string> parent, bool isFolder,
                   const std::string& name, int64_t seq) {
    LocalNode n;
    n.id = id;
    n.parentId = std::move(parent);
    n.isFolder = isFolder;
    n.name = name;
    n.nameTag = "tag-" + id;
    n.seq = seq;
    // Both times have odd milliseconds, so rounding to whole seconds on the way through the mirror
    // or the item would show.
    n.mtime = 1700000000123;
    n.ctime = 1600000000456;
    if (!isFolder) {
        n.size = 42;
        n.contentId = "content-" + id;
        n.wrappedKey = "key";
    }
    return n;
}

class ItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mirror_ = std::make_unique<DriveMirror>(dir_.path() / "drive.sqlite");
        put(makeNode("root", std::nullopt, true, "Halcyra", 1));
        put(makeNode("docs", "root", true, "Docs", 2));
        put(makeNode("report", "docs", false, "report.pdf", 3));
        // A sequence number of several digits, which must appear in full in the version "412-1-0".
        LocalNode kept = makeNode("kept", "root", false, "kept.txt", 412);
        put(kept);
        // Live but without a parent. Its item is expected to name the root container as its
        // parent.
        put(makeNode("orphan", std::nullopt, false, "orphan", 5));
        LocalNode empty = makeNode("empty", "root", false, "empty.bin", 6);
        empty.size = 0;
        // A file with no content id gets "folder" as its content version, the same text a real
        // folder gets, so that text doesn't prove that an item is a folder.
        empty.contentId.reset();
        put(empty);
        put(makeNode("photo", "root", false, "photo.JPG", 7));

        // A folder trashed with its child at one moment, a child trashed
        // alone inside a live folder, and a trashed node whose parent the
        // mirror does not hold.
        LocalNode old = makeNode("old", "root", true, "Old", 8);
        old.deletedAt = 5000;
        put(old);
        LocalNode withOld = makeNode("withOld", "old", false, "inside.txt", 9);
        // Its parent is trashed as well, so the item stays under "old" instead of showing up in
        // the trash container by itself.
        withOld.deletedAt = 5000;
        put(withOld);
        LocalNode alone = makeNode("alone", "docs", false, "alone.txt", 10);
        // The parent "docs" is live, so this file is the head of its own trashed subtree and its
        // item moves to the trash container.
        alone.deletedAt = 6000;
        put(alone);
        LocalNode lost = makeNode("lost", "nowhere", false, "lost.txt", 11);
        lost.deletedAt = 7000;
        put(lost);
        LocalNode gone = makeNode("gone", "root", false, "gone.txt", 12);
        // deletedAt stays unset, so the purged flag alone has to keep this row out of the root's
        // child count.
        gone.purged = true;
        put(gone);

        mirror_->setPinned("kept", true);
        mirror_->setPinned("docs", true);
        // The last value is the expiry. This link has none, so "photo" counts as shared and its
        // version ends in 1.
        mirror_->saveShare({"s1", "photo", "photo.JPG", "https://x/s/1#k=a", 1, std::nullopt});
        mirror_->saveShare({"s2", "docs", "Docs", "https://x/s/2#k=a", 1, std::nullopt});
        // Expired at 1000 ms after the epoch, so "report" counts as not shared and its version
        // ends in 0.
        mirror_->saveShare({"s3", "report", "report.pdf", "https://x/s/3#k=a", 1, 1000});
    }

    void put(const LocalNode& node) { mirror_->upsert(node); }

    // Declared before the mirror because members are destroyed in reverse order: the database is
    // closed before its directory is removed.
    hctest::TempDir dir_;
    std::unique_ptr<DriveMirror> mirror_;
};

TEST_F(ItemTest, PropertiesFollowTheNodeAndTheMirror) {
    const std::string root(ItemContainer::root);
    const std::string trash(ItemContainer::trash);
    const std::string folderType(ContentType::folder);
    const std::string dataType(ContentType::data);
    const struct {
        std::string id;
        std::string identifier;
        std::string parent;
        std::string filename;
        std::string type;
        // Unset for folders, while an empty file has a size of 0, so the two can be told apart.
        std::optional<int64_t> size;
        // Unset for files. For folders it counts live children, so "old" has 0 although "withOld"
        // lies inside it.
        std::optional<int64_t> children;
        // In these cases 3 for the root and 63 for the other items, trashed ones included.
        int64_t capabilities;
        // In these cases 7 for folders and 6 for files.
        int64_t flags;
        // 3 for a pinned item and 0 otherwise. A pin is not inherited: "docs" is pinned and has 3,
        // while "report" inside it has 0.
        int64_t policy;
        // The second part joins the sequence number, the pin and the usable link. "photo" has
        // sequence number 7, no pin and a link, which gives "7-0-1". "docs" is pinned and its link
        // doesn't count for a folder, which gives "2-1-0".
        ItemVersion version;
        // Whether the item is pinned, has a usable link and is a folder, in this order.
        HCItem::UserInfo info;
    } cases[] = {
        // Live children: Docs, kept, empty and photo; not the trashed or purged.
        {"root",
         root,
         root,
         "Halcyra",
         folderType,
         std::nullopt,
         4,
         3,
         7,
         0,
         {"folder", "1-0-0"},
         {false, false, true}},
        // A kept folder with a saved link: kept counts, the link never does.
        {"docs",
         "docs",
         root,
         "Docs",
         folderType,
         std::nullopt,
         1,
         63,
         7,
         3,
         {"folder", "2-1-0"},
         {true, false, true}},
        // Inside a kept folder but not kept itself; its link has expired.
        {"report",
         "report",
         "docs",
         "report.pdf",
         "application/pdf",
         42,
         std::nullopt,
         63,
         6,
         0,
         {"content-report", "3-0-0"},
         {false, false, false}},
        {"kept",
         "kept",
         root,
         "kept.txt",
         "text/plain",
         42,
         std::nullopt,
         63,
         6,
         3,
         {"content-kept", "412-1-0"},
         {true, false, false}},
        {"orphan",
         "orphan",
         root,
         "orphan",
         dataType,
         42,
         std::nullopt,
         63,
         6,
         0,
         {"content-orphan", "5-0-0"},
         {false, false, false}},
        {"empty",
         "empty",
         root,
         "empty.bin",
         dataType,
         0,
         std::nullopt,
         63,
         6,
         0,
         {"folder", "6-0-0"},
         {false, false, false}},
        {"photo",
         "photo",
         root,
         "photo.JPG",
         "image/jpeg",
         42,
         std::nullopt,
         63,
         6,
         0,
         {"content-photo", "7-0-1"},
         {false, true, false}},
        // Trashed: the heads of trashed subtrees sit in the trash container.
        {"old",
         "old",
         trash,
         "Old",
         folderType,
         std::nullopt,
         0,
         63,
         7,
         0,
         {"folder", "8-0-0"},
         {false, false, true}},
        {"withOld",
         "withOld",
         "old",
         "inside.txt",
         "text/plain",
         42,
         std::nullopt,
         63,
         6,
         0,
         {"content-withOld", "9-0-0"},
         {false, false, false}},
        {"alone",
         "alone",
         trash,
         "alone.txt",
         "text/plain",
         42,
         std::nullopt,
         63,
         6,
         0,
         {"content-alone", "10-0-0"},
         {false, false, false}},
        {"lost",
         "lost",
         trash,
         "lost.txt",
         "text/plain",
         42,
         std::nullopt,
         63,
         6,
         0,
         {"content-lost", "11-0-0"},
         {false, false, false}},
    };
    const HCItem::Context context(*mirror_);
    for (const auto& c : cases) {
        // Each item is built without and with the shared context, and both must give the same
        // answers, so a change to one way of looking things up has to be made to the other.
        for (const bool withContext : {false, true}) {
            SCOPED_TRACE(c.id + (withContext ? " with a context" : " alone"));
            // node() gives an optional that is not checked here, so an id in the table must also
            // be put in by SetUp.
            const HCItem item(*mirror_->node(c.id), *mirror_, withContext ? &context : nullptr);
            EXPECT_EQ(item.itemIdentifier(), c.identifier);
            EXPECT_EQ(item.parentItemIdentifier(), c.parent);
            EXPECT_EQ(item.filename(), c.filename);
            EXPECT_EQ(item.contentType(), c.type);
            EXPECT_EQ(item.documentSize(), c.size);
            EXPECT_EQ(item.childItemCount(), c.children);
            EXPECT_EQ(item.capabilities(), c.capabilities);
            EXPECT_EQ(item.fileSystemFlags(), c.flags);
            EXPECT_EQ(item.contentPolicy(), c.policy);
            EXPECT_EQ(item.itemVersion(), c.version);
            EXPECT_EQ(item.userInfo(), c.info);
            EXPECT_EQ(Clock::ms(item.creationDate()), 1600000000456);
            EXPECT_EQ(Clock::ms(item.contentModificationDate()), 1700000000123);
        }
    }
}

TEST_F(ItemTest, ASnapshotDoesNotFollowLaterChanges) {
    // Built while the link exists and the pin doesn't. The two checks after the changes must still
    // see that state, so the item can't go back to the mirror for them.
    const HCItem before(*mirror_->node("photo"), *mirror_);
    mirror_->removeShare("s1");
    mirror_->setPinned("photo", true);
    EXPECT_TRUE(before.hasShareLink());
    EXPECT_FALSE(before.pinnedFlag());
    const HCItem after(*mirror_->node("photo"), *mirror_);
    // Was "7-0-1" before. Neither the pin nor the link changes the sequence number, so the last
    // two parts are what tell the host that something is different.
    EXPECT_EQ(after.itemVersion().metadataVersion, "7-1-0");
}

TEST(ItemIdentifiers, MapNodeIdsAndContainers) {
    EXPECT_EQ(HCItem::identifier("root"), ItemContainer::root);
    EXPECT_EQ(HCItem::nodeId(ItemContainer::root), "root");
    // The trash and the working set are not nodes, so there is no id to give and callers have to
    // handle the empty result.
    EXPECT_EQ(HCItem::nodeId(ItemContainer::trash), std::nullopt);
    EXPECT_EQ(HCItem::nodeId(ItemContainer::workingSet), std::nullopt);
    // Turning an id into an identifier and back gives the same id, for the root and for ids of any
    // shape tried here.
    for (const std::string id : {"root", "0f8b1c9e-1111-4222-8333-444455556666", "x"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(HCItem::nodeId(HCItem::identifier(id)), id);
    }
}

TEST(ContentTypes, ComeFromTheExtension) {
    // The text after the last dot decides, without regard to case, so "archive.tar.gz" goes by
    // "gz". A dot at the very start or end gives no extension, and these names get the same
    // general type as an unknown extension.
    const struct {
        std::string name;
        std::string type;
    } cases[] = {
        {"a.pdf", "application/pdf"},
        {"A.PDF", "application/pdf"},
        {"clip.mov", "video/quicktime"},
        {"archive.tar.gz", "application/gzip"},
        {"notes", "application/octet-stream"},
        {".profile", "application/octet-stream"},
        {"x.unknownext", "application/octet-stream"},
        {"trail.", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContentType::forFilename(c.name), c.type);
    }
}

}  // namespace
