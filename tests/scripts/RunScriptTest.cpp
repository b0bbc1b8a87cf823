// scripts/run.sh without a display, on this build's programs: it prints the
// mount point, a file copied in with cp is listed and reads back the same,
// and SIGINT unmounts, stops everything and exits 0. With the Secret Service
// of the test session; with no session bus, where the run starts a bus and a
// keyring of its own; and as root with a display, where the application is
// not started.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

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
        if (mounted(mountPoint)) runCommand({"/usr/bin/fusermount3", "-u", mountPoint.string()});
    }

    hctest::TempDir dir;
    const fs::path mountPoint = dir / "Halcyra";
};

TEST_F(RunScriptTest, DriveOnlyRunMountsCopiesListsAndStopsOnSigint) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> shown;     // lines the run prints
        std::vector<std::string> notShown;  // and lines it must not
        bool rootOnly = false;
    };
    const Case cases[] = {
        {"the session's Secret Service, no display",
         {},
         {"No display: running the drive alone"},
         {"No Secret Service was running", "Starting the tray application"}},
        {"no session bus",
         {"DBUS_SESSION_BUS_ADDRESS="},
         {"No Secret Service was running", "No display: running the drive alone"},
         {}},
        // The application never runs as root: the drive alone, said so.
        {"a display, as root",
         {"DISPLAY=:99"},
         {"Running as root: the tray application runs only as a user"},
         {"Starting the tray application"},
         true},
    };
    const std::string payload = randomBytes(3 * 1024 * 1024 + 17);
    hctest::writeFile(dir / "photo.bin", payload);

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && geteuid() != 0) continue;
        const fs::path run = dir / ("run" + std::to_string(n++));
        std::vector<std::string> env{"HC_BUILD_DIR=" HC_BINARY_DIR,
                                     "HC_SKIP_BUILD=1",
                                     "HC_DEV_PORT=0",
                                     "HC_DEV_DATA=" + (run / "service").string(),
                                     "HC_HOME=" + (run / "home").string(),
                                     "HC_MOUNT=" + mountPoint.string(),
                                     "HC_DEV_KEYRING=" + (run / "keyring").string(),
                                     "XDG_DATA_HOME=" + (run / "share").string(),
                                     "DISPLAY=",
                                     "WAYLAND_DISPLAY="};
        // Later entries replace earlier ones.
        env.insert(env.end(), c.env.begin(), c.env.end());
        hctest::ChildProcess script({"/bin/bash", HC_SOURCE_DIR "/scripts/run.sh"}, env);

        std::string output;
        bool up = false;
        while (std::optional<std::string> line = script.readLine(90s)) {
            output += *line + "\n";
            if (*line == "Halcyra is mounted at " + mountPoint.string()) {
                up = true;
                break;
            }
        }
        ASSERT_TRUE(up) << output;
        EXPECT_NE(output.find("Development recovery key: "), std::string::npos) << output;
        for (const std::string& line : c.shown) {
            EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
        }
        for (const std::string& line : c.notShown) {
            EXPECT_EQ(output.find(line), std::string::npos) << line << "\n" << output;
        }
        ASSERT_TRUE(mounted(mountPoint));

        Command cp = runCommand({"/bin/cp", (dir / "photo.bin").string(), mountPoint.string()});
        ASSERT_EQ(cp.status, 0) << cp.output;
        Command ls = runCommand({"/bin/ls", "-l", mountPoint.string()});
        ASSERT_EQ(ls.status, 0);
        EXPECT_NE(ls.output.find(std::to_string(payload.size()) + " "), std::string::npos)
            << ls.output;
        EXPECT_NE(ls.output.find("photo.bin"), std::string::npos) << ls.output;
        EXPECT_EQ(hctest::readFile(mountPoint / "photo.bin"), payload);

        script.signal(SIGINT);
        output += script.readAll(60s);
        EXPECT_EQ(script.wait(60s), 0) << output;
        EXPECT_NE(output.find("Stopped."), std::string::npos) << output;
        EXPECT_FALSE(mounted(mountPoint));
    }
}

}  // namespace
