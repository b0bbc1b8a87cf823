// The daemon started for an unprivileged user, as the application and the
// mount helper start it: it runs as the owner of the data folder, its items
// belong to that user, and nobody else reads the mount, root included.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "MountFixture.h"
#include "MountHelperInfo.h"
#include "common/DevSession.h"
#include "common/StagedPrograms.h"

namespace fstest {
namespace {

using namespace std::chrono_literals;

// The errno that stat(2) of `path` meets in a child running as `uid`; 0
// when it succeeds.
int statErrnoAs(uid_t uid, gid_t gid, const fs::path& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(255);
        struct stat st {};
        _exit(::stat(path.c_str(), &st) == 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using MountedForAUser = MountedDriveSuite;

TEST_F(MountedForAUser, RunsAsTheFoldersOwnerAndOnlyThatUserReadsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" on this machine";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;

    // A home, a data folder and a mount point of the user's, in a folder the
    // user can reach.
    hctest::TempDir base;
    fs::permissions(base.path(), fs::perms(0755));
    for (const char* name : {"home", "data", "mnt"}) {
        fs::create_directory(base / name);
        ASSERT_EQ(chown((base / name).c_str(), uid, gid), 0);
    }
    fs::permissions(base / "data", fs::perms(0700));
    const fs::path data = base / "data";
    const fs::path point = base / "mnt";

    // The user's own keyring session holds the session's secrets; the
    // daemon runs in it as the user.
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(gid),
                                     "--clear-groups",
                                     "/usr/bin/env",
                                     "-i",
                                     "HOME=" + (base / "home").string(),
                                     "PATH=/usr/bin:/bin"};
    // The user starts copies of the programs and the script (the build may
    // lie where they can't enter); a sanitizer build's children keep its
    // options (suppressions, halting).
    hctest::StagedPrograms staged;
    for (const auto& entry : staged.sanitizerEnvironment()) argv.push_back(entry);
    for (const auto& entry : hctest::childSessionEnvironment(shared_->account.session(baseURL())))
        argv.push_back(entry);
    argv.insert(argv.end(),
                {staged.stage(std::string(HC_SOURCE_DIR) + "/scripts/with-keyring.sh"),
                 staged.stage(HC_SESSION_TOOL), data.string(), staged.stage(daemonPath()),
                 point.string()});
    hctest::ChildProcess session(argv);
    struct Unmounter {
        fs::path at;
        ~Unmounter() {
            if (mountAt(at))
                hc::MountHelperInfo::run("/usr/bin/fusermount3", {"-u", at.string()}, 30);
            if (mountAt(at)) hc::MountHelperInfo::run("/usr/bin/umount", {"-l", at.string()}, 30);
        }
    } unmounter{point};

    bool mounted = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!mounted && std::chrono::steady_clock::now() < deadline) {
        mounted = mountAt(point).has_value();
        if (!mounted && session.wait(0ms)) break;
        if (!mounted) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(mounted) << "halcyrafs did not mount for the user";
    auto entry = mountAt(point);
    EXPECT_EQ(entry->type, "fuse.HalcyraFS");
    EXPECT_EQ(entry->from, data.string());

    // ps shows the daemon as the user.
    const RunResult ps = runProgram({"/bin/ps", "-C", "halcyrafs", "-o", "user=,args="});
    ASSERT_EQ(ps.status, 0);
    std::istringstream lines(ps.output);
    std::string line;
    bool seen = false;
    while (std::getline(lines, line)) {
        if (line.find(point.string()) == std::string::npos) continue;
        seen = true;
        EXPECT_EQ(line.substr(0, line.find(' ')), nobody->pw_name) << line;
    }
    EXPECT_TRUE(seen) << ps.output;

    // The user sees the mount and owns what is in it; root and any other
    // user are turned away by the kernel.
    EXPECT_EQ(statErrnoAs(uid, gid, point), 0);
    const RunResult stat = runProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                       "--regid=" + std::to_string(gid), "--clear-groups",
                                       "/usr/bin/stat", "-c", "%u %a %F", point.string()});
    EXPECT_EQ(stat.output, std::to_string(uid) + " 700 directory\n");
    struct stat st {};
    errno = 0;
    EXPECT_EQ(::stat(point.c_str(), &st), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(statErrnoAs(1, 1, point), EACCES);

    EXPECT_EQ(runProgram({"/usr/bin/fusermount3", "-u", point.string()}).status, 0);
    EXPECT_EQ(session.wait(30s), 0);
    EXPECT_FALSE(mountAt(point));
}

}  // namespace
}  // namespace fstest
