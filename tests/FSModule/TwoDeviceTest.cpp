// Two computers on one account: two data folders, each mounted by its own
// halcyrafs, writing the same file or the same new name at the same moment.
// Whatever either close acknowledged must reach the service, at the name or
// in a copy beside it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <latch>
#include <map>
#include <thread>

#include "Mirror/NameRepair.h"
#include "MountFixture.h"
#include "Storage/SQLiteDB.h"
#include "common/DevServerControl.h"

namespace fstest {
namespace {

using namespace std::chrono_literals;

// One file's bytes as one device wrote them in one round: a header that
// names both, then pattern bytes, so that no two versions are alike.
std::string versionBytes(const std::string& device, int round) {
    const std::string head = device + " round " + std::to_string(round) + "\n";
    return head + patternBytes(96 * 1024 + static_cast<size_t>(round) * 7,
                               static_cast<uint32_t>(round * 2 + (device == "A" ? 0 : 1)));
}

// Lists the mount's root (which lets its drive catch up with the service)
// until `name` is in it; false after 30 s.
bool waitListed(const Mount& mount, const std::string& name) {
    return hctest::waitUntil([&] {
        std::error_code failed;
        for (const auto& entry : fs::directory_iterator(mount.point(), failed))
            if (entry.path().filename() == name) return true;
        return false;
    });
}

// Whether the mirror in `dataFolder` holds a node of `contentId`; read
// beside the daemon that keeps it.
bool mirrorHolds(const fs::path& dataFolder, const std::string& contentId) {
    try {
        hc::SQLiteDB db(dataFolder / "drive.sqlite");
        return !db.query("SELECT 1 FROM nodes WHERE content_id=? AND purged=0",
                         {hc::SQLiteDB::Value(contentId)},
                         [](const hc::SQLiteDB::Row&) { return 1; })
                    .empty();
    } catch (const std::exception&) {
        return false;  // busy or not there yet: asked again
    }
}

// The whole file as one reader reads it; `error` is the errno of the open
// or the read that failed, else 0.
std::string readAll(const fs::path& file, int& error) {
    error = 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return {};
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

class TwoDevices : public MountedDriveSuite {
  protected:
    // The service runs in test mode: a completion can be held there.
    static void SetUpTestSuite() {
        MountedDriveSuite::SetUpTestSuite({.extraArgs = {"--test-mode"}});
    }

    void SetUp() override {
        MountedDriveSuite::SetUp();
        if (IsSkipped()) return;
        signIn(second_.path());
        mounts_[0] = std::make_unique<Mount>(shared_->data.path());
        mounts_[1] = std::make_unique<Mount>(second_.path());
        for (const auto& mount : mounts_) {
            ASSERT_TRUE(mount->waitMounted()) << "no mount";
        }
    }

    void TearDown() override {
        // A request still held would keep a daemon from draining its outbox.
        if (shared_) control().clearFaults();
        // Both daemons end at unmount, each after its outbox drained.
        for (auto& mount : mounts_) {
            if (!mount) continue;
            EXPECT_EQ(mount->unmount(), std::optional<int>(0));
        }
    }

    static hctest::DevServerControl control() { return hctest::DevServerControl(baseURL()); }

    // Both devices write `name` in `folder` at the same moment, `flags` for
    // each open; answers each close's errno.
    std::array<int, 2> writeAtOnce(const std::string& name, int flags,
                                   const std::array<std::string, 2>& bytes) {
        return writeAtOnce(name, {flags, flags}, bytes);
    }

    // The same with each device's own flags.
    std::array<int, 2> writeAtOnce(const std::string& name, const std::array<int, 2>& flags,
                                   const std::array<std::string, 2>& bytes) {
        std::array<int, 2> result{-1, -1};
        std::latch start(2);
        std::array<std::thread, 2> writers;
        for (size_t i = 0; i < 2; ++i) {
            writers[i] = std::thread([&, i] {
                const fs::path file = *mounts_[i] / name;
                start.arrive_and_wait();
                result[i] = writeWhole(file, flags[i], bytes[i]);
            });
        }
        for (auto& writer : writers) writer.join();
        return result;
    }

    // The bytes of every file of the root whose name is `name` or a copy
    // beside it ("stem 2.ext", "stem (conflicted copy from ...).ext"), by
    // name. Contents already fetched are kept by content id.
    std::map<std::string, std::string> versionsOnService(const std::string& name) {
        hc::Engine& engine = *uploaderEngine();
        engine.sync();
        const std::string stem = name.substr(0, name.rfind('.'));
        std::map<std::string, std::string> found;
        for (const hc::LocalNode& node : uploaderMirror()->children("root")) {
            if (node.isFolder || node.isDeleted() || !node.contentId) continue;
            if (node.name != name && !node.name.starts_with(stem + " ")) continue;
            auto known = contents_.find(*node.contentId);
            if (known == contents_.end()) {
                const fs::path into = scratch_ / ("v" + std::to_string(contents_.size()));
                try {
                    engine.download(node, into);
                } catch (const std::exception&) {
                    // Replaced since the sync: the next look finds its successor.
                    continue;
                }
                known = contents_.emplace(*node.contentId, hctest::readFile(into)).first;
            }
            found[node.name] = known->second;
        }
        return found;
    }

    // Waits until the service holds both `versions` at `name` or beside it;
    // on failure names what it holds.
    void expectBothKept(const std::string& name, const std::array<std::string, 2>& versions) {
        std::map<std::string, std::string> held;
        const auto holds = [&](const std::string& bytes) {
            for (const auto& [stored, content] : held)
                if (content == bytes) return true;
            return false;
        };
        const bool kept = hctest::waitUntil([&] {
            held = versionsOnService(name);
            return holds(versions[0]) && holds(versions[1]);
        });
        if (kept) return;
        std::string names;
        for (const auto& [stored, content] : held)
            names += "\n  " + stored + ": " + content.substr(0, content.find('\n'));
        ADD_FAILURE() << "device A's version kept: " << holds(versions[0])
                      << ", device B's: " << holds(versions[1]) << "; the service holds:"
                      << names;
    }

    // Both devices write `name` at once, each with its own flags and bytes,
    // while the service holds the first completion to come: it goes on only
    // once the other device's completion was answered and that version has
    // reached the held device through its change feed. The service must
    // then hold both `kept` versions, at the name or beside it.
    void writeAtOnceHoldingOne(const std::string& name, const std::array<int, 2>& flags,
                               const std::array<std::string, 2>& bytes,
                               const std::array<std::string, 2>& kept) {
        hctest::DevServerControl service = control();
        service.clearRequests();
        hctest::ScriptedFault hold;
        hold.path = "/v1/uploads/[^/]+/complete";
        hold.method = "POST";
        hold.hold = "first completion";
        service.script(hold);

        const auto closed = writeAtOnce(name, flags, bytes);
        ASSERT_EQ(closed[0], 0) << std::strerror(closed[0]);
        ASSERT_EQ(closed[1], 0) << std::strerror(closed[1]);

        // One completion held, the other's answered.
        const auto completions = [&] {
            int held = 0, answered = 0;
            for (const auto& r : service.requests()) {
                std::string target = r.at("target").get<std::string>();
                target = target.substr(0, target.find('?'));
                if (r.at("method") != "POST" || !target.ends_with("/complete")) continue;
                if (r.at("status").get<int>() == 0) ++held;
                if (r.at("status").get<int>() == 200) ++answered;
            }
            return std::pair(held, answered);
        };
        ASSERT_TRUE(hctest::waitUntil([&] {
            const auto [held, answered] = completions();
            return held == 1 && answered >= 1;
        })) << "no completion held while the other was answered";
        std::optional<std::string> first;
        ASSERT_TRUE(hctest::waitUntil([&] {
            uploaderEngine()->sync();
            for (const hc::LocalNode& node : uploaderMirror()->children("root"))
                if (!node.isDeleted() && node.name == name) first = node.contentId;
            return first.has_value();
        }));
        // The version that came first reaches both devices' mirrors: the
        // held one's through its feed, which a listing asks for.
        ASSERT_TRUE(hctest::waitUntil([&] {
            for (const auto& mount : mounts_) {
                std::error_code ignored;
                for (auto it = fs::directory_iterator(mount->point(), ignored);
                     !ignored && it != fs::directory_iterator(); it.increment(ignored)) {
                }
            }
            return mirrorHolds(shared_->data.path(), *first) && mirrorHolds(second_.path(), *first);
        })) << "the first version did not reach the held device";
        EXPECT_EQ(completions().first, 1) << "the held completion went on early";

        service.release("first completion");
        expectBothKept(name, kept);
        service.clearFaults();
    }

    // The live file or folder of the service's root named `name`, as its
    // mirror shows names.
    static std::optional<hc::LocalNode> onService(const std::string& name) {
        uploaderEngine()->sync();
        for (const hc::LocalNode& node : uploaderMirror()->children("root"))
            if (!node.isDeleted() && node.name == name) return node;
        return std::nullopt;
    }

    // Waits until the service holds `bytes` at `name` and nothing beside
    // it; on failure names what it holds.
    void expectOnlyVersion(const std::string& name, const std::string& bytes) {
        std::map<std::string, std::string> held;
        const bool only = hctest::waitUntil([&] {
            held = versionsOnService(name);
            return held.size() == 1 && held.count(name) && held.at(name) == bytes;
        });
        if (only) return;
        std::string names;
        for (const auto& [stored, content] : held)
            names +=
                "\n  " + stored + ": " + std::to_string(content.size()) + " bytes, " +
                (content == bytes ? "the expected ones" : content.substr(0, content.find('\n')));
        ADD_FAILURE() << "the service holds:" << names;
    }

    // Rewrites `file` with `bytes` and sets its time back to `was`'s.
    static void saveKeepingTime(const fs::path& file, const std::string& bytes,
                                const struct stat& was) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const bool written =
            ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        const struct timespec times[2] = {was.st_atim, was.st_mtim};
        const bool timed = ::futimens(fd, times) == 0;
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        ASSERT_TRUE(written && timed) << std::strerror(errno);
    }

    hctest::TempDir second_;
    hctest::TempDir scratch_;
    std::array<std::unique_ptr<Mount>, 2> mounts_;
    std::map<std::string, std::string> contents_;
};

TEST_F(TwoDevices, RewritesOfOneFileAtTheSameMomentKeepBothVersions) {
    const std::string name = "race.txt";
    upload("root", name, "the first version\n");
    for (const auto& mount : mounts_) ASSERT_TRUE(waitListed(*mount, name));
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::array<std::string, 2> versions = {versionBytes("A", round),
                                                     versionBytes("B", round)};
        const auto closed = writeAtOnce(name, O_WRONLY | O_TRUNC, versions);
        ASSERT_EQ(closed[0], 0) << std::strerror(closed[0]);
        ASSERT_EQ(closed[1], 0) << std::strerror(closed[1]);
        ASSERT_NO_FATAL_FAILURE(expectBothKept(name, versions));
        if (HasFailure()) return;
    }
}

TEST_F(TwoDevices, ANewNameMadeOnBothAtTheSameMomentKeepsBothFiles) {
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "new-" + std::to_string(round) + ".txt";
        const std::array<std::string, 2> versions = {versionBytes("A", round),
                                                     versionBytes("B", round)};
        const auto closed = writeAtOnce(name, O_WRONLY | O_CREAT | O_TRUNC, versions);
        ASSERT_EQ(closed[0], 0) << std::strerror(closed[0]);
        ASSERT_EQ(closed[1], 0) << std::strerror(closed[1]);
        ASSERT_NO_FATAL_FAILURE(expectBothKept(name, versions));
        if (HasFailure()) return;
    }
}

