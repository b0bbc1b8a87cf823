// The scanner over real temporary trees; last use comes from a fake source so
// that dates are exact.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "Model/FreeUpScanner.h"
#include "common/TestSupport.h"

using namespace hc::app;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Dates by path; records every path asked about.
class FakeLastUsed : public LastUsedSource {
  public:
    // Without a date for a path the scanner is left with the file's own times, which is how most
    // files in these tests get their age.
    std::optional<FreeUpTime> lastUsed(const fs::path& file) const override {
        // Guards asked in case lookups come from several threads. The tests fill dates before a
        // scan and read asked after it, so they take no lock.
        std::lock_guard lock(mutex_);
        asked.push_back(file.string());
        auto it = dates.find(file.string());
        if (it == dates.end()) return std::nullopt;
        return it->second;
    }
    std::map<std::string, FreeUpTime> dates;
    mutable std::vector<std::string> asked;

  private:
    mutable std::mutex mutex_;
};

// A local time of the test's zone (Europe/Berlin).
FreeUpTime local(int y, int mo, int d, int h, int mi = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    // A negative value makes mktime work out whether summer time applies on that date; a fixed 0
    // would shift the summer dates by an hour.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(::mktime(&t));
}

void setTimes(const fs::path& p, FreeUpTime when) {
    const auto s = std::chrono::duration_cast<seconds>(when.time_since_epoch()).count();
    // The first entry is the access time and the second the modification time. Both are set, since
    // a recent value in either would count as use.
    struct timespec ts[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void writeFile(const fs::path& p, int64_t bytes, FreeUpTime modified) {
    fs::create_directories(p.parent_path());
    {
        // The inner block closes the stream before setTimes() runs; data flushed later would renew
        // the modification time.
        std::ofstream out(p, std::ios::binary);
        out << std::string(static_cast<size_t>(bytes), 'x');
    }
    setTimes(p, modified);
}

// The scanners here get this fixed time as their clock, so the results don't depend on the day the
// tests run. The date below lies 17 months earlier, well before the cut-offs used.
const FreeUpTime now = local(2026, 6, 15, 14);
const FreeUpTime old = local(2025, 1, 10, 9);

}  // namespace

// Months are counted on the local calendar, and a day the target month lacks becomes its last: 31
// May 2026 less three would be 31 February and gives the 28th. A count such as 2^60, which leads
// to no valid date, returns the starting time unchanged.
TEST(FreeUpMonths, CalendarMonthsBackWithTheDayClamped) {
    struct Case {
        const char* what;
        FreeUpTime from;
        int64_t months;
        FreeUpTime expected;
    };
    const Case cases[] = {
        {"31 March less one month is the last of February", local(2026, 3, 31, 10), 1,
         local(2026, 2, 28, 10)},
        {"a leap year's February has 29 days", local(2024, 3, 31, 10), 1, local(2024, 2, 29, 10)},
        {"three months from 31 May", local(2026, 5, 31, 10), 3, local(2026, 2, 28, 10)},
        {"across a year", local(2026, 1, 15, 10, 30), 2, local(2025, 11, 15, 10, 30)},
        {"local time of day kept across summer time", local(2026, 7, 1, 10), 6,
         local(2026, 1, 1, 10)},
        {"zero months is now", local(2026, 3, 31, 10), 0, local(2026, 3, 31, 10)},
        {"a date no calendar gives is now", local(2026, 3, 31, 10), int64_t(1) << 60,
         local(2026, 3, 31, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FreeUpScanner::monthsBefore(c.from, c.months), c.expected);
    }
}

TEST(FreeUpFolders, EnvironmentThenUserFoldersThenLiteralNames) {
    hctest::TempDir config;
    const fs::path home = "/home/ada";
    const std::vector<fs::path> literal = {home / "Videos",    home / "Desktop",
                                           home / "Downloads", home / "Documents",
                                           home / "Pictures",  home / "Music"};
    EXPECT_EQ(FreeUpScanner::foldersFrom(nullptr, home, config.path()), literal);
    EXPECT_TRUE(FreeUpScanner::foldersFrom("", home, config.path()).empty());
    // The list is split at colons, and the empty pieces from the double and the trailing colon are
    // dropped.
    EXPECT_EQ(FreeUpScanner::foldersFrom("/a::/b:", home, config.path()),
              (std::vector<fs::path>{"/a", "/b"}));

    // The temporary stream is closed at the end of this statement, so the file is complete before
    // foldersFrom() reads it.
    std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"
                                                "XDG_DESKTOP_DIR=\"$HOME/\"\n"
                                                "XDG_DOWNLOAD_DIR=\"/data/dl\"\n"
                                                "XDG_MUSIC_DIR=\"relative/ignored\"\n";
    // Videos and Download take their configured paths. Desktop points at the home folder itself
    // and drops out, the relative Music path is ignored in favour of the literal name, and
    // Documents and Pictures have no entry, so they keep theirs.
    EXPECT_EQ(FreeUpScanner::foldersFrom(nullptr, home, config.path()),
              (std::vector<fs::path>{home / "Filme", "/data/dl", home / "Documents",
                                     home / "Pictures", home / "Music"}));
}

TEST(FreeUpScan, OffersBigUnusedTopLevelItemsLargestFirst) {
    hctest::TempDir root;
    const fs::path downloads = root / "Downloads";
    const fs::path videos = root / "Videos";
    auto source = std::make_shared<FakeLastUsed>();
    // Three months before 15 June 2026, 14:00, is 15 March 2026, 14:00 local time.
    const FreeUpTime cutoff = FreeUpScanner::monthsBefore(now, 3);

    writeFile(downloads / "big.mov", 24576, old);
    // Music is left out by its exact name despite its size, while the lower-case music below is an
    // ordinary folder and is offered.
    writeFile(downloads / "Music" / "song.flac", 40960, old);
    writeFile(downloads / "music" / "song.flac", 20480, old);
    // The suffix is matched whatever its case, so this folder is left out as an application.
    writeFile(downloads / "Tool.APP" / "bin", 40960, old);
    writeFile(downloads / "Lib.photoslibrary" / "db", 40960, old);
    writeFile(downloads / ".hidden.mov", 40960, old);
    // Links are not offered themselves, whether they lead to a file or to a folder.
    fs::create_symlink(downloads / "big.mov", downloads / "link.mov");
    fs::create_directory_symlink(downloads / "music", downloads / "linkdir");
    writeFile(downloads / "small.mov", 4096, old);
    writeFile(downloads / "exact.mov", 8192, old);
    writeFile(downloads / "recent.mov", 40960, now - seconds(60));
    // Last use must lie strictly before the cut-off: this file sits exactly on it and is refused,
    // while justBefore.mov, one second older, is offered.
    writeFile(downloads / "edge.mov", 40960, cutoff);
    writeFile(downloads / "justBefore.mov", 16384, cutoff - seconds(1));
    writeFile(downloads / "usedLately.mov", 40960, old);
    // The source's date outweighs the old file times and keeps this file off the list.
    source->dates[(downloads / "usedLately.mov").string()] = cutoff + seconds(1);
    // Hidden entries and links inside a folder add neither bytes nor dates.
    writeFile(downloads / "Project" / "a.txt", 4096, old);
    writeFile(downloads / "Project" / "sub" / "b.txt", 8192, old);
    writeFile(downloads / "Project" / ".secret", 40960, now);
    writeFile(downloads / "Project" / ".cache" / "c", 40960, now);
    fs::create_symlink(downloads / "recent.mov", downloads / "Project" / "loop.mov");
    writeFile(videos / "equal.mov", 12288, old);

    // The missing folder in the middle is passed over without ending the scan, so Videos after it
    // is still read.
    FreeUpScanner scanner(
        {source, std::vector<fs::path>{downloads, root / "missing", videos}, [] { return now; }});
    // The minimum size is inclusive: exact.mov with 8192 bytes is offered, small.mov with 4096 is
    // not.
    const auto found = scanner.scan(3, 8192);

    std::vector<std::string> names;
    for (const auto& c : found) names.push_back(c.location + "/" + c.name);
    // Equal sizes keep folder order: Downloads/Project before Videos/equal.mov.
    EXPECT_EQ(names, (std::vector<std::string>{"Downloads/big.mov", "Downloads/music",
                                               "Downloads/justBefore.mov", "Downloads/Project",
                                               "Videos/equal.mov", "Downloads/exact.mov"}));
    for (const auto& c : found) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.url, (c.location == "Videos" ? videos : downloads) / c.name);
        EXPECT_EQ(c.isFolder, c.name == "music" || c.name == "Project");
        EXPECT_LT(c.lastUsed, cutoff);
    }
    const auto project =
        std::find_if(found.begin(), found.end(), [](const auto& c) { return c.name == "Project"; });
    ASSERT_NE(project, found.end());
    // a.txt with 4096 bytes and sub/b.txt with 8192 make 12288; either hidden file would add
    // another 40960.
    EXPECT_EQ(project->bytes, 12288);
    EXPECT_EQ(project->lastUsed, old);
    // Hidden files are never asked about.
    for (const std::string& p : source->asked) EXPECT_EQ(p.find("/."), std::string::npos) << p;
}

