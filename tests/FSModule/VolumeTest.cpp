// The volume in this process over a drive signed in to the development
// service: how drive items become stat(2) answers, lookup counts and
// reclaiming, open counts, the page-cache rule and listing snapshots.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "DriveFixture.h"
#include "Engine/Engine.h"
#include "HalcyraVolume.h"
#include "Mirror/DriveMirror.h"
#include "MountFixture.h"
#include "Streaming/StreamingDrive.h"

namespace fstest {
namespace {

using drivetest::errnoOf;

class VolumeOverDrive : public MountedDriveSuite {
  protected:
    void SetUp() override {
        // No mount here: only the service.
        if (!shared_) GTEST_SKIP() << "no /dev/fuse, so no suite";
        file = upload("root", "volume-" + std::to_string(++counter) + ".txt", "volume bytes");
        signIn(data.path());
        drive = hc::StreamingDrive::make(data.path(), {.cacheLimitBytes = 100'000'000});
        drive->activate();
        volume = std::make_unique<hc::HalcyraVolume>(drive, hc::VolumeOwner{1234, 5678}, 2);
    }
    void TearDown() override {
        volume.reset();
        if (drive) {
            drive->shutdown(5);
            drive->stop();
        }
    }

    // The bytes of every file of the service's root whose name begins as
    // `name` does before its extension (the file and copies beside it), by
    // name, as the suite's uploader fetches them now.
    std::map<std::string, std::string> heldOnService(const std::string& name) {
        uploaderEngine()->sync();
        std::map<std::string, std::string> held;
        const std::string stem = name.substr(0, name.rfind('.'));
        for (const hc::LocalNode& node : uploaderMirror()->children("root")) {
            if (node.isDeleted() || !node.contentId || !node.name.starts_with(stem)) continue;
            const fs::path into = scratch.path() / ("held-" + *node.contentId);
            try {
                uploaderEngine()->download(node, into);
            } catch (const std::exception&) {
                continue;  // replaced meanwhile
            }
            held[node.name] = hctest::readFile(into);
        }
        return held;
    }

    // What `held` holds, one line per file, for a failure's message.
    static std::string described(const std::map<std::string, std::string>& held) {
        std::string names;
        for (const auto& [stored, bytes] : held) names += "\n  " + stored + ": " + bytes;
        return names;
    }

