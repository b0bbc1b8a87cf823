// The mount point's lease, driven in this process with a clock moved by hand:
// the helper's service for throw-away uids on a temporary volumes root.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "common/TestSupport.h"
#include "HelperFixture.h"
#include "HelperService.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hctest::TestUser;

class MountPointLeaseTest : public hctest::HelperFixture {
  protected:
    void SetUp() override {
        HelperFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        config.volumesRoot = volumesRoot;
        config.mountTable = mountTable;
        config.passwdFile = base + "/passwd";
        config.runtimeRoot = base + "/run";
        config.halcyrafs = base + "/tools/halcyrafs";
        config.fusermount = base + "/tools/fusermount";
        config.umount = base + "/tools/umount";
        config.clock = [this] { return std::chrono::steady_clock::time_point(now.load()); };
    }

    hc::HelperService as(const TestUser& user) {
        return hc::HelperService(config, hc::HelperUser{user.uid, user.gid, user.name, user.home},
                                 lease);
    }
    uint32_t owner() const {
        struct stat st {};
        EXPECT_EQ(lstat(mountPoint.c_str(), &st), 0);
        return st.st_uid;
    }
    std::string leased() const {
        return "Another account's Halcyra is setting up " + mountPoint + ". Try again in a minute.";
    }

    hc::HelperConfig config;
    hc::MountPointLease lease;
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
};

TEST_F(MountPointLeaseTest, EndsAfterItsTime) {
    struct Step {
        std::chrono::seconds later;  // the clock moves on this much first
        const TestUser* user;
        bool refused;
        uint32_t owner;  // of the mount point afterwards
    } steps[] = {
        {0s, &ann, false, ann.uid}, {59s, &bob, true, ann.uid},  {1s, &bob, false, bob.uid},
        {30s, &ann, true, bob.uid}, {20s, &bob, false, bob.uid},  // bob's lease starts again
        {59s, &ann, true, bob.uid}, {1s, &ann, false, ann.uid},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.user->name + " after " + std::to_string(step.later.count()) + " s");
        now = now.load() + step.later;
        auto reply = as(*step.user).prepareMountPoint();
        if (step.refused)
            EXPECT_EQ(reply, leased());
        else
            EXPECT_EQ(reply, std::nullopt);
        EXPECT_EQ(owner(), step.owner);
    }
}

// A mount that runs longer than the lease keeps the mount point for its user,
// and a failed one leaves them the whole lease again to retry.
TEST_F(MountPointLeaseTest, IsHeldWhileItsUsersMountRuns) {
    // The daemon runs as ann: it marks its start where she may write.
    const std::string started = base + "/records/started", release = base + "/release";
    tool("halcyrafs",
         "touch '" + started + "'; " + waitForFile(release) + "; echo 'no session'; exit 1");
    makeDataFolder(ann);
    auto mounting = std::async(std::launch::async, [&] { return as(ann).mount(); });
    ASSERT_TRUE(hctest::waitUntil([&] { return fs::exists(started); }));

    now = now.load() + 10min;
    EXPECT_EQ(as(bob).prepareMountPoint(), leased());
    hctest::writeFile(release, "");
    EXPECT_EQ(mounting.get(), "no session");

    now = now.load() + 59s;
    EXPECT_EQ(as(bob).prepareMountPoint(), leased());
    EXPECT_EQ(owner(), ann.uid);
    now = now.load() + 1s;
    EXPECT_EQ(as(bob).prepareMountPoint(), std::nullopt);
    EXPECT_EQ(owner(), bob.uid);
}

}  // namespace
