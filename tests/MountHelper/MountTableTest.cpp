#include <gtest/gtest.h>

#include <filesystem>

#include "MountHelperInfo.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using hc::MountHelperInfo;
using Mount = MountHelperInfo::Mount;
constexpr uint32_t unknown = MountHelperInfo::unknownOwner;

const std::string annData = "/home/ann/.local/share/Halcyra";
const std::string bobData = "/home/bob/.local/share/Halcyra";
constexpr uint32_t ann = 1000;
constexpr uint32_t bob = 1001;

// A mountinfo of a desktop where ann's drive is mounted, bob has mounted a
// forged volume that names ann's data folder, and a few other entries.
const std::string fixture =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "40 22 0:35 / /run/user/1000 rw,nosuid shared:20 - tmpfs tmpfs rw,mode=700,uid=1000\n"
    "61 22 0:50 / /home/bob/fake rw,nosuid,nodev - fuse.HalcyraFS "
    "/home/ann/.local/share/Halcyra rw,user_id=1001,group_id=1001\n"
    "51 22 0:44 / /Volumes/Halcyra rw,nosuid,nodev shared:30 - fuse.HalcyraFS "
    "/home/ann/.local/share/Halcyra rw,user_id=1000,group_id=1000\n"
    "52 22 0:45 / /media/My\\040Disk rw shared:31 master:2 - fuse.sshfs "
    "host:/srv/a\\134b\\011c rw,user_id=1001,group_id=1001\n"
    "53 22 0:46 / /mnt/root rw - fuse.HalcyraFS /home/ann/.local/share/Halcyra rw,user_id=0\n"
    "54 22 0:47 / /mnt/noowner rw - fuse.HalcyraFS /home/ann/.local/share/Halcyra rw,allow_other\n"
    "55 22 0:48 / /mnt/badowner rw - fuse.HalcyraFS /x rw,user_id=12x,group_id=1\n"
    "this line is not an entry\n"
    "56 22 0:49 / /mnt/short rw -\n"
    "\n";

TEST(MountTable, ParsesEntriesWithEscapesOwnersAndOptionalFields) {
    std::vector<Mount> expected = {
        {"/", "/dev/sda1", "ext4", unknown, "8:1"},
        // uid= of a non-FUSE file system is no owner
        {"/run/user/1000", "tmpfs", "tmpfs", unknown, "0:35"},
        {"/home/bob/fake", annData, "fuse.HalcyraFS", bob, "0:50"},
        {"/Volumes/Halcyra", annData, "fuse.HalcyraFS", ann, "0:44"},
        {"/media/My Disk", "host:/srv/a\\b\tc", "fuse.sshfs", bob, "0:45"},
        {"/mnt/root", annData, "fuse.HalcyraFS", 0, "0:46"},
        {"/mnt/noowner", annData, "fuse.HalcyraFS", unknown, "0:47"},
        {"/mnt/badowner", "/x", "fuse.HalcyraFS", unknown, "0:48"},
    };
    EXPECT_EQ(MountHelperInfo::parseMountInfo(fixture), expected);
}

