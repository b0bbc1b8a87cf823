// scripts/run.sh without a display, on this build's programs: it prints the
// mount point, a file copied in with cp is listed and reads back the same,
// and SIGINT unmounts, stops everything and exits 0. With the Secret Service
// of the test session, where a second run as another computer sees the file;
// with no session bus, where the run starts a bus and a keyring of its own,
// and a SIGINT while an upload is slow says what it waits for; as root
// with a display, where the application is not started; and a stop while a
// copy of the mount in another mount namespace is held, which ends as any
// other.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/DevServerControl.h"
#include "common/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool mounted(const fs::path& point) {
    const std::string table = hctest::readFile("/proc/self/mountinfo");
    return table.find(" " + point.string() + " ") != std::string::npos;
}

struct Command {
    int status = -1;
    std::string output;
};

Command runCommand(const std::vector<std::string>& argv) {
    hctest::ChildProcess child(argv);
    Command c;
    c.output = child.readAll(30s);
    c.status = child.wait(10s).value_or(-1);
    return c;
}

std::string randomBytes(size_t size) {
    std::mt19937 gen(7);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(gen());
    return bytes;
}

class RunScriptTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // A failed run may leave the disk mounted: never leave it behind.
        for (const fs::path& point : {mountPoint, secondMount}) {
            if (mounted(point)) runCommand({"/usr/bin/fusermount3", "-u", point.string()});
        }
    }

    // A drive-only run on this build, its service, data folder and keyring
    // under `run`, mounted at mountPoint, with no display.
    std::vector<std::string> runEnv(const fs::path& run) const {
        return {"HC_BUILD_DIR=" HC_BINARY_DIR,
                "HC_SKIP_BUILD=1",
                "HC_DEV_PORT=0",
                "HC_DEV_DATA=" + (run / "service").string(),
                "HC_HOME=" + (run / "home").string(),
                "HC_MOUNT=" + mountPoint.string(),
                "HC_DEV_KEYRING=" + (run / "keyring").string(),
                "XDG_DATA_HOME=" + (run / "share").string(),
                "DISPLAY=",
                "WAYLAND_DISPLAY="};
    }

    // `ls -l` of the mount lists `name` with its size, and it reads back as `payload`.
    void expectListedAndRead(const std::string& name, const std::string& payload) {
        Command ls = runCommand({"/bin/ls", "-l", mountPoint.string()});
        ASSERT_EQ(ls.status, 0);
        EXPECT_NE(ls.output.find(std::to_string(payload.size()) + " "), std::string::npos)
            << ls.output;
        EXPECT_NE(ls.output.find(name), std::string::npos) << ls.output;
        EXPECT_EQ(hctest::readFile(mountPoint / name), payload);
    }

    // A drive-only run under `run` with `env` added: it prints `shown` and
    // not `notShown`, a copy of dir/photo.bin (`payload`) is listed and reads
    // back, and SIGINT stops it with status 0.
    struct DriveOnlyCase {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
        bool slowUpload = false;       // the upload is slow when SIGINT comes
        bool anotherComputer = false;  // a second data folder looks at the drive
    };
    void runCopyAndStop(const DriveOnlyCase& c, const fs::path& run, const std::string& payload);

    hctest::TempDir dir;
    const fs::path mountPoint = dir / "Halcyra";
    const fs::path secondMount = dir / "Halcyra2";
};

// Reads the script's lines until one is `wanted`; answers all it read.
std::optional<std::string> readUntil(hctest::ChildProcess& script, const std::string& wanted) {
    std::string output;
    while (std::optional<std::string> line = script.readLine(90s)) {
        output += *line + "\n";
        if (*line == wanted) return output;
    }
    ADD_FAILURE() << "no line \"" << wanted << "\" in:\n" << output;
    return std::nullopt;
}

