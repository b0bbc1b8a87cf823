#include "Platform/OwnFolder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace hc {

namespace fs = std::filesystem;

namespace {

// The kernel's own limit on the links followed for one path.
constexpr int maxLinks = 40;

std::string cannotCheck(const fs::path& path, int error) {
    return "can't check " + path.string() + ": " + std::strerror(error);
}

// What the user database says of one user.
struct Account {
    uid_t uid;
    gid_t gid;
    std::string name;
};

// Runs a getpw*_r or getgr*_r lookup with a buffer that grows as it asks;
// false when there is no entry or it can't be read.
template <typename Entry, typename Lookup>
bool lookUp(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
    buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

std::optional<Account> accountOf(uid_t uid) {
    passwd entry{};
    std::vector<char> buffer;
    if (!lookUp(entry, buffer, [uid](passwd* e, char* b, size_t n, passwd** r) {
            return getpwuid_r(uid, e, b, n, r);
        }))
        return std::nullopt;
    return Account{entry.pw_uid, entry.pw_gid, entry.pw_name};
}

std::optional<Account> accountNamed(const std::string& name) {
    passwd entry{};
    std::vector<char> buffer;
    if (!lookUp(entry, buffer, [&name](passwd* e, char* b, size_t n, passwd** r) {
            return getpwnam_r(name.c_str(), e, b, n, r);
        }))
        return std::nullopt;
    return Account{entry.pw_uid, entry.pw_gid, entry.pw_name};
}

// The member names the group database lists for `gid`; nullopt when it
// doesn't know the group.
std::optional<std::vector<std::string>> membersOf(gid_t gid) {
    group entry{};
    std::vector<char> buffer;
    if (!lookUp(entry, buffer, [gid](group* e, char* b, size_t n, group** r) {
            return getgrgid_r(gid, e, b, n, r);
        }))
        return std::nullopt;
    std::vector<std::string> names;
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
        names.emplace_back(*member);
    return names;
}

// Going through the user database is one position per process.
std::mutex enumerationMutex;

// Whether a user other than `uid` has `gid` as primary group; true also
// when the user database can't be read to the end.
bool anotherUserHasPrimaryGroup(gid_t gid, uid_t uid) {
    std::lock_guard lock(enumerationMutex);
    std::vector<char> buffer(4096);
    bool found = false;
    setpwent();
    for (;;) {
        passwd entry{};
        passwd* got = nullptr;
        const int rc = getpwent_r(&entry, buffer.data(), buffer.size(), &got);
        // A short buffer leaves the position where it was: the same entry
        // comes again.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == ENOENT) break;
        if (rc != 0 || got == nullptr || (got->pw_gid == gid && got->pw_uid != uid)) {
            found = true;
            break;
        }
    }
    endpwent();
    return found;
}

// Whether `uid` is alone in group `gid`: the group database knows it and
// names no member but the user, the user is in it (as member or by primary
// group), and no other user has it as primary group.
bool groupOfUserAlone(gid_t gid, uid_t uid) {
    const std::optional<Account> user = accountOf(uid);
    if (!user) return false;
    const std::optional<std::vector<std::string>> members = membersOf(gid);
    if (!members) return false;
    bool userIsIn = user->gid == gid;
    for (const std::string& name : *members) {
        if (name != user->name) {
            // Another name of the same uid is still the user.
            const std::optional<Account> member = accountNamed(name);
            if (!member || member->uid != uid) return false;
        }
        userIsIn = true;
    }
    return userIsIn && !anotherUserHasPrimaryGroup(gid, uid);
}

// Judges what one check meets for `uid`. The folders on one path mostly
// share a group (a home and the folders below it, made under one umask):
// the databases are asked once per group in each check.
class Judge {
  public:
    explicit Judge(uid_t user) : uid(user) {}

    bool trusted(uid_t owner) const { return owner == 0 || owner == uid; }

    // Whether anyone but the user and root may write to what `st` describes.
    bool othersMayWrite(const struct stat& st) {
        if ((st.st_mode & S_IWOTH) != 0) return true;
        if ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0) return false;
        auto known = alone_.find(st.st_gid);
        if (known == alone_.end())
            known = alone_.emplace(st.st_gid, groupOfUserAlone(st.st_gid, uid)).first;
        return !known->second;
    }

    // Whether others may rename or remove what lies in the folder `st`
    // describes: they may write to it, and no sticky bit stops them.
    bool othersMaySwap(const struct stat& st) {
        return (st.st_mode & S_ISVTX) == 0 && othersMayWrite(st);
    }

    const uid_t uid;

  private:
    std::map<gid_t, bool> alone_;
};

// Follows `path` (absolute) as the kernel does: each link met, wherever it
// appears, is replaced by its target, and ".." goes to the parent of the
// folder really reached. `real` becomes the path without links it leads to,
// with names that don't exist yet at its end. Only links are judged here;
// the folders of `real` are left to checkReal.
std::optional<std::string> resolve(const fs::path& path, Judge& judge, fs::path& real) {
    const fs::path names = path.relative_path();
    std::deque<fs::path> left(names.begin(), names.end());
    fs::path at = "/";
    size_t missing = 0;  // how many names at the end of `at` don't exist
    int links = 0;
    struct stat st {};
    while (!left.empty()) {
        const fs::path name = left.front();
        left.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            at = at.parent_path();
            if (missing > 0) --missing;
            continue;
        }
        const fs::path next = at / name;
        if (missing > 0) {
            at = next;
            ++missing;
            continue;
        }
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return cannotCheck(next, errno);
            at = next;
            missing = 1;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!S_ISDIR(st.st_mode)) return next.string() + " isn't a folder";
            at = next;
            continue;
        }
        // Where the link leads is chosen by whoever can change it: its owner,
        // and anyone who may swap entries of the folder it lies in.
        if (!judge.trusted(st.st_uid)) return next.string() + " is a link that another user owns";
        if (::lstat(at.c_str(), &st) != 0) return cannotCheck(at, errno);
        if (judge.othersMaySwap(st)) return "another user can write to " + at.string();
        if (++links > maxLinks) return cannotCheck(next, ELOOP);
        std::error_code ec;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return cannotCheck(next, ec.value());
        if (target.is_absolute()) at = "/";
        const fs::path targetNames = target.relative_path();
        left.insert(left.begin(), targetNames.begin(), targetNames.end());
    }
    real = at;
    return std::nullopt;
}

