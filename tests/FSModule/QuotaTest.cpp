// The mounted disk against a full account and a full data folder: the writer
// hears EDQUOT or ENOSPC, every file whose close returned 0 reads back whole
// (never shorter, never an older version) and reaches the service at its
// name, and the daemon ends with status 0 at the unmount.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "Mirror/DriveMirror.h"
#include "MountFixture.h"
#include "Session/SessionStore.h"
#include "Storage/HCPaths.h"
#include "Streaming/StreamingDrive.h"
#include "common/DevServerControl.h"
#include "common/FullFileSystem.h"

namespace fstest {
namespace {

using hctest::Filler;
using hctest::noRoomLeft;
using hctest::SmallFileSystem;

using namespace std::chrono_literals;

constexpr size_t MiB = 1024 * 1024;

std::string fileName(int n) {
    return "fill-" + std::to_string(n) + ".bin";
}

// One account of its own on a development service of its own, with the
// allowance `quota`, in test mode; a data folder of the daemon signed in to
// it, and a second device (an engine of another data folder) that can fill
// or free the account and reads what the service holds.
class Account {
  public:
    Account(int64_t quota, const fs::path& dataFolder)
        : service_(hctest::DevServerOptions{
              .extraArgs = {"--test-mode", "--quota", std::to_string(quota)}}),
          control_(service_.baseURL()),
          account_(enginetest::newAccount(service_.baseURL())),
          other_(account_.session(service_.baseURL())) {
        hc::HCPaths::setSharedOverride(dataFolder);
        hc::SessionStore::save(account_.session(service_.baseURL()));
        hc::HCPaths::setSharedOverride(other_.dir.path());
    }
    ~Account() { hc::HCPaths::setSharedOverride(std::nullopt); }

    hctest::DevServerControl& control() { return control_; }

    // Makes every upload fail with `status` until released: 503, the service
    // away; 507, the account full.
    void holdUploads(int status = 503) {
        control_.script({.path = "/v1/uploads.*",
                         .times = 1'000'000,
                         .status = status,
                         .error = status == 507 ? "quota_exceeded" : "scripted_fault"});
    }
    void releaseUploads() { control_.clearFaults(); }

    // Uploads `size` bytes as `name` from the second device.
    hc::LocalNode fill(const std::string& name, size_t size) {
        const fs::path file = other_.dir / ("other-" + name);
        hctest::writeFile(file, std::string(size, 'o'));
        return other_.engine->upload({.file = file, .parentId = "root", .name = name});
    }
    void purge(const std::string& nodeId) { other_.engine->purge(nodeId); }

