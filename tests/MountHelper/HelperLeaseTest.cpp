// The mount point's lease, driven in this process with a clock moved by hand:
// the helper's service for throw-away uids on a temporary volumes root.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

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
    // The mount point's owner; none when there is no mount point.
    std::optional<uint32_t> owner() const {
        struct stat st {};
        if (lstat(mountPoint.c_str(), &st) != 0) return std::nullopt;
        return st.st_uid;
    }
    std::string leased() const {
        return "Another account's Halcyra is setting up " + mountPoint + ". Try again in a minute.";
    }

    // One call of a table of them: the clock moves on `later` first. A mount
    // runs a daemon that fails at once with "no session".
    enum class Act { prepare, failingMount, eject };
    struct Step {
        std::chrono::seconds later;
        const TestUser* user;
        bool refused;
        std::optional<uint32_t> owner;  // of the mount point afterwards
        Act act = Act::prepare;
    };
    void play(const std::vector<Step>& steps) {
        for (const auto& step : steps) {
            const char* acts[] = {"prepares", "mounts", "ejects"};
            SCOPED_TRACE(step.user->name + " " + acts[static_cast<int>(step.act)] + " after " +
                         std::to_string(step.later.count()) + " s");
            now = now.load() + step.later;
            auto service = as(*step.user);
            std::optional<std::string> reply, expected;
            switch (step.act) {
                case Act::prepare:
                    reply = service.prepareMountPoint();
                    break;
                case Act::failingMount:
                    reply = service.mount();
                    expected = "no session";
                    break;
                case Act::eject:
                    reply = service.unmount(false);
                    break;
            }
            EXPECT_EQ(reply, step.refused ? leased() : expected);
            EXPECT_EQ(owner(), step.owner);
        }
    }

    hc::HelperConfig config;
    hc::MountPointLease lease;
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
};

TEST_F(MountPointLeaseTest, EndsAfterItsTime) {
    play({
        {0s, &ann, false, ann.uid}, {59s, &bob, true, ann.uid},  {1s, &bob, false, bob.uid},
        {30s, &ann, true, bob.uid}, {20s, &bob, false, bob.uid},  // bob's lease goes on
        {9s, &ann, true, bob.uid},  {1s, &ann, false, ann.uid},
    });
}