// Another device's version reaches this one through the change feed while
// this one's own change of the same name is on its way: the service holds
// the second completion until then. A rewrite, an append and a new name each
// keep both versions, the later one beside the first as a copy.
TEST_F(TwoDevices, AVersionArrivingBeforeTheOtherCompletesKeepsBoth) {
    {
        SCOPED_TRACE("both rewrite");
        const std::string name = "held-rewrite.bin";
        upload("root", name, versionBytes("original", 1));
        for (const auto& mount : mounts_) ASSERT_TRUE(waitListed(*mount, name));
        const std::array<std::string, 2> versions = {versionBytes("A", 1), versionBytes("B", 1)};
        writeAtOnceHoldingOne(name, {O_WRONLY | O_TRUNC, O_WRONLY | O_TRUNC}, versions, versions);
        if (HasFailure()) return;
    }
    {
        SCOPED_TRACE("one rewrites, the other appends");
        const std::string name = "held-append.bin";
        const std::string original = versionBytes("original", 2);
        upload("root", name, original);
        for (const auto& mount : mounts_) ASSERT_TRUE(waitListed(*mount, name));
        const std::string rewritten = versionBytes("A", 2);
        const std::string appended = "appended by B";
        writeAtOnceHoldingOne(name, {O_WRONLY | O_TRUNC, O_WRONLY | O_APPEND},
                              {rewritten, appended}, {rewritten, original + appended});
        if (HasFailure()) return;
    }
    {
        SCOPED_TRACE("both make a new name");
        const std::string name = "held-new.bin";
        const std::array<std::string, 2> versions = {versionBytes("A", 3), versionBytes("B", 3)};
        writeAtOnceHoldingOne(name, {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_TRUNC},
                              versions, versions);
    }
}

