// The real `halcyra --app-selftest` against a development service started
// here: its report, its exit codes, and that it leaves only what it should.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/DevServerProcess.h"
#include "common/TestSupport.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Report {
    std::vector<std::string> lines;
    std::optional<int> status;
    std::string text;  // for failure messages
};

// Every folder a run may write to, each a fresh temporary one.
struct Sandbox {
    hctest::TempDir home, data, xdgData, config, tmp, scratch;

    std::vector<std::string> env() const {
        // No display: the mode must choose the offscreen platform itself.
        return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + xdgData.path().string(),
                "XDG_CONFIG_HOME=" + config.path().string(), "TMPDIR=" + tmp.path().string(),
                "QT_QPA_PLATFORM=xcb", "DISPLAY="};
    }
};

// A running `halcyra --app-selftest`; report() waits for its end.
class SelfTestProcess {
  public:
    explicit SelfTestProcess(const std::vector<std::string>& env)
        : app_({HC_HALCYRA_BINARY, "--app-selftest"}, env) {}

    Report report() {
        Report report;
        report.text = app_.readAll(240s);
        report.status = app_.wait(20s);
        std::istringstream in(report.text);
        for (std::string line; std::getline(in, line);) report.lines.push_back(line);
        return report;
    }

  private:
    hctest::ChildProcess app_;
};

Report runSelfTest(const std::vector<std::string>& env) {
    return SelfTestProcess(env).report();
}

// The labels of a passing run in order; an entry ending in "(" is the start of
// a label that goes on with what the run found.
const std::vector<std::string> beforeFreeUp{
    "sign-in page loads",
    "browser sign-in creates keys and unlocks this computer",
    "recovery key is shown",
    "Continue stays disabled until the key is saved",
    "after the key, setup moves on",
    "a new account shows the empty state",
    "folder upload keeps structure",
    ".DS_Store is skipped",
    "file count updates (3)",
    "uploading the same name again keeps both (Interview Broll 2.mov)",
    "search finds both copies",
    "clearing search clears results",
    "pause for an hour",
    "resume",
    "pause until tomorrow says so (",
    "Low Data Mode pauses uploads",
    "leaving Low Data Mode resumes",
};
const std::vector<std::string> freeUp{
    "scan finds old big items only ([\"Japan Trip.mov\", \"Old Site\", \"Old Wedding\"])",
    "both are selected by default",
    "move completes",
    "original moved to the Trash",
    "cloud copy is in From This Computer",
    "folder moved with its contents",
    "hidden files inside a folder are uploaded too",
    "a folder holding a symbolic link stays on this computer",
    "Put Originals Back restores the local file",
};
const std::vector<std::string> afterFreeUp{
    "shared links list shows the new link", "second computer signs in locked",
    "a wrong key shows a clear error",      "second computer sees the same files",
    "sign out clears the session",
};

// The report of a passing run: first line, one "  ok  " line per label in
// order (with the skip line in place of Free Up Space), an empty line and
// the total.
void expectPassingReport(const Report& report, const std::string& server, bool withFreeUp) {
    std::vector<std::string> expected;
    expected.push_back("App self test against " + server);
    for (const auto& label : beforeFreeUp) expected.push_back("  ok  " + label);
    if (withFreeUp) {
        for (const auto& label : freeUp) expected.push_back("  ok  " + label);
    } else {
        expected.push_back("  skip  Free Up Space (set HC_FREEUP_DIRS)");
    }
    for (const auto& label : afterFreeUp) expected.push_back("  ok  " + label);
    expected.push_back("");
    expected.push_back(withFreeUp ? "All 31 app checks passed." : "All 22 app checks passed.");

    ASSERT_EQ(report.lines.size(), expected.size()) << report.text;
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& want = expected[i];
        if (!want.empty() && want.back() == '(') {
            EXPECT_EQ(report.lines[i].rfind(want, 0), 0u) << report.lines[i];
            EXPECT_EQ(report.lines[i].back(), ')') << report.lines[i];
        } else {
            EXPECT_EQ(report.lines[i], want);
        }
    }
    EXPECT_EQ(report.status, 0) << report.text;
}

bool isEmptyFolder(const fs::path& folder) {
    return fs::is_directory(folder) && fs::is_empty(folder);
}

// A run started with the suite, so that the long ones go at the same time
// (each spends most of its time in uploads held to the default upload speed).
struct StartedRun {
    Sandbox box;
    std::unique_ptr<SelfTestProcess> process;
    std::optional<Report> finished;

    const Report& report() {
        if (!finished) finished = process->report();
        return *finished;
    }
};

class SelfTestRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The runs get exactly the variables each case names.
        for (const char* name : {"HC_SERVER", "HC_HOME", "HC_FREEUP_DIRS"}) unsetenv(name);
        server = std::make_unique<hctest::DevServerProcess>();

        // A second Free Up folder (scanned as well) holding one more old, big
        // file than the script expects.
        const fs::path extra = failedCheck.box.home / "Old Archive.mov";
        hctest::writeFile(extra, std::string(11000000, '\0'));
        const timespec old{time(nullptr) - 17280000, 0};
        const timespec times[2] = {old, old};
        EXPECT_EQ(utimensat(AT_FDCWD, extra.c_str(), times, 0), 0);

        start(full, bothFreeUpFolders(full.box));
        start(withoutFreeUp, std::nullopt);
        start(emptyFreeUp, ":");
        start(failedCheck, bothFreeUpFolders(failedCheck.box));
    }
    static void TearDownTestSuite() {
        // Runs no test waited for (a filtered program) end before the service.
        for (StartedRun* run : {&full, &withoutFreeUp, &emptyFreeUp, &failedCheck}) {
            run->process.reset();
        }
        server.reset();
    }

    static std::string url() { return server->baseURL(); }

    static std::string bothFreeUpFolders(const Sandbox& box) {
        return box.scratch.path().string() + ":" + box.home.path().string();
    }

    static void start(StartedRun& run, const std::optional<std::string>& freeUpDirs) {
        std::vector<std::string> env = run.box.env();
        env.push_back("HC_SERVER=" + url());
        env.push_back("HC_HOME=" + run.box.data.path().string());
        if (freeUpDirs) env.push_back("HC_FREEUP_DIRS=" + *freeUpDirs);
        run.process = std::make_unique<SelfTestProcess>(env);
    }

    static inline std::unique_ptr<hctest::DevServerProcess> server;
    static inline StartedRun full, withoutFreeUp, emptyFreeUp, failedCheck;
};

