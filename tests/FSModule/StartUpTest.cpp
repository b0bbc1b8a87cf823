// halcyrafs refuses what it cannot serve before anything is mounted, each
// refusal with its own exit status.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DaemonOptions.h"
#include "MountFixture.h"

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
    EXPECT_EQ(run.status, static_cast<int>(hc::DaemonExit::refusedAsRoot));
    EXPECT_FALSE(mountAt(point.path()));
}

}  // namespace
}  // namespace fstest