TEST(FreeUpScan, OnlyTheFirst400FilesOfAFolderAskTheSource) {
    hctest::TempDir root;
    auto source = std::make_shared<FakeLastUsed>();
    // Two folders of 410 old files; the source knows a recent use for each.
    for (const char* folder : {"A", "B"}) {
        for (int i = 0; i < 410; ++i) {
            const fs::path p = root / "Docs" / folder / ("f" + std::to_string(i));
            writeFile(p, 0, old);
            // Each file gets its own date, from 1 to 410 seconds after the old one, so the
            // folder's result reveals which files were consulted.
            source->dates[p.string()] = old + seconds(1 + i);
        }
    }
    FreeUpScanner scanner({source, std::vector<fs::path>{root / "Docs"}, [] { return now; }});
    // Zero months puts the cut-off at the present and zero bytes admits the empty files, so both
    // folders qualify.
    const auto found = scanner.scan(0, 0);
    ASSERT_EQ(found.size(), 2u);
    // The limit holds for each folder, not for the whole scan: 2 times 400.
    ASSERT_EQ(source->asked.size(), 800u);
    for (const auto& c : found) {
        SCOPED_TRACE(c.name);
        // The newest date among the files that were asked about.
        FreeUpTime newest = old;
        // Which 400 of the 410 files come first depends on directory order, so the expected date
        // is worked out from the recorded paths. The set also shows that no file was asked about
        // twice.
        std::set<std::string> seen;
        for (const std::string& p : source->asked) {
            // A search from position 0 tests for a prefix; the added slash keeps out folders whose
            // names merely begin the same way.
            if (p.rfind(c.url.string() + "/", 0) != 0) continue;
            seen.insert(p);
            newest = std::max(newest, source->dates.at(p));
        }
        EXPECT_EQ(seen.size(), 400u);
        EXPECT_EQ(c.lastUsed, newest);
    }
}

