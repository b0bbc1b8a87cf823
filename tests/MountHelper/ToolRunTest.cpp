/*
 * Runs small shell scripts through MountHelperInfo::run and checks the status and output it
 * returns. An exit code comes back as it is and a signal as 128 plus its number, while -1 means
 * the tool couldn't start and -2 that it passed its time limit. Scripts that must be stopped leave
 * their pids in the test's folder, where goneWithin picks them up after the run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "MountHelperInfo.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using hc::MountHelperInfo;

class ToolRun : public ::testing::Test {
  protected:
    // A shell script in the test's folder, executable.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir / name;
        hctest::writeFile(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

    // Waits until the process of the pid in `pidFile` is gone.
    static bool goneWithin(const fs::path& pidFile, std::chrono::seconds limit) {
        pid_t pid = std::stoi(hctest::readFile(pidFile));
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Signal 0 sends nothing and just looks the process up. Any error but ESRCH, such as
            // EPERM, would mean that it still exists.
            if (kill(pid, 0) != 0 && errno == ESRCH) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    hctest::TempDir dir;
};

TEST_F(ToolRun, AnswersStatusAndTrimmedOutput) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string output;
    } cases[] = {
        {"output and errors on one pipe", "echo '  out'; echo err >&2; exit 3", 3, "out\nerr"},
        {"blank lines only", "printf '\\n \\n\\t\\n'; exit 0", 0, ""},
        {"nothing", "exit 7", 7, ""},
        {"bytes that aren't UTF-8", "printf 'a\\377b\\n'", 0,
         "a\xEF\xBF\xBD"
         "b"},
        {"ended by a signal", "kill -TERM $$", 128 + SIGTERM, ""},
        {"standard input is empty", "cat; echo read", 0, "read"},
        {"environment is fixed", "echo \"[$HC_RUN_TEST_SECRET][$HOME][$PATH]\"", 0,
         "[][][/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin]"},
    };
    // Set in this process so that a child inheriting the environment would print "inherited"
    // between the first brackets.
    hctest::ScopedEnv secret("HC_RUN_TEST_SECRET", "inherited");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = MountHelperInfo::run(script("tool", c.body), {}, 20);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output, c.output);
    }
}

TEST_F(ToolRun, PassesArgumentsAndTheGivenEnvironmentOnly) {
    hctest::ScopedEnv secret("HC_RUN_TEST_SECRET", "inherited");
    // The shell's printf repeats its format for each argument, so four arguments give four fields,
    // and the empty one shows as the second bar of "||". The secret after the last bar must be
    // empty.
    auto r =
        MountHelperInfo::run(script("tool", "printf '%s|' \"$@\"; echo \"$A|$HC_RUN_TEST_SECRET\""),
                             {"-u", "/Volumes/Halcyra", "with space", ""}, 20, {"A=b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "-u|/Volumes/Halcyra|with space||b|");
}

TEST_F(ToolRun, AToolThatCannotStartAnswersMinusOne) {
    hctest::writeFile(dir / "plain", "#!/bin/sh\nexit 0\n");
    chmod((dir / "plain").c_str(), 0644);
    struct Case {
        std::string tool;
        std::string output;
    } cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir / "plain", "Permission denied"},
        {dir.path(), "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto r = MountHelperInfo::run(c.tool, {}, 20);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.output, c.output);
    }
}

TEST_F(ToolRun, AnOverrunIsStoppedWithItsChildrenAndItsOutputDropped) {
    // The sleeping child would live for 30 seconds if the shell alone were stopped, far beyond the
    // 10 that goneWithin allows.
    std::string tool =
        script("slow", "echo $$ > '" + (dir / "pid").string() + "'\nsleep 30 &\necho $! > '" +
                           (dir / "child").string() + "'\necho partial\nwait");
    auto r = MountHelperInfo::run(tool, {}, 1.2);
    EXPECT_EQ(r.status, -2);
    // The limit is cut to whole seconds in the message, 1.2 to 1, and "partial" appears nowhere.
    EXPECT_EQ(r.output, tool + " didn't finish in 1 seconds");
    EXPECT_TRUE(goneWithin(dir / "pid", std::chrono::seconds(10)));
    EXPECT_TRUE(goneWithin(dir / "child", std::chrono::seconds(10)));
}

TEST_F(ToolRun, AToolThatIgnoresTheTerminationSignalIsKilled) {
    // An ignored signal stays ignored in the programs the shell starts, so neither the loop nor
    // its sleep ends on SIGTERM; it takes SIGKILL.
    std::string tool = script("stubborn", "trap '' TERM\necho $$ > '" + (dir / "pid").string() +
                                              "'\nwhile :; do sleep 0.1; done");
    auto r = MountHelperInfo::run(tool, {}, 0.5);
    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(r.output, tool + " didn't finish in 0 seconds");
    EXPECT_TRUE(goneWithin(dir / "pid", std::chrono::seconds(15)));
}

TEST_F(ToolRun, OutputLargerThanAPipeIsReadWhileTheToolRuns) {
    // 1 MiB is many times a pipe's buffer: a runner that reads only after the
    // tool exits would wait for the limit and answer -2.
    auto r =
        MountHelperInfo::run(script("chatty", "head -c 1048576 /dev/zero | tr '\\0' a"), {}, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string(1048576, 'a'));
}

TEST_F(ToolRun, ADaemonLeftHoldingTheOutputDoesNotHoldTheRun) {
    // Like a file-system daemon that goes to the background after mounting
    // and keeps its inherited output open.
    std::string tool =
        script("forks", "sleep 30 &\necho $! > '" + (dir / "child").string() + "'\necho mounted");
    auto r = MountHelperInfo::run(tool, {}, 10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "mounted");
    pid_t child = std::stoi(hctest::readFile(dir / "child"));
    // The run leaves this process alive, so the test has to end it.
    kill(child, SIGKILL);
}

}  // namespace
