#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "HelperFixture.h"
#include "MountHelperInfo.h"

namespace {

namespace fs = std::filesystem;
using hc::MountHelperProtocol::Call;

// A FUSE mount at the mount point that no daemon serves: while the device is
// open, every access to it waits for an answer that never comes (a wedged
// mount); once it is closed, every access fails with ENOTCONN (a stale one).
// Mounted by root, so its owner is root, and it names ann's data folder.
class MountHelperDeadMount : public hctest::HelperFixture {
  protected:
    void SetUp() override {
        HelperFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device_ < 0) GTEST_SKIP() << "no usable /dev/fuse on this machine";
        makeDataFolder(ann);
        fs::create_directories(mountPoint);
        std::string options =
            "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0";
        ASSERT_EQ(::mount(ann.dataFolder().c_str(), mountPoint.c_str(), "fuse.HalcyraFS",
                          MS_NOSUID | MS_NODEV, options.c_str()),
                  0)
            << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        // A helper stuck on the mount would keep it busy.
        stopHelper();
        closeDevice();
        if (mounted_) {
            EXPECT_EQ(umount2(mountPoint.c_str(), 0), 0) << std::strerror(errno);
        }
        HelperFixture::TearDown();
    }
    void closeDevice() {
        if (device_ >= 0) close(device_);
        device_ = -1;
    }

    std::string anotherDisk() const {
        return "Another disk (or another account's Halcyra) is mounted at " + mountPoint +
               ". Eject it and try again.";
    }

  private:
    int device_ = -1;
    bool mounted_ = false;
};

TEST_F(MountHelperDeadMount, AWedgedMountIsNeverWaitedOn) {
    startHelper({{"--mount-table", std::string(hc::MountHelperInfo::mountTableSource)}});
    EXPECT_EQ(reply(ann, {Call::prepareMountPoint}), anotherDisk());
    EXPECT_EQ(reply(ann, {Call::mount}), anotherDisk());
    EXPECT_EQ(reply(ann, {Call::unmount, true}), mountPoint + " isn't your Halcyra volume.");
    EXPECT_EQ(record("halcyrafs"), "");
}

TEST_F(MountHelperDeadMount, AStaleMountCountsAsSomethingMounted) {
    closeDevice();
    // The test's mount table doesn't list it; the mount point answers ENOTCONN.
    startHelper();
    EXPECT_EQ(reply(ann, {Call::prepareMountPoint}), anotherDisk());
    EXPECT_EQ(reply(ann, {Call::unmount, false}), std::nullopt);
    EXPECT_EQ(record("fusermount"), "");
}

}  // namespace
