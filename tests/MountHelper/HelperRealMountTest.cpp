#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "HelperFixture.h"
#include "MountHelperInfo.h"

namespace {

namespace fs = std::filesystem;
using hc::MountHelperInfo;
using hc::MountHelperProtocol::Call;

using MountHelperRealMount = hctest::HelperFixture;

// The helper mounts a user's drive with the real halcyrafs at a volumes root
// of the test's own, and ejects it; everything else is the real system: the
// process's mount table, fusermount3, umount and setpriv.
TEST_F(MountHelperRealMount, MountsAsTheUserAndEjects) {
    const fs::path daemon = hctest::buildPath("FSModule/halcyrafs");
    if (!fs::exists(daemon))
        GTEST_SKIP() << "pending: no file-system daemon in the build tree (" << daemon.string()
                     << ")";
    struct stat fuse {};
    if (stat("/dev/fuse", &fuse) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";

    // fusermount3 wants its caller in the system's user database: the mount
    // is made as "nobody", with a home folder of the test's.
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" on this machine";
    hctest::TestUser user{nobody->pw_uid, nobody->pw_gid, "nobody", base + "/home/nobody"};
    // An unprivileged daemon opens /dev/fuse itself.
    bool open =
        (fuse.st_mode & 0006) == 0006 || (fuse.st_gid == user.gid && (fuse.st_mode & 0060) == 0060);
    if (!open) GTEST_SKIP() << "/dev/fuse isn't open to unprivileged users on this machine";
    addUser(user);
    makeDataFolder(user);
    startHelper({{"--mount-table", std::string(MountHelperInfo::mountTableSource)},
                 {"--halcyrafs", daemon.string()},
                 {"--fusermount", "/usr/bin/fusermount3"},
                 {"--umount", "/usr/bin/umount"}});
    struct Unmounter {
        std::string at;
        ~Unmounter() {
            for (const auto& m : MountHelperInfo::mounts())
                if (m.on == at) MountHelperInfo::run("/usr/bin/umount", {at}, 30);
        }
    } unmounter{mountPoint};

    EXPECT_EQ(reply(user, {Call::mount}), std::nullopt);
    auto own = MountHelperInfo::ownMount(user.dataFolder(), user.uid);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->on, mountPoint);
    EXPECT_EQ(own->type, "fuse.HalcyraFS");
    EXPECT_EQ(reply(user, {Call::mount}), std::nullopt);  // mounted already
    EXPECT_EQ(reply(bob, {Call::unmount, true}), mountPoint + " isn't your Halcyra volume.");
    EXPECT_EQ(reply(bob, {Call::prepareMountPoint}),
              "Another disk (or another account's Halcyra) is mounted at " + mountPoint +
                  ". Eject it and try again.");

    EXPECT_EQ(reply(ann, {Call::unmount, false}), mountPoint + " isn't your Halcyra volume.");
    EXPECT_EQ(reply(user, {Call::unmount, false}), std::nullopt);
    EXPECT_FALSE(MountHelperInfo::ownMount(user.dataFolder(), user.uid));
    EXPECT_FALSE(fs::exists(mountPoint));
}

}  // namespace