// Whether process `pid` is there and has not ended (a zombie has).
bool running(int pid) {
    const std::string stat = hctest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The service's address as the run prints it.
std::string serviceOf(const std::string& output) {
    const std::string lead = "Development service (development mode) at ";
    const size_t at = output.find(lead);
    if (at == std::string::npos) return {};
    const size_t from = at + lead.size();
    return output.substr(from, output.find(',', from) - from);
}

void RunScriptTest::runCopyAndStop(const DriveOnlyCase& c, const fs::path& run,
                                   const std::string& payload) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = runEnv(run);
    // Later entries replace earlier ones.
    env.insert(env.end(), c.env.begin(), c.env.end());
    hctest::ChildProcess script({"/bin/bash", HC_SOURCE_DIR "/scripts/run.sh"}, env);

    std::optional<std::string> read =
        readUntil(script, "Halcyra is mounted at " + mountPoint.string());
    ASSERT_TRUE(read);
    std::string output = *read;
    EXPECT_NE(output.find("Development recovery key: "), std::string::npos) << output;
    for (const std::string& line : c.shown) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    for (const std::string& line : c.notShown) {
        EXPECT_EQ(output.find(line), std::string::npos) << line << "\n" << output;
    }
    ASSERT_TRUE(mounted(mountPoint));
    if (c.slowUpload) {
        // Each upload's first request waits 4 s at the service.
        hctest::DevServerControl service(serviceOf(output));
        service.script(hctest::ScriptedFault{
            .path = "/v1/uploads", .method = "POST", .times = 2, .delayMs = 4000});
    }

    Command cp = runCommand({"/bin/cp", (dir / "photo.bin").string(), mountPoint.string()});
    ASSERT_EQ(cp.status, 0) << cp.output;
    expectListedAndRead("photo.bin", payload);

    if (c.anotherComputer) {
        // One command: a second data folder of the same account, on the
        // first run's service and Secret Service, sees the file.
        std::vector<std::string> second = env;
        second.push_back("HC_HOME=" + (run / "home2").string());
        second.push_back("HC_MOUNT=" + secondMount.string());
        hctest::ChildProcess other(
            {"/bin/bash", HC_SOURCE_DIR "/scripts/run.sh", "--another-computer"}, second);
        std::optional<std::string> otherOutput =
            readUntil(other, "Halcyra is mounted at " + secondMount.string());
        ASSERT_TRUE(otherOutput);
        EXPECT_NE(otherOutput->find("Another computer"), std::string::npos) << *otherOutput;
        EXPECT_EQ(otherOutput->find("Development service (development mode)"), std::string::npos)
            << *otherOutput;
        const fs::path seen = secondMount / "photo.bin";
        EXPECT_TRUE(hctest::waitUntil(
            [&] {
                std::error_code ec;
                return fs::file_size(seen, ec) == payload.size() && !ec;
            },
            90s));
        EXPECT_EQ(hctest::readFile(seen), payload);
        other.signal(SIGINT);
        const std::string otherRest = other.readAll(60s);
        EXPECT_EQ(other.wait(60s), 0) << otherRest;
        EXPECT_FALSE(mounted(secondMount));
        // The first run is still up.
        EXPECT_TRUE(mounted(mountPoint));
    }

    script.signal(SIGINT);
    output += script.readAll(60s);
    EXPECT_EQ(script.wait(60s), 0) << output;
    EXPECT_NE(output.find("Stopped."), std::string::npos) << output;
    EXPECT_FALSE(mounted(mountPoint));
    if (c.slowUpload) {
        // The wait for the upload is said, and how it ended.
        EXPECT_NE(output.find("Waiting up to 20 s for 1 upload\u2026"), std::string::npos)
            << output;
        EXPECT_NE(output.find("Uploads finished."), std::string::npos) << output;
    }
}

TEST_F(RunScriptTest, DriveOnlyRunMountsCopiesListsAndStopsOnSigint) {
    const DriveOnlyCase cases[] = {
        {"the session's Secret Service, no display",
         {},
         {"No display: running the drive alone"},
         {"No Secret Service was running", "Starting the tray application"},
         false,
         true},
        {"no session bus, a slow upload",
         {"DBUS_SESSION_BUS_ADDRESS=", "HC_DEV_SERVICE_ARGS=--test-mode"},
         {"No Secret Service was running", "No display: running the drive alone"},
         {},
         true},
    };
    const std::string payload = randomBytes(3 * 1024 * 1024 + 17);
    hctest::writeFile(dir / "photo.bin", payload);
    int n = 0;
    for (const DriveOnlyCase& c : cases)
        runCopyAndStop(c, dir / ("run" + std::to_string(n++)), payload);
}

// The application never runs as root: the drive alone, said so.
TEST_F(RunScriptTest, AsRootWithADisplayTheRunKeepsTheDriveAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "the run keeps the drive alone only as root";
    const std::string payload = randomBytes(3 * 1024 * 1024 + 17);
    hctest::writeFile(dir / "photo.bin", payload);
    runCopyAndStop({"a display, as root",
                    {"DISPLAY=:99"},
                    {"Running as root: the tray application runs only as a user"},
                    {"Starting the tray application"}},
                   dir / "run", payload);
}

