// A process writing through the drive is killed with SIGKILL at chosen
// points; after a restart, recovery and the outbox deliver every write it had
// acknowledged to the service, byte for byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "StagingSupport.h"
#include "Storage/HCPaths.h"

using hc::StreamingDrive;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRole = "HC_STAGING_CRASH_POINT";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Says "ready" from inside the first clone, then never returns.
class StuckClone : public stagingtest::ForwardingFileSystem {
  public:
    void clone(int, int) override {
        std::cout << "ready" << std::endl;
        for (;;) pause();
    }
};

const std::string kOriginal = "original bytes of the file";
const std::string kEdit = "EDITED";

}  // namespace

// Run only as a child: writes to the file named by the environment and stops
// at the chosen point, saying "ready", until it is killed.
TEST(StagingCrashChild, WriteAndStop) {
    const std::string point = env(kRole);
    if (point.empty()) GTEST_SKIP() << "child role only";
    const std::filesystem::path dataDir = env("HC_TEST_DATA");
    hc::HCPaths::setSharedOverride(dataDir);
    StreamingDrive::Options options;
    if (point == "clone") options.files = std::make_shared<StuckClone>();
    auto drive = StreamingDrive::make(dataDir, std::move(options));
    const uint64_t id = drive->lookup(env("HC_TEST_NAME"), StreamingDrive::rootID).id;
    drive->open(id, false, true);
    ASSERT_EQ(drive->write(id, 0, kEdit), static_cast<int64_t>(kEdit.size()));
    ASSERT_EQ(drive->write(id, 100, kEdit), static_cast<int64_t>(kEdit.size()));
    if (point != "write") drive->close(id, false, false);
    std::cout << "ready" << std::endl;
    for (;;) pause();
}

namespace {

class StagingCrash : public stagingtest::StagingTest {};

TEST_F(StagingCrash, EveryAcknowledgedWriteSurvivesAKill) {
    std::string expected = kOriginal;
    expected.replace(0, kEdit.size(), kEdit);
    expected.resize(100, '\0');
    expected += kEdit;

    for (const char* point : {"write", "clone", "manifest"}) {
        SCOPED_TRACE(point);
        const std::string name = std::string("killed-") + point + ".txt";
        remoteFile(name, kOriginal);
        drive.reset();
        {
            hctest::ChildProcess child(
                {hctest::selfExecutable(), "--gtest_filter=StagingCrashChild.WriteAndStop"},
                {std::string(kRole) + "=" + point, "HC_TEST_DATA=" + data.path().string(),
                 "HC_TEST_NAME=" + name});
            std::optional<std::string> line;
            while ((line = child.readLine(30s)) && *line != "ready") {
            }
            ASSERT_EQ(line, "ready");
            child.signal(SIGKILL);
        }
        drive = restart();
        recoverAndUpload(*drive);
        EXPECT_EQ(lastEdit(name), expected);
    }
}

}  // namespace
