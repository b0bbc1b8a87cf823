/*
 * Lists the top-level entries of a set of folders, sizes each one that passes the name filters and
 * keeps those large enough and unused since a cutoff. The scan works out the cutoff once, then
 * measures entry by entry; measuring walks folders with its own stack and asks the last-use source
 * for dates. Read failures become skipped entries, zero sizes or an unknown date instead of
 * errors. Working state lives in locals, and the options are read but not changed after
 * construction.
 */
#include "Model/FreeUpScanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "Storage/HCPaths.h"
#include "Support/FileKind.h"

namespace hc::app {

namespace fs = std::filesystem;

namespace {

FreeUpTime fromTimespec(const struct timespec& ts) {
    return FreeUpTime(std::chrono::duration_cast<FreeUpTime::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool isHidden(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

std::string lowerExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".app" gives an empty text,
    // "Tool.APP" gives "app".
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The names of a folder's entries other than "." and "..", in listing order;
// none when it cannot be listed.
std::optional<std::vector<std::string>> listNames(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// The value of one line `XDG_<KEY>_DIR="..."` of user-dirs.dirs, with $HOME
// replaced; none when the file or the line is missing.
std::optional<fs::path> userDir(const std::vector<std::string>& lines, std::string_view key,
                                const fs::path& home) {
    const std::string prefix = "XDG_" + std::string(key) + "_DIR=";
    for (const std::string& raw : lines) {
        std::string_view line = raw;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // Commented-out lines begin with "#" and fail this test too.
        if (line.substr(0, prefix.size()) != prefix) continue;
        line.remove_prefix(prefix.size());
        // The first matching line decides. A malformed value ends the search, and foldersFrom then
        // uses its default name.
        if (line.size() < 2 || line.front() != '"') return std::nullopt;
        const auto close = line.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string value(line.substr(1, close - 1));
        // With home /home/u, "$HOME/Clips" becomes /home/u/Clips; 5 is the length of "$HOME".
        if (value.rfind("$HOME", 0) == 0) {
            value = home.string() + value.substr(5);
        } else if (value.empty() || value.front() != '/') {
            return std::nullopt;  // only absolute or $HOME-relative paths are valid
        }
        return fs::path(value).lexically_normal();
    }
    return std::nullopt;
}

}  // namespace

std::optional<FreeUpTime> FreeUpSummary::oldest() const {
    if (candidates.empty()) return std::nullopt;
    // One candidate with distantPast makes the whole result distantPast.
    FreeUpTime out = candidates.front().lastUsed;
    for (const auto& c : candidates) out = std::min(out, c.lastUsed);
    return out;
}

bool FreeUpSummary::mostlyVideo() const {
    double total = 0, video = 0;
    for (const auto& c : candidates) {
        total += static_cast<double>(c.bytes);
        if (c.isFolder || FileKind::of(c.name) == FileKind::video) {
            video += static_cast<double>(c.bytes);
        }
    }
    if (total <= 0) return false;
    // A folder counts in full, whatever it holds. A folder of 50, a video of 20 and a document of
    // 30 give 0.7, so true; exactly 0.6 is false.
    return video / total > 0.6;
}

std::optional<FreeUpTime> AccessTimeSource::lastUsed(const fs::path& file) const {
    struct statx sx {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_ATIME, &sx) != 0) {
        return std::nullopt;
    }
    // The kernel leaves this bit out when the file system has no access time to give; the field
    // must not be read then.
    if (!(sx.stx_mask & STATX_ATIME)) return std::nullopt;
    // Under noatime the access time stays where it was: it says nothing.
    struct statvfs vfs {};
    if (::statvfs(file.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOATIME)) return std::nullopt;
    struct timespec ts {};
    ts.tv_sec = sx.stx_atime.tv_sec;
    ts.tv_nsec = sx.stx_atime.tv_nsec;
    return fromTimespec(ts);
}

FreeUpScanner::FreeUpScanner(FreeUpScannerOptions options) : options_(std::move(options)) {
    // usedDate dereferences the source without a check, so it must be set here.
    if (!options_.lastUsed) options_.lastUsed = std::make_shared<AccessTimeSource>();
}

std::vector<fs::path> FreeUpScanner::folders() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const fs::path home = HCPaths::realHome();
    // A relative XDG_CONFIG_HOME is ignored like an empty one.
    const fs::path configHome =
        config && *config && config[0] == '/' ? fs::path(config) : home / ".config";
    return foldersFrom(std::getenv("HC_FREEUP_DIRS"), home, configHome);
}

std::vector<fs::path> FreeUpScanner::foldersFrom(const char* freeUpDirs, const fs::path& home,
                                                 const fs::path& configHome) {
    std::vector<fs::path> out;
    if (freeUpDirs) {
        std::string_view rest = freeUpDirs;
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            // "/a::/b" gives /a, an empty piece that is dropped, then /b. Without a further colon,
            // substr takes the rest.
            const std::string_view piece = rest.substr(0, colon);
            if (!piece.empty()) out.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        return out;
    }
    std::vector<std::string> lines;
    std::ifstream in(configHome / "user-dirs.dirs");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
        {"VIDEOS", "Videos"},       {"DESKTOP", "Desktop"},   {"DOWNLOAD", "Downloads"},
        {"DOCUMENTS", "Documents"}, {"PICTURES", "Pictures"}, {"MUSIC", "Music"}};
    // "$HOME/" normalises to a path with a trailing slash, which differs from the bare home path,
    // so the loop compares against both forms.
    const fs::path normalHome = home.lexically_normal();
    for (const auto& [key, fallback] : kinds) {
        fs::path dir = userDir(lines, key, home).value_or(home / fallback);
        // A user folder set to the home folder itself is switched off.
        if (dir == normalHome || dir == normalHome / "") continue;
        out.push_back(std::move(dir));
    }
    return out;
}

FreeUpTime FreeUpScanner::monthsBefore(FreeUpTime now, int64_t months) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // time_t holds whole seconds; the fraction is kept here and added back at the end.
    const auto sub = now - std::chrono::system_clock::from_time_t(t);
    struct tm local {};
    if (!::localtime_r(&t, &local)) return now;
    // Whole months back from the month count since year 0, kept in range.
    const int64_t monthIndex = int64_t(local.tm_year) * 12 + local.tm_mon - months;
    // monthIndex counts from January 1900, so the lower bound is January of year 0. Out-of-range
    // input gives back now unchanged.
    if (months < 0 || months > 12 * 10000 || monthIndex < -1900 * 12) return now;
    struct tm target = local;
    // March 2024 less 4 months: 124 * 12 + 2 - 4 = 1486, which splits into year 123 and month 10,
    // November 2023.
    target.tm_year = static_cast<int>(monthIndex / 12);
    target.tm_mon = static_cast<int>(monthIndex % 12);
    // Division rounds toward zero, so dates before 1900 leave a negative month. Index -1 gives
    // year 0, month -1, corrected to December 1899.
    if (target.tm_mon < 0) {
        target.tm_mon += 12;
        target.tm_year -= 1;
    }
    // The same day, brought down to the last day of a shorter month.
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = target.tm_year + 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // 31 May less 3 months becomes 28 February, or 29 in a leap year. Without this, mktime would
    // roll the surplus days into March.
    const int last = target.tm_mon == 1 && leap ? 29 : days[target.tm_mon];
    target.tm_mday = std::min(target.tm_mday, last);
    // Lets mktime work out daylight saving for the target date; the flag of now could shift the
    // result by an hour.
    target.tm_isdst = -1;
    const std::time_t back = ::mktime(&target);
    if (back == -1) return now;
    return std::chrono::system_clock::from_time_t(back) + sub;
}

FreeUpTime FreeUpScanner::usedDate(const fs::path& file, FreeUpTime modified) const {
    const std::optional<FreeUpTime> used = options_.lastUsed->lastUsed(file);
    if (!used) return modified;
    // An access time older than the last write is overruled by it.
    return *used > modified ? *used : modified;
}

std::pair<int64_t, FreeUpTime> FreeUpScanner::measure(const fs::path& item, bool isFolder) const {
    if (!isFolder) {
        struct stat st {};
        if (::lstat(item.c_str(), &st) != 0) return {0, usedDate(item, distantPast)};
        // st_blocks counts units of 512 bytes whatever the file system's block size, so a sparse
        // file with 8 blocks counts as 4096 bytes.
        return {int64_t(st.st_blocks) * 512, usedDate(item, fromTimespec(st.st_mtim))};
    }
    int64_t bytes = 0;
    FreeUpTime lastUsed = distantPast;
    int lookups = 0;
    if (!listNames(item)) return {0, distantPast};
    // Depth first, in listing order; hidden entries are neither counted nor
    // entered, symbolic links are neither followed nor counted.
    std::vector<fs::path> pending{item};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        const auto names = listNames(dir);
        if (!names) continue;
        std::vector<fs::path> subfolders;
        for (const std::string& name : *names) {
            if (isHidden(name)) continue;
            const fs::path path = dir / name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                subfolders.push_back(path);
                continue;
            }
            // Because lstat does not follow links, symbolic links drop out here, along with
            // sockets, pipes and devices.
            if (!S_ISREG(st.st_mode)) continue;
            bytes += int64_t(st.st_blocks) * 512;
            const FreeUpTime modified = fromTimespec(st.st_mtim);
            FreeUpTime date = modified;
            // The count runs across the whole tree, not per subfolder, which bounds the source
            // calls for huge folders. The walking order therefore decides which files get one.
            if (lookups < lookupsPerFolder) {
                date = usedDate(path, modified);
                ++lookups;
            }
            lastUsed = std::max(lastUsed, date);
        }
        // Entered in listing order: the stack takes them back to front.
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    // A folder without counted files gives 0 bytes and distantPast, so it can be offered only when
    // minBytes is 0 or less.
    return {bytes, lastUsed};
}