    // The root's files as the service holds them now: name -> bytes. A
    // version replaced while it is read is read again from a new listing.
    std::map<std::string, std::string> remoteFiles() {
        std::map<std::string, std::string> files;
        hctest::waitUntil([&] {
            files.clear();
            try {
                other_.engine->sync();
                for (const hc::LocalNode& node : other_.mirror->children("root")) {
                    if (node.isFolder || node.isDeleted() || node.purged) continue;
                    const fs::path into = other_.dir / ("read-" + node.id);
                    other_.engine->download(node, into);
                    files[node.name] = hctest::readFile(into);
                    fs::remove(into);
                }
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        return files;
    }

    // How many requests the service answered with `status` since the log was cleared.
    int answered(int status) {
        int count = 0;
        for (const auto& request : control_.requests())
            if (request.value("status", 0) == status) ++count;
        return count;
    }

  private:
    hctest::DevServerProcess service_;
    hctest::DevServerControl control_;
    enginetest::TestAccount account_;
    enginetest::Drive other_;
};

// Writes numbered files of `size` bytes into `folder` until one fails or
// `limit` are written: the bytes of each acknowledged one (its writes and
// its close returned 0) and the errno of the failure (0 when none failed).
struct Filled {
    std::map<std::string, std::string> acknowledged;
    int failure = 0;
};
Filled fillUntilRefused(const fs::path& folder, size_t size, int limit) {
    Filled out;
    for (int n = 1; n <= limit && out.failure == 0; ++n) {
        const std::string bytes = patternBytes(size, static_cast<uint32_t>(n));
        out.failure = writeWhole(folder / fileName(n), O_WRONLY | O_CREAT | O_TRUNC, bytes);
        if (out.failure == 0) out.acknowledged[fileName(n)] = bytes;
    }
    return out;
}

// Each acknowledged file reads back whole through the mount.
void expectReadBack(const fs::path& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string back = hctest::readFile(folder / name);
        EXPECT_EQ(back.size(), bytes.size());
        EXPECT_TRUE(back == bytes);
    }
}

// Until the service holds every file of `files` at its name with its
// bytes; false after the deadline.
bool waitOnService(Account& account, const std::map<std::string, std::string>& files) {
    return hctest::waitUntil(
        [&] {
            const std::map<std::string, std::string> remote = account.remoteFiles();
            for (const auto& [name, bytes] : files) {
                auto it = remote.find(name);
                if (it == remote.end() || it->second != bytes) return false;
            }
            return true;
        },
        120s);
}

// Hears of the first entry made, removed or renamed in any of `folders`
// from its construction on.
class FolderWatch {
  public:
    explicit FolderWatch(const std::vector<fs::path>& folders)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        for (const fs::path& folder : folders) {
            if (::inotify_add_watch(fd_, folder.c_str(),
                                    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0)
                ADD_FAILURE() << "watch " << folder << ": " << std::strerror(errno);
        }
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Whether a change came within `limit`.
    bool waitForChange(std::chrono::milliseconds limit) {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
    }

  private:
    int fd_;
};

// The regular files of a folder.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) names.push_back(entry.path().filename());
    return names;
}

using QuotaAndFullDisk = DaemonTest;

// Files written while the service does not take them (it is away, or the
// account is full), into an account or a data folder too small for them
// all: the writer hears EDQUOT or ENOSPC before more is acknowledged than
// fits; what was acknowledged reads back whole, and reaches the service at
// its name once uploads go through, also after a restart in between.
struct FillCase {
    const char* name;
    int64_t quota;
    const char* dataFolderSize;  // a file system of its own (tmpfs size=); none: /tmp
    int refusal;                 // the status every upload gets until released; 0: none
    bool restart;                // unmounted and mounted again before the release
    int failure;                 // what the writer hears at the end
    size_t fewest, most;         // how many files of 4 MiB are acknowledged
};

void fillThenRelease(const FillCase& c) {
    SCOPED_TRACE(c.name);
    hctest::TempDir data;
    SmallFileSystem small;
    if (c.dataFolderSize) {
        ASSERT_TRUE(small.mount(data.path(), c.dataFolderSize));
    }
    Account account(c.quota, data.path());
    if (c.refusal) account.holdUploads(c.refusal);
    auto mount = std::make_unique<Mount>(data.path());
    ASSERT_TRUE(mount->waitMounted());

    const Filled filled = fillUntilRefused(mount->point(), 4 * MiB, 20);
    EXPECT_EQ(filled.failure, c.failure) << hctest::systemText(filled.failure);
    EXPECT_GE(filled.acknowledged.size(), c.fewest);
    EXPECT_LE(filled.acknowledged.size(), c.most);
    expectReadBack(mount->point(), filled.acknowledged);

    if (c.restart) {
        // What waits in the outbox stays there; the daemon still ends cleanly.
        EXPECT_EQ(mount->unmount(), 0);
        mount = std::make_unique<Mount>(data.path());
        ASSERT_TRUE(mount->waitMounted());
    }
    account.releaseUploads();
    EXPECT_TRUE(waitOnService(account, filled.acknowledged));
    // No copy beside them: only the file whose write was refused, with
    // what it was given before, may be there too.
    const std::string refused = fileName(static_cast<int>(filled.acknowledged.size()) + 1);
    for (const auto& [name, bytes] : account.remoteFiles())
        EXPECT_TRUE(filled.acknowledged.count(name) || name == refused) << name;
    expectReadBack(mount->point(), filled.acknowledged);
    EXPECT_EQ(mount->unmount(), 0);
}

// 24 MiB hold five files of 4 MiB and their encryption, never six.
TEST_F(QuotaAndFullDisk, FillingTheAccountStopsTheWriterAndKeepsWhatItTook) {
    const FillCase cases[] = {
        {"account, uploads held back", 24 * MiB, nullptr, 503, false, EDQUOT, 4, 5},
        {"account, held across a restart", 24 * MiB, nullptr, 503, true, EDQUOT, 4, 5},
        {"account, refused as full across a restart", 24 * MiB, nullptr, 507, true, EDQUOT, 4, 5},
        {"account, uploads going through", 24 * MiB, nullptr, 0, false, EDQUOT, 4, 5},
    };
    for (const FillCase& c : cases) fillThenRelease(c);
}

// A data folder of 64 MiB keeps room for each file, its snapshot and the
// drive's records.
TEST_F(QuotaAndFullDisk, FillingTheDataFolderStopsTheWriterAndKeepsWhatItTook) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    const FillCase cases[] = {
        {"data folder, uploads held back", int64_t{1} << 40, "64m", 503, false, ENOSPC, 1, 6},
        {"data folder, held across a restart", int64_t{1} << 40, "64m", 503, true, ENOSPC, 1, 6},
    };
    for (const FillCase& c : cases) fillThenRelease(c);
}

// A data folder that filled up completely: files written while uploads are
// refused take it to the point where writes hear ENOSPC, and reading a file
// of the service then offers the piece cache the last free bytes. After a
// restart with uploads let through, and rewrites of some names meanwhile,
// the outbox drains, the service holds exactly one file per acknowledged
// name, at its last acknowledged content, and the folder has room again.
TEST_F(QuotaAndFullDisk, AFullDataFolderDrainsWithOneFilePerNameAndRoomLeft) {
    hctest::TempDir data;
    SmallFileSystem small;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    ASSERT_TRUE(small.mount(data.path(), "96m"));
    Account account(int64_t{1} << 40, data.path());
    auto mount = std::make_unique<Mount>(data.path());
    ASSERT_TRUE(mount->waitMounted());
    std::map<std::string, std::string> expected;
    expected["big.bin"] = patternBytes(32 * MiB, 99);
    ASSERT_EQ(
        writeWhole(mount->point() / "big.bin", O_WRONLY | O_CREAT | O_TRUNC, expected["big.bin"]),
        0);
    ASSERT_TRUE(waitOnService(account, expected));

    account.holdUploads(503);
    const Filled filled = fillUntilRefused(mount->point(), 8 * MiB, 20);
    ASSERT_EQ(filled.failure, ENOSPC) << hctest::systemText(filled.failure);
    ASSERT_GE(filled.acknowledged.size(), 2u);
    expected.insert(filled.acknowledged.begin(), filled.acknowledged.end());
    // Read whole: its pieces go to the piece cache.
    expectReadBack(mount->point(), {{"big.bin", expected["big.bin"]}});

    ASSERT_EQ(mount->unmount(), 0);
    account.releaseUploads();
    mount = std::make_unique<Mount>(data.path());
    ASSERT_TRUE(mount->waitMounted());
    // Saved again while their first snapshots wait or go up.
    for (int n : {1, 2}) {
        const std::string name = fileName(n);
        expected[name] = patternBytes(MiB, static_cast<uint32_t>(100 + n));
        EXPECT_EQ(writeWhole(mount->point() / name, O_WRONLY | O_CREAT | O_TRUNC, expected[name]),
                  0)
            << name;
    }

    const fs::path outbox = data.path() / "fs" / "outbox";
    EXPECT_TRUE(hctest::waitUntil(
        [&] {
            for (const auto& entry : fs::directory_iterator(outbox))
                if (entry.path().extension() == ".json") return false;
            return true;
        },
        180s));
    EXPECT_TRUE(waitOnService(account, expected));
    const std::string refused = fileName(static_cast<int>(filled.acknowledged.size()) + 1);
    for (const auto& [name, bytes] : account.remoteFiles())
        EXPECT_TRUE(expected.count(name) || name == refused) << name;
    expectReadBack(mount->point(), expected);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(data.path().c_str(), &st), 0);
    EXPECT_GE(static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize),
              hc::StreamingDrive::dataFolderReserveBytes);
    EXPECT_EQ(mount->unmount(), 0);
}

// The account filled up from another device after the drive last asked, so
// the service refuses the upload of bytes already acknowledged here: they
// stay readable at their name, whole, until the upload goes through.
TEST_F(QuotaAndFullDisk, BytesTheServiceRefusedStayReadableUntilTheyUpload) {
    struct Case {
        const char* name;
        std::optional<size_t> uploaded;  // bytes the service held first; none: a new file
    };
    const Case cases[] = {
        {"a new file", std::nullopt},
        {"an edit of an empty file", 0},
        {"an edit of a 2 MiB file", 2 * MiB},
    };
    const std::string name = "refused.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hctest::TempDir data;
        Account account(16 * MiB, data.path());
        Mount mount(data.path());
        ASSERT_TRUE(mount.waitMounted());
        if (c.uploaded) {
            const std::string first = patternBytes(*c.uploaded, 7);
            ASSERT_EQ(writeWhole(mount / name, O_WRONLY | O_CREAT | O_TRUNC, first), 0);
            ASSERT_TRUE(waitOnService(account, {{name, first}}));
        }

        const std::string bytes = patternBytes(8 * MiB, 11);
        const int fd = ::open((mount / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // The other device takes the room before the close sends the bytes.
        const hc::LocalNode filler = account.fill("filler.bin", 12 * MiB);
        account.control().clearRequests();
        ASSERT_EQ(::close(fd), 0) << std::strerror(errno);

        // Refused, and refused again when the outbox is tried once more (which
        // starts only after the first attempt ended): reads are answered from
        // the bytes still waiting.
        ASSERT_TRUE(hctest::waitUntil([&] { return account.answered(507) >= 2; }, 60s));
        expectReadBack(mount.point(), {{name, bytes}});
        // The account is full as far as the drive knows it now.
        EXPECT_TRUE(hctest::waitUntil([&] {
            return writeWhole(mount / "more.bin", O_WRONLY | O_CREAT | O_TRUNC,
                              std::string(MiB, 'm')) == EDQUOT;
        }));
        expectReadBack(mount.point(), {{name, bytes}});

        account.purge(filler.id);
        EXPECT_TRUE(waitOnService(account, {{name, bytes}}));
        expectReadBack(mount.point(), {{name, bytes}});
        EXPECT_EQ(mount.unmount(), 0);
    }
}

// A data folder another program keeps full (0 bytes free) across a restart,
// also one after the daemon was killed during its recovery, and with no room
// for the database's shared index: every acknowledged file is at its name
// with its bytes as soon as the disk is back, with no room to show it; once
// the filler goes, files saved again land at their own names, the service
// holds each file once with its last bytes, and nothing of them is left in
// the data folder after the unmount.
TEST_F(QuotaAndFullDisk, ADataFolderAnotherProgramKeepsFullLosesNoNameAcrossARestart) {
    struct Case {
        const char* name;
        bool killDuringRecovery;
    };
    const Case cases[] = {
        {"a restart", false},
        {"a restart after a kill during recovery", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hctest::TempDir data;
        SmallFileSystem small;
        if (!small.mount(data.path(), "48m")) GTEST_SKIP() << "mounting a file system needs root";
        Account account(int64_t{1} << 40, data.path());
        account.holdUploads(503);
        std::map<std::string, std::string> expected;
        for (int n = 1; n <= 4; ++n)
            expected[fileName(n)] = patternBytes(2 * MiB, static_cast<uint32_t>(n));
        expected["empty.bin"] = "";
        auto mount = std::make_unique<Mount>(data.path());
        ASSERT_TRUE(mount->waitMounted());
        for (const auto& [name, bytes] : expected)
            ASSERT_EQ(writeWhole(*mount / name, O_WRONLY | O_CREAT | O_TRUNC, bytes), 0) << name;

        Filler filler(data.path() / "filler");
        ASSERT_TRUE(hctest::waitUntil([&] { return noRoomLeft(data.path()); }));
        EXPECT_EQ(mount->unmount(), 0);
        mount.reset();
        // A clean end whose last checkpoint went through leaves the database
        // no shared index, and the filler takes its blocks: the next start
        // finds no room to make it again.
        fs::remove(data.path() / "drive.sqlite-shm");
        if (c.killDuringRecovery) {
            const fs::path folder = data.path() / "fs";
            FolderWatch watch({folder / "staging", folder / "outbox"});
            Mount killed(data.path());
            // Its first change to what the earlier run left.
            ASSERT_TRUE(watch.waitForChange(60s));
            killed.kill();
        }
        mount = std::make_unique<Mount>(data.path());
        ASSERT_TRUE(mount->waitMounted());
        ASSERT_TRUE(noRoomLeft(data.path()));
        expectReadBack(mount->point(), expected);

        filler.stop();
        expected[fileName(2)] = patternBytes(MiB, 102);
        expected["empty.bin"] = "bytes at last";
        for (const std::string& name : {fileName(2), std::string("empty.bin")}) {
            EXPECT_EQ(writeWhole(*mount / name, O_WRONLY | O_CREAT | O_TRUNC, expected[name]), 0)
                << name;
        }
        account.releaseUploads();
        EXPECT_TRUE(waitOnService(account, expected));
        // One file per name: no numbered copy beside any.
        std::vector<std::string> names;
        for (const auto& [name, bytes] : account.remoteFiles()) names.push_back(name);
        std::vector<std::string> expectedNames;
        for (const auto& [name, bytes] : expected) expectedNames.push_back(name);
        EXPECT_EQ(names, expectedNames);
        expectReadBack(mount->point(), expected);
        EXPECT_EQ(mount->unmount(), 0);
        // Uploaded, nothing of the files waits in the data folder.
        EXPECT_EQ(filesIn(data.path() / "fs" / "staging"), std::vector<std::string>{});
        EXPECT_EQ(filesIn(data.path() / "fs" / "outbox"), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace fstest