// Another device saves a version that keeps the file's size and time: when
// it reaches this device through the change feed, the kernel here, which
// holds the size and time it was shown, has nothing to be told, so what it
// was shown stays the original, also once the disk checked what the kernel
// holds. A rewrite and an append made here then go beside that version as
// a copy, never over it; also when the original is this device's own
// upload, whose size and time the kernel holds without asking again.
TEST_F(TwoDevices, AVersionTheKernelWasNeverShownIsNoBaseOfAWriteHere) {
    struct Case {
        std::string name;
        int flags;
        std::string mine;
        bool appends;
        bool ownUpload;
    };
    const std::vector<Case> cases = {
        {"unseen-rewrite.bin", O_WRONLY | O_TRUNC, versionBytes("B", 7), false, false},
        {"unseen-append.bin", O_WRONLY | O_APPEND, "appended by B", true, false},
        {"own-rewrite.bin", O_WRONLY | O_TRUNC, versionBytes("B", 8), false, true},
        {"own-append.bin", O_WRONLY | O_APPEND, "appended by B", true, true},
    };
    // Device B's kernel learns this file's new size only from the disk's
    // notice, which covers every change that came before it.
    const std::string marker = "unseen-marker.txt";
    upload("root", marker, "0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upload("root", c.name, versionBytes("original", 7));
        // Both kernels are shown the original's size and time, and the marker's.
        for (const auto& mount : mounts_) {
            ASSERT_TRUE(waitListed(*mount, c.name));
            ASSERT_TRUE(waitListed(*mount, marker));
        }
        struct stat shown {};
        ASSERT_EQ(::stat((*mounts_[1] / c.name).c_str(), &shown), 0) << std::strerror(errno);
        struct stat markerShown {};
        ASSERT_EQ(::stat((*mounts_[1] / marker).c_str(), &markerShown), 0) << std::strerror(errno);
        std::string original = versionBytes("original", 7);
        if (c.ownUpload) {
            // Device B saves the original itself, with the size and time its
            // kernel holds, so that nothing tells the kernel to ask again
            // once it is uploaded.
            original = versionBytes("B's original", 7);
            original.resize(static_cast<size_t>(shown.st_size), '.');
            ASSERT_NO_FATAL_FAILURE(saveKeepingTime(*mounts_[1] / c.name, original, shown));
            ASSERT_TRUE(hctest::waitUntil([&] {
                return versionsOnService(c.name)[c.name] == original;
            })) << "device B's original did not reach the service";
            // Device A's kernel is shown it (a listing there), so that A's
            // version below is one of it.
            const std::optional<hc::LocalNode> own = onService(c.name);
            ASSERT_TRUE(own && own->contentId);
            ASSERT_TRUE(hctest::waitUntil([&] {
                return waitListed(*mounts_[0], c.name) &&
                       mirrorHolds(shared_->data.path(), *own->contentId);
            }));
            ASSERT_TRUE(waitListed(*mounts_[0], c.name));
        }

        // Device A saves bytes of the same length and sets the time back.
        std::string theirs = versionBytes("A", 7);
        theirs.resize(original.size(), '.');
        ASSERT_NO_FATAL_FAILURE(saveKeepingTime(*mounts_[0] / c.name, theirs, shown));
        std::optional<hc::LocalNode> arrived;
        ASSERT_TRUE(hctest::waitUntil([&] {
            if (versionsOnService(c.name)[c.name] != theirs) return false;
            for (const hc::LocalNode& node : uploaderMirror()->children("root"))
                if (!node.isDeleted() && node.name == c.name) arrived = node;
            return arrived.has_value();
        })) << "device A's version did not reach the service";
        ASSERT_EQ(arrived->size, static_cast<int64_t>(original.size()));
        ASSERT_EQ(arrived->mtime, shown.st_mtim.tv_sec * 1000 + shown.st_mtim.tv_nsec / 1'000'000)
            << "device A's version does not keep the original's time";
        // Then the marker grows, after that version.
        const std::string grown(static_cast<size_t>(markerShown.st_size) + 1, 'm');
        ASSERT_EQ(writeWhole(*mounts_[0] / marker, O_WRONLY | O_TRUNC, grown), 0);
        ASSERT_TRUE(hctest::waitUntil([&] { return versionsOnService(marker)[marker] == grown; }));

        // Device B's background poll brings both, and its kernel is told of
        // the marker's new size; nothing here lists the folder or looks the
        // file up again.
        ASSERT_TRUE(hctest::waitUntil(
            [&] {
                struct stat now {};
                return ::stat((*mounts_[1] / marker).c_str(), &now) == 0 &&
                       now.st_size == static_cast<off_t>(grown.size());
            },
            std::chrono::seconds(90)))
            << "device B's kernel was not told of the marker's new size";
        ASSERT_TRUE(mirrorHolds(second_.path(), *arrived->contentId))
            << "device A's version did not reach device B";
        ASSERT_EQ(writeWhole(*mounts_[1] / c.name, c.flags, c.mine), 0);

        // The service keeps one version: the original, never read here, is
        // gone, so the appended copy starts from device A's bytes.
        const std::string expected = c.appends ? theirs + c.mine : c.mine;
        expectBothKept(c.name, {theirs, expected});
        EXPECT_TRUE(versionsOnService(c.name)[c.name] == theirs)
            << "device A's version left its name";
    }
}

