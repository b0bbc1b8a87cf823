// halcyrafs refuses what it cannot serve before anything is mounted, each
// refusal with its own exit status.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DaemonOptions.h"
#include "MountFixture.h"
#include "common/StagedPrograms.h"
#include "common/ThrowAwayUsers.h"

namespace fstest {
namespace {

using DaemonStartUp = DaemonTest;

TEST_F(DaemonStartUp, RefusalsExitWithTheirStatusAndMountNothing) {
    hctest::TempDir base;
    fs::create_directories(base / "empty");
    hctest::writeFile(base / "plain-file", "not a folder");
    fs::create_directories(base / "signed-out");
    hctest::writeFile(base / "signed-out" / "session.json", "{}");
    fs::create_directories(base / "broken-mirror");
    hctest::writeFile(base / "broken-mirror" / "drive.sqlite", std::string(4096, 'x'));

    struct {
        const char* what;
        std::vector<std::string> args;  // after the data folder and the mount point
        std::string dataFolder;
        hc::DaemonExit status;
    } cases[] = {
        {"missing folder", {"-f"}, "missing", hc::DaemonExit::noDataFolder},
        {"missing folder, in the background", {}, "missing", hc::DaemonExit::noDataFolder},
        {"a file, not a folder", {"-f"}, "plain-file", hc::DaemonExit::noDataFolder},
        {"neither drive.sqlite nor session.json", {"-f"}, "empty", hc::DaemonExit::notRecognised},
        {"unrecognised, in the background", {}, "empty", hc::DaemonExit::notRecognised},
        {"no session to activate with", {"-f"}, "signed-out", hc::DaemonExit::activationFailed},
        {"no session, in the background", {}, "signed-out", hc::DaemonExit::activationFailed},
        {"a mirror that won't open", {"-f"}, "broken-mirror", hc::DaemonExit::driveFailed},
        {"an option that would widen the mount",
         {"-f", "-o", "allow_other"},
         "empty",
         hc::DaemonExit::usage},
        {"an unknown flag", {"-d"}, "empty", hc::DaemonExit::usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hctest::TempDir point;
        std::vector<std::string> argv = {daemonPath().string(), (base / c.dataFolder).string(),
                                         point.path().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult run = runProgram(argv);
        EXPECT_EQ(run.status, static_cast<int>(c.status));
        EXPECT_FALSE(mountAt(point.path()));
    }
    // Only one folder given.
    EXPECT_EQ(runProgram({daemonPath().string(), (base / "empty").string()}).status,
              static_cast<int>(hc::DaemonExit::usage));
}

TEST_F(DaemonStartUp, RootRefusesToServeAnotherUsersFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" on this machine";
    hctest::TempDir data;
    hctest::writeFile(data / "session.json", "{}");
    ASSERT_EQ(chown(data.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    hctest::TempDir point;
    const RunResult run =
        runProgram({daemonPath().string(), data.path().string(), point.path().string(), "-f"});
    EXPECT_EQ(run.status, static_cast<int>(hc::DaemonExit::notOwnFolder));
    EXPECT_FALSE(mountAt(point.path()));
}

// A data folder that another user could change or swap is refused before
// anything is read from it: whoever owns it (or a folder above it) could put
// a session.json there that sends the user's token to a server of theirs.
// The path is judged as the kernel follows it, and a folder that only the
// user's own group or group root may write to lets nobody else in. The
// daemon runs as a throw-away user with a group of their own; another
// throw-away user is the one who made the folders.
TEST_F(DaemonStartUp, RefusesADataFolderAnotherUserCouldChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as throw-away users";
    const uid_t user = 60211, other = 60212;
    hctest::ThrowAwayUsers users;
    users.addUser("user", user, user);
    users.addGroup("user", user);
    users.addUser("other", other, other);
    users.addGroup("other", other);
    hctest::TempDir base;
    fs::permissions(base.path(), fs::perms(0755));
    auto make = [](const fs::path& folder, uid_t owner, int mode) {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    };
    auto signedOut = [](const fs::path& folder) {
        hctest::writeFile(folder / "session.json", "{}");
    };
    make(base / "tmp", 0, 01777);
    make(base / "tmp" / "theirs", other, 0777);
    signedOut(base / "tmp" / "theirs");
    make(base / "tmp" / "open", other, 0777);
    make(base / "tmp" / "open" / "mine", user, 0700);
    signedOut(base / "tmp" / "open" / "mine");
    make(base / "loose", 0, 0777);
    make(base / "loose" / "mine", user, 0700);
    signedOut(base / "loose" / "mine");
    make(base / "mine", user, 0700);
    signedOut(base / "mine");
    fs::create_directory_symlink(base / "mine", base / "tmp" / "link");
    ASSERT_EQ(lchown((base / "tmp" / "link").c_str(), other, other), 0);
    make(base / "tmp" / "shared-mine", user, 01777);
    signedOut(base / "tmp" / "shared-mine");
    make(base / "tmp" / "own", user, 0700);
    signedOut(base / "tmp" / "own");
    // The user's link into a box of the other user's, whose folder holds a
    // data folder the other user planted.
    make(base / "tmp" / "open" / "box", other, 0777);
    make(base / "tmp" / "open" / "planted", other, 0777);
    signedOut(base / "tmp" / "open" / "planted");
    fs::create_directory_symlink(base / "tmp" / "open" / "box", base / "mine" / "inbox");
    ASSERT_EQ(lchown((base / "mine" / "inbox").c_str(), user, user), 0);
    // The user's link that runs through the other user's link.
    fs::create_directory_symlink(base / "tmp" / "link", base / "mine" / "drive");
    ASSERT_EQ(lchown((base / "mine" / "drive").c_str(), user, user), 0);
    // Folders on the way that the user's own group, or group root, may write to.
    make(base / "private-group", user, 0775);
    make(base / "private-group" / "mine", user, 0700);
    signedOut(base / "private-group" / "mine");
    make(base / "root-group", 0, 0775);
    make(base / "root-group" / "mine", user, 0700);
    signedOut(base / "root-group" / "mine");

    struct {
        const char* what;
        fs::path dataFolder;
        std::string problem;  // empty: not refused
    } cases[] = {
        {"a folder another user made in the shared folder", base / "tmp" / "theirs",
         (base / "tmp" / "theirs").string() + " belongs to another user"},
        {"the user's folder in a folder of another user", base / "tmp" / "open" / "mine",
         (base / "tmp" / "open").string() + " belongs to another user"},
        {"the user's folder in a folder everybody can write to", base / "loose" / "mine",
         "another user can write to " + (base / "loose").string()},
        {"a link of another user's to the user's folder", base / "tmp" / "link",
         (base / "tmp" / "link").string() + " is a link that another user owns"},
        {"the user's folder shared with the sticky bit", base / "tmp" / "shared-mine",
         "another user can write to " + (base / "tmp" / "shared-mine").string()},
        {"up with .. from the user's link into a box of another user's",
         base / "mine" / "inbox" / ".." / "planted",
         (base / "tmp" / "open").string() + " belongs to another user"},
        {"the user's link whose target runs through another user's link", base / "mine" / "drive",
         (base / "tmp" / "link").string() + " is a link that another user owns"},
        {"the user's folder in the shared folder", base / "tmp" / "own", ""},
        {"the user's folder in a folder of the user's private group",
         base / "private-group" / "mine", ""},
        {"the user's folder in root's folder that group root may write to",
         base / "root-group" / "mine", ""},
    };
    // The user starts a copy: the build may lie where they can't enter.
    hctest::StagedPrograms staged;
    const std::string daemon = staged.stage(daemonPath());
    const std::vector<std::string> asUser = users.asUser(user, user, staged.sanitizerEnvironment());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hctest::TempDir point;
        ASSERT_EQ(chown(point.path().c_str(), user, user), 0);
        std::vector<std::string> argv = asUser;
        argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", daemon,
                                 c.dataFolder.string(), point.path().string(), "-f"});
        const RunResult run = runProgram(argv);
        EXPECT_FALSE(mountAt(point.path()));
        if (c.problem.empty()) {
            // Signed out: it got as far as activating.
            EXPECT_EQ(run.status, static_cast<int>(hc::DaemonExit::activationFailed)) << run.output;
            continue;
        }
        EXPECT_EQ(run.status, static_cast<int>(hc::DaemonExit::notOwnFolder)) << run.output;
        EXPECT_NE(run.output.find("halcyrafs: Halcyra won't use " + c.dataFolder.string() +
                                  " as its data folder: " + c.problem + ".\n"),
                  std::string::npos)
            << run.output;
    }
}

}  // namespace
}  // namespace fstest
