#pragma once

// Finds what Free Up Space offers to move: big items at the top level of the
// user's usual folders that have not been used for some calendar months. It
// reads the file system only and changes nothing.
//
// - Folders: HC_FREEUP_DIRS when set (colon-separated, empty pieces dropped;
//   set but empty means none), else the XDG user folders Videos, Desktop,
//   Downloads, Documents, Pictures and Music as user-dirs.dirs names them
//   (the literal names under the home folder when it names none; a folder
//   that is the home folder itself is disabled and left out).
// - Top-level entries only, hidden ones (names beginning with ".") never.
//   Skipped: the names in skipNames (exact case), symbolic links whatever
//   they point to, and names whose extension in lower case is in
//   skipExtensions.
// - An item is offered when its allocated size (st_blocks x 512; for a
//   folder the sum over the regular files below it, hidden entries and
//   symbolic links left out, links never followed) is at least minBytes and
//   its last use is strictly before the cutoff: now moved back by minMonths
//   calendar months in local time, the day brought down to the last day of a
//   shorter month (now itself when no such date exists).
// - Last use of a file: the later of its modification time and what the
//   LastUsedSource reports; inside a folder only the first 400 regular files
//   ask the source, later ones count by modification time alone. Nothing
//   known gives distantPast.
// - Result: largest first; equal sizes keep folder order, then listing order.
// - Whatever cannot be read is left out; a scan never fails. Stateless:
//   any number of scans may run at once on any threads.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hc::app {

using FreeUpTime = std::chrono::system_clock::time_point;

// "Nothing known" for a last-use time; before every real date.
inline constexpr FreeUpTime distantPast = FreeUpTime::min();

// One item Free Up Space may move; lists key it by key(), the path.
struct FreeUpCandidate {
    std::filesystem::path url;
    std::string name;  // the last path component, as listed
    bool isFolder = false;
    int64_t bytes = 0;  // allocated size on disk
    FreeUpTime lastUsed = distantPast;
    std::string location;  // last path component of the scanned folder

    std::string key() const { return url.string(); }
    friend bool operator==(const FreeUpCandidate&, const FreeUpCandidate&) = default;
};

// The candidates of a background scan.
struct FreeUpSummary {
    std::vector<FreeUpCandidate> candidates;

    // The earliest lastUsed; none for no candidates.
    std::optional<FreeUpTime> oldest() const;
    // Folders and video files hold more than 0.6 of all bytes (false for no
    // bytes).
    bool mostlyVideo() const;
    friend bool operator==(const FreeUpSummary&, const FreeUpSummary&) = default;
};

// When a file was last used, beyond its modification time.
class LastUsedSource {
  public:
    virtual ~LastUsedSource() = default;
    // None when nothing is known. Called from scanning threads.
    virtual std::optional<FreeUpTime> lastUsed(const std::filesystem::path& file) const = 0;
};

// The file's access time (statx), except on a file system mounted noatime,
// where it says nothing about use.
class AccessTimeSource : public LastUsedSource {
  public:
    std::optional<FreeUpTime> lastUsed(const std::filesystem::path& file) const override;
};

struct FreeUpScannerOptions {
    // Where last use comes from; AccessTimeSource when empty.
    std::shared_ptr<LastUsedSource> lastUsed;
    // The folders to scan instead of folders().
    std::optional<std::vector<std::filesystem::path>> folders;
    // The current moment; the system clock when empty.
    std::function<FreeUpTime()> now;
};

class FreeUpScanner {
  public:
    static constexpr std::string_view skipNames[] = {"Photos Library.photoslibrary", "Music",
                                                     "Library", "Applications", "TV"};
    static constexpr std::string_view skipExtensions[] = {
        "photoslibrary", "app", "fcpbundle", "logicx", "musiclibrary", "tvlibrary"};
    // Regular files of one folder that ask the last-used source.
    static constexpr int lookupsPerFolder = 400;

    explicit FreeUpScanner(FreeUpScannerOptions options = {});

    // The candidates, sorted; blocking.
    std::vector<FreeUpCandidate> scan(int64_t minMonths, int64_t minBytes) const;

    // Allocated bytes and last use of an item, walked as a folder when
    // `isFolder`.
    std::pair<int64_t, FreeUpTime> measure(const std::filesystem::path& item, bool isFolder) const;

    // The folders of this process's environment, read at each call.
    static std::vector<std::filesystem::path> folders();
    // The same from explicit values: HC_FREEUP_DIRS (none when unset), the
    // home folder and the XDG configuration folder holding user-dirs.dirs.
    static std::vector<std::filesystem::path> foldersFrom(const char* freeUpDirs,
                                                          const std::filesystem::path& home,
                                                          const std::filesystem::path& configHome);

    // `now` moved back by `months` calendar months in local time.
    static FreeUpTime monthsBefore(FreeUpTime now, int64_t months);

  private:
    FreeUpTime usedDate(const std::filesystem::path& file, FreeUpTime modified) const;

    FreeUpScannerOptions options_;
};

}  // namespace hc::app
