// The real halcyrafs over a data folder signed in to the development service:
// what programs see through the mounted disk.

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "DaemonOptions.h"
#include "HalcyraVolume.h"
#include "MountFixture.h"
#include "MountHelperInfo.h"
#include "Streaming/StreamingDrive.h"
#include "Support/NameKey.h"

namespace fstest {
namespace {

using namespace std::chrono_literals;

constexpr size_t MiB = 1 << 20;
// NFC and NFD spellings of the names the suite uses.
const std::string cafeNFC = "Caf\xC3\xA9.txt";
const std::string cafeNFD = "Cafe\xCC\x81.txt";
const std::string naiveNFC = "Na\xC3\xAFve.txt";
const std::string naiveNFD = "Nai\xCC\x88ve.txt";
// A known modification time with a millisecond part.
constexpr int64_t uploadMtime = 1'600'000'123'456;

// The names of a folder as readdir(3) gives them, in its order.
std::vector<std::string> readNames(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "opendir " << folder << ": " << std::strerror(errno);
        return names;
    }
    while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

// What "editme.bin" holds before it is edited.
std::string editOriginal() {
    return patternBytes(3 * MiB, 9);
}

// Lists `folder` (which lets its drive catch up with the service) and reads
// `name` until it holds `bytes`; false after 30 s.
bool eventuallyHolds(const fs::path& folder, const std::string& name, const std::string& bytes) {
    return hctest::waitUntil([&] {
        readNames(folder);
        return hctest::readFile(folder / name) == bytes;
    });
}

std::vector<std::string> sortedByNameKey(std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return hc::nameKey(a) < hc::nameKey(b); });
    return names;
}

// The errno of stat(2) on `path`; 0 when it succeeds.
int statErrno(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

class MountedDrive : public MountedDriveSuite {
  protected:
    void SetUp() override {
        MountedDriveSuite::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ensureMounted());
    }

    // The suite's remote files, and the daemon over its data folder, made once.
    static void ensureMounted() {
        if (shared_->mount) return;
        const std::vector<std::pair<std::string, std::string>> files = {
            {"empty.bin", ""},
            {"one.bin", "x"},
            {"piece.bin", patternBytes(MiB, 1)},
            {"piece-plus-one.bin", patternBytes(MiB + 1, 2)},
            {"twenty.bin", patternBytes(20 * MiB, 3)},
            {cafeNFC, "caf\xC3\xA9"},
            {naiveNFC, "naive"},
        };
        for (const auto& [name, bytes] : files) {
            const std::string file =
                (shared_->uploader->dir / ("upload-" + std::to_string(++shared_->uploads)))
                    .string();
            hctest::writeFile(file, bytes);
            shared_->uploader->engine->upload({.file = file,
                                               .parentId = "root",
                                               .name = name,
                                               .mtime = hc::Clock::date(uploadMtime)});
            shared_->files.push_back({name, bytes, uploadMtime});
        }
        auto client = shared_->account.client(baseURL());
        const hc::KeyRing ring = shared_->account.ring();
        const std::string manyId =
            enginetest::createFolders(*client, ring, "root", {"Many"}).at(0).id;
        const std::string docsId =
            enginetest::createFolders(*client, ring, "root", {"Docs"}).at(0).id;
        for (int i = 0; i < 1000; ++i) shared_->manyNames.push_back("entry " + std::to_string(i));
        enginetest::createFolders(*client, ring, manyId, shared_->manyNames);
        upload(docsId, "inner.txt", "inside");
        // Files the writing tests change.
        upload("root", "editme.bin", editOriginal());
        upload("root", "resize-me.txt", "0123456789abcdef");
        upload("root", "survive.txt", "before");
        shared_->mount = std::make_unique<Mount>(shared_->data.path());
        ASSERT_TRUE(shared_->mount->waitMounted()) << "halcyrafs did not mount";
    }

    static Mount& mount() { return *shared_->mount; }
};

TEST_F(MountedDrive, MountsAsTheDataFolderWithItsType) {
    auto entry = mountAt(mount().point());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.HalcyraFS");
    EXPECT_EQ(entry->from, shared_->data.path().string());
}

TEST_F(MountedDrive, ListsTheRootInTheDrivesOrder) {
    const std::vector<std::string> names = readNames(mount().point());
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    std::vector<std::string> rest(names.begin() + 2, names.end());
    EXPECT_EQ(rest, sortedByNameKey(rest));

    std::vector<std::string> expected = {"Docs", "Many", "editme.bin", "resize-me.txt",
                                         "survive.txt"};
    for (const auto& file : shared_->files) expected.push_back(file.name);
    for (const auto& name : expected)
        EXPECT_NE(std::find(rest.begin(), rest.end(), name), rest.end()) << name;
    // Nothing else but the marker that keeps indexers away.
    for (const auto& name : rest) {
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
            EXPECT_EQ(name, ".metadata_never_index");
        }
    }

    // ls(1) shows the same names (it leaves out those starting with a dot).
    const RunResult ls = runProgram({"/bin/ls", "-1", mount().point().string()});
    ASSERT_EQ(ls.status, 0);
    std::vector<std::string> shown;
    std::string line;
    std::istringstream lines(ls.output);
    while (std::getline(lines, line)) shown.push_back(line);
    std::sort(shown.begin(), shown.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(shown, expected);
}