    static inline int counter = 0;
    hctest::TempDir data;
    hctest::TempDir scratch;
    hc::LocalNode file;
    std::shared_ptr<hc::StreamingDrive> drive;
    std::unique_ptr<hc::HalcyraVolume> volume;
};

TEST_F(VolumeOverDrive, AttributesBecomeStatAnswers) {
    struct {
        int64_t size, mtime;
        bool folder;
        off_t wantSize;
        blkcnt_t wantBlocks;
        time_t wantSeconds;
        long wantNanos;
    } cases[] = {
        {0, 0, false, 0, 0, 0, 0},
        {1, 1500, false, 1, 8, 1, 500'000'000},
        {4096, 1'600'000'123'456, false, 4096, 8, 1'600'000'123, 456'000'000},
        {4097, -1, false, 4097, 16, -1, 999'000'000},  // before 1970: seconds round down
        {-5, -1500, false, 0, 0, -2, 500'000'000},
        {0, 2000, true, 0, 0, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", mtime " + std::to_string(c.mtime));
        hc::DriveAttributes a;
        a.id = 77;
        a.parent = 2;
        a.isDirectory = c.folder;
        a.size = c.size;
        a.mtime = c.mtime;
        a.ctime = 0;
        const struct stat st = volume->statOf(a);
        EXPECT_EQ(st.st_ino, 77u);
        EXPECT_EQ(st.st_mode, c.folder ? (S_IFDIR | 0700) : (S_IFREG | 0600));
        EXPECT_EQ(st.st_nlink, c.folder ? 2u : 1u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_EQ(st.st_size, c.wantSize);
        EXPECT_EQ(st.st_blocks, c.wantBlocks);
        for (const timespec& t : {st.st_mtim, st.st_ctim, st.st_atim}) {
            EXPECT_EQ(t.tv_sec, c.wantSeconds);
            EXPECT_EQ(t.tv_nsec, c.wantNanos);
        }
    }
    hc::DriveAttributes root;
    root.id = hc::StreamingDrive::rootID;
    root.isDirectory = true;
    EXPECT_EQ(volume->statOf(root).st_ino, hc::HalcyraVolume::rootInode);
}

TEST_F(VolumeOverDrive, StatisticsCountBlocksAndSpareFiles) {
    const hc::DriveStatistics totals = drive->statistics();
    const struct statvfs st = volume->statistics();
    EXPECT_EQ(st.f_blocks, static_cast<fsblkcnt_t>(totals.totalBytes / 4096));
    EXPECT_EQ(st.f_bavail, static_cast<fsblkcnt_t>(totals.availableBytes / 4096));
    EXPECT_EQ(st.f_files, static_cast<fsfilcnt_t>(totals.fileCount) + 1'000'000u);
    EXPECT_EQ(st.f_ffree, 1'000'000u);
}

TEST_F(VolumeOverDrive, ADriveItemIsReclaimedWhenItsLastLookupIsForgotten) {
    const struct stat first = volume->lookup(1, file.name);
    const struct stat second = volume->lookup(1, file.name);
    ASSERT_EQ(first.st_ino, second.st_ino);
    const uint64_t inode = first.st_ino;
    EXPECT_EQ(volume->lookupCount(inode), 2u);

    // Attributes live as long as the drive holds the item.
    const hc::Bytes value = {'v'};
    drive->setXattr("user.note", value, inode, hc::StreamingDrive::XattrPolicy::always);
    EXPECT_EQ(volume->xattr(inode, "user.note"), value);
    EXPECT_EQ(volume->xattrNames(inode), std::vector<std::string>{"user.note"});

    volume->forget(inode, 1);
    EXPECT_EQ(volume->lookupCount(inode), 1u);
    EXPECT_EQ(volume->xattr(inode, "user.note"), value);

    volume->forget(inode, 1);
    EXPECT_EQ(volume->lookupCount(inode), 0u);
    // Reclaimed: the id still works, without what the item held.
    EXPECT_EQ(errnoOf([&] { volume->xattr(inode, "user.note"); }), ENODATA);
    EXPECT_EQ(volume->attributes(inode).st_size, 12);

    // Forgetting more than was counted, or an inode never counted, is harmless.
    volume->forget(inode, 5);
    volume->forget(123456, 1);
}

TEST_F(VolumeOverDrive, TheRootIsNeverReclaimed) {
    const struct stat dot = volume->lookup(1, ".");
    EXPECT_EQ(dot.st_ino, 1u);
    EXPECT_EQ(volume->lookupCount(1), 1u);
    const hc::Bytes value = {'r'};
    drive->setXattr("user.root", value, hc::StreamingDrive::rootID,
                    hc::StreamingDrive::XattrPolicy::always);
    volume->forget(1, 1);
    EXPECT_EQ(volume->lookupCount(1), 0u);
    EXPECT_EQ(volume->xattr(1, "user.root"), value);
}

TEST_F(VolumeOverDrive, LookupsOfCaseVariantsFailAndCountNothing) {
    std::string upper = file.name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(errnoOf([&] { volume->lookup(1, upper); }), ENOENT);
    const uint64_t inode = hc::HalcyraVolume::inodeOf(hc::StreamingDrive::fileID(file.id));
    EXPECT_EQ(volume->lookupCount(inode), 0u);
    EXPECT_EQ(errnoOf([&] { volume->lookup(1, "absent.txt"); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { volume->lookup(inode, "child"); }), ENOTDIR);
}

TEST_F(VolumeOverDrive, OpensKeepTheModesOthersStillHold) {
    const uint64_t inode = volume->lookup(1, file.name).st_ino;
    const auto item = drive->item(hc::HalcyraVolume::itemOf(inode));
    const auto modes = [&] { return std::pair<bool, bool>{item->openRead, item->openWrite}; };
    volume->open(inode, true, false);
    volume->open(inode, true, false);
    volume->open(inode, false, true);
    EXPECT_EQ(modes(), (std::pair{true, true}));
    volume->release(inode, false, true);
    EXPECT_EQ(modes(), (std::pair{true, false}));
    volume->release(inode, true, false);
    EXPECT_EQ(modes(), (std::pair{true, false}));
    volume->release(inode, true, false);
    EXPECT_EQ(modes(), (std::pair{false, false}));
}

TEST_F(VolumeOverDrive, ThePageCacheIsKeptOnlyWhileTheContentStaysTheSame) {
    const uint64_t inode = volume->lookup(1, file.name).st_ino;
    EXPECT_FALSE(volume->open(inode, true, false));  // first open: nothing cached to trust
    volume->release(inode, true, false);
    EXPECT_TRUE(volume->open(inode, true, false));
    volume->release(inode, true, false);

    // A new version elsewhere: a new content id.
    const std::string newer = (data / "newer").string();
    hctest::writeFile(newer, "a newer version");
    shared_->uploader->engine->upload(
        {.file = newer, .parentId = "root", .name = file.name, .replacing = file.id});
    drive->engine()->sync();
    EXPECT_FALSE(volume->open(inode, true, false));
    const hc::Bytes bytes = volume->read(inode, 0, 100);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "a newer version");
    volume->release(inode, true, false);
    EXPECT_TRUE(volume->open(inode, true, false));
    volume->release(inode, true, false);
}

// A listing of a drive whose last sync is more than 3 s old syncs first and
// waits for it: what another device made shows in the first listing. The
// drive's clock is the test's, moved on past the age.
TEST_F(VolumeOverDrive, AStaleListingShowsWhatAnotherDeviceMadeMeanwhile) {
    volume.reset();
    drive->shutdown(5);
    drive->stop();
    auto ahead = std::make_shared<std::atomic<int64_t>>(0);  // ms
    drive =
        hc::StreamingDrive::make(data.path(), {.cacheLimitBytes = 100'000'000, .clock = [ahead] {
                                                   return std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(ahead->load());
                                               }});
    drive->activate();
    volume = std::make_unique<hc::HalcyraVolume>(drive, hc::VolumeOwner{1234, 5678}, 2);
    const auto listed = [&](const std::string& name) {
        const std::vector<hc::ListingEntry> root = volume->listing(1);
        return std::any_of(root.begin(), root.end(),
                           [&](const hc::ListingEntry& e) { return e.name == name; });
    };

    for (const std::string name : {"made elsewhere 1.txt", "made elsewhere 2.txt"}) {
        SCOPED_TRACE(name);
        upload("root", name, "bytes from another device");
        ahead->fetch_add(3'001);
        EXPECT_TRUE(listed(name));
    }
}

// Another device's version comes through the change feed after the kernel
// was shown this disk's file (or found its name free), and before this
// disk's open or create reaches the drive: the writes that follow were not
// made from that version. A rewrite (emptied once open, or by name before
// the open, as truncate(2) does), an append (at the end the kernel was
// shown) and a new name each leave the other device's version at the name
// and this disk's beside it. The version the append was made on is gone
// from the service and was never read here: it is built on the other
// device's bytes when they have the size the kernel was shown, and refused
// (ESTALE) when they have another, which would put it where nobody wrote.
TEST_F(VolumeOverDrive, AVersionArrivingUnseenIsNoBaseOfTheWritesThatFollow) {
    struct Case {
        std::string label;
        bool newName;
        bool append;
        bool emptiedByName;
        std::string theirs;
    };
    const std::string original = "the version this disk showed\n";
    const std::string longer = "another device's version, which arrived unseen\n";
    std::string sameSize = "another device's version";
    sameSize.resize(original.size() - 1, '.');
    sameSize += '\n';
    const std::vector<Case> cases = {{"a rewrite", false, false, false, longer},
                                     {"a rewrite emptied by name", false, false, true, longer},
                                     {"an append", false, true, false, sameSize},
                                     {"an append, theirs longer", false, true, false, longer},
                                     {"a new name", true, false, false, longer}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "arriving-" + std::to_string(++n) + ".txt";
        const std::string& theirs = c.theirs;
        const std::string mine = "written here\n";

        // What the kernel was told: the file and its size, or no such name.
        std::optional<hc::LocalNode> shown;
        struct stat told {};
        if (c.newName) {
            EXPECT_EQ(errnoOf([&] { volume->lookup(1, name); }), ENOENT);
        } else {
            shown = upload("root", name, original);
            drive->engine()->sync();
            told = volume->lookup(1, name);
        }
        // The other device saves; this drive's feed brings it, the kernel
        // learns nothing of it.
        const fs::path theirsFile = scratch.path() / name;
        hctest::writeFile(theirsFile, theirs);
        uploaderEngine()->upload({.file = theirsFile,
                                  .parentId = "root",
                                  .name = name,
                                  .replacing = shown ? std::optional(shown->id) : std::nullopt});
        drive->engine()->sync();

        uint64_t inode = told.st_ino;
        if (c.newName) inode = volume->createOrOpen(1, name, true).st_ino;
        if (c.emptiedByName) volume->setAttributes(inode, 0, std::nullopt);
        volume->open(inode, false, true);
        if (!c.newName && !c.append && !c.emptiedByName)
            volume->setAttributes(inode, 0, std::nullopt);
        const int64_t at = c.append ? static_cast<int64_t>(told.st_size) : 0;
        if (c.append && theirs.size() != original.size()) {
            EXPECT_EQ(errnoOf([&] { volume->write(inode, at, mine); }), ESTALE);
            volume->release(inode, false, true);
            drive->engine()->sync();
            EXPECT_EQ(volume->read(inode, 0, 100), hc::Bytes(theirs.begin(), theirs.end()));
            continue;
        }
        ASSERT_EQ(volume->write(inode, at, mine), static_cast<int64_t>(mine.size()));
        volume->release(inode, false, true);
        // An append lands where the kernel put it: on the other device's
        // bytes, of the size it was shown.
        const std::string expected = c.append ? theirs + mine : mine;

        // Both versions on the service, at the name or beside it.
        std::map<std::string, std::string> held;
        const bool both = hctest::waitUntil([&] {
            held = heldOnService(name);
            bool theirsKept = false, mineKept = false;
            for (const auto& [stored, bytes] : held) {
                theirsKept = theirsKept || bytes == theirs;
                mineKept = mineKept || bytes == expected;
            }
            return theirsKept && mineKept;
        });
        EXPECT_TRUE(both) << "the service holds:" << described(held);
    }
}

// Another device's version arrives unseen by the kernel, which then reads
// the file whole in one open, and closes it, and writes in another: the
// bytes the read was served count as shown where their size is the one the
// kernel holds, or where the read stopped at their end (the kernel takes
// that as the file's end). Such an edit is a new version of the other
// device's, never a conflicted copy. Bytes of a longer version leave the
// kernel its size, so an append there is made on the version it was shown,
// gone here: refused (ESTALE).
TEST_F(VolumeOverDrive, TheBytesAReadWasServedAreWhatTheKernelWasShown) {
    struct Case {
        std::string label;
        std::string theirs;
        bool append;
        bool refused;
    };
    const std::string original = "the version this disk showed\n";
    std::string sameSize = "another device's version";
    sameSize.resize(original.size() - 1, '.');
    sameSize += '\n';
    const std::vector<Case> cases = {
        {"of the same size, rewritten at its start", sameSize, false, false},
        {"shorter, appended to", "shorter\n", true, false},
        {"longer, appended to", "another device's version, which is longer\n", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "served-" + std::to_string(++n) + ".txt";
        const hc::LocalNode shown = upload("root", name, original);
        drive->engine()->sync();
        const struct stat told = volume->lookup(1, name);
        const fs::path theirsFile = scratch.path() / name;
        hctest::writeFile(theirsFile, c.theirs);
        uploaderEngine()->upload(
            {.file = theirsFile, .parentId = "root", .name = name, .replacing = shown.id});
        drive->engine()->sync();

        // One read as a reader that wants it all asks, up to the size the
        // kernel holds, rounded up to its page.
        const uint64_t inode = told.st_ino;
        volume->open(inode, true, false);
        const hc::Bytes read = volume->read(inode, 0, 4096);
        volume->release(inode, true, false);
        ASSERT_EQ(std::string(read.begin(), read.end()), c.theirs);

        // The kernel's size: its own, or the end of the bytes read.
        const int64_t size = c.theirs.size() < original.size()
                                 ? static_cast<int64_t>(c.theirs.size())
                                 : told.st_size;
        const std::string mine = "written here\n";
        volume->open(inode, false, true);
        if (c.refused) {
            EXPECT_EQ(errnoOf([&] { volume->write(inode, size, mine); }), ESTALE);
            volume->release(inode, false, true);
            continue;
        }
        ASSERT_EQ(volume->write(inode, c.append ? size : 0, mine),
                  static_cast<int64_t>(mine.size()));
        volume->release(inode, false, true);
        std::string expected = c.theirs;
        if (c.append) {
            expected += mine;
        } else {
            expected.replace(0, mine.size(), mine);
        }

        std::map<std::string, std::string> held;
        EXPECT_TRUE(hctest::waitUntil([&] {
            held = heldOnService(name);
            return held == std::map<std::string, std::string>{{name, expected}};
        })) << "the service holds:" << described(held);
    }
}

TEST_F(VolumeOverDrive, ListingsStartWithDotAndDotDotAndCarryNaturalIds) {
    const std::vector<hc::ListingEntry> root = volume->listing(1);
    ASSERT_GE(root.size(), 3u);
    EXPECT_EQ(root[0], (hc::ListingEntry{".", 1, true}));
    EXPECT_EQ(root[1], (hc::ListingEntry{"..", 1, true}));
    const auto it =
        std::find_if(root.begin(), root.end(), [&](const auto& e) { return e.name == file.name; });
    ASSERT_NE(it, root.end());
    EXPECT_FALSE(it->isDirectory);
    EXPECT_EQ(it->inode, hc::HalcyraVolume::inodeOf(hc::StreamingDrive::fileID(file.id)));
    // Listing gave no lookup count: the kernel must look entries up.
    EXPECT_EQ(volume->lookupCount(it->inode), 0u);

    // Until it is looked up, a listed id may have no item behind it.
    EXPECT_EQ(errnoOf([&] { volume->attributes(it->inode); }), ESTALE);
    ASSERT_EQ(volume->lookup(1, file.name).st_ino, it->inode);
    EXPECT_EQ(errnoOf([&] { volume->listing(it->inode); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { volume->checkDirectory(it->inode); }), ENOTDIR);
    EXPECT_EQ(errnoOf([&] { volume->attributes(2); }), ESTALE);  // inode 2 names nothing
}

}  // namespace
}  // namespace fstest