// Checks every folder of `real` (absolute, no links, no "." or "..") from
// "/" down. Missing folders at its end end the check.
std::optional<std::string> checkReal(const fs::path& real, Judge& judge) {
    fs::path at = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) return cannotCheck(at, errno);
    if (!judge.trusted(st.st_uid)) return "/ belongs to another user";
    bool othersWrite = judge.othersMayWrite(st);
    // The folder just passed, when others may swap what lies in it.
    std::optional<std::string> swappable;
    if (othersWrite && (st.st_mode & S_ISVTX) == 0) swappable = "another user can write to /";
    for (const fs::path& name : real.relative_path()) {
        if (name.empty()) continue;
        if (swappable) return swappable;
        const fs::path next = at / name;
        if (::lstat(next.c_str(), &st) != 0) {
            // Created owner-only by whoever uses the folder, and checked again then.
            if (errno == ENOENT) return std::nullopt;
            return cannotCheck(next, errno);
        }
        if (!judge.trusted(st.st_uid)) {
            if (S_ISLNK(st.st_mode)) return next.string() + " is a link that another user owns";
            return next.string() + " belongs to another user";
        }
        // Also a link put in place since the path was resolved.
        if (!S_ISDIR(st.st_mode)) return next.string() + " isn't a folder";
        othersWrite = judge.othersMayWrite(st);
        if (othersWrite && (st.st_mode & S_ISVTX) == 0)
            swappable = "another user can write to " + next.string();
        at = next;
    }
    // The folder itself: the user's, and not one shared on purpose.
    if (st.st_uid != judge.uid) return real.string() + " belongs to another user";
    if (othersWrite && (st.st_mode & S_ISVTX) != 0)
        return "another user can write to " + real.string();
    return std::nullopt;
}

}  // namespace

OwnFolderCheck checkOwnFolder(const fs::path& folder, uid_t uid) {
    std::error_code ec;
    const fs::path path = fs::absolute(folder, ec);
    if (ec) return {folder, cannotCheck(folder, ec.value())};
    Judge judge(uid);
    fs::path real;
    if (auto problem = resolve(path, judge, real)) return {path, problem};
    return {real, checkReal(real, judge)};
}

std::optional<std::string> closeOwnFolder(const fs::path& real, uid_t uid) {
    const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) return real.string() + " isn't a folder";
        return cannotCheck(real, errno);
    }
    struct stat st {};
    std::optional<std::string> problem;
    if (::fstat(fd, &st) != 0)
        problem = cannotCheck(real, errno);
    else if (st.st_uid != uid)
        problem = real.string() + " belongs to another user";
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        problem = "can't make " + real.string() + " owner-only: " + std::strerror(errno);
    ::close(fd);
    return problem;
}

}  // namespace hc