TEST_F(MountedDrive, StatShowsSizesModesOwnerAndTimes) {
    for (const auto& file : shared_->files) {
        SCOPED_TRACE(file.name);
        struct stat st {};
        ASSERT_EQ(::stat((mount() / file.name).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, static_cast<off_t>(file.bytes.size()));
        EXPECT_EQ(st.st_mode, S_IFREG | 0600);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, getuid());
        EXPECT_EQ(st.st_gid, getgid());
        EXPECT_EQ(st.st_blocks, static_cast<blkcnt_t>((file.bytes.size() + 4095) / 4096 * 8));
        EXPECT_EQ(st.st_mtim.tv_sec, file.mtime / 1000);
        EXPECT_EQ(st.st_mtim.tv_nsec, file.mtime % 1000 * 1'000'000);
    }
    struct {
        std::string path;
        ino_t inode;  // 0: any
    } folders[] = {{"", 1}, {"Docs", 0}, {"Many", 0}};
    for (const auto& folder : folders) {
        SCOPED_TRACE("folder \"" + folder.path + "\"");
        struct stat st {};
        ASSERT_EQ(::stat((mount() / folder.path).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(st.st_uid, getuid());
        if (folder.inode) {
            EXPECT_EQ(st.st_ino, folder.inode);
        }
    }
    // ".." of a folder is the root.
    struct stat up {};
    ASSERT_EQ(::stat((mount() / "Docs" / "..").c_str(), &up), 0);
    EXPECT_EQ(up.st_ino, 1u);
}

TEST_F(MountedDrive, CatAndDdReadEveryFileWhole) {
    hctest::TempDir out;
    for (const auto& file : shared_->files) {
        SCOPED_TRACE(file.name + " (" + std::to_string(file.bytes.size()) + " bytes)");
        const fs::path path = mount() / file.name;
        EXPECT_EQ(hctest::readFile(path), file.bytes);

        const fs::path catted = out / "cat";
        const RunResult cat = runProgram({"/bin/sh", "-c", "exec /bin/cat \"$1\" > \"$2\"", "sh",
                                          path.string(), catted.string()});
        EXPECT_EQ(cat.status, 0);
        EXPECT_TRUE(hctest::readFile(catted) == file.bytes) << "cat's copy differs";

        const fs::path copy = out / "copy";
        const RunResult dd = runProgram(
            {"/bin/dd", "if=" + path.string(), "of=" + copy.string(), "bs=1M", "status=none"});
        EXPECT_EQ(dd.status, 0);
        EXPECT_TRUE(hctest::readFile(copy) == file.bytes) << "dd copy differs";
    }
}

TEST_F(MountedDrive, DdReadsRangesAcrossPieceBoundaries) {
    const std::string& source = shared_->files.at(4).bytes;  // twenty.bin
    hctest::TempDir out;
    struct {
        size_t blockSize, skip, count;
    } cases[] = {
        {4096, 255, 2},       // the last page of piece 0 and the first of piece 1
        {1000, 1048, 3},      // blocks that straddle the boundary unaligned
        {1, 2 * MiB - 1, 2},  // one byte either side of a boundary
        {MiB, 19, 5},         // the last piece, then past the end
        {MiB + 7, 3, 2},      // blocks larger than a piece, off the boundaries
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bs=" + std::to_string(c.blockSize) + " skip=" + std::to_string(c.skip) +
                     " count=" + std::to_string(c.count));
        const fs::path copy = out / "range";
        const RunResult dd =
            runProgram({"/bin/dd", "if=" + (mount() / "twenty.bin").string(), "of=" + copy.string(),
                        "bs=" + std::to_string(c.blockSize), "skip=" + std::to_string(c.skip),
                        "count=" + std::to_string(c.count), "iflag=fullblock", "status=none"});
        EXPECT_EQ(dd.status, 0);
        const size_t from = std::min(c.blockSize * c.skip, source.size());
        EXPECT_TRUE(hctest::readFile(copy) == source.substr(from, c.blockSize * c.count));
    }
}

TEST_F(MountedDrive, ThreadsReadAcrossPieceBoundariesAtOnce) {
    const std::string& source = shared_->files.at(4).bytes;  // twenty.bin
    const fs::path path = mount() / "twenty.bin";
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                ++failed;
                return;
            }
            uint32_t x = 977u * (t + 1);
            for (int i = 0; i < 30; ++i) {
                x = x * 1664525u + 1013904223u;
                // A span of up to 300 KiB around a piece boundary.
                const size_t boundary = (1 + x % 19) * MiB;
                const size_t before = (x >> 8) % (150 * 1024);
                const size_t length = 1 + (x >> 4) % (300 * 1024);
                const size_t offset = boundary - before;
                std::string got(length, '\0');
                const ssize_t n = ::pread(fd, got.data(), length, static_cast<off_t>(offset));
                if (n < 0) {
                    ++failed;
                    continue;
                }
                got.resize(static_cast<size_t>(n));
                if (got != source.substr(offset, length)) ++wrong;
            }
            ::close(fd);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(MountedDrive, ListsAFolderOfAThousandEntriesCompleteAndInOrder) {
    const std::vector<std::string> names = readNames(mount() / "Many");
    std::vector<std::string> expected = {".", ".."};
    for (const auto& name : sortedByNameKey(shared_->manyNames)) expected.push_back(name);
    EXPECT_EQ(names.size(), 1002u);
    EXPECT_EQ(names, expected);
}

TEST_F(MountedDrive, AChangeFromAnotherDataFolderShowsAfterAListing) {
    upload("root", "later.txt", "made elsewhere");
    // A listing lets the drive catch up once its last sync is a few seconds old.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        const auto names = readNames(mount().point());
        seen = std::find(names.begin(), names.end(), "later.txt") != names.end();
        if (!seen) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(seen) << "later.txt never showed in a listing";
    EXPECT_EQ(hctest::readFile(mount() / "later.txt"), "made elsewhere");
}

TEST_F(MountedDrive, StatfsReportsTheAccount) {
    const hc::Account before = shared_->account.client(baseURL())->me().account;
    struct statvfs st {};
    ASSERT_EQ(::statvfs(mount().point().c_str(), &st), 0) << std::strerror(errno);
    const hc::Account after = shared_->account.client(baseURL())->me().account;
    EXPECT_EQ(st.f_frsize, 4096u);
    EXPECT_EQ(st.f_blocks, static_cast<fsblkcnt_t>(before.quotaBytes / 4096));
    // Free space is the quota less what is used, as of the drive's last
    // look at the account (at activation, or a later refresh).
    const auto freeBlocks = [](const hc::Account& a) {
        return static_cast<fsblkcnt_t>((a.quotaBytes - a.usedBytes) / 4096);
    };
    EXPECT_LE(st.f_bavail, freeBlocks(before) + 1);
    EXPECT_GT(st.f_bavail, 0u);
    EXPECT_LT(st.f_bavail, st.f_blocks);
    EXPECT_GE(st.f_bavail + 1, freeBlocks(after) - (25 * MiB) / 4096);
    EXPECT_EQ(st.f_bfree, st.f_bavail);
    EXPECT_EQ(st.f_ffree, 1'000'000u);
    EXPECT_GE(st.f_files, 1'000'000u + shared_->files.size());
    EXPECT_EQ(st.f_namemax, 255u);
}

TEST_F(MountedDrive, LookupsAnswerTheStoredNameInAnyNormalisationButNoOtherCase) {
    struct {
        const char* what;
        std::string name;
        int error;  // 0: found
    } cases[] = {
        {"stored NFC, asked NFC", cafeNFC, 0},
        {"stored NFC, asked NFD", cafeNFD, 0},
        {"another name, asked NFD", naiveNFD, 0},
        {"lower-case variant", "caf\xC3\xA9.txt", ENOENT},
        {"upper-case variant", "CAF\xC3\x89.TXT", ENOENT},
        {"ASCII case variant", "ONE.BIN", ENOENT},
        {"folder case variant", "docs", ENOENT},
        {"ill-formed UTF-8", "one\xFF.bin", ENOENT},
        {"absent", "nothing.here", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(statErrno(mount() / c.name), c.error);
    }
    // Both spellings reach the same item and its bytes.
    struct stat nfc {
    }, nfd{};
    ASSERT_EQ(::stat((mount() / cafeNFC).c_str(), &nfc), 0);
    ASSERT_EQ(::stat((mount() / cafeNFD).c_str(), &nfd), 0);
    EXPECT_EQ(nfc.st_ino, nfd.st_ino);
    EXPECT_EQ(hctest::readFile(mount() / naiveNFD), "naive");
}

TEST_F(MountedDrive, ExtendedAttributesReadAsTheDriveKeepsThem) {
    const fs::path file = mount() / "one.bin";
    char buffer[64];
    struct {
        const char* name;
        int error;
    } reads[] = {
        {"user.halcyra.none", ENODATA},
        {"security.selinux", ENODATA},
        {"trusted.anything", EOPNOTSUPP},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.name);
        errno = 0;
        EXPECT_EQ(::getxattr(file.c_str(), r.name, buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, r.error);
    }
    EXPECT_EQ(::listxattr(file.c_str(), nullptr, 0), 0);
    EXPECT_EQ(::listxattr(mount().point().c_str(), buffer, sizeof buffer), 0);
}

TEST_F(MountedDrive, SymbolicLinksAreNotRead) {
    char buffer[16];
    errno = 0;
    EXPECT_EQ(::readlink((mount() / "one.bin").c_str(), buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(MountedDrive, AReadOnlyMountServesReadsRefusesWritesAndUnmountsCleanly) {
    hctest::TempDir data;
    signIn(data.path());
    Mount readOnly(data.path(), {"-o", "ro"});
    ASSERT_TRUE(readOnly.waitMounted());
    struct statvfs st {};
    ASSERT_EQ(::statvfs(readOnly.point().c_str(), &st), 0);
    EXPECT_TRUE(st.f_flag & ST_RDONLY);
    EXPECT_EQ(hctest::readFile(readOnly / "one.bin"), "x");
    // Every change is refused: opening for writing, creating, making a
    // folder, removing, renaming.
    struct Case {
        const char* what;
        std::function<int()> call;
    } refused[] = {
        {"open for writing", [&] { return ::open((readOnly / "one.bin").c_str(), O_WRONLY); }},
        {"create",
         [&] { return ::open((readOnly / "new.txt").c_str(), O_CREAT | O_WRONLY, 0600); }},
        {"mkdir", [&] { return ::mkdir((readOnly / "New").c_str(), 0700); }},
        {"unlink", [&] { return ::unlink((readOnly / "one.bin").c_str()); }},
        {"rename",
         [&] { return ::rename((readOnly / "one.bin").c_str(), (readOnly / "two.bin").c_str()); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EROFS);
    }

    EXPECT_EQ(readOnly.unmount(), 0);
    EXPECT_FALSE(mountAt(readOnly.point()));
}

TEST_F(MountedDrive, InTheBackgroundItReturnsOnceMountedAndEndsAtUnmount) {
    hctest::TempDir data;
    signIn(data.path());
    hctest::TempDir point;
    const RunResult started =
        runProgram({daemonPath().string(), data.path().string(), point.path().string()});
    ASSERT_EQ(started.status, 0);
    auto entry = mountAt(point.path());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.HalcyraFS");
    EXPECT_EQ(hctest::readFile(point / "one.bin"), "x");

    // The daemon is no child of ours: find it by its mount point.
    int daemon = 0;
    for (const auto& proc : fs::directory_iterator("/proc")) {
        const std::string cmdline = hctest::readFile(proc.path() / "cmdline");
        if (cmdline.find(point.path().string()) != std::string::npos &&
            cmdline.find("halcyrafs") != std::string::npos)
            daemon = std::atoi(proc.path().filename().c_str());
    }
    ASSERT_GT(daemon, 0);
    EXPECT_EQ(runProgram({"/usr/bin/fusermount3", "-u", point.path().string()}).status, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto alive = [&] {
        const std::string stat = hctest::readFile("/proc/" + std::to_string(daemon) + "/stat");
        return !stat.empty() && stat.find(") Z ") == std::string::npos;
    };
    while (alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(alive());
    EXPECT_FALSE(mountAt(point.path()));
}

// Given a data folder through a link, the daemon works in the folder the
// link led to when it started, and mounts under that folder's name:
// re-pointing the link while the drive runs moves nothing of it elsewhere.
TEST_F(MountedDrive, ThroughALinkItWorksInTheFolderTheLinkLedToAtTheStart) {
    hctest::TempDir base;
    const fs::path real = base / "real", elsewhere = base / "elsewhere", link = base / "link";
    fs::create_directory(real);
    fs::create_directory(elsewhere);
    signIn(real);
    fs::create_directory_symlink(real, link);
    Mount m(link);
    ASSERT_TRUE(m.waitMounted());
    const auto entry = mountAt(m.point());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->from, real.string());

    fs::remove(link);
    fs::create_directory_symlink(elsewhere, link);
    const std::string bytes = "written after the link moved";
    ASSERT_EQ(writeWhole(m / "after-the-link-moved.txt", O_CREAT | O_WRONLY | O_TRUNC, bytes), 0);
    EXPECT_TRUE(eventuallyHolds(mount().point(), "after-the-link-moved.txt", bytes));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(MountedDrive, DdEditsAFileInPlaceAndAnotherDataFolderReadsTheNewVersion) {
    hctest::TempDir local;
    const std::string patch = patternBytes(5000, 10);
    hctest::writeFile(local / "patch", patch);
    // 1,046,000 ... 1,051,000: across the end of the first piece.
    const RunResult dd = runProgram({"/bin/dd", "if=" + (local / "patch").string(),
                                     "of=" + (mount() / "editme.bin").string(), "bs=1000",
                                     "seek=1046", "conv=notrunc", "status=none"});
    ASSERT_EQ(dd.status, 0);
    std::string expected = editOriginal();
    expected.replace(1'046'000, patch.size(), patch);
    EXPECT_TRUE(hctest::readFile(mount() / "editme.bin") == expected);
    struct stat st {};
    ASSERT_EQ(::stat((mount() / "editme.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(expected.size()));

    // Closing the last writer snapshots the file; its upload reaches the
    // service as a new version that another data folder reads.
    hctest::TempDir other;
    signIn(other.path());
    Mount elsewhere(other.path(), {"-o", "ro"});
    ASSERT_TRUE(elsewhere.waitMounted());
    EXPECT_TRUE(eventuallyHolds(elsewhere.point(), "editme.bin", expected));
}

TEST_F(MountedDrive, SetattrChangesTheSizeAndTheModificationTimeOnly) {
    const fs::path path = mount() / "resize-me.txt";
    ASSERT_EQ(::truncate(path.c_str(), 4), 0) << std::strerror(errno);
    EXPECT_EQ(hctest::readFile(path), "0123");
    ASSERT_EQ(::truncate(path.c_str(), 10), 0) << std::strerror(errno);
    EXPECT_EQ(hctest::readFile(path), std::string("0123") + std::string(6, '\0'));

    // The drive keeps milliseconds.
    const timespec given[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), given, 0), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000);

    const time_t before = ::time(nullptr);
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), now, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_GE(st.st_mtim.tv_sec, before - 1);
    EXPECT_LE(st.st_mtim.tv_sec, ::time(nullptr) + 1);

    // Modes are not the disk's to change: accepted, and nothing changes.
    EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600);
    EXPECT_EQ(st.st_size, 10);
}

TEST_F(MountedDrive, WritesFromSeveralDescriptorsReadBackAndFsyncSucceeds) {
    const fs::path path = mount() / "resize-me.txt";
    const int a = ::open(path.c_str(), O_RDWR);
    const int b = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(::pwrite(a, "AB", 2, 0), 2);
    EXPECT_EQ(::pwrite(b, "YZ", 2, 20), 2);  // past the end: the gap reads as zeros
    EXPECT_EQ(::fsync(a), 0);
    EXPECT_EQ(::fdatasync(b), 0);
    char back[22] = {};
    EXPECT_EQ(::pread(a, back, sizeof back, 0), 22);
    EXPECT_EQ(std::string(back, 2), "AB");
    EXPECT_EQ(std::string(back + 20, 2), "YZ");
    EXPECT_EQ(::close(b), 0);
    EXPECT_EQ(::close(a), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 22);
}

TEST_F(MountedDrive, FsyncedBytesAreUploadedAfterTheDaemonIsKilledAndStartedAgain) {
    hctest::TempDir data;
    signIn(data.path());
    {
        Mount first(data.path());
        ASSERT_TRUE(first.waitMounted());
        const int fd = ::open((first / "survive.txt").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd, "after!", 6, 0), 6);
        ASSERT_EQ(::fsync(fd), 0);
        first.kill();
        ::close(fd);
    }
    // The next start finds the staging copy: the file shows the fsynced
    // bytes at once, and they go up as its next version, with no copy
    // beside it.
    Mount second(data.path());
    ASSERT_TRUE(second.waitMounted());
    EXPECT_EQ(hctest::readFile(second / "survive.txt"), "after!");
    EXPECT_TRUE(eventuallyHolds(mount().point(), "survive.txt", "after!"));
    EXPECT_FALSE(fs::exists(mount() / hc::StreamingDrive::suffixed("survive.txt", "recovered")));
}

TEST_F(MountedDrive, AMountPointThatIsNoFolderEndsTheDaemonAfterActivation) {
    hctest::TempDir data;
    signIn(data.path());
    hctest::TempDir base;
    hctest::writeFile(base / "a-file", "");
    for (const fs::path& point : {base / "missing", base / "a-file"}) {
        SCOPED_TRACE(point.string());
        for (const bool foreground : {true, false}) {
            std::vector<std::string> argv = {daemonPath().string(), data.path().string(),
                                             point.string()};
            if (foreground) argv.push_back("-f");
            EXPECT_EQ(runProgram(argv).status, static_cast<int>(hc::DaemonExit::mountFailed));
            EXPECT_FALSE(mountAt(point));
        }
    }
}

TEST_F(MountedDrive, ADriveIsNeverMountedOverAnother) {
    hctest::TempDir data;
    signIn(data.path());
    const RunResult again =
        runProgram({daemonPath().string(), data.path().string(), mount().point().string(), "-f"});
    EXPECT_EQ(again.status, static_cast<int>(hc::DaemonExit::mountFailed)) << again.output;
    int mounted = 0;
    for (const auto& m : hc::MountHelperInfo::mounts()) mounted += m.on == mount().point().string();
    EXPECT_EQ(mounted, 1);
    EXPECT_TRUE(fs::exists(mount().point()));
}

// What the service holds now, read by the uploader's own engine: the node
// at `path`, none when missing.
std::optional<hc::LocalNode> onService(const std::string& path) {
    hc::Engine& engine = *MountedDriveSuite::uploaderEngine();
    engine.sync();
    return engine.nodeAtPath(path);
}

// Asks the service until the node at `path` satisfies `shows`; false after 30 s.
bool serviceShows(const std::string& path, const std::function<bool(const hc::LocalNode&)>& shows) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::optional<hc::LocalNode> node = onService(path); node && shows(*node)) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

// A mount namespace made while the disk is mounted (a container, a sandbox)
// holds a copy of the mount, which keeps the kernel's connection after the
// unmount here. Unmounting something mounted over the disk or a bind mount of
// it changes nothing; the unmount of the disk here ends the daemon as any
// unmount does: it waits for its uploads and exits 0. The copy then answers
// ENOTCONN, and the data folder mounts again at once.
TEST_F(MountedDrive, AnUnmountHereEndsTheDaemonWhileAnotherNamespaceHoldsACopy) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    hctest::TempDir data;
    signIn(data.path());
    auto first = std::make_unique<Mount>(data.path());
    ASSERT_TRUE(first->waitMounted());
    const fs::path point = first->point();
    const auto run = [](const std::vector<std::string>& argv) {
        const RunResult result = runProgram(argv);
        EXPECT_EQ(result.status, 0) << argv.at(0) << " " << argv.at(1) << ": " << result.output;
    };
    hctest::TempDir elsewhere;
    run({"/usr/bin/mount", "-t", "tmpfs", "over", point.string()});
    run({"/usr/bin/umount", point.string()});
    run({"/usr/bin/mount", "--bind", point.string(), elsewhere.path().string()});
    run({"/usr/bin/umount", elsewhere.path().string()});

    const std::string name = "kept-while-copied.bin";
    const std::string bytes = patternBytes(300 * 1024, 41);
    ASSERT_EQ(writeWhole(point / name, O_WRONLY | O_CREAT | O_EXCL, bytes), 0);
    auto holder = std::make_unique<hctest::ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private",
                                 "/bin/sh", "-c", "echo held; exec sleep 600"});
    ASSERT_EQ(holder->readLine(30s), std::optional<std::string>("held"));
    // The holder's view of the disk, through its own mount namespace.
    const fs::path copy = "/proc/" + std::to_string(holder->pid()) + "/root" + point.string();
    EXPECT_EQ(hctest::readFile(copy / name), bytes);

    EXPECT_EQ(first->unmount(), 0);
    EXPECT_FALSE(mountAt(point));
    EXPECT_EQ(holder->wait(0ms), std::nullopt);
    EXPECT_EQ(statErrno(copy / name), ENOTCONN);
    EXPECT_TRUE(serviceShows("/" + name, [&](const hc::LocalNode& node) {
        return node.size == static_cast<int64_t>(bytes.size());
    }));

    Mount again(data.path());
    ASSERT_TRUE(again.waitMounted());
    EXPECT_EQ(hctest::readFile(again / name), bytes);
    EXPECT_EQ(again.unmount(), 0);
}

TEST_F(MountedDrive, CopyMakeMoveAndRemoveReachTheService) {
    const fs::path inbox = mount() / "Inbox";
    ASSERT_EQ(::mkdir(inbox.c_str(), 0700), 0) << std::strerror(errno);
    hctest::TempDir local;
    const std::string bytes = patternBytes(MiB + 17, 21);
    hctest::writeFile(local / "source.bin", bytes);
    ASSERT_EQ(
        runProgram({"/bin/cp", (local / "source.bin").string(), (inbox / "copied.bin").string()})
            .status,
        0);
    EXPECT_TRUE(hctest::readFile(inbox / "copied.bin") == bytes);
    // A name that never leaves this computer, made beside it.
    hctest::writeFile(inbox / ".DS_Store", "local only");

    // Another data folder downloads the copy byte for byte.
    hctest::TempDir other;
    signIn(other.path());
    {
        Mount elsewhere(other.path(), {"-o", "ro"});
        ASSERT_TRUE(elsewhere.waitMounted());
        EXPECT_TRUE(eventuallyHolds(elsewhere / "Inbox", "copied.bin", bytes));
    }
    ASSERT_TRUE(onService("Inbox/copied.bin"));
    EXPECT_FALSE(onService("Inbox/.DS_Store"));
    EXPECT_EQ(hctest::readFile(inbox / ".DS_Store"), "local only");

    // Moves within a folder, across folders, of case only, and over a file.
    ASSERT_EQ(::rename((inbox / "copied.bin").c_str(), (inbox / "renamed.bin").c_str()), 0);
    ASSERT_EQ(::rename((inbox / "renamed.bin").c_str(), (mount() / "moved.bin").c_str()), 0);
    ASSERT_EQ(::rename((mount() / "moved.bin").c_str(), (mount() / "Moved.bin").c_str()), 0)
        << std::strerror(errno);
    auto names = readNames(mount().point());
    EXPECT_NE(std::find(names.begin(), names.end(), "Moved.bin"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "moved.bin"), names.end());
    hctest::writeFile(mount() / "target.bin", "old target");
    ASSERT_EQ(::rename((mount() / "Moved.bin").c_str(), (mount() / "target.bin").c_str()), 0)
        << std::strerror(errno);
    EXPECT_TRUE(hctest::readFile(mount() / "target.bin") == bytes);
    EXPECT_EQ(statErrno(mount() / "Moved.bin"), ENOENT);
    EXPECT_TRUE(eventuallyHolds(mount().point(), "target.bin", bytes));
    const auto target = onService("target.bin");
    ASSERT_TRUE(target);
    EXPECT_EQ(target->size, static_cast<int64_t>(bytes.size()));
    EXPECT_FALSE(onService("Inbox/renamed.bin"));

    // rm sends the file to Recently Deleted; rmdir of a folder with a file fails.
    hctest::writeFile(inbox / "keep.txt", "kept");
    errno = 0;
    EXPECT_EQ(::rmdir(inbox.c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    const std::string targetId = target->id;
    ASSERT_EQ(::unlink((mount() / "target.bin").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(statErrno(mount() / "target.bin"), ENOENT);
    onService("");
    const auto trashed = uploaderMirror()->node(targetId);
    ASSERT_TRUE(trashed);
    EXPECT_TRUE(trashed->deletedAt.has_value());
    EXPECT_FALSE(trashed->purged);
}

TEST_F(MountedDrive, RenameFlagsTypesAndLinks) {
    hctest::writeFile(mount() / "flag-a.txt", "a");
    hctest::writeFile(mount() / "flag-b.txt", "b");
    ASSERT_EQ(::mkdir((mount() / "FlagDir").c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"no-replace over a file",
         [] {
             return ::renameat2(AT_FDCWD, (mount() / "flag-a.txt").c_str(), AT_FDCWD,
                                (mount() / "flag-b.txt").c_str(), RENAME_NOREPLACE);
         },
         EEXIST},
        {"exchange",
         [] {
             return ::renameat2(AT_FDCWD, (mount() / "flag-a.txt").c_str(), AT_FDCWD,
                                (mount() / "flag-b.txt").c_str(), RENAME_EXCHANGE);
         },
         EINVAL},
        {"a file over a folder",
         [] { return ::rename((mount() / "flag-a.txt").c_str(), (mount() / "FlagDir").c_str()); },
         EISDIR},
        {"a folder into itself",
         [] {
             return ::rename((mount() / "FlagDir").c_str(), (mount() / "FlagDir" / "In").c_str());
         },
         EINVAL},
        {"unlink of a folder", [] { return ::unlink((mount() / "FlagDir").c_str()); }, EISDIR},
        {"rmdir of a file", [] { return ::rmdir((mount() / "flag-a.txt").c_str()); }, ENOTDIR},
        {"mkdir of a taken name", [] { return ::mkdir((mount() / "flag-a.txt").c_str(), 0700); },
         EEXIST},
        {"symlink", [] { return ::symlink("flag-a.txt", (mount() / "flag-link").c_str()); },
         EOPNOTSUPP},
        {"hard link",
         [] { return ::link((mount() / "flag-a.txt").c_str(), (mount() / "flag-hard").c_str()); },
         EOPNOTSUPP},
        {"a fifo", [] { return ::mkfifo((mount() / "flag-fifo").c_str(), 0600); }, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    // Nothing moved.
    EXPECT_EQ(hctest::readFile(mount() / "flag-a.txt"), "a");
    EXPECT_EQ(hctest::readFile(mount() / "flag-b.txt"), "b");
}

TEST_F(MountedDrive, ExtendedAttributesAreSetAndRemoved) {
    const fs::path file = mount() / "one.bin";
    struct Case {
        const char* name;
        int flags;
        int result;  // 0 or the errno
    } cases[] = {
        {"user.colour", XATTR_REPLACE, ENODATA}, {"user.colour", 0, 0},
        {"user.colour", XATTR_CREATE, EEXIST},   {"user.colour", XATTR_REPLACE, 0},
        {"security.label", 0, EOPNOTSUPP},       {"trusted.x", 0, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        errno = 0;
        const int result = ::setxattr(file.c_str(), c.name, "red", 3, c.flags);
        EXPECT_EQ(result == 0 ? 0 : errno, c.result);
    }
    char value[16] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.colour", value, sizeof value), 3);
    EXPECT_EQ(std::string(value, 3), "red");
    EXPECT_EQ(::removexattr(file.c_str(), "user.colour"), 0);
    errno = 0;
    EXPECT_EQ(::getxattr(file.c_str(), "user.colour", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    errno = 0;
    EXPECT_EQ(::removexattr(file.c_str(), "user.colour"), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(MountedDrive, AnEditFromAnotherDeviceWhileOpenGivesAConflictedCopy) {
    const hc::LocalNode node = upload("root", "conflicted.txt", "first");
    ASSERT_TRUE(eventuallyHolds(mount().point(), "conflicted.txt", "first"));
    const int fd = ::open((mount() / "conflicted.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "mine!", 5, 0), 5);
    // Meanwhile another device saves a new version of the same file.
    hctest::TempDir elsewhere;
    hctest::writeFile(elsewhere / "theirs", "theirs");
    uploaderEngine()->upload({.file = (elsewhere / "theirs").string(),
                              .parentId = "root",
                              .name = "conflicted.txt",
                              .replacing = node.id});
    ASSERT_EQ(::close(fd), 0);

    // Closing uploads this edit beside theirs, as a conflicted copy.
    std::optional<hc::LocalNode> copy;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!copy && std::chrono::steady_clock::now() < deadline) {
        onService("");
        for (const hc::LocalNode& child : uploaderMirror()->children("root")) {
            if (child.name.starts_with("conflicted (conflicted copy from ")) copy = child;
        }
        if (!copy) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(copy) << "no conflicted copy on the service";
    EXPECT_TRUE(copy->name.ends_with(").txt")) << copy->name;
    uploaderEngine()->download(*copy, elsewhere / "copy");
    EXPECT_EQ(hctest::readFile(elsewhere / "copy"), "mine!");
    const auto original = onService("conflicted.txt");
    ASSERT_TRUE(original);
    uploaderEngine()->download(*original, elsewhere / "original");
    EXPECT_EQ(hctest::readFile(elsewhere / "original"), "theirs");
}

// Lists `folder` until it holds `name` (each listing lets the drive catch
// up with the service); false after 30 s.
bool eventuallyListed(const fs::path& folder, const std::string& name) {
    return hctest::waitUntil([&] {
        const auto names = readNames(folder);
        return std::find(names.begin(), names.end(), name) != names.end();
    });
}

// [offset, offset + length) of a file read through a descriptor of its own;
// none when the read fails (errno tells why).
std::optional<std::string> readRange(const fs::path& file, off_t offset, size_t length) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string bytes(length, '\0');
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, bytes.data() + done, length - done,
                                  offset + static_cast<off_t>(done));
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(done);
    return bytes;
}

// A stop signal ends the daemon with its disk unmounted, also while reads of
// parts of pieces run (each hands the rest of its piece to the kernel, and
// the notices that do so may wait for reads only the daemon answers).
TEST_F(MountedDrive, AStopSignalUnmountsAndEndsTheDaemonWhileReadsRun) {
    const std::string name = "twenty.bin";
    const auto file = std::find_if(shared_->files.begin(), shared_->files.end(),
                                   [&](const auto& f) { return f.name == name; });
    ASSERT_NE(file, shared_->files.end());
    const std::string& bytes = file->bytes;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        hctest::TempDir data;
        signIn(data.path());
        Mount m(data.path());
        ASSERT_TRUE(m.waitMounted());
        ASSERT_TRUE(eventuallyListed(m.point(), name));
        std::atomic<int> reads{0};
        std::atomic<int> wrong{0};
        std::atomic<bool> stopped{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&, r] {
                const off_t span = static_cast<off_t>(bytes.size()) - 4096;
                for (off_t at = r * 333333; !stopped; at = (at + 777777) % span) {
                    const std::optional<std::string> got = readRange(m / name, at, 4096);
                    // Once the disk goes, reads fail; until then they are right.
                    if (got && *got != bytes.substr(static_cast<size_t>(at), 4096)) ++wrong;
                    ++reads;
                }
            });
        }
        EXPECT_TRUE(hctest::waitUntil([&] { return reads >= 12; }, 120s));
        EXPECT_EQ(m.stop(sig), 0);
        stopped = true;
        for (std::thread& t : readers) t.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_FALSE(mountAt(m.point())) << "still mounted after the daemon ended";
    }
}

// Run as root, the daemon raises its mount's read-ahead to a piece, so a
// sequential read asks for a piece at a time.
TEST_F(MountedDrive, RunAsRootItRaisesTheMountsReadAheadToAPiece) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may raise a mount's read-ahead";
    std::optional<hc::MountHelperInfo::Mount> entry;
    for (const auto& m : hc::MountHelperInfo::mounts())
        if (m.on == mount().point().string()) entry = m;
    ASSERT_TRUE(entry);
    const fs::path setting = "/sys/class/bdi/" + entry->device + "/read_ahead_kb";
    hctest::waitUntil([&] { return hctest::readFile(setting) == "1024\n"; });
    EXPECT_EQ(hctest::readFile(setting), "1024\n");
}

// A new version saved on another device, of the same size and time, reaches
// reads after the next poll, without a listing, however the old version was
// read (a small read hands its whole piece to the kernel's cache, so only the
// rule that an open of new content drops the kernel's pages keeps it away).
TEST_F(MountedDrive, AFileChangedOnAnotherDeviceReadsItsNewBytesAfterThePoll) {
    struct Case {
        const char* name;
        off_t offset;
        size_t length;
    };
    const size_t size = 2 * MiB + 100;
    const Case cases[] = {
        {"4 KiB inside the first piece", 4096, 4096},
        {"4 KiB across the first piece's end", MiB - 2048, 4096},
        {"the whole file", 0, size},
    };
    struct File {
        std::string name;
        hc::LocalNode node;
        std::string before;
        std::string after;
    };
    std::vector<File> files;
    uint32_t seed = 40;
    for (const Case& c : cases) {
        File f;
        f.name = "changed " + std::string(c.name) + ".bin";
        f.before = patternBytes(size, ++seed);
        f.after = patternBytes(size, ++seed);
        const fs::path source = shared_->uploader->dir / ("upload-" + std::to_string(++shared_->uploads));
        hctest::writeFile(source, f.before);
        f.node = uploaderEngine()->upload({.file = source.string(),
                                           .parentId = "root",
                                           .name = f.name,
                                           .mtime = hc::Clock::date(uploadMtime)});
        files.push_back(std::move(f));
    }
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(eventuallyListed(mount().point(), files[i].name));
        EXPECT_EQ(readRange(mount() / files[i].name, cases[i].offset, cases[i].length),
                  files[i].before.substr(cases[i].offset, cases[i].length));
    }
    for (File& f : files) {
        const fs::path source = shared_->uploader->dir / ("upload-" + std::to_string(++shared_->uploads));
        hctest::writeFile(source, f.after);
        uploaderEngine()->upload({.file = source.string(),
                                  .parentId = "root",
                                  .name = f.name,
                                  .replacing = f.node.id,
                                  .mtime = hc::Clock::date(uploadMtime)});
    }
    // The daemon polls the service every 20 s; only opens and reads from here.
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path file = mount() / files[i].name;
        hctest::waitUntil([&] { return readRange(file, 0, size) == files[i].after; }, 90s);
        EXPECT_EQ(readRange(file, 0, size), files[i].after) << "still the old bytes";
        EXPECT_EQ(readRange(file, cases[i].offset, cases[i].length),
                  files[i].after.substr(cases[i].offset, cases[i].length));
    }
}

// A file renamed on another device shows under its new name in a listing
// well within the poll interval (20 s): the listing starts the catch-up.
TEST_F(MountedDrive, AListingShowsARemoteRenameWithinThePollInterval) {
    const hc::LocalNode node = upload("root", "before rename.txt", "renamed elsewhere");
    ASSERT_TRUE(eventuallyListed(mount().point(), "before rename.txt"));
    EXPECT_EQ(hctest::readFile(mount() / "before rename.txt"), "renamed elsewhere");
    uploaderEngine()->rename(node.id, "after rename.txt");

    const bool renamed = hctest::waitUntil(
        [&] {
            const auto names = readNames(mount().point());
            return std::find(names.begin(), names.end(), "after rename.txt") != names.end() &&
                   std::find(names.begin(), names.end(), "before rename.txt") == names.end();
        },
        20s);
    ASSERT_TRUE(renamed) << "the listing still shows the old name";
    EXPECT_EQ(hctest::readFile(mount() / "after rename.txt"), "renamed elsewhere");
    // The kernel trusts its entry for the old name far longer than this
    // wait: only the daemon's notice of the rename takes it away.
    static_assert(hc::HalcyraVolume::entryTimeout > 20);
    hctest::waitUntil([&] { return statErrno(mount() / "before rename.txt") != 0; }, 10s);
    EXPECT_EQ(statErrno(mount() / "before rename.txt"), ENOENT);
}

// A file replaced on another device by one of another size and time shows
// its new size and time to stat(2) within the poll interval (20 s), though
// the kernel trusts attributes for longer: the daemon tells the kernel what
// the change feed changed. Nothing here lists a folder, so only the poll
// brings the change.
TEST_F(MountedDrive, AFileResizedOnAnotherDeviceShowsItsNewSizeWithinThePollInterval) {
    const std::string name = "resized elsewhere.bin";
    const std::string before = patternBytes(1000, 61);
    const std::string after = patternBytes(MiB + 5000, 62);
    const hc::LocalNode node = upload("root", name, before);
    ASSERT_TRUE(eventuallyListed(mount().point(), name));
    const fs::path file = mount() / name;
    const auto sizeOf = [&]() -> int64_t {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    };
    ASSERT_EQ(sizeOf(), 1000);
    EXPECT_EQ(hctest::readFile(file), before);

    const fs::path source = shared_->uploader->dir / ("upload-" + std::to_string(++shared_->uploads));
    hctest::writeFile(source, after);
    uploaderEngine()->upload({.file = source.string(),
                              .parentId = "root",
                              .name = name,
                              .replacing = node.id,
                              .mtime = hc::Clock::date(uploadMtime + 60'000)});
    // The poll interval, the sync it starts and a margin; the attributes the
    // stat above was answered with would hold for longer.
    constexpr auto limit = 40s;
    static_assert(hc::HalcyraVolume::attributeTimeout > 40);
    hctest::waitUntil([&] { return sizeOf() == static_cast<int64_t>(after.size()); }, limit);
    EXPECT_EQ(sizeOf(), static_cast<int64_t>(after.size())) << "stat still shows the old size";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec), (uploadMtime + 60'000) / 1000);
    EXPECT_EQ(hctest::readFile(file), after);
}

// A piece that fails authentication at the service fails every read of it,
// the second as the first, while the pieces around it read (and are handed to
// the kernel's cache) as usual.
TEST_F(MountedDrive, ReadsOfAPieceThatFailsAuthenticationKeepFailing) {
    const size_t size = 2 * MiB + 7;
    const std::string bytes = patternBytes(size, 31);
    const hc::LocalNode node = upload("root", "damaged.bin", bytes);
    {
        // One byte of the second piece (pieces are stored a piece and a tag apart).
        const fs::path object = shared_->service.dataDir() / "objects" / node.contentId.value();
        std::fstream file(object, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(file) << object;
        const std::streamoff at = static_cast<std::streamoff>(MiB + 16 + 100);
        file.seekg(at);
        char c = 0;
        file.get(c);
        file.seekp(at);
        file.put(static_cast<char>(c ^ 0x5A));
    }
    ASSERT_TRUE(eventuallyListed(mount().point(), "damaged.bin"));
    struct Case {
        const char* name;
        off_t offset;
        size_t length;
        bool fails;
    };
    const Case cases[] = {
        {"4 KiB of the first piece", 0, 4096, false},
        {"4 KiB inside the damaged piece", MiB + 4096, 4096, true},
        {"the damaged piece's first bytes", MiB, 10, true},
        {"the last piece", 2 * MiB, 7, false},
        {"the whole damaged piece", MiB, MiB, true},
    };
    for (int attempt = 1; attempt <= 2; ++attempt) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", attempt " + std::to_string(attempt));
            errno = 0;
            const std::optional<std::string> got = readRange(mount() / "damaged.bin", c.offset, c.length);
            if (c.fails) {
                EXPECT_FALSE(got) << "read " << (got ? got->size() : 0) << " bytes";
                EXPECT_EQ(errno, EIO) << std::strerror(errno);
            } else {
                EXPECT_EQ(got, bytes.substr(c.offset, c.length));
            }
        }
    }
}

// A seeded run of random operations on the disk and on a plain local folder
// side by side: writes at random offsets, truncation, reads compared at
// once, renames, closing and reopening, and a remount in the middle. Both
// end holding the same files.
// Tools that stamp a file after closing it: the time stays, on the disk and
// on the service, whether the upload of the last write is still on its way
// or has ended.
TEST_F(MountedDrive, AModificationTimeSetAfterTheLastWriteReachesTheService) {
    constexpr time_t stamp = 1'115'251'200;  // 2005-05-05
    struct Case {
        const char* name;
        bool afterTheUpload;
    } cases[] = {
        {"stamped-at-once.txt", false},
        {"stamped-later.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = mount() / c.name;
        const std::string bytes = std::string("the bytes of ") + c.name;
        const auto size = static_cast<int64_t>(bytes.size());
        hctest::writeFile(path, bytes);
        if (c.afterTheUpload) {
            ASSERT_TRUE(serviceShows(c.name, [&](const hc::LocalNode& n) { return n.size == size; }));
        }
        const timespec given[2] = {{0, UTIME_OMIT}, {stamp, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), given, 0), 0) << std::strerror(errno);
        EXPECT_TRUE(serviceShows(c.name, [&](const hc::LocalNode& n) {
            return n.size == size && n.mtime == stamp * 1000;
        }));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, stamp);
        EXPECT_EQ(hctest::readFile(path), bytes);
    }
}

// A create without O_EXCL of a name the folder holds in another case opens
// the file that holds it, as on a case-insensitive disk; with O_EXCL it is
// EEXIST. The folder keeps one entry of that name.
TEST_F(MountedDrive, ACreateOfACaseVariantOpensTheExistingFileUnlessExclusive) {
    struct Case {
        const char* opened;
        int flags;
        int error;              // of open(2); 0 when it opens
        const char* afterward;  // what "Variant.txt" holds after writing "NEW"
    } cases[] = {
        {"variant.txt", O_CREAT | O_WRONLY, 0, "NEWginal"},
        {"VARIANT.txt", O_CREAT | O_WRONLY | O_TRUNC, 0, "NEW"},
        {"variant.TXT", O_CREAT | O_EXCL | O_WRONLY, EEXIST, "original"},
    };
    const fs::path folder = mount() / "Variants";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opened);
        hctest::writeFile(folder / "Variant.txt", "original");
        errno = 0;
        const int fd = ::open((folder / c.opened).c_str(), c.flags | O_CLOEXEC, 0600);
        if (c.error) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
        } else {
            ASSERT_GE(fd, 0) << std::strerror(errno);
            EXPECT_EQ(::write(fd, "NEW", 3), 3);
            EXPECT_EQ(::close(fd), 0);
        }
        EXPECT_EQ(hctest::readFile(folder / "Variant.txt"), c.afterward);
        EXPECT_EQ(readNames(folder).size(), 3u);  // ".", ".." and the file
    }
}

// `mv x.txt A.txt` beside "a.txt" (or into the other normalisation of a
// name) replaces that file as a rename onto its own name would, whatever
// its upload state: nothing is left under the old spelling on the disk or
// the service, and a file the service held goes to Recently Deleted.
TEST_F(MountedDrive, ARenameOntoAnotherSpellingReplacesTheFileInEveryUploadState) {
    enum class State { openForWriting, justClosed, uploaded };
    struct Spelling {
        const char* what;
        std::string held;  // the name of the file already there
        std::string asked;  // the name the rename gives
    } spellings[] = {
        {"case", "a.txt", "A.txt"},
        {"normalisation", cafeNFC, cafeNFD},
    };
    const struct {
        const char* what;
        State state;
    } states[] = {
        {"open for writing", State::openForWriting},
        {"just closed", State::justClosed},
        {"uploaded", State::uploaded},
    };
    const fs::path top = mount() / "Spellings";
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0) << std::strerror(errno);
    int round = 0;
    for (const Spelling& spelling : spellings) {
        for (const auto& state : states) {
            SCOPED_TRACE(std::string(spelling.what) + ", the file there " + state.what);
            const std::string folderName = "round " + std::to_string(++round);
            const fs::path folder = top / folderName;
            const std::string remote = "Spellings/" + folderName;
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
            const std::string held = "held under the old spelling " + folderName;
            const std::string moved = "moved onto it, longer than the other " + folderName;
            hctest::writeFile(folder / "x.txt", moved);
            int writer = -1;
            if (state.state == State::openForWriting) {
                writer = ::open((folder / spelling.held).c_str(),
                                O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(writer, 0) << std::strerror(errno);
                ASSERT_EQ(::write(writer, held.data(), held.size()),
                          static_cast<ssize_t>(held.size()));
            } else {
                hctest::writeFile(folder / spelling.held, held);
            }
            std::optional<std::string> heldNode;
            if (state.state == State::uploaded) {
                const auto sized = [](const std::string& bytes) {
                    return [size = static_cast<int64_t>(bytes.size())](const hc::LocalNode& n) {
                        return n.size == size;
                    };
                };
                ASSERT_TRUE(serviceShows(remote + "/" + spelling.held, sized(held)));
                ASSERT_TRUE(serviceShows(remote + "/x.txt", sized(moved)));
                heldNode = onService(remote + "/" + spelling.held)->id;
            }

            ASSERT_EQ(::rename((folder / "x.txt").c_str(), (folder / spelling.asked).c_str()), 0)
                << std::strerror(errno);
            if (writer >= 0) {
                EXPECT_EQ(::close(writer), 0);
            }
            std::vector<std::string> names = readNames(folder);
            std::erase_if(names, [](const std::string& n) { return n == "." || n == ".."; });
            ASSERT_EQ(names.size(), 1u);
            EXPECT_EQ(hc::nameKey(names[0]), hc::nameKey(spelling.asked));
            EXPECT_EQ(hctest::readFile(folder / spelling.asked), moved);

            // The service ends with one file there, holding the moved bytes.
            const std::string folderId = onService(remote)->id;
            EXPECT_TRUE(hctest::waitUntil([&] {
                onService("");
                const auto children = uploaderMirror()->children(folderId);
                return children.size() == 1 &&
                       hc::nameKey(children[0].name) == hc::nameKey(spelling.asked) &&
                       children[0].size == static_cast<int64_t>(moved.size());
            }));
            if (heldNode) {
                const std::optional<hc::LocalNode> replaced = uploaderMirror()->node(*heldNode);
                ASSERT_TRUE(replaced);
                EXPECT_TRUE(replaced->isDeleted());
                EXPECT_FALSE(replaced->purged);
            }
        }
    }
}

// `sync MOUNT` (an fsync of the mount's root folder) sends every changed
// file on its way, also one still open for writing, which the background
// loop leaves to its writer for a minute. (A closed file is sent at its
// close; `sync -f MOUNT` never reaches the daemon.)
TEST_F(MountedDrive, SyncOfTheMountSendsFilesStillOpenForWriting) {
    const fs::path path = mount() / "kept-open.txt";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string bytes = "written, and the file is still open";
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(runProgram({"/bin/sync", mount().point().string()}).status, 0);
    EXPECT_TRUE(serviceShows("kept-open.txt", [&](const hc::LocalNode& n) {
        return n.size == static_cast<int64_t>(bytes.size());
    }));
    ::close(fd);
}

// The seeds the random run plays, each a test of its own: HC_RANDOM_SEED
// alone when it is set (to replay or try a sequence), else the fixed ones.
// 6, 10, 34, 42, 60 and 70 once found races between renames, uploads and
// the remount.
std::vector<uint32_t> randomRunSeeds() { return seedsToPlay({20261216, 6, 10, 34, 42, 60, 70}); }

// Random writes, truncations, reads, renames over one another and closes of
// a few files, done alike on the mounted disk and in a plain folder, which
// must then hold the same, also after a remount.
class MountedRandomRun : public MountedDriveSuite,
                         public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MountedRandomRun, RandomOperationsMatchAPlainFolder) {
    const uint32_t seed = GetParam();
    hctest::TempDir data;
    signIn(data.path());
    hctest::TempDir plain;
    std::mt19937 random(seed);
    const auto below = [&random](size_t n) { return static_cast<size_t>(random() % n); };
    constexpr size_t slots = 4;
    constexpr size_t span = 2 * MiB;
    std::vector<std::string> names;
    for (size_t i = 0; i < slots; ++i)
        names.push_back("fsx-" + std::to_string(seed) + "-" + std::to_string(i) + ".bin");

    const auto sameFiles = [&](const fs::path& disk) {
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(fs::exists(disk / name), fs::exists(plain / name));
            if (fs::exists(plain / name)) {
                const std::string got = hctest::readFile(disk / name);
                const std::string want = hctest::readFile(plain / name);
                const auto differ =
                    std::mismatch(got.begin(), got.end(), want.begin(), want.end());
                EXPECT_TRUE(got == want)
                    << got.size() << " bytes on the disk, " << want.size()
                    << " in the folder, first difference at " << (differ.first - got.begin());
            }
        }
    };
    const auto run = [&](const fs::path& disk, int steps) {
        std::vector<int> diskFd(slots, -1), plainFd(slots, -1);
        const auto openBoth = [&](size_t i) {
            if (diskFd[i] >= 0) return;
            diskFd[i] = ::open((disk / names[i]).c_str(), O_RDWR | O_CREAT, 0600);
            plainFd[i] = ::open((plain / names[i]).c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(diskFd[i], 0) << std::strerror(errno);
            ASSERT_GE(plainFd[i], 0);
        };
        const auto closeBoth = [&](size_t i) {
            if (diskFd[i] < 0) return;
            EXPECT_EQ(::close(diskFd[i]), 0);
            ::close(plainFd[i]);
            diskFd[i] = plainFd[i] = -1;
        };
        // A failed step ends the run early: its files are closed all the
        // same, or the open ones would keep the disk from being unmounted.
        struct CloseAll {
            std::vector<int>& fds;
            ~CloseAll() {
                for (int& fd : fds)
                    if (fd >= 0) ::close(std::exchange(fd, -1));
            }
        } closeDisk{diskFd}, closePlain{plainFd};
        for (int step = 0; step < steps; ++step) {
            const size_t i = below(slots);
            SCOPED_TRACE("step " + std::to_string(step) + " on " + names[i]);
            switch (below(5)) {
                case 0: {  // write at a random offset
                    ASSERT_NO_FATAL_FAILURE(openBoth(i));
                    const std::string bytes = patternBytes(1 + below(200'000), random());
                    const off_t at = static_cast<off_t>(below(span));
                    ASSERT_EQ(::pwrite(diskFd[i], bytes.data(), bytes.size(), at),
                              static_cast<ssize_t>(bytes.size()));
                    ::pwrite(plainFd[i], bytes.data(), bytes.size(), at);
                    break;
                }
                case 1: {  // truncate
                    ASSERT_NO_FATAL_FAILURE(openBoth(i));
                    const off_t size = static_cast<off_t>(below(span));
                    ASSERT_EQ(::ftruncate(diskFd[i], size), 0) << std::strerror(errno);
                    ASSERT_EQ(::ftruncate(plainFd[i], size), 0);
                    break;
                }
                case 2: {  // read a range back
                    ASSERT_NO_FATAL_FAILURE(openBoth(i));
                    const size_t length = 1 + below(300'000);
                    const off_t at = static_cast<off_t>(below(span));
                    std::string fromDisk(length, '\0'), fromPlain(length, '\0');
                    const ssize_t a = ::pread(diskFd[i], fromDisk.data(), length, at);
                    const ssize_t b = ::pread(plainFd[i], fromPlain.data(), length, at);
                    ASSERT_EQ(a, b);
                    EXPECT_TRUE(fromDisk.compare(
                                    0, static_cast<size_t>(std::max<ssize_t>(a, 0)), fromPlain,
                                    0, static_cast<size_t>(std::max<ssize_t>(b, 0))) == 0);
                    break;
                }
                case 3: {  // rename onto another slot (replacing it)
                    const size_t j = below(slots);
                    if (i == j || !fs::exists(plain / names[i])) break;
                    closeBoth(i);
                    closeBoth(j);
                    ASSERT_EQ(::rename((disk / names[i]).c_str(), (disk / names[j]).c_str()), 0)
                        << std::strerror(errno);
                    ASSERT_EQ(::rename((plain / names[i]).c_str(), (plain / names[j]).c_str()),
                              0);
                    break;
                }
                default:
                    closeBoth(i);
            }
        }
        for (size_t i = 0; i < slots; ++i) closeBoth(i);
    };

    {
        Mount first(data.path());
        ASSERT_TRUE(first.waitMounted());
        ASSERT_NO_FATAL_FAILURE(run(first.point(), 120));
        SCOPED_TRACE("after the first run");
        sameFiles(first.point());
        EXPECT_EQ(first.unmount(), 0);
    }
    // Everything written survives a remount, and the run goes on.
    Mount second(data.path());
    ASSERT_TRUE(second.waitMounted());
    {
        SCOPED_TRACE("after the remount");
        sameFiles(second.point());
    }
    ASSERT_NO_FATAL_FAILURE(run(second.point(), 60));
    sameFiles(second.point());
}

INSTANTIATE_TEST_SUITE_P(Seeds, MountedRandomRun, ::testing::ValuesIn(randomRunSeeds()),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace fstest