// The read-ahead goes to the mount's own device folder; a device that is
// not two numbers never becomes a path, and a missing folder is no success.
TEST(MountTable, RaisesTheReadAheadOfTheMountsDeviceOnly) {
    hctest::TempDir sys;
    fs::create_directories(sys / "class/bdi/0:44");
    fs::create_directories(sys / "class/bdi/0:45");
    hctest::writeFile(sys / "class/bdi/0:44/read_ahead_kb", "128\n");
    hctest::writeFile(sys / "class/bdi/0:45/read_ahead_kb", "128\n");
    struct Case {
        std::string device;
        bool written;
    };
    const Case cases[] = {
        {"0:44", true}, {"0:46", false}, {"", false},      {"0:", false},
        {":44", false}, {"0:4:4", false}, {"../0:44", false}, {"0:44/..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        Mount m{"/Volumes/Halcyra", annData, "fuse.HalcyraFS", ann, c.device};
        EXPECT_EQ(MountHelperInfo::raiseReadAhead(m, 1024, sys.path().string()), c.written);
    }
    EXPECT_EQ(hctest::readFile(sys / "class/bdi/0:44/read_ahead_kb"), "1024\n");
    EXPECT_EQ(hctest::readFile(sys / "class/bdi/0:45/read_ahead_kb"), "128\n");
    EXPECT_FALSE(fs::exists(sys / "class/bdi/0:46"));
}

TEST(MountTable, UnreadableOrEmptyTableIsEmpty) {
    hctest::TempDir dir;
    hctest::writeFile(dir / "empty", "");
    hctest::writeFile(dir / "table", fixture);
    for (const auto& source : {dir / "missing", dir / "empty", dir.path()}) {
        SCOPED_TRACE(source);
        EXPECT_TRUE(MountHelperInfo::mounts(source).empty());
        EXPECT_FALSE(MountHelperInfo::ownMount(annData, ann, source));
    }
    EXPECT_EQ(MountHelperInfo::mounts(dir / "table").size(), 8u);
}

TEST(MountTable, ReadsThisProcessMountTable) {
    auto table = MountHelperInfo::mounts();
    ASSERT_FALSE(table.empty());
    bool hasRoot = false;
    for (const auto& m : table) hasRoot = hasRoot || m.on == "/";
    EXPECT_TRUE(hasRoot);
}

TEST(MountTable, RecognisesDriveVolumes) {
    struct Case {
        Mount m;
        bool halcyra;
    } cases[] = {
        {{"/v", "/d", "fuse.HalcyraFS", ann}, true},
        {{"/v", "/d", "fuse.halcyrafs", ann}, true},
        {{"/v", "/d", "FUSE.HALCYRAFS", ann}, true},
        {{"/v", "/d", "fuse.sshfs", ann}, false},
        {{"/v", "/dev/sda1", "ext4", unknown}, false},
        // another type whose source lies in a data folder still counts
        {{"/v", "/home/x/.local/share/Halcyra", "fuse.other", ann}, true},
        {{"/v", "/home/x/.local/share/Halcyra/sub", "fuse.other", ann}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.m.type + " " + c.m.from);
        EXPECT_EQ(MountHelperInfo::isHalcyra(c.m), c.halcyra);
    }
}

TEST(MountTable, OwnVolumeNeedsTypeOwnerAndExactSource) {
    const std::string type = "fuse.HalcyraFS";
    struct Case {
        const char* what;
        Mount m;
        std::string dataFolder;
        bool own;
    } cases[] = {
        {"own", {"/Volumes/Halcyra", annData, type, ann}, annData, true},
        {"mounted anywhere", {"/home/ann/d", annData, type, ann}, annData, true},
        {"source with trailing slash", {"/v", annData + "/", type, ann}, annData, true},
        {"data folder with trailing slash", {"/v", annData, type, ann}, annData + "/", true},
        {"type in lower case", {"/v", annData, "fuse.halcyrafs", ann}, annData, true},
        {"forged by another user", {"/v", annData, type, bob}, annData, false},
        {"mounted by root", {"/v", annData, type, 0}, annData, false},
        {"owner unknown", {"/v", annData, type, unknown}, annData, false},
        {"another user's data folder", {"/v", bobData, type, ann}, annData, false},
        {"below the data folder", {"/v", annData + "/sub", type, ann}, annData, false},
        {"data folder's name as a prefix", {"/v", annData + "2", type, ann}, annData, false},
        {"source names no data folder", {"/v", "halcyra", type, ann}, annData, false},
        {"another file system", {"/v", "/dev/sda1", "ext4", ann}, annData, false},
        {"empty data folder", {"/v", "", type, ann}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MountHelperInfo::isOwn(c.m, c.dataFolder, ann), c.own);
    }
    // root never owns a volume, not even one mounted by root
    EXPECT_FALSE(MountHelperInfo::isOwn({"/v", "/root/.local/share/Halcyra", type, 0},
                                        "/root/.local/share/Halcyra", 0));
}

TEST(MountTable, OwnMountIsTheFirstOwnEntryAndIgnoresForgeries) {
    hctest::TempDir dir;
    hctest::writeFile(dir / "table", fixture);
    auto own = MountHelperInfo::ownMount(annData, ann, dir / "table");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->on, "/Volumes/Halcyra");
    // bob's forged volume comes first in the table and names ann's data folder
    EXPECT_FALSE(MountHelperInfo::ownMount(bobData, bob, dir / "table"));
}

}  // namespace