// The whole script with Free Up Space: every check passes, the Trash is the
// sandboxed one, and the run leaves no sample behind.
TEST_F(SelfTestRun, FullRunPassesAllChecks) {
    expectPassingReport(full.report(), url(), true);

    // The moved items went through the Trash under XDG_DATA_HOME and came
    // back; nothing is left in the scratch folder or in the temporary one.
    const Sandbox& box = full.box;
    EXPECT_TRUE(fs::is_directory(box.xdgData / "Trash" / "files"));
    EXPECT_TRUE(isEmptyFolder(box.xdgData / "Trash" / "files"));
    EXPECT_TRUE(isEmptyFolder(box.scratch.path()));
    EXPECT_TRUE(isEmptyFolder(box.tmp.path()));
    // The first computer stays signed in in HC_HOME.
    EXPECT_TRUE(fs::exists(box.data / "session.json"));
}

// Free Up Space runs only when HC_FREEUP_DIRS names a folder.
TEST_F(SelfTestRun, WithoutAFreeUpFolderSkipsThoseChecks) {
    for (StartedRun* run : {&withoutFreeUp, &emptyFreeUp}) {
        SCOPED_TRACE(run == &withoutFreeUp ? "HC_FREEUP_DIRS unset" : "HC_FREEUP_DIRS=:");
        expectPassingReport(run->report(), url(), false);
        EXPECT_FALSE(fs::exists(run->box.xdgData / "Trash"));
    }
}

// A check that fails ends the run: its label is the last line, exit code 1,
// and nothing is cleaned up.
TEST_F(SelfTestRun, AFailedCheckEndsTheRunWhereItFailed) {
    const Report& report = failedCheck.report();
    EXPECT_EQ(report.status, 1);
    ASSERT_EQ(report.lines.size(), 1 + beforeFreeUp.size() + 1) << report.text;
    EXPECT_EQ(report.lines[report.lines.size() - 2], "  ok  " + beforeFreeUp.back());
    EXPECT_EQ(report.lines.back(),
              "  FAILED  scan finds old big items only ([\"Japan Trip.mov\", \"Old Archive.mov\", "
              "\"Old Site\", \"Old Wedding\"])");
    // The samples stay where they were written.
    EXPECT_TRUE(fs::exists(failedCheck.box.scratch / "Japan Trip.mov"));
    EXPECT_FALSE(isEmptyFolder(failedCheck.box.tmp.path()));
}

TEST_F(SelfTestRun, IncompleteEnvironmentPrintsOnlyTheHint) {
    struct Case {
        const char* name;
        bool server;
        bool home;
    };
    for (const Case& c :
         {Case{"HC_HOME missing", true, false}, Case{"HC_SERVER missing", false, true},
          Case{"both missing", false, false}}) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::vector<std::string> env = box.env();
        if (c.server) env.push_back("HC_SERVER=" + url());
        if (c.home) env.push_back("HC_HOME=" + box.data.path().string());
        const Report report = runSelfTest(env);
        EXPECT_EQ(report.text, "Set HC_SERVER and HC_HOME.\n");
        EXPECT_EQ(report.status, 2);
        EXPECT_TRUE(isEmptyFolder(box.data.path()));
    }
}

// A step that can't go on ends the run at once: its "  FAILED  " line is the
// last, the exit code 1.
TEST_F(SelfTestRun, AStepThatCannotGoOnEndsTheRun) {
    // Not in development mode: sign-in codes are e-mailed, not handed out.
    hctest::DevServerProcess production(hctest::DevServerOptions{.dev = false});
    // A port nothing listens on any more.
    std::string closed;
    {
        hctest::DevServerProcess gone;
        closed = gone.baseURL();
    }
    struct Case {
        const char* name;
        std::string server;
        std::vector<std::string> okLines;
        std::string failure;  // start of the last line
    };
    const std::vector<Case> cases{
        {"no sign-in codes handed out",
         production.baseURL(),
         {"  ok  sign-in page loads"},
         "  FAILED  the service handed out no sign-in code"},
        {"service unreachable", closed, {}, "  FAILED  link session: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::vector<std::string> env = box.env();
        env.push_back("HC_SERVER=" + c.server);
        env.push_back("HC_HOME=" + box.data.path().string());
        const Report report = runSelfTest(env);
        ASSERT_EQ(report.lines.size(), c.okLines.size() + 2) << report.text;
        EXPECT_EQ(report.lines.front(), "App self test against " + c.server);
        for (size_t i = 0; i < c.okLines.size(); ++i) EXPECT_EQ(report.lines[i + 1], c.okLines[i]);
        EXPECT_EQ(report.lines.back().rfind(c.failure, 0), 0u) << report.lines.back();
        EXPECT_EQ(report.status, 1);
    }
}

}  // namespace