std::vector<FreeUpCandidate> FreeUpScanner::scan(int64_t minMonths, int64_t minBytes) const {
    const FreeUpTime now = options_.now ? options_.now() : std::chrono::system_clock::now();
    const FreeUpTime cutoff = monthsBefore(now, minMonths);
    std::vector<FreeUpCandidate> out;
    // Both branches give a temporary vector, which the range-for keeps alive for the whole loop.
    for (const fs::path& folder : options_.folders ? *options_.folders : folders()) {
        const auto names = listNames(folder);
        if (!names) continue;
        // A path with a trailing slash has an empty filename: for /home/u/Videos/ the name
        // "Videos" comes from its parent_path.
        const std::string location =
            folder.lexically_normal().has_filename()
                ? folder.lexically_normal().filename().string()
                : folder.lexically_normal().parent_path().filename().string();
        for (const std::string& name : *names) {
            if (isHidden(name)) continue;
            if (std::find(std::begin(skipNames), std::end(skipNames), name) !=
                std::end(skipNames)) {
                continue;
            }
            const fs::path path = folder / name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            const std::string ext = lowerExtension(name);
            // Applies to folders as well as files, since such bundles are often directories, and
            // runs before measure so that they are not walked.
            if (std::find(std::begin(skipExtensions), std::end(skipExtensions), ext) !=
                std::end(skipExtensions)) {
                continue;
            }
            const bool isFolder = S_ISDIR(st.st_mode);
            const auto [bytes, lastUsed] = measure(path, isFolder);
            if (bytes >= minBytes && lastUsed < cutoff) {
                out.push_back({path, name, isFolder, bytes, lastUsed, location});
            }
        }
    }
    // The comparison sees only bytes, so a plain sort could reorder equal sizes.
    std::stable_sort(
        out.begin(), out.end(),
        [](const FreeUpCandidate& a, const FreeUpCandidate& b) { return a.bytes > b.bytes; });
    return out;
}

}  // namespace hc::app