// A mount that starts within its user's lease keeps the mount point for them
// as long as it runs, past the lease's end; once it failed, the lease is over
// at once. A mount started after the lease ran out holds nothing.
TEST_F(MountPointLeaseTest, IsHeldOnlyByAMountStartedWithinIt) {
    // The daemon runs as ann: it marks its start where she may write.
    const std::string started = base + "/records/started", release = base + "/release";
    tool("halcyrafs",
         "touch '" + started + "'; " + waitForFile(release) + "; echo 'no session'; exit 1");
    makeDataFolder(ann);
    struct Case {
        const char* what;
        std::chrono::seconds startsAfter;  // ann's prepare
        bool holds;
    } cases[] = {
        {"started within the lease", 59s, true},
        {"started once the lease ran out", 60s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(started);
        fs::remove(release);
        now = now.load() + 10min;  // whatever was leased before is over
        ASSERT_EQ(as(ann).prepareMountPoint(), std::nullopt);
        now = now.load() + c.startsAfter;
        auto mounting = std::async(std::launch::async, [&] { return as(ann).mount(); });
        ASSERT_TRUE(hctest::waitUntil([&] { return fs::exists(started); }));

        now = now.load() + 10min;
        EXPECT_EQ(as(bob).prepareMountPoint(), c.holds ? std::optional(leased()) : std::nullopt);
        hctest::writeFile(release, "");
        EXPECT_EQ(mounting.get(), "no session");
        // The failed mount gave ann no more time.
        EXPECT_EQ(as(bob).prepareMountPoint(), std::nullopt);
        EXPECT_EQ(owner(), bob.uid);
    }
}

// Only a mount that succeeds ends a lease so that its user may have another:
// mounting again and again with a daemon that fails, or ejecting and
// preparing again, keeps nobody out for longer than the one lease.
TEST_F(MountPointLeaseTest, NeitherAFailedMountNorAnEjectGivesMoreTime) {
    tool("halcyrafs", "echo 'no session'; exit 1");
    makeDataFolder(ann);
    makeDataFolder(bob);
    using enum Act;
    play({
        {0s, &ann, false, ann.uid},
        {50s, &ann, false, ann.uid, failingMount},
        {9s, &bob, true, ann.uid},  // her lease has a second to run
        {1s, &bob, false, bob.uid},
        {50s, &bob, false, bob.uid, failingMount},
        // Ejecting gives his point up at once, and preparing again after it
        // gives him no new lease.
        {0s, &bob, false, std::nullopt, eject},
        {0s, &bob, false, bob.uid},
        {0s, &ann, false, ann.uid},
        // Her mount after her lease ran out leaves the point free for anyone.
        {60s, &ann, false, ann.uid, failingMount},
        {0s, &bob, false, bob.uid},
    });
}

// Preparing again and again keeps nobody out for longer than one lease: only
// a mount that succeeds gives a uid the lease again.
TEST_F(MountPointLeaseTest, PreparingAgainDoesNotRenewIt) {
    play({
        {0s, &ann, false, ann.uid},  {30s, &ann, false, ann.uid}, {29s, &ann, false, ann.uid},
        {0s, &bob, true, ann.uid},   {1s, &bob, false, bob.uid},  // ann's minute is over
        {0s, &ann, true, bob.uid},   {59s, &bob, false, bob.uid}, {1s, &ann, false, ann.uid},
        // Once the lease is over, the holder's own prepare gives no new one.
        {60s, &ann, false, ann.uid}, {0s, &bob, false, bob.uid},
    });
}

// What a user left in the mount point when their lease ended keeps nobody
// out: the next user's prepare sets the whole folder aside under a root-owned
// name that says whose it was, without looking inside, and prepares a new one.
// What a user left for themselves stays in their way alone.
TEST_F(MountPointLeaseTest, WhatAnEndedLeaseLeftIsSetAsideForTheNextUser) {
    const std::string target = base + "/target";
    fs::create_directories(target);
    auto leaveSomething = [&](const TestUser& user, const std::string& text) {
        hctest::writeFile(mountPoint + "/notes.txt", text);
        fs::create_directories(mountPoint + "/sub");
        hctest::writeFile(mountPoint + "/sub/deep.txt", text);
        fs::create_directory_symlink(target, mountPoint + "/link");
        for (const char* name : {"/notes.txt", "/sub", "/sub/deep.txt", "/link"})
            ASSERT_EQ(lchown((mountPoint + name).c_str(), user.uid, user.gid), 0);
        // Open to all, as its owner may make it.
        ASSERT_EQ(chmod(mountPoint.c_str(), 02777), 0);
    };
    auto setAside = [&](const std::string& name) { return volumesRoot + "/" + name; };

    struct Step {
        const char* what;
        const TestUser* user;
        std::optional<std::string> reply;
        std::string setAsideAs;  // where what the point held went; empty: nothing moved
        std::string text;        // what the user of this step then leaves in the point
    } steps[] = {
        {"ann prepares and leaves notes", &ann, std::nullopt, "", "ann's first"},
        {"bob prepares once her lease ended", &bob, std::nullopt, "Halcyra (left by uid 60101)",
         "bob's"},
        {"ann prepares once his lease ended", &ann, std::nullopt, "Halcyra (left by uid 60102)",
         "ann's second"},
        {"bob prepares over her notes again", &bob, std::nullopt,
         "Halcyra (left by uid 60101) 2", ""},
        {"ann prepares over an empty point of bob's", &ann, std::nullopt, "", "ann's own"},
        {"ann prepares over her own notes", &ann,
         mountPoint + " isn't empty. Remove what's inside and try again.", "", ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        now = now.load() + 61s;
        const std::string leftText =
            fs::exists(mountPoint + "/notes.txt") ? hctest::readFile(mountPoint + "/notes.txt")
                                                  : "";
        EXPECT_EQ(as(*step.user).prepareMountPoint(), step.reply);
        if (!step.setAsideAs.empty()) {
            const std::string aside = setAside(step.setAsideAs);
            struct stat st {};
            ASSERT_EQ(lstat(aside.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(hctest::readFile(aside + "/notes.txt"), leftText);
            EXPECT_EQ(hctest::readFile(aside + "/sub/deep.txt"), leftText);
            EXPECT_EQ(fs::read_symlink(aside + "/link").string(), target);
        }
        if (step.reply) continue;
        EXPECT_EQ(owner(), step.user->uid);
        EXPECT_TRUE(fs::is_empty(mountPoint));
        if (!step.text.empty()) leaveSomething(*step.user, step.text);
    }
    // Nothing that was left behind was followed or changed.
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(fs::is_empty(target));
}

// The user whose point is set aside may still hold its folder open, or work
// in it: from there too, nothing of it can be reached or added once it is
// root's and closed.
TEST_F(MountPointLeaseTest, ASetAsidePointIsClosedToItsFormerUser) {
    ASSERT_EQ(as(ann).prepareMountPoint(), std::nullopt);
    const std::string aside = volumesRoot + "/Halcyra (left by uid 60101)";
    int held = -1;  // in ann's process: her descriptor of the point
    struct Try {
        const char* what;
        std::function<int()> call;  // -1 with errno when refused
        const char* refusedWith;
    } tries[] = {
        {"a new file in its working folder",
         [] {
             return open("new-in-working-folder", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
         },
         "EACCES"},
        {"a new file through its descriptor",
         [&] {
             return openat(held, "new-by-descriptor", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                           0644);
         },
         "EACCES"},
        {"a new folder by path", [&] { return mkdir((aside + "/new-by-path").c_str(), 0755); },
         "EACCES"},
        {"its file from its working folder", [] { return open("notes.txt", O_WRONLY | O_CLOEXEC); },
         "EACCES"},
        {"its file through its descriptor",
         [&] { return openat(held, "notes.txt", O_WRONLY | O_CLOEXEC); }, "EACCES"},
        {"its file by path",
         [&] { return open((aside + "/notes.txt").c_str(), O_WRONLY | O_CLOEXEC); }, "EACCES"},
        {"its folder through its descriptor",
         [&] { return openat(held, "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, "EACCES"},
        {"a rename inside", [&] { return renameat(held, "notes.txt", held, "moved"); }, "EACCES"},
        {"a new listing", [&] { return open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
         "EACCES"},
        {"the mode", [&] { return fchmod(held, 02777); }, "EPERM"},
    };
    // She leaves a note and a folder in her point, opens it to all, and keeps
    // it open and as her working folder.
    auto annsProcess = hctest::startAs(
        ann,
        [&]() -> std::string {
            if (chdir(mountPoint.c_str()) != 0) return "chdir failed";
            held = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int note = open("notes.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            const bool written = note >= 0 && write(note, "ann's", 5) == 5;
            if (note >= 0) close(note);
            if (held < 0 || !written || mkdir("sub", 0777) != 0 || chmod(".", 02777) != 0)
                return std::string("setup failed: ") + std::strerror(errno);
            return "";
        },
        [&] {
            std::string out;
            for (const auto& t : tries) {
                errno = 0;
                const int result = t.call();
                out += std::string(t.what) + ": " +
                       (result >= 0 ? "allowed" : strerrorname_np(errno)) + "\n";
            }
            return out;
        });
    ASSERT_EQ(annsProcess->first(), "");

    now = now.load() + 61s;
    ASSERT_EQ(as(bob).prepareMountPoint(), std::nullopt);
    struct stat st {};
    ASSERT_EQ(lstat(aside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(hctest::modeOf(aside), 0700u);

    std::string expected;
    for (const auto& t : tries) expected += std::string(t.what) + ": " + t.refusedWith + "\n";
    EXPECT_EQ(annsProcess->resume(), expected);
    EXPECT_EQ(hctest::readFile(aside + "/notes.txt"), "ann's");
    EXPECT_TRUE(fs::is_empty(aside + "/sub"));
}

// However often users take turns leaving something in the point, each may
// leave only so many points set aside; beyond that its own prepare is
// refused with a sentence that says why, and the others' still succeed.
TEST_F(MountPointLeaseTest, EachUserMayLeaveOnlySoManyPointsSetAside) {
    constexpr int bound = hc::HelperService::maxSetAsidePerUid;
    auto leaveANote = [&](const TestUser& user) {
        hctest::writeFile(mountPoint + "/notes.txt", user.name);
        ASSERT_EQ(chown((mountPoint + "/notes.txt").c_str(), user.uid, user.gid), 0);
    };
    auto setAsideName = [&](const TestUser& user, int n) {
        std::string name = volumesRoot + "/Halcyra (left by uid " + std::to_string(user.uid) + ")";
        return n == 1 ? name : name + " " + std::to_string(n);
    };
    // ann and bob take turns, and each prepare sets the other's note aside.
    for (int turn = 1; turn <= bound; ++turn) {
        for (const TestUser* user : {&ann, &bob}) {
            SCOPED_TRACE(user->name + "'s turn " + std::to_string(turn));
            now = now.load() + 61s;
            ASSERT_EQ(as(*user).prepareMountPoint(), std::nullopt);
            const TestUser& other = user == &ann ? bob : ann;
            const int othersTurn = user == &ann ? turn - 1 : turn;
            if (othersTurn > 0) {
                EXPECT_EQ(hctest::readFile(setAsideName(other, othersTurn) + "/notes.txt"),
                          other.name);
            }
            leaveANote(*user);
        }
    }
    const std::string refusal =
        "Halcyra can't prepare " + mountPoint + " for you while " + std::to_string(bound) +
        " folders you left in it are set aside in " + volumesRoot +
        " (\"Halcyra (left by uid 60101)\" and the same name with a number). Ask an "
        "administrator to remove them, then try again.";

    struct Step {
        const char* what;
        const TestUser* user;
        bool mounts;  // else prepares
        std::optional<std::string> reply;
        uint32_t owner;  // of the mount point afterwards
    } steps[] = {
        {"ann, with all her points set aside, is refused", &ann, false, refusal, bob.uid},
        {"and so is her mount", &ann, true, refusal, bob.uid},
        {"another user sets bob's last note aside", &homeless, false, std::nullopt, homeless.uid},
        {"ann is still refused, with the point free", &ann, false, refusal, homeless.uid},
    };
    makeDataFolder(ann);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        now = now.load() + 61s;
        auto service = as(*step.user);
        EXPECT_EQ(step.mounts ? service.mount() : service.prepareMountPoint(), step.reply);
        EXPECT_EQ(owner(), step.owner);
    }
    EXPECT_EQ(hctest::readFile(setAsideName(bob, bound) + "/notes.txt"), "bob");
    EXPECT_FALSE(fs::exists(setAsideName(ann, bound + 1)));
}

// Set-aside names never keep a user from the point: with a thousand names of
// one uid already taken (as an older helper could leave them), what that uid
// left is still set aside for the next user, and only that uid is refused.
TEST_F(MountPointLeaseTest, TakenSetAsideNamesNeverBlockTheNextUser) {
    const std::string first = volumesRoot + "/Halcyra (left by uid 60101)";
    fs::create_directories(first);
    for (int n = 2; n <= 1000; ++n) fs::create_directory(first + " " + std::to_string(n));
    fs::create_directory(mountPoint);
    hctest::writeFile(mountPoint + "/notes.txt", "ann's");
    ASSERT_EQ(chown(mountPoint.c_str(), ann.uid, ann.gid), 0);

    EXPECT_EQ(as(bob).prepareMountPoint(), std::nullopt);
    EXPECT_EQ(owner(), bob.uid);
    EXPECT_EQ(hctest::readFile(first + " 1001/notes.txt"), "ann's");
    auto refusal = as(ann).prepareMountPoint();
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->starts_with("Halcyra can't prepare " + mountPoint +
                                     " for you while 1001 folders you left in it are set aside"))
        << *refusal;
}

}  // namespace
