/*
 * Sends requests to a running mount helper as several users and compares its replies, the folders
 * it leaves and the records of the tools it ran. Shell scripts play halcyrafs, fusermount and
 * umount, and the mount table is a text file, so a drive counts as mounted once a line is added to
 * it. Folders, scripts and table must be in place before a request is sent. The helper runs on
 * through all cases of a test, so the loops reset the files between cases, while its memory of who
 * prepared the mount point carries over.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "HelperFixture.h"

namespace {

namespace fs = std::filesystem;
using hc::MountHelperProtocol::Call;
using hc::MountHelperProtocol::Request;
using hctest::TestUser;

// Replies are compared as whole strings, so these must match the helper's wording to the letter.
const std::string refused = "Halcyra's helper doesn't act for this user.";
const std::string notUnderstood = "Halcyra's helper didn't understand the request.";
const std::string noDataFolder =
    "Halcyra's data folder is missing for this user, or isn't a plain folder.";

class MountHelperDaemon : public hctest::HelperFixture {
  protected:
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the helper is started on a half-built fixture.
    void SetUp() override {
        HelperFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        startHelper();
    }

    std::string anotherDisk() const {
        return "Another disk (or another account's Halcyra) is mounted at " + mountPoint +
               ". Eject it and try again.";
    }
    // The user_id option is what tells whose drive a mount is. For ann it reads
    // "rw,user_id=60101,group_id=60101".
    std::string fuseOptions(const TestUser& user) const {
        return "rw,user_id=" + std::to_string(user.uid) + ",group_id=" + std::to_string(user.gid);
    }
    // Mounts nothing: it adds a table line with the data folder as source. Owner and source are
    // separate arguments so that a test can forge a volume of bob's that names ann's data folder.
    void mountDrive(const std::string& on, const TestUser& owner, const std::string& from) {
        addMount(on, from, "fuse.HalcyraFS", fuseOptions(owner));
    }
    // Uses lstat so that a link is reported as itself and not as its target. On failure the test
    // is marked failed and a zeroed struct comes back, whose uid reads as root's.
    static struct stat lstatOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }
};

// Having no home folder doesn't matter for the version call, but root is refused just as a
// stranger is.
TEST_F(MountHelperDaemon, VersionIsOneForUsersAndOthersAreRefused) {
    struct Case {
        const TestUser* user;
        std::optional<std::string> reply;
    } cases[] = {
        {&ann, "1"},
        {&homeless, "1"},
        {&root, refused},
        {&stranger, refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user->name);
        EXPECT_EQ(reply(*c.user, {Call::version}), c.reply);
    }
    // a refused caller gets nothing done
    EXPECT_EQ(reply(stranger, {Call::prepareMountPoint}), refused);
    EXPECT_FALSE(fs::exists(volumesRoot));
}

// An empty reply means success. Empty leftovers are taken over whoever owns them, while files,
// links and folders with content are refused and left for the user to clear.
TEST_F(MountHelperDaemon, PreparesTheMountPointForTheCaller) {
    struct Case {
        const char* what;
        std::function<void()> before;
        std::optional<std::string> reply;
    } cases[] = {
        {"nothing there yet", [] {}, std::nullopt},
        {"an empty leftover of root's",
         [&] {
             // The mode differs from the 0755 checked below, so this case shows that a reused
             // folder has its mode set again as well as its owner.
             fs::create_directories(mountPoint);
             chmod(mountPoint.c_str(), 0700);
         },
         std::nullopt},
        {"an empty leftover of bob's",
         [&] {
             fs::create_directories(mountPoint);
             ASSERT_EQ(chown(mountPoint.c_str(), bob.uid, bob.gid), 0);
         },
         std::nullopt},
        {"ann's own drive is mounted there", [&] { mountDrive(mountPoint, ann, ann.dataFolder()); },
         std::nullopt},
        {"a file in the way",
         [&] {
             fs::create_directories(volumesRoot);
             hctest::writeFile(mountPoint, "x");
         },
         mountPoint + " exists and isn't a folder."},
        {"a link in the way",
         [&] {
             fs::create_directories(volumesRoot);
             fs::create_directories(base + "/target");
             fs::create_directory_symlink(base + "/target", mountPoint);
         },
         mountPoint + " exists and isn't a folder."},
        {"something inside",
         [&] {
             // A hidden file counts as content, so the folder isn't empty even though a plain
             // listing would show nothing.
             fs::create_directories(mountPoint);
             hctest::writeFile(mountPoint + "/.hidden", "x");
         },
         mountPoint + " isn't empty. Remove what's inside and try again."},
        {"bob's drive is mounted there", [&] { mountDrive(mountPoint, bob, bob.dataFolder()); },
         anotherDisk()},
        {"bob mounted a volume naming ann's data folder there",
         [&] { mountDrive(mountPoint, bob, ann.dataFolder()); }, anotherDisk()},
        {"another file system is mounted there",
         [&] { addMount(mountPoint, "/dev/sdb1", "ext4", "rw"); }, anotherDisk()},
        {"ann's drive under bob's",
         [&] {
             // Two mounts on one path: the later line lies on top and decides. Ann's own drive
             // underneath doesn't help her, because bob's is the one in use.
             mountDrive(mountPoint, ann, ann.dataFolder());
             mountDrive(mountPoint, bob, bob.dataFolder());
         },
         anotherDisk()},
        {"the volumes root is a link",
         [&] {
             // The link isn't followed, although its target is a proper folder. Following it would
             // create the mount point somewhere outside the volumes root.
             fs::create_directories(base + "/target");
             fs::create_directory_symlink(base + "/target", volumesRoot);
         },
         "Couldn't create " + mountPoint + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a link itself and not what it points to, so the target needs its own
        // removal. It is made anew for every case, because its owner is checked whether or not the
        // case uses it.
        fs::remove_all(volumesRoot);
        fs::remove_all(base + "/target");
        fs::create_directories(base + "/target");
        hctest::writeFile(mountTable, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
        c.before();
        // Cases that add a mount only write the table and create no folder, so there may be
        // nothing on disk to examine afterwards.
        bool mountedOver = hctest::readFile(mountTable).find(mountPoint) != std::string::npos;

        EXPECT_EQ(reply(ann, {Call::prepareMountPoint}), c.reply);

        // what the helper must never change: a link's target
        EXPECT_EQ(lstatOf(base + "/target").st_uid, 0u);
        if (c.reply || mountedOver) continue;
        // Only the mount point is handed to the caller. The folder above it stays root's with mode
        // 0755, so users can't rename or replace entries in it. The mask 07777 also covers the
        // setuid, setgid and sticky bits.
        auto root = lstatOf(volumesRoot);
        EXPECT_EQ(root.st_uid, 0u);
        EXPECT_EQ(root.st_mode & 07777, 0755u);
        auto point = lstatOf(mountPoint);
        EXPECT_TRUE(S_ISDIR(point.st_mode));
        EXPECT_EQ(point.st_uid, ann.uid);
        EXPECT_EQ(point.st_gid, ann.gid);
        EXPECT_EQ(point.st_mode & 07777, 0755u);
    }
}

TEST_F(MountHelperDaemon, ActsForTheConnectionsUidNotOneInTheRequest) {
    // The request claims to be from bob, uid 60102, but ann's connection sends it. The extra
    // fields are ignored rather than refused, and the folder goes to ann.
    auto answer =
        rawAs(ann, "{\"call\":\"prepareMountPoint\",\"uid\":60102,\"user\":\"bob\"}\n", false);
    EXPECT_EQ(answer, "{\"reply\":null}\n");
    EXPECT_EQ(lstatOf(mountPoint).st_uid, ann.uid);
    // and bob, asking for ann, still gets his own once she let it go
    EXPECT_EQ(reply(ann, {Call::unmount, false}), std::nullopt);
    EXPECT_EQ(rawAs(bob, "{\"call\":\"prepareMountPoint\",\"uid\":60101}\n", true),
              "{\"reply\":null}\n");
    EXPECT_EQ(lstatOf(mountPoint).st_uid, bob.uid);
}

// The data folder must be a real folder owned by the caller. All five cases get the same reply,
// whether it is absent, a link, a file or someone else's.
TEST_F(MountHelperDaemon, MountRefusesAMissingOrForeignDataFolderBeforeRunningAnything) {
    struct Case {
        const char* what;
        const TestUser* user;
        std::function<void()> before;
    } cases[] = {
        {"no data folder", &ann, [] {}},
        {"no home folder", &homeless, [] {}},
        {"the data folder is a link", &ann,
         [&] {
             makeDataFolder(ann);
             fs::rename(ann.dataFolder(), ann.home + "/real");
             fs::create_directory_symlink(ann.home + "/real", ann.dataFolder());
         }},
        {"the data folder is bob's", &ann,
         [&] {
             makeDataFolder(ann);
             ASSERT_EQ(chown(ann.dataFolder().c_str(), bob.uid, bob.gid), 0);
         }},
        {"the data folder is a file", &ann,
         [&] {
             makeDataFolder(ann);
             fs::remove(ann.dataFolder());
             hctest::writeFile(ann.dataFolder(), "x");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the whole home, so whatever an earlier case renamed, linked or gave away is gone
        // before the next one builds its own.
        fs::remove_all(ann.home);
        c.before();
        EXPECT_EQ(reply(*c.user, {Call::mount}), noDataFolder);
    }
    EXPECT_EQ(record("halcyrafs"), "");
    // No volumes root means that the data folder is checked before the mount point is prepared,
    // not just before the daemon is run.
    EXPECT_FALSE(fs::exists(volumesRoot));
}

// The daemon's environment is built from the caller's account and not copied from the helper's.
// The runtime folder is passed on only if the caller owns it, and the bus address only if that
// folder also holds a bus socket.
TEST_F(MountHelperDaemon, MountRunsTheDaemonAsTheCallerWithAFixedEnvironment) {
    const std::string runtime = base + "/run/60101";
    const std::string runtimeLine = "XDG_RUNTIME_DIR=" + runtime;
    const std::string busLine = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus";
    struct Case {
        const char* what;
        std::function<void()> before;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"no runtime folder", [] {}, {}, {runtimeLine, busLine}},
        {"ann's runtime folder with her session bus",
         [&] {
             fs::create_directories(runtime);
             ASSERT_EQ(chown(runtime.c_str(), ann.uid, ann.gid), 0);
             // Binding creates the socket file, and closing the descriptor leaves it in place.
             // Nothing listens on it, so the file's presence alone is enough for the bus line to
             // be set.
             int bus = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, (runtime + "/bus").c_str(),
                          sizeof address.sun_path - 1);
             ASSERT_EQ(bind(bus, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(bus);
         },
         {runtimeLine, busLine},
         {}},
        {"ann's runtime folder without a bus",
         [&] {
             fs::create_directories(runtime);
             ASSERT_EQ(chown(runtime.c_str(), ann.uid, ann.gid), 0);
         },
         {runtimeLine},
         {busLine}},
        {"a runtime folder that isn't ann's",
         [&] {
             fs::create_directories(runtime);
             ASSERT_EQ(chown(runtime.c_str(), bob.uid, bob.gid), 0);
         },
         {},
         {runtimeLine, busLine}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(base + "/run");
        // Without this the record of the previous case could satisfy the checks of this one.
        fs::remove_all(base + "/records/halcyrafs");
        makeDataFolder(ann);
        // The script prints and fails, so its output becomes the reply and nothing is mounted.
        // That lets every case go through a full mount attempt.
        tool("halcyrafs", "echo 'fuse: device not found'; exit 1");
        c.before();

        EXPECT_EQ(reply(ann, {Call::mount}), "fuse: device not found");

        std::string run = record("halcyrafs");
        // The single group shows that the helper's own supplementary groups were dropped along
        // with its uid and gid. The data folder is the first argument and the mount point the
        // second.
        EXPECT_NE(run.find("uid=60101 gid=60101 groups=60101 args=" + ann.dataFolder() + " " +
                           mountPoint + "\n"),
                  std::string::npos)
            << run;
        std::vector<std::string> present = c.present;
        present.insert(present.end(),
                       {"HOME=" + ann.home, "USER=ann", "LOGNAME=ann",
                        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
        // Newlines on both sides make this match a whole line, so a longer value that merely
        // starts the same way isn't accepted. The absent texts are searched for without them and
        // mustn't occur even as part of a line.
        for (const auto& line : present)
            EXPECT_NE(run.find("\n" + line + "\n"), std::string::npos) << line << "\n" << run;
        std::vector<std::string> absent = c.absent;
        // This mark is in the environment the helper itself was started with, so finding it would
        // mean that environment leaked into the daemon's.
        absent.push_back(std::string(hctest::HelperFixture::helperEnvironmentMark));
        for (const auto& text : absent) EXPECT_EQ(run.find(text), std::string::npos) << text;
        // A failed mount leaves the prepared folder in place, still owned by ann.
        EXPECT_EQ(lstatOf(mountPoint).st_uid, ann.uid);
    }
}

// Success is judged by the mount table and not by the exit code: exiting 0 without a volume of the
// caller's is a failure. What the daemon printed is trimmed and used as the reply, and only a
// silent failure gets the text with the exit code.
TEST_F(MountHelperDaemon, MountAnswersWhatTheDaemonDid) {
    struct Case {
        const char* what;
        // It is called with the data folder as $1 and the mount point as $2, and mounts by
        // appending a line built from them.
        std::string daemon;  // the body of the halcyrafs script
        std::optional<std::string> reply;
    } cases[] = {
        {"it mounts",
         "echo \"90 22 0:90 / $2 rw - fuse.HalcyraFS $1 rw,user_id=$(id -u),group_id=$(id -g)\" "
         ">> '" +
             mountTable + "'",
         std::nullopt},
        {"it fails quietly", "exit 3", "Linux didn't mount Halcyra (halcyrafs exited 3)."},
        {"it says why", "echo '  halcyrafs: no session  '; exit 1", "halcyrafs: no session"},
        {"it exits 0 but no volume appears", "exit 0",
         "Linux didn't mount Halcyra (halcyrafs exited 0)."},
        {"a volume that isn't ann's appears",
         "echo \"90 22 0:90 / $2 rw - fuse.HalcyraFS $1 rw,user_id=0\" >> '" + mountTable + "'",
         "Linux didn't mount Halcyra (halcyrafs exited 0)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case leaves ann's drive in the table. If it stayed, later cases would find it
        // mounted and succeed without running their script.
        hctest::writeFile(mountTable, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
        fs::remove_all(volumesRoot);
        makeDataFolder(ann);
        tool("halcyrafs", c.daemon);
        EXPECT_EQ(reply(ann, {Call::mount}), c.reply);
    }
}

TEST_F(MountHelperDaemon, MountOfADriveMountedAnywhereRunsNothing) {
    makeDataFolder(ann);
    // The drive is recognised by its source and owner, not by where it is mounted. The source
    // carries a trailing slash here, which mustn't keep it from matching the data folder.
    mountDrive(ann.home + "/Drive", ann, ann.dataFolder() + "/");
    EXPECT_EQ(reply(ann, {Call::mount}), std::nullopt);
    EXPECT_EQ(record("halcyrafs"), "");
    EXPECT_FALSE(fs::exists(volumesRoot));
}

TEST_F(MountHelperDaemon, MountStopsWhereThePreparationFails) {
    makeDataFolder(ann);
    mountDrive(mountPoint, bob, ann.dataFolder());  // forged by bob
    // The forged source doesn't make this ann's drive, so the mount gets the same reply as a plain
    // prepareMountPoint and goes no further.
    EXPECT_EQ(reply(ann, {Call::mount}), anotherDisk());
    EXPECT_EQ(record("halcyrafs"), "");
}

TEST_F(MountHelperDaemon, ADataFolderSwappedWhileMountingIsEjected) {
    makeDataFolder(ann);
    // The script first mounts properly, then moves the data folder away and leaves a link under
    // its old name. A check made only before the daemon ran would miss this, so the folder has to
    // be checked again afterwards.
    tool("halcyrafs", "echo \"90 22 0:90 / $2 rw - fuse.HalcyraFS $1 rw,user_id=$(id -u)\" >> '" +
                          mountTable + "'\nmv \"$1\" \"$1.old\" && ln -s \"$1.old\" \"$1\"");
    tool("fusermount", "exit 0");
    EXPECT_EQ(reply(ann, {Call::mount}),
              "Halcyra's data folder changed while mounting. Try again.");
    // The ejection runs as root, unlike the daemon, and happens before the error is returned, so
    // the volume isn't simply left mounted.
    EXPECT_NE(record("fusermount").find("uid=0 gid=0 groups=0 args=-u " + mountPoint + "\n"),
              std::string::npos)
        << record("fusermount");
}

// fusermount is tried first and umount only after it fails. The folder is removed afterwards only
// if it is empty and nothing is mounted on it any more.
TEST_F(MountHelperDaemon, EjectsOnlyTheCallersVolume) {
    struct Case {
        const char* what;
        std::function<void()> before;
        std::string fusermount, umount;  // tool scripts
        // Adds -f to umount's arguments. It doesn't widen what may be ejected: both cases with
        // bob's volumes set it and are still refused.
        bool force;
        std::optional<std::string> reply;
        std::string umountArgs;  // "" when umount must not run
        bool folderLeft;
    } cases[] = {
        {"nothing mounted, an empty leftover", [&] { fs::create_directories(mountPoint); },
         "exit 1", "exit 1", false, std::nullopt, "", false},
        {"nothing mounted, a leftover with something inside",
         [&] {
             // Leftover content isn't an error when ejecting. The call succeeds because nothing is
             // mounted, and the folder stays with what is in it.
             fs::create_directories(mountPoint);
             hctest::writeFile(mountPoint + "/x", "x");
         },
         "exit 1", "exit 1", false, std::nullopt, "", true},
        {"bob's drive",
         [&] {
             fs::create_directories(mountPoint);
             mountDrive(mountPoint, bob, bob.dataFolder());
         },
         "exit 1", "exit 1", true, mountPoint + " isn't your Halcyra volume.", "", true},
        {"a volume forged by bob naming ann's data folder",
         [&] {
             fs::create_directories(mountPoint);
             mountDrive(mountPoint, bob, ann.dataFolder());
         },
         "exit 1", "exit 1", true, mountPoint + " isn't your Halcyra volume.", "", true},
        {"ann's drive, fusermount3 ejects it",
         [&] {
             // The fusermount script ejects by filtering the drive's line out of the table. It
             // goes through a second file because redirecting onto the table directly would empty
             // it before grep reads it.
             fs::create_directories(mountPoint);
             mountDrive(mountPoint, ann, ann.dataFolder());
         },
         "grep -v ' fuse.HalcyraFS ' '" + mountTable + "' > '" + mountTable + ".new'; cat '" +
             mountTable + ".new' > '" + mountTable + "'",
         "exit 1", false, std::nullopt, "", false},
        {"ann's drive, umount ejects it",
         [&] {
             fs::create_directories(mountPoint);
             mountDrive(mountPoint, ann, ann.dataFolder());
         },
         "exit 1",
         "grep -v ' fuse.HalcyraFS ' '" + mountTable + "' > '" + mountTable + ".new'; cat '" +
             mountTable + ".new' > '" + mountTable + "'",
         true, std::nullopt, "-f " + mountPoint, false},
        {"ann's drive is busy",
         [&] {
             // Both tools say something here, and the reply is what umount said, since it was the
             // last to be tried.
             fs::create_directories(mountPoint);
             mountDrive(mountPoint, ann, ann.dataFolder());
         },
         "echo 'fusermount3: busy'; exit 1", "echo 'umount: target is busy.'; exit 32", false,
         "umount: target is busy.", mountPoint, true},
        {"ann's drive, both tools fail quietly",
         [&] {
             fs::create_directories(mountPoint);
             mountDrive(mountPoint, ann, ann.dataFolder());
         },
         "exit 1", "exit 1", true, "Couldn't unmount " + mountPoint + ".", "-f " + mountPoint,
         true},
        {"ann's drive stays mounted after a tool said yes",
         [&] {
             // The tool's exit code is believed for the reply, so umount isn't run, but the table
             // still lists the drive and the folder is therefore kept.
             fs::create_directories(mountPoint);
             mountDrive(mountPoint, ann, ann.dataFolder());
         },
         "exit 0", "exit 1", false, std::nullopt, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(volumesRoot);
        // Only umount's record is checked below, so only that one is cleared. An old entry would
        // make it look as if umount had run in a case where it mustn't.
        fs::remove_all(base + "/records/umount");
        hctest::writeFile(mountTable, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
        c.before();
        tool("fusermount", c.fusermount);
        tool("umount", c.umount);

        EXPECT_EQ(reply(ann, {Call::unmount, c.force}), c.reply);

        std::string umountRun = record("umount");
        if (c.umountArgs.empty())
            EXPECT_EQ(umountRun, "");
        else
            EXPECT_NE(umountRun.find("args=" + c.umountArgs + "\n"), std::string::npos)
                << umountRun;
        EXPECT_EQ(fs::exists(mountPoint), c.folderLeft);
    }
}

// A request ends at its newline or when the client closes its sending side, and one connection
// gets one reply. A line that is too long gets no reply at all, even if it does end in a newline:
// 65536 spaces are already too many.
TEST_F(MountHelperDaemon, HostileInputLeavesTheHelperServing) {
    struct Case {
        const char* what;
        std::string bytes;
        bool halfClose;
        std::string answer;  // "" when the connection is just closed
    } cases[] = {
        {"garbage", "\x01\x02garbage\xff\n", false, "{\"reply\":\"" + notUnderstood + "\"}\n"},
        {"an unknown call", "{\"call\":\"reboot\"}\n", false,
         "{\"reply\":\"" + notUnderstood + "\"}\n"},
        {"force of the wrong type", "{\"call\":\"unmount\",\"force\":\"yes\"}\n", false,
         "{\"reply\":\"" + notUnderstood + "\"}\n"},
        {"nothing, then half-closed", "", true, "{\"reply\":\"" + notUnderstood + "\"}\n"},
        {"a request without its newline, half-closed", "{\"call\":\"version\"}", true,
         "{\"reply\":\"1\"}\n"},
        {"two requests on one connection", "{\"call\":\"version\"}\n{\"call\":\"mount\"}\n", false,
         "{\"reply\":\"1\"}\n"},
        {"a huge line", std::string(1 << 20, 'x'), false, ""},
        {"a huge line with a newline at its end", std::string(1 << 16, ' ') + "\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = rawAs(ann, c.bytes, c.halfClose);
        // Closing a socket that still holds unread bytes can reach the client as a reset instead
        // of a plain end, so both count as being closed without an answer.
        if (c.answer.empty())
            EXPECT_TRUE(answer == "" || answer == "<reset>") << answer;
        else
            EXPECT_EQ(answer, c.answer);
        // Asked after every case, so a crash or hang is reported against the input that caused it.
        EXPECT_EQ(reply(ann, {Call::version}), "1");
    }
    // nothing was done for any of them
    EXPECT_FALSE(fs::exists(volumesRoot));
}

TEST_F(MountHelperDaemon, AnIdleConnectionDoesNotHoldUpOthers) {
    // A client that connects and never writes: others are served meanwhile.
    int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The idle connection is still open during both calls, so neither an answer from memory nor
    // one that touches the disk may wait for it.
    EXPECT_EQ(reply(ann, {Call::version}), "1");
    EXPECT_EQ(reply(ann, {Call::prepareMountPoint}), std::nullopt);
    close(idle);
}

// One user filling the helper with connections (idle ones, or mounts whose
// daemon takes its time) leaves another user's calls answered.
TEST_F(MountHelperDaemon, OneUsersConnectionsLeaveRoomForOthers) {
    const std::string release = base + "/release";
    // Each mount hangs until the release file appears and then fails, so bob's requests stay busy
    // for as long as the test wants and never add a drive to the table.
    tool("halcyrafs", waitForFile(release) + "; exit 1");
    // Without a data folder bob's mounts would be refused at once and take up no room.
    makeDataFolder(bob);
    struct Case {
        const char* what;
        std::string bytes;  // what bob sends on each connection
        bool bobWaits;      // bob's connections stay open until the test ends
    } cases[] = {
        {"idle connections", "", false},
        {"mounts that run long", "{\"call\":\"mount\"}\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file left by the previous case would let the scripts finish immediately.
        fs::remove(release);
        auto held = holdAs(bob, 40, c.bytes);
        EXPECT_EQ(reply(ann, {Call::version}), "1");
        // Even a caller who is going to be refused gets that answer promptly, not a busy message
        // caused by bob.
        EXPECT_EQ(reply(stranger, {Call::version}), refused);
        // bob's own calls beyond his share are told so, not left hanging
        if (c.bobWaits) {
            EXPECT_EQ(reply(bob, {Call::version}),
                      "Halcyra's helper is busy with this user's other requests. Try again in a "
                      "moment.");
        }
        // Written while the connections are still held, so the waiting scripts can end before the
        // next case or the teardown.
        hctest::writeFile(release, "");
    }
}

// The mount point prepared for one user stays theirs until something is
// mounted on it: another user can neither take it nor remove it meanwhile.
TEST_F(MountHelperDaemon, APreparedMountPointStaysWithItsUser) {
    // The data folder is checked before the mount point, so without one bob's mount would fail for
    // that reason and never reach the reply expected here.
    makeDataFolder(bob);
    const std::string leased =
        "Another account's Halcyra is setting up " + mountPoint + ". Try again in a minute.";
    // The steps build on each other and can't be reordered. Bob's hold on the mount point ends
    // once his drive has been seen mounted there, which is why ann gets it in the last step
    // although he never asked to unmount.
    struct Step {
        const char* what;
        std::function<void()> before;
        const TestUser* user;
        Request request;
        std::optional<std::string> reply;
        std::optional<uint32_t> owner;  // of the mount point afterwards; none: it is gone
    } steps[] = {
        {"ann prepares", [] {}, &ann, {Call::prepareMountPoint}, std::nullopt, ann.uid},
        {"bob prepares", [] {}, &bob, {Call::prepareMountPoint}, leased, ann.uid},
        {"bob mounts", [] {}, &bob, {Call::mount}, leased, ann.uid},
        {"bob ejects", [] {}, &bob, {Call::unmount, true}, leased, ann.uid},
        {"ann prepares again", [] {}, &ann, {Call::prepareMountPoint}, std::nullopt, ann.uid},
        {"ann ejects", [] {}, &ann, {Call::unmount, false}, std::nullopt, std::nullopt},
        {"bob prepares once ann let it go",
         [] {},
         &bob,
         {Call::prepareMountPoint},
         std::nullopt,
         bob.uid},
        {"ann prepares over bob's mounted drive",
         [&] { mountDrive(mountPoint, bob, bob.dataFolder()); },
         &ann,
         {Call::prepareMountPoint},
         anotherDisk(),
         bob.uid},
        {"ann prepares once bob ejected it himself",
         [&] { hctest::writeFile(mountTable, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"); },
         &ann,
         {Call::prepareMountPoint},
         std::nullopt,
         ann.uid},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Most steps change nothing here. The last two edit the mount table, adding bob's drive
        // and then taking it away without the helper being told.
        step.before();
        EXPECT_EQ(reply(*step.user, step.request), step.reply);
        if (step.owner)
            EXPECT_EQ(lstatOf(mountPoint).st_uid, *step.owner);
        else
            EXPECT_FALSE(fs::exists(mountPoint));
    }
    EXPECT_EQ(record("halcyrafs"), "");
}

using MountHelperSocketActivation = hctest::HelperFixture;

TEST_F(MountHelperSocketActivation, ServesTheSocketSystemdPasses) {
    // systemd-socket-activate starts the helper at the first connection,
    // with the listening socket as fd 3 and LISTEN_FDS/LISTEN_PID set.
    startHelper({}, {"/usr/bin/systemd-socket-activate", "--listen=" + socket});
    // Connecting to a Unix socket needs write permission on its file, which ann wouldn't otherwise
    // be sure to have.
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);  // as the socket unit's SocketMode
    EXPECT_EQ(reply(ann, {Call::version}), "1");
    EXPECT_EQ(reply(root, {Call::version}), refused);
    // tools the helper runs don't inherit the listening socket
    tool("halcyrafs", "ls -l /proc/$$/fd/ | grep -c socket: ; exit 1");
    // Needed for the mount to get as far as the script. The script counts its own open sockets and
    // fails, so the count comes back as the reply, and "0" means none was inherited.
    makeDataFolder(ann);
    EXPECT_EQ(reply(ann, {Call::mount}), "0");
}

using MountHelperDescriptors = hctest::HelperFixture;

// Close-on-exec on the helper's own files isn't enough: a descriptor it was itself started with
// must not reach the tools either.
TEST_F(MountHelperDescriptors, ToolsInheritNoDescriptorOfTheHelper) {
    const std::string marker = base + "/inherited-marker";
    hctest::writeFile(marker, "");
    // Opened without close-on-exec, so the helper started now inherits it.
    int inherited = open(marker.c_str(), O_RDONLY);
    ASSERT_GE(inherited, 0);
    startHelper();
    // The helper has its own copy by now, so closing this one doesn't affect what it inherited.
    close(inherited);
    tool("halcyrafs", "ls -l /proc/$$/fd/ | grep -c inherited-marker; exit 1");
    makeDataFolder(ann);
    // The listing shows the file behind each descriptor, so the marker would be counted by name if
    // it had been passed on.
    EXPECT_EQ(reply(ann, {Call::mount}), "0");
}

}  // namespace
