// Extended attributes, reclaiming items the kernel let go of, and the
// read-outs of what waits for upload.

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "NamespaceFixture.h"

using drivetest::errnoOf;
using namespace namespacetest;
using Policy = StreamingDrive::XattrPolicy;
namespace fs = std::filesystem;

namespace {

// Adds nothing to the fixture and only names the suite. The tests work on one drive through
// setXattr, xattr, xattrNames and reclaim. Attributes belong to the item in the drive, which is
// why the limits are counted per item and why an item that was reclaimed comes back without them.
class NamespaceXattr : public NamespaceTest {};

// Each step starts from what the one before it left, so the steps can't be reordered. The same
// policy gives different answers depending on whether the attribute is there.
TEST_F(NamespaceXattr, PoliciesInSequence) {
    const ItemID id = remoteFile("tagged.txt", "x");
    struct Step {
        std::string label;
        Policy policy;
        std::optional<std::string> value;
        int error;
        std::optional<std::string> stored;  // the value afterwards; none: absent
    };
    // Removing can be asked for in two ways. Policy::remove on a missing attribute is ENODATA,
    // while always without a value succeeds whether or not there was one. A refused step leaves
    // the stored value alone: after the second create it is still "one".
    const std::vector<Step> steps = {
        {"create a new name", Policy::create, "one", 0, "one"},
        {"create it again", Policy::create, "two", EEXIST, "one"},
        {"replace it", Policy::replace, "three", 0, "three"},
        {"always over it", Policy::always, "four", 0, "four"},
        {"remove it", Policy::remove, std::nullopt, 0, std::nullopt},
        {"remove it again", Policy::remove, std::nullopt, ENODATA, std::nullopt},
        {"replace a missing one", Policy::replace, "five", ENODATA, std::nullopt},
        {"always without a value, missing", Policy::always, std::nullopt, 0, std::nullopt},
        {"create without a value stores nothing", Policy::create, std::nullopt, 0, std::nullopt},
        {"always sets", Policy::always, "", 0, ""},
        {"always without a value removes", Policy::always, std::nullopt, 0, std::nullopt},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        std::optional<hc::Bytes> value;
        // Keeps "no value" apart from a value of any length, since the two mean different things
        // to setXattr.
        if (s.value) value = bytesOf(*s.value);
        EXPECT_EQ(errnoOf([&] { drive->setXattr("user.tag", value, id, s.policy); }), s.error);
        if (s.stored) {
            EXPECT_EQ(text(drive->xattr("user.tag", id)), *s.stored);
            // Exactly one name, so setting an attribute again replaces it and does not list it
            // twice.
            EXPECT_EQ(drive->xattrNames(id), std::vector<std::string>{"user.tag"});
        } else {
            // Absence is checked both by reading and by listing, as a name could be left in one
            // after going from the other.
            EXPECT_EQ(errnoOf([&] { drive->xattr("user.tag", id); }), ENODATA);
            EXPECT_TRUE(drive->xattrNames(id).empty());
        }
    }
}

TEST_F(NamespaceXattr, NamespacesSizesAndOrder) {
    const ItemID id = remoteFile("named.txt", "x");
    struct Case {
        std::string name;
        std::size_t size;
        int setError;
        // The two errors are listed apart because reading is not always refused with the set: the
        // security names can't be set but read as ENODATA, while the system and trusted ones are
        // EOPNOTSUPP both ways.
        int getError;  // after the set
    };
    // The size limit is inclusive: a value of exactly xattrMaxValueBytes is stored, and one byte
    // more is E2BIG and stores nothing.
    const std::vector<Case> cases = {
        {"user.b", 3, 0, 0},
        {"user.a", StreamingDrive::xattrMaxValueBytes, 0, 0},
        {"user.too-big", StreamingDrive::xattrMaxValueBytes + 1, E2BIG, ENODATA},
        {"security.selinux", 4, EOPNOTSUPP, ENODATA},
        {"security.capability", 4, EOPNOTSUPP, ENODATA},
        {"system.posix_acl_access", 4, EOPNOTSUPP, EOPNOTSUPP},
        {"system.posix_acl_default", 4, EOPNOTSUPP, EOPNOTSUPP},
        {"trusted.overlay", 4, EOPNOTSUPP, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const hc::Bytes value(c.size, 0x5A);
        EXPECT_EQ(errnoOf([&] { drive->setXattr(c.name, value, id, Policy::always); }), c.setError);
        EXPECT_EQ(errnoOf([&] { drive->xattr(c.name, id); }), c.getError);
        if (c.getError == 0) {
            EXPECT_EQ(drive->xattr(c.name, id), value);
        }
    }
    // Sorted whatever the order they were set in; only stored names listed.
    EXPECT_EQ(drive->xattrNames(id), (std::vector<std::string>{"user.a", "user.b"}));
    // Kept per item.
    const ItemID other = remoteFile("other.txt", "y");
    EXPECT_TRUE(drive->xattrNames(other).empty());
    // An unknown id is stale before anything else.
    for (const std::string name : {"user.a", "security.selinux", "system.posix_acl_access"}) {
        SCOPED_TRACE(name);
        // No item has id 77. On a known item "system.posix_acl_access" gives EOPNOTSUPP, so ESTALE
        // here shows that the id is checked before the name.
        EXPECT_EQ(errnoOf([&] { drive->xattr(name, 77); }), ESTALE);
        EXPECT_EQ(errnoOf([&] { drive->setXattr(name, hc::Bytes{}, 77, Policy::always); }), ESTALE);
    }
    EXPECT_EQ(errnoOf([&] { drive->xattrNames(77); }), ESTALE);
}

TEST_F(NamespaceXattr, AnItemHoldsALimitedNumberAndSizeOfAttributes) {
    constexpr std::size_t maxCount = StreamingDrive::xattrMaxCount;
    constexpr std::size_t valueMax = StreamingDrive::xattrMaxValueBytes;
    // Two files, so that the limit on the count and the limit on the total size are each reached
    // without the other.
    const ItemID many = remoteFile("many.txt", "x");
    const ItemID large = remoteFile("large.txt", "x");
    const auto name = [](std::size_t n) { return "user.n" + std::to_string(n); };
    // Fills the file to exactly the allowed count. It stops at the first failure, because the
    // steps below rely on there being no room for one more.
    for (std::size_t n = 0; n < maxCount; ++n) {
        ASSERT_EQ(errnoOf([&] { drive->setXattr(name(n), bytesOf("v"), many, Policy::create); }), 0)
            << n;
    }
    // Three values as large as one may be, named "user.0" to "user.2", fit
    // within the total; a fourth does not.
    const hc::Bytes big(valueMax, 0x5A);
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(errnoOf([&] {
                      drive->setXattr("user." + std::to_string(n), big, large, Policy::always);
                  }),
                  0);
    }
    // Names count towards the total too: "user.3" is six bytes, so four full entries take 4 *
    // (valueMax + 6). This guards the steps below, which would prove nothing if a changed limit
    // let a fourth one fit.
    ASSERT_GT(4 * (valueMax + 6), StreamingDrive::xattrMaxTotalBytes);

    struct Step {
        std::string label;
        ItemID id;
        std::string name;
        std::optional<std::size_t> size;  // none: remove
        Policy policy;
        int error;
    };
    // The steps run in order. On the first file, removing one attribute frees a single place,
    // which "user.extra" takes, so "user.extra2" is refused. On the second, "user.1" shrinks to 10
    // bytes and "user.3" can then grow to full size. The last value breaks both limits, and E2BIG
    // shows that its own size is checked before the total.
    const std::vector<Step> steps = {
        {"one attribute more", many, "user.extra", 1, Policy::always, ENOSPC},
        {"one more with create", many, "user.extra", 1, Policy::create, ENOSPC},
        {"replacing one of them", many, name(5), 100, Policy::replace, 0},
        {"always over one of them", many, name(6), 100, Policy::always, 0},
        {"removing one", many, name(7), std::nullopt, Policy::remove, 0},
        {"then one more fits", many, "user.extra", 1, Policy::create, 0},
        {"and the next does not", many, "user.extra2", 1, Policy::create, ENOSPC},
        {"a fourth large value", large, "user.3", valueMax, Policy::always, ENOSPC},
        {"a small one still fits", large, "user.3", 1000, Policy::always, 0},
        {"growing it past the total", large, "user.3", valueMax, Policy::replace, ENOSPC},
        {"replacing a large one by a large one", large, "user.0", valueMax, Policy::replace, 0},
        {"shrinking one makes room", large, "user.1", 10, Policy::replace, 0},
        {"for the large fourth", large, "user.3", valueMax, Policy::replace, 0},
        {"one value too big", large, "user.4", valueMax + 1, Policy::always, E2BIG},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        std::optional<hc::Bytes> value;
        // The fill differs from the 0x5A used above, so a replacement that was accepted but not
        // stored would be noticed.
        if (s.size) value = hc::Bytes(*s.size, 0x33);
        EXPECT_EQ(errnoOf([&] { drive->setXattr(s.name, value, s.id, s.policy); }), s.error);
        if (s.error == 0 && value) {
            EXPECT_EQ(drive->xattr(s.name, s.id), *value);
        } else if (s.error != 0 && s.policy == Policy::create) {
            EXPECT_EQ(errnoOf([&] { drive->xattr(s.name, s.id); }), ENODATA);
        }
    }
    // One was removed and one added, so the count is back at the limit.
    EXPECT_EQ(drive->xattrNames(many).size(), maxCount);
    EXPECT_EQ(drive->xattr("user.2", large), big) << "a refused set changed another attribute";
    // The caps are per item: another file starts empty.
    const ItemID other = remoteFile("other.txt", "y");
    EXPECT_EQ(errnoOf([&] { drive->setXattr("user.0", big, other, Policy::always); }), 0);
}

// Sets up one item for each reason to keep it, and two with none. Reclaim may forget an item only
// if it can be made again or is gone anyway.
TEST_F(NamespaceXattr, ReclaimForgetsOnlyWhatNothingNeeds) {
    const ItemID idle = remoteFile("idle.txt", "idle");
    const ItemID reading = remoteFile("reading.txt", "reading");
    const ItemID writing = remoteFile("writing.txt", "writing");
    drive->open(reading, true, false);
    drive->open(writing, false, true);
    drive->write(writing, 0, "W");
    const ItemID dirtyClosed = remoteFile("dirty.txt", "dirty");
    drive->open(dirtyClosed, false, true);
    drive->write(dirtyClosed, 0, "D");
    // Closed while the service is slow to take uploads: the upload is queued.
    delayNext("POST", "/v1/uploads", 3000);
    drive->close(dirtyClosed, false, false);
    const ItemID listedLocal = closedFile(".DS_Store", root, "local");
    const ItemID folderWithLocal = folder("holder");
    // Nothing on the service knows this entry, so forgetting the folder would lose track of the
    // file inside it.
    closedFile("._inside", folderWithLocal, "");
    const ItemID removed = closedFile("._removed", root, "gone soon");
    // Taken before the removal, as the item can't be asked for its path once it is reclaimed.
    const auto removedStaging = drive->item(removed)->staging();
    drive->remove(removed, "._removed", root);

    // The removed file is included: it can still be reached by id until it is reclaimed.
    for (ItemID id : {idle, reading, writing, dirtyClosed, listedLocal, folderWithLocal, removed})
        drive->setXattr("user.k", bytesOf("v"), id, Policy::always);

    struct Case {
        std::string label;
        ItemID id;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"idle remote file", idle, false},
        {"open for reading", reading, true},
        {"open for writing and dirty", writing, true},
        {"upload queued", dirtyClosed, true},
        {"local-only file listed in its folder", listedLocal, true},
        {"folder holding a local entry", folderWithLocal, true},
        {"removed local-only file", removed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto before = drive->item(c.id);
        drive->reclaim(c.id);
        if (c.kept) {
            // Compares the item object, not just its id, because a forgotten remote item would
            // come back as a new object under the same id.
            EXPECT_EQ(drive->item(c.id), before);
            EXPECT_EQ(text(drive->xattr("user.k", c.id)), "v");
        }
    }
    drive->reclaim(root);
    // The root has to stay reachable even when asked to go, since the lookups below start from it.
    EXPECT_NO_THROW(drive->item(root));
    drive->reclaim(77);  // nothing to do

    // A forgotten remote item comes back under its id, without attributes.
    auto back = drive->item(idle);
    EXPECT_EQ(back->id, idle);
    EXPECT_EQ(drive->lookup("idle.txt", root).id, idle);
    // The attributes went with the item, as they are not kept on the service.
    EXPECT_TRUE(drive->xattrNames(idle).empty());
    // A removed local-only file is gone for good, with its bytes.
    EXPECT_EQ(errnoOf([&] { drive->item(removed); }), ESTALE);
    ASSERT_TRUE(removedStaging);
    // Nothing else refers to these bytes once the item is gone, so reclaiming has to delete the
    // file as well.
    EXPECT_FALSE(fs::exists(*removedStaging));
    // The local-only file's bytes stay.
    EXPECT_TRUE(fs::exists(*drive->item(listedLocal)->staging()));

    // Once closed and uploaded, the written files go too.
    drive->close(writing, false, false);
    drive->close(reading, false, false);
    ASSERT_TRUE(drive->waitForUploads(30));
    // The handles are closed and the uploads done, so the reasons that kept these three have gone
    // and the same call now forgets them.
    for (ItemID id : {writing, reading, dirtyClosed}) {
        auto before = drive->item(id);
        drive->reclaim(id);
        EXPECT_NE(drive->item(id), before);
        EXPECT_TRUE(drive->xattrNames(id).empty());
    }
    // Only the first byte was overwritten: "W" over "writing" gives "Writing". The full text on
    // the service shows that no written byte was lost by reclaiming.
    EXPECT_EQ(remoteContent("writing.txt"), "Writing");
    EXPECT_EQ(remoteContent("dirty.txt"), "Dirty");
}

TEST_F(NamespaceXattr, PendingUploadsAndBytesOnDisk) {
    EXPECT_EQ(drive->pendingUploadCount(), 0);
    // A starting value, so that the comparison below measures growth and not what was already
    // there.
    const int64_t empty = drive->stagingBytes();
    // Two dirty items, three snapshots: the larger count.
    const ItemID a = openFile("a.txt", root, "a");
    const ItemID b = openFile("b.txt", root, "b");
    EXPECT_EQ(drive->pendingUploadCount(), 2);
    // Manifests put there by hand. The count becomes 3, not 2 + 3 = 5, because a dirty item and
    // its snapshot can stand for the same upload.
    for (const std::string key : {"s1", "s2", "s3"})
        std::ofstream(drive->outboxDir() / (key + ".json")) << "{}";
    EXPECT_EQ(drive->pendingUploadCount(), 3);
    // Taken away again before the closes below put real uploads in the outbox.
    for (const std::string key : {"s1", "s2", "s3"})
        fs::remove(drive->outboxDir() / (key + ".json"));

    // Allocated blocks, of every folder's files: a mebibyte written counts.
    const ItemID big = openFile(".DS_Store", root, std::string(1 << 20, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat(drive->item(big)->staging()->c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The other two files take up space as well, so this is a
    // lower bound and not an exact sum.
    EXPECT_GE(drive->stagingBytes() - empty, static_cast<int64_t>(st.st_blocks) * 512);
    EXPECT_GE(drive->stagingBytes(), int64_t{1} << 20);
    for (ItemID id : {a, b, big}) drive->close(id, false, false);
}

}  // namespace

namespace {

// Makes its own drive on a data folder and fills the mirror by hand, as reclaiming this many items
// needs no service.
class NamespaceGhosts : public drivetest::DataFolderTest {};

// Reclaimed remote items are remembered up to a bound; past it the table
// starts over and the oldest ids are stale for good.
TEST_F(NamespaceGhosts, TheGhostTableStartsOverPastItsBound) {
    auto drive = makeDrive();
    // Each index gives its own id and name and a sequence number from 1 upwards, so no two nodes
    // can be taken for the same one.
    auto node = [](std::size_t i) {
        hc::LocalNode n;
        n.id = "node-" + std::to_string(i);
        n.parentId = "root";
        n.name = "file " + std::to_string(i);
        n.seq = static_cast<int64_t>(i) + 1;
        return n;
    };
    // Two past the bound: indexes 0 to maxGhosts - 1 fill the table, index maxGhosts goes past it,
    // and the last one lands in the table after it has started over.
    const std::size_t count = StreamingDrive::maxGhosts + 2;
    // The three nodes asked about below are put in the mirror, so a stale id among them is due to
    // the table and not to a missing node.
    drive->mirror()->upsert(node(0));
    drive->mirror()->upsert(node(count - 2));
    drive->mirror()->upsert(node(count - 1));
    std::vector<ItemID> ids;
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back(drive->itemFor(node(i), root)->id);
        drive->reclaim(ids.back());
    }
    // The first was dropped when the table started over; the last came after.
    EXPECT_EQ(errnoOf([&] { drive->item(ids.front()); }), ESTALE);
    // The remembered id leads back to its node in the mirror, from which the item gets its name
    // again.
    EXPECT_EQ(drive->item(ids.back())->name(), "file " + std::to_string(count - 1));
    // The item that went past the bound is dropped together with the older ones and does not
    // become the first entry of the new table.
    EXPECT_EQ(errnoOf([&] { drive->item(ids[count - 2]); }), ESTALE);
}

}  // namespace