TEST(FreeUpScan, AccessTimeCountsAsUse) {
    hctest::TempDir root;
    writeFile(root / "Docs" / "old.bin", 4096, old);
    writeFile(root / "Docs" / "read.bin", 4096, old);
    // Read lately: only its access time moves.
    const auto s = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    const auto o = std::chrono::duration_cast<seconds>(old.time_since_epoch()).count();
    // Access time is now and modification time is old, so only the access time can keep read.bin
    // off the list.
    struct timespec ts[2] = {{s, 0}, {o, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "Docs" / "read.bin").c_str(), ts, 0), 0);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(root.path().c_str(), &vfs), 0);
    // On such a mount reading a file doesn't renew its access time, so the case is skipped instead
    // of failed.
    if (vfs.f_flag & ST_NOATIME) GTEST_SKIP() << "the temporary folder is mounted noatime";

    // With no source given, the files' own times alone decide.
    FreeUpScanner scanner({nullptr, std::vector<fs::path>{root / "Docs"}, [] { return now; }});
    const auto found = scanner.scan(3, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "old.bin");
}

TEST(FreeUpSummary, OldestAndMostlyVideo) {
    auto item = [](std::string name, bool folder, int64_t bytes, FreeUpTime used) {
        return FreeUpCandidate{"/x/" + name, name, folder, bytes, used, "x"};
    };
    EXPECT_FALSE(FreeUpSummary{}.oldest());
    EXPECT_FALSE(FreeUpSummary{}.mostlyVideo());
    // The Clips folder has no video suffix, yet its bytes count towards the video share.
    const FreeUpSummary mixed{
        {item("Clips", true, 1000000000, now), item("a.pdf", false, 500000000, old)}};
    EXPECT_EQ(mixed.oldest(), old);
    EXPECT_TRUE(mixed.mostlyVideo());  // 1 / 1.5 > 0.6
    const FreeUpSummary even{{item("a.mov", false, 600, now), item("b.pdf", false, 400, now)}};
    EXPECT_FALSE(even.mostlyVideo());  // exactly 0.6 is not more
    // With zero bytes in total there is no share to work out, and the answer is false even though
    // the only item is a video.
    const FreeUpSummary zero{{item("a.mov", false, 0, now)}};
    EXPECT_FALSE(zero.mostlyVideo());
}