// A run stopped right after a cp whose upload cannot finish in the stop's
// wait: the next run lists the file and reads it back at once, before its
// upload (the service holds every upload of the second run until the end).
TEST_F(RunScriptTest, AFileCopiedJustBeforeAStopIsListedAtOnceOnTheNextRun) {
    const std::string payload = randomBytes(2 * 1024 * 1024 + 5);
    hctest::writeFile(dir / "late.bin", payload);
    std::vector<std::string> env = runEnv(dir.path());
    env.push_back("HC_DEV_SERVICE_ARGS=--test-mode");
    // Starts a run and holds every upload on its service from before the
    // daemon starts: the service's line comes before the sign-in and mount.
    const auto start = [&](std::string& output) {
        auto script = std::make_unique<hctest::ChildProcess>(
            std::vector<std::string>{"/bin/bash", HC_SOURCE_DIR "/scripts/run.sh"}, env);
        while (std::optional<std::string> line = script->readLine(90s)) {
            output += *line + "\n";
            if (!serviceOf(output).empty()) break;
        }
        const std::string service = serviceOf(output);
        EXPECT_FALSE(service.empty()) << output;
        if (!service.empty()) {
            hctest::DevServerControl(service).script(hctest::ScriptedFault{
                .path = "/v1/uploads", .method = "POST", .times = 100, .hold = "uploads"});
        }
        std::optional<std::string> rest =
            readUntil(*script, "Halcyra is mounted at " + mountPoint.string());
        if (rest) output += *rest;
        return std::make_pair(std::move(script), service);
    };

    std::string first;
    auto [script, service] = start(first);
    ASSERT_FALSE(service.empty());
    ASSERT_TRUE(mounted(mountPoint)) << first;
    Command cp = runCommand({"/bin/cp", (dir / "late.bin").string(), mountPoint.string()});
    ASSERT_EQ(cp.status, 0) << cp.output;
    script->signal(SIGINT);
    first += script->readAll(90s);
    EXPECT_EQ(script->wait(60s), 0) << first;
    EXPECT_NE(first.find("1 upload left for the next mount."), std::string::npos) << first;
    EXPECT_FALSE(mounted(mountPoint));

    std::string second;
    auto [again, secondService] = start(second);
    ASSERT_FALSE(secondService.empty());
    ASSERT_TRUE(mounted(mountPoint)) << second;
    expectListedAndRead("late.bin", payload);
    // All of that before the upload: the service has completed none.
    hctest::DevServerControl control(secondService);
    int completes = 0;
    for (const auto& r : control.requests()) {
        const std::string target = r.value("target", "");
        if (r.value("method", "") == "POST" && target.ends_with("/complete")) ++completes;
    }
    EXPECT_EQ(completes, 0);

    // Let go: the upload ends before the stop, which says so.
    control.clearFaults();
    again->signal(SIGINT);
    second += again->readAll(90s);
    EXPECT_EQ(again->wait(60s), 0) << second;
    EXPECT_EQ(second.find("left for the next mount"), std::string::npos) << second;
}


// A data folder that another user owns stops the run before anything starts:
// no service, no sign-in, no mount.
TEST_F(RunScriptTest, ADataFolderOfAnotherUserStopsTheRunBeforeAnythingStarts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to a throw-away user";
    const fs::path theirs = dir / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 60231, 60231), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
    std::vector<std::string> env = runEnv(dir.path());
    for (std::string& entry : env)
        if (entry.starts_with("HC_HOME=")) entry = "HC_HOME=" + theirs.string();
    hctest::ChildProcess script(
        {"/bin/sh", "-c", "exec /bin/bash \"$0\" 2>&1", HC_SOURCE_DIR "/scripts/run.sh"}, env);
    const std::string output = script.readAll(90s);
    EXPECT_EQ(script.wait(30s), 1) << output;
    EXPECT_NE(output.find("Halcyra won't use " + theirs.string() +
                          " as its data folder: " + theirs.string() +
                          " belongs to another user.\nChoose a data folder of your own with "
                          "HC_HOME.\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(serviceOf(output), "") << output;
    EXPECT_FALSE(fs::exists(theirs / "session.json"));
    EXPECT_FALSE(mounted(mountPoint));
}

// A copy of the mount in another mount namespace (a shell inside it) keeps
// the kernel's connection after the run unmounts the disk here; halcyrafs
// still ends, so the stop ends as any other: "Stopped.", status 0, its
// runtime folder (where halcyrafs keeps its notices when the run started its
// own bus) removed. The copy then answers ENOTCONN.
TEST_F(RunScriptTest, AStopWhileAnotherNamespaceHoldsACopyEndsCleanly) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    std::vector<std::string> env = runEnv(dir.path());
    env.insert(env.end(), {"DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="});
    hctest::ChildProcess script(
        {"/bin/sh", "-c", "exec /bin/bash \"$0\" 2>&1", HC_SOURCE_DIR "/scripts/run.sh"}, env);
    std::optional<std::string> read =
        readUntil(script, "Halcyra is mounted at " + mountPoint.string());
    ASSERT_TRUE(read);
    std::string output = *read;
    hctest::writeFile(mountPoint / "note.txt", "held");

    // A shell of its own mount namespace, whose mounts are private copies:
    // the unmount here does not reach them.
    hctest::ChildProcess holder({"/usr/bin/unshare", "--mount", "--propagation", "private",
                                 "/bin/sh", "-c", "echo held; exec sleep 600"});
    ASSERT_EQ(holder.readLine(30s), std::optional<std::string>("held"));
    const fs::path copy =
        "/proc/" + std::to_string(holder.pid()) + "/root" + (mountPoint / "note.txt").string();
    ASSERT_EQ(hctest::readFile(copy), "held");

    script.signal(SIGINT);
    output += script.readAll(90s);
    EXPECT_EQ(script.wait(60s), 0) << output;
    EXPECT_NE(output.find("Stopped."), std::string::npos) << output;
    EXPECT_EQ(output.find("cannot remove"), std::string::npos) << output;
    EXPECT_FALSE(mounted(mountPoint));
    EXPECT_TRUE(running(holder.pid()));
    struct stat st {};
    const int failure = ::stat(copy.c_str(), &st) == 0 ? 0 : errno;
    EXPECT_EQ(failure, ENOTCONN);
}

}  // namespace