// One device rewrites a file while the other appends to it, one after the
// other: the first change reaches the service, and the second device's
// kernel is shown it (a listing, then a look at the file) while that device
// still holds the file open from reading the version before. The second
// change then builds on the first, as its kernel placed it (an append at
// the end of the version it was shown): one version at the name, never
// the first one's size in the older one's bytes, nor a copy beside it.
TEST_F(TwoDevices, AWriteAfterItsKernelWasShownTheOtherDevicesChangeBuildsOnIt) {
    struct Change {
        size_t device;
        int flags;
        std::string bytes;
    };
    struct Case {
        std::string name;
        Change first;
        Change second;
    };
    const std::string original = versionBytes("original", 9) + versionBytes("original", 10);
    const std::vector<Case> cases = {
        {"rewrite-then-append.bin",
         {0, O_WRONLY | O_TRUNC, versionBytes("A", 9).substr(0, 10'891)},
         {1, O_WRONLY | O_APPEND, std::string(1000, 'b')}},
        {"append-then-rewrite.bin",
         {1, O_WRONLY | O_APPEND, std::string(1000, 'b')},
         {0, O_WRONLY | O_TRUNC, versionBytes("A", 10).substr(0, 10'891)}},
    };
    const auto after = [](const std::string& before, const Change& change) {
        return (change.flags & O_APPEND) ? before + change.bytes : change.bytes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        upload("root", c.name, original);
        for (const auto& mount : mounts_) ASSERT_TRUE(waitListed(*mount, c.name));
        const Mount& second = *mounts_[c.second.device];

        // The second device reads the original whole and keeps it open.
        const int reader = ::open((second / c.name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0) << std::strerror(errno);
        std::unique_ptr<const int, void (*)(const int*)> closeReader(
            &reader, [](const int* open) { ::close(*open); });
        std::string read(original.size() + 1, '\0');
        ASSERT_EQ(::pread(reader, read.data(), read.size(), 0),
                  static_cast<ssize_t>(original.size()));

        const std::string first = after(original, c.first);
        ASSERT_EQ(writeWhole(*mounts_[c.first.device] / c.name, c.first.flags, c.first.bytes), 0);
        ASSERT_TRUE(hctest::waitUntil([&] { return versionsOnService(c.name)[c.name] == first; }))
            << "the first change did not reach the service";
        // The second device's kernel is shown it.
        ASSERT_TRUE(hctest::waitUntil([&] {
            struct stat now {};
            return waitListed(second, c.name) && ::stat((second / c.name).c_str(), &now) == 0 &&
                   now.st_size == static_cast<off_t>(first.size());
        })) << "the second device's kernel was not shown the first change";

        ASSERT_EQ(writeWhole(second / c.name, c.second.flags, c.second.bytes), 0);
        closeReader.reset();
        expectOnlyVersion(c.name, after(first, c.second));
    }
}

// One device reads a version another device saved, whose size and time its
// kernel holds already (so it was told nothing of it): the bytes the read
// was served are what its kernel was shown, and an edit made right after
// is a new version of that one, not a conflicted copy.
TEST_F(TwoDevices, AnEditRightAfterReadingTheOtherDevicesVersionBuildsOnIt) {
    const std::string name = "e.txt";
    upload("root", name, "v1\n");
    for (const auto& mount : mounts_) ASSERT_TRUE(waitListed(*mount, name));
    struct stat shown {};
    ASSERT_EQ(::stat((*mounts_[1] / name).c_str(), &shown), 0) << std::strerror(errno);
    int error = 0;
    ASSERT_EQ(readAll(*mounts_[1] / name, error), "v1\n") << std::strerror(error);

    ASSERT_NO_FATAL_FAILURE(saveKeepingTime(*mounts_[0] / name, "v2\n", shown));
    std::optional<hc::LocalNode> v2;
    ASSERT_TRUE(hctest::waitUntil([&] {
        v2 = onService(name);
        return v2 && v2->size == 3 && versionsOnService(name)[name] == "v2\n";
    }));
    // Device B's background poll brings it; nothing lists or looks it up there.
    ASSERT_TRUE(hctest::waitUntil([&] { return mirrorHolds(second_.path(), *v2->contentId); },
                                  std::chrono::seconds(90)))
        << "device A's version did not reach device B";
    ASSERT_EQ(readAll(*mounts_[1] / name, error), "v2\n") << std::strerror(error);

    ASSERT_EQ(writeWhole(*mounts_[1] / name, O_WRONLY | O_TRUNC, "v3\n"), 0);
    expectOnlyVersion(name, "v3\n");
}

// A file open for reading whose version another device replaced, and which
// the service no longer holds: what was read of it reads again as it was,
// and the rest reads as that version or fails with EIO or ESTALE, never
// as a missing file.
TEST_F(TwoDevices, AReaderOfAReplacedVersionGetsItsBytesOrAClearError) {
    const std::string name = "replaced.bin";
    const std::string original = patternBytes(2 * 1024 * 1024 + 100, 41);
    upload("root", name, original);
    for (const auto& mount : mounts_) ASSERT_TRUE(waitListed(*mount, name));
    // Device B reads the end of the file only: its last piece.
    const int fd = ::open((*mounts_[1] / name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::unique_ptr<const int, void (*)(const int*)> closeReader(
        &fd, [](const int* open) { ::close(*open); });
    const off_t tail = 2 * 1024 * 1024;
    const auto readAt = [&](off_t offset, size_t length, int& error) {
        std::string bytes(length, '\0');
        const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), offset);
        error = n < 0 ? errno : 0;
        bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return bytes;
    };
    int error = 0;
    ASSERT_EQ(readAt(tail, 100, error), original.substr(tail)) << std::strerror(error);

    const std::string theirs = patternBytes(2 * 1024 * 1024 + 500'000, 42);
    ASSERT_EQ(writeWhole(*mounts_[0] / name, O_WRONLY | O_TRUNC, theirs), 0);
    ASSERT_TRUE(hctest::waitUntil([&] { return versionsOnService(name)[name] == theirs; }));
    ASSERT_TRUE(
        hctest::waitUntil([&] { return mirrorHolds(second_.path(), *onService(name)->contentId); },
                          std::chrono::seconds(90)));

    const std::string head = readAt(0, 4096, error);
    if (error != 0) {
        EXPECT_TRUE(error == EIO || error == ESTALE) << std::strerror(error);
    } else {
        EXPECT_TRUE(head == original.substr(0, 4096)) << "the head reads other bytes";
    }
    EXPECT_EQ(readAt(tail, 100, error), original.substr(tail)) << std::strerror(error);
}

// A file opened on one device before the other saved a new version (which
// the service keeps in place of the old one): the first write still
// succeeds, built on the bytes this device read where the piece cache holds
// them all, else on the other device's version when that has the size the
// kernel holds; either way the edit goes beside that version as a
// conflicted copy. With another size the write is refused (ESTALE): the
// kernel places writes by the size it holds, an append at its end, and
// these bytes would land where nobody wrote them.
TEST_F(TwoDevices, AFirstWriteAfterAnotherDeviceSavedGoesToAConflictedCopy) {
    struct Case {
        std::string name;
        bool readWholeFirst;
        bool theirsOfTheSameSize;
    };
    const std::vector<Case> cases = {{"read-first.txt", true, false},
                                     {"unread.txt", false, true},
                                     {"unread-resized.txt", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = versionBytes("original", 1);
        upload("root", c.name, original);
        for (const auto& mount : mounts_) ASSERT_TRUE(waitListed(*mount, c.name));
        // Listed, not read: the piece cache holds nothing of it yet.
        const int fd = ::open((*mounts_[0] / c.name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // A descriptor left open would keep the disk from unmounting.
        std::unique_ptr<const int, void (*)(const int*)> closeOnFailure(
            &fd, [](const int* open) { ::close(*open); });
        std::string seen(original.size(), '\0');
        if (c.readWholeFirst) {
            ASSERT_EQ(::pread(fd, seen.data(), seen.size(), 0),
                      static_cast<ssize_t>(original.size()));
            ASSERT_EQ(seen, original);
        }

        // The other device saves a new version, and the service drops the old.
        std::string theirs = versionBytes("B", 100);
        if (c.theirsOfTheSameSize) theirs.resize(original.size(), '.');
        ASSERT_EQ(writeWhole(*mounts_[1] / c.name, O_WRONLY | O_TRUNC, theirs), 0);
        ASSERT_TRUE(hctest::waitUntil([&] { return versionsOnService(c.name)[c.name] == theirs; }));

        const std::string mine = "mine!";
        const ssize_t written = ::pwrite(fd, mine.data(), mine.size(), 0);
        const int writeError = written < 0 ? errno : 0;
        closeOnFailure.release();
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
        if (!c.readWholeFirst && !c.theirsOfTheSameSize) {
            EXPECT_EQ(writeError, ESTALE) << std::strerror(writeError);
            expectOnlyVersion(c.name, theirs);
            continue;
        }
        ASSERT_EQ(written, static_cast<ssize_t>(mine.size())) << std::strerror(writeError);

        std::string expected = c.readWholeFirst ? original : theirs;
        expected.replace(0, mine.size(), mine);
        expectBothKept(c.name, {theirs, expected});
        EXPECT_EQ(versionsOnService(c.name)[c.name], theirs) << "their version left its name";
    }
}

// A name the disk would show otherwise on every device (a control
// character, a bidirectional control) is refused at once, by create, mkdir
// and rename alike; a directional mark of a right-to-left name is kept
// through the upload, a remount and an edit on another device. A file whose
// name on the service holds such a character keeps that name, its tag
// unchanged, when it is edited here.
TEST_F(TwoDevices, ANameIsRefusedAtOnceOrKeptThroughEveryStep) {
    struct Case {
        std::string label;
        std::string character;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"tab", "\t", false},
        {"right-to-left override", "\u202E", false},
        {"first strong isolate", "\u2068", false},
        {"right-to-left mark", "\u200F", true},
        {"left-to-right mark", "\u200E", true},
        {"Arabic letter mark", "\u061C", true},
    };
    const auto exists = [](const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    };

    // Each kept file's name and the tag the service gave it.
    std::vector<std::pair<std::string, std::string>> keptTags;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ++n;
        const std::string file = "file" + c.character + std::to_string(n) + ".txt";
        const std::string folder = "folder" + c.character + std::to_string(n);
        const std::string renamed = "renamed" + c.character + std::to_string(n) + ".txt";
        const std::string plain = "plain-" + std::to_string(n) + ".txt";
        const std::string bytes = "made here as " + c.label + "\n";
        ASSERT_EQ(writeWhole(*mounts_[0] / plain, O_WRONLY | O_CREAT | O_TRUNC, "plain"), 0);

        const int created = writeWhole(*mounts_[0] / file, O_WRONLY | O_CREAT | O_TRUNC, bytes);
        const int madeFolder = ::mkdir((*mounts_[0] / folder).c_str(), 0755) == 0 ? 0 : errno;
        const int moved =
            ::rename((*mounts_[0] / plain).c_str(), (*mounts_[0] / renamed).c_str()) == 0 ? 0
                                                                                          : errno;
        if (!c.kept) {
            EXPECT_EQ(created, EINVAL);
            EXPECT_EQ(madeFolder, EINVAL);
            EXPECT_EQ(moved, EINVAL);
            EXPECT_FALSE(exists(*mounts_[0] / file));
            EXPECT_TRUE(exists(*mounts_[0] / plain)) << "the refused rename moved it";
            continue;
        }
        ASSERT_EQ(created, 0) << std::strerror(created);
        ASSERT_EQ(madeFolder, 0) << std::strerror(madeFolder);
        ASSERT_EQ(moved, 0) << std::strerror(moved);
        // Uploaded under the names given, which the disk still answers.
        ASSERT_TRUE(hctest::waitUntil([&] {
            return onService(file) && onService(folder) && onService(renamed);
        })) << "not on the service under the names given";
        for (const std::string& name : {file, folder, renamed})
            EXPECT_TRUE(exists(*mounts_[0] / name)) << name;
        keptTags.emplace_back(file, onService(file)->nameTag);
    }

    // A remount, then an edit of each kept file on the other device.
    ASSERT_EQ(mounts_[0]->unmount(), std::optional<int>(0));
    mounts_[0] = std::make_unique<Mount>(shared_->data.path());
    ASSERT_TRUE(mounts_[0]->waitMounted());
    n = 0;
    for (const Case& c : cases) {
        ++n;
        if (!c.kept) continue;
        SCOPED_TRACE(c.label);
        const std::string file = "file" + c.character + std::to_string(n) + ".txt";
        const std::string folder = "folder" + c.character + std::to_string(n);
        EXPECT_TRUE(exists(*mounts_[0] / file));
        EXPECT_TRUE(exists(*mounts_[0] / folder));
        ASSERT_TRUE(waitListed(*mounts_[1], file));
        const std::string edited = "edited on the other device\n";
        ASSERT_EQ(writeWhole(*mounts_[1] / file, O_WRONLY | O_TRUNC, edited), 0);
        ASSERT_TRUE(hctest::waitUntil([&] {
            const std::optional<hc::LocalNode> node = onService(file);
            return node && node->size == static_cast<int64_t>(edited.size());
        })) << "the edit did not reach the service under the name";
    }
    for (const auto& [file, tag] : keptTags) {
        SCOPED_TRACE(file);
        const std::optional<hc::LocalNode> node = onService(file);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->nameTag, tag);
    }

    // Names the service holds with such characters (another client's): an
    // edit here leaves the node's name, and so its tag, as they were.
    for (const std::string character : {"\t", "\u202E"}) {
        const std::string raw = "service" + character + "held.txt";
        SCOPED_TRACE(hc::displayName(raw));
        const hc::LocalNode held = upload("root", raw, "as the service got it\n");
        const std::string shown = hc::displayName(raw);
        ASSERT_TRUE(waitListed(*mounts_[0], shown));
        const std::string edited = "edited here\n";
        ASSERT_EQ(writeWhole(*mounts_[0] / shown, O_WRONLY | O_TRUNC, edited), 0);
        ASSERT_TRUE(hctest::waitUntil([&] {
            uploaderEngine()->sync();
            const std::optional<hc::LocalNode> node = uploaderMirror()->node(held.id);
            return node && node->size == static_cast<int64_t>(edited.size());
        })) << "the edit did not reach the node";
        EXPECT_EQ(uploaderMirror()->node(held.id)->nameTag, held.nameTag) << "renamed by an edit";
        EXPECT_TRUE(exists(*mounts_[0] / shown));
    }
}

}  // namespace
}  // namespace fstest
