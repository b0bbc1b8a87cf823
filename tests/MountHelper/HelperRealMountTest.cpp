#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "HelperFixture.h"
#include "MountHelperInfo.h"
#include "common/DevAccount.h"
#include "common/DevServerProcess.h"
#include "common/HttpClient.h"
#include "common/StagedPrograms.h"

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
    // The user starts copies: the build may lie where they can't enter.
    hctest::StagedPrograms staged;
    const std::string stagedDaemon = staged.stage(daemon);
    const std::string sessionTool = staged.stage(HC_SESSION_TOOL);

    // The daemon activates only over a data folder signed in to a service,
    // with the session's secrets in the user's Secret Service on the bus of
    // their runtime folder, which the helper hands on to it.
    hctest::DevServerProcess service;
    const hctest::DevAccount account = hctest::signInWithCode(service.baseURL());
    unsigned char key[32];
    ASSERT_EQ(RAND_bytes(key, sizeof key), 1);
    const std::string runtime = base + "/run/" + std::to_string(user.uid);
    fs::create_directories(runtime);
    ASSERT_EQ(chown(runtime.c_str(), user.uid, user.gid), 0);
    chmod(runtime.c_str(), 0700);
    struct Bus {
        std::string pidFile;
        ~Bus() {
            const int pid = std::atoi(hctest::readFile(pidFile).c_str());
            if (pid > 0) kill(pid, SIGTERM);
        }
    } bus{runtime + "/bus.pid"};
    const std::string script =
        "dbus-daemon --session --address=\"unix:path=$XDG_RUNTIME_DIR/bus\" --fork "
        "--print-pid=3 3>\"$XDG_RUNTIME_DIR/bus.pid\" </dev/null >/dev/null 2>&1 || exit 1\n"
        "export DBUS_SESSION_BUS_ADDRESS=\"unix:path=$XDG_RUNTIME_DIR/bus\"\n"
        "printf halcyra-test-keyring | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null 2>&1 || exit 1\n"
        "exec \"$0\" \"$1\"\n";
    hctest::ChildProcess signIn(
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
         "--regid=" + std::to_string(user.gid), "--clear-groups", "/usr/bin/env", "-i",
         "HOME=" + user.home, "XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin",
         "HC_CHILD_SERVER=" + service.baseURL(), "HC_CHILD_TOKEN=" + account.token,
         "HC_CHILD_ACCOUNT=" + account.accountId,
         "HC_CHILD_MASTER=" + hctest::base64url({reinterpret_cast<char*>(key), sizeof key}),
         "/bin/sh", "-c", script, sessionTool, user.dataFolder()});
    ASSERT_EQ(signIn.wait(std::chrono::seconds(30)), 0) << "signing the user in failed";
    startHelper({{"--mount-table", std::string(MountHelperInfo::mountTableSource)},
                 {"--halcyrafs", stagedDaemon},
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
    // The daemon runs as the user; the helper raised its read-ahead to a piece.
    EXPECT_EQ(hctest::readFile("/sys/class/bdi/" + own->device + "/read_ahead_kb"), "1024\n");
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
