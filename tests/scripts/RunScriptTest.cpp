// scripts/run.sh without a display, on this build's programs: it prints the
// mount point, a file copied in with cp is listed and reads back the same,
// and SIGINT unmounts, stops everything and exits 0. Once with the Secret
// Service of the test session, once with no session bus, where the run starts
// a bus and a keyring of its own.

#include <gtest/gtest.h>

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
        const char* keyringLine;  // expected in the output, or nullptr when it must not be
    };
    const Case cases[] = {
        {"the session's Secret Service", {}, nullptr},
        {"no session bus", {"DBUS_SESSION_BUS_ADDRESS="}, "No Secret Service was running"},
    };
    const std::string payload = randomBytes(3 * 1024 * 1024 + 17);
    hctest::writeFile(dir / "photo.bin", payload);

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
        EXPECT_NE(output.find("No display: running the drive alone"), std::string::npos) << output;
        EXPECT_NE(output.find("Development recovery key: "), std::string::npos) << output;
        if (c.keyringLine) {
            EXPECT_NE(output.find(c.keyringLine), std::string::npos) << output;
        } else {
            EXPECT_EQ(output.find("No Secret Service was running"), std::string::npos) << output;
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
