#include "HelperService.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string_view>

#include "MountHelperProtocol.h"

namespace hc {

namespace {

constexpr const char* mountPointName = "Halcyra";
constexpr mode_t mountPointMode = 0755;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// "name:password:uid:gid:gecos:home:shell"
std::optional<HelperUser> lookUpInFile(const std::string& file, uint32_t uid) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, ':')) fields.push_back(field);
        if (fields.size() < 6) continue;
        auto number = [](const std::string& text) -> std::optional<uint32_t> {
            if (text.empty() || text.size() > 10 ||
                text.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            unsigned long long v = std::stoull(text);
            if (v >= 0xFFFFFFFFull) return std::nullopt;
            return static_cast<uint32_t>(v);
        };
        auto entryUid = number(fields[2]);
        auto entryGid = number(fields[3]);
        if (!entryUid || !entryGid || *entryUid != uid) continue;
        return HelperUser{uid, *entryGid, fields[0], fields[5]};
    }
    return std::nullopt;
}

std::optional<HelperUser> lookUpInSystem(uint32_t uid) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return HelperUser{uid, found->pw_gid, found->pw_name ? found->pw_name : "",
                          found->pw_dir ? found->pw_dir : ""};
    }
}

// Calls `visit` with each name in the folder open at `dirFd` besides "." and
// "..", until it answers false. False when the listing failed before that.
bool listEntries(int dirFd, const std::function<bool(const char*)>& visit) {
    int copy = dup(dirFd);
    if (copy < 0) return false;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return false;
    }
    rewinddir(dir);
    bool stopped = false;
    errno = 0;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            !visit(e->d_name)) {
            stopped = true;
            break;
        }
    }
    bool failed = !stopped && errno != 0;
    closedir(dir);
    return !failed;
}

// Whether the folder open at `dirFd` holds anything besides "." and "..";
// a listing error answers `onError`.
bool hasEntries(int dirFd, bool onError) {
    bool found = false;
    auto stop = [&](const char*) {
        found = true;
        return false;
    };
    if (!listEntries(dirFd, stop)) return onError;
    return found;
}

// The name of the `n`th point set aside for `owner` (counting from 1).
std::string setAsideName(uint32_t owner, unsigned n) {
    // Grown in one string: GCC 12 may misread a chain of temporaries (-Warray-bounds).
    std::string name(mountPointName);
    name.append(" (left by uid ").append(std::to_string(owner)).append(")");
    return n == 1 ? name : name + " " + std::to_string(n);
}

// Opens the volumes root, creating it root-owned 0755 when missing.
int openVolumesRoot(const std::string& root, bool create) {
    if (create && mkdir(root.c_str(), 0755) == 0) {
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) fchmod(fd, 0755);  // whatever the umask
        return fd;
    }
    return open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

void helperLog(int priority, const std::string& message) {
    static std::mutex logMutex;
    std::lock_guard lock(logMutex);
    openlog("app.halcyra", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(priority, "[mounthelper] %s", message.c_str());
    closelog();
}

std::optional<HelperUser> lookUpUser(const HelperConfig& config, uint32_t uid) {
    return config.passwdFile.empty() ? lookUpInSystem(uid) : lookUpInFile(config.passwdFile, uid);
}

HelperService::HelperService(HelperConfig config, HelperUser user, MountPointLease& lease)
    : config_(std::move(config)), user_(std::move(user)), lease_(lease) {}

std::string HelperService::leasedText() const {
    return "Another account's Halcyra is setting up " + config_.mountPoint() +
           ". Try again in a minute.";
}

std::string HelperService::tooManySetAsideText(int count) const {
    return "Halcyra can't prepare " + config_.mountPoint() + " for you while " +
           std::to_string(count) + " folders you left in it are set aside in " +
           config_.volumesRoot + " (\"" + setAsideName(user_.uid, 1) +
           "\" and the same name with a number). Ask an administrator to remove them, then "
           "try again.";
}

std::optional<std::string> HelperService::version() const {
    return std::string(MountHelperProtocol::version);
}

std::string HelperService::ownData() const {
    if (user_.home.empty()) return "/nonexistent";
    return user_.home + "/" + std::string(dataFolderBelowHome);
}

std::optional<std::string> HelperService::dataFolder() const {
    if (user_.uid == 0 || user_.home.empty()) return std::nullopt;
    std::string folder = ownData();
    if (!MountHelperInfo::isPlainFolder(folder, user_.uid)) return std::nullopt;
    return folder;
}

std::vector<MountHelperInfo::Mount> HelperService::mountedAtMountPoint() const {
    std::vector<MountHelperInfo::Mount> here;
    const std::string mountPoint = config_.mountPoint();
    for (auto& m : MountHelperInfo::mounts(config_.mountTable))
        if (m.on == mountPoint) here.push_back(std::move(m));
    return here;
}

// Mounts stack: what an unmount removes is the last one. Every layer must be
// the caller's before the helper accepts or removes any of them.
bool HelperService::allOwn(const std::vector<MountHelperInfo::Mount>& entries) const {
    const std::string data = ownData();
    for (const auto& m : entries)
        if (!MountHelperInfo::isOwn(m, data, user_.uid)) return false;
    return true;
}

std::optional<std::string> HelperService::prepareMountPoint() const {
    std::lock_guard lock(lease_.mutex);
    return prepareLocked();
}

std::optional<std::string> HelperService::prepareLocked() const {
    const std::string mountPoint = config_.mountPoint();
    const std::string anotherDisk = "Another disk (or another account's Halcyra) is mounted at " +
                                    mountPoint + ". Eject it and try again.";
    auto here = mountedAtMountPoint();
    if (!here.empty()) {
        // Mounted: from now on the mount table says whose it is.
        lease_.holder.reset();
        if (allOwn(here)) return std::nullopt;
        return anotherDisk;
    }
    auto cannotCreate = [&](int error) {
        return "Couldn't create " + mountPoint + ": " + std::strerror(error);
    };
    FileDescriptor root(openVolumesRoot(config_.volumesRoot, true));
    if (!root.valid()) return cannotCreate(errno);
    // Each point handed out may be set aside once; refusing here keeps every
    // uid within its bound, whoever later sets its point aside.
    if (int left = setAsideCount(root.get(), user_.uid); left >= maxSetAsidePerUid)
        return tooManySetAsideText(left);
    const auto now = config_.clock();
    if (lease_.heldByOtherThan(user_.uid, now)) return leasedText();

    const int openFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    FileDescriptor folder(openat(root.get(), mountPointName, openFlags));
    if (!folder.valid() && errno == ENOENT) {
        if (mkdirat(root.get(), mountPointName, mountPointMode) != 0 && errno != EEXIST)
            return cannotCreate(errno);
        folder.reset(openat(root.get(), mountPointName, openFlags));
    }
    if (!folder.valid()) {
        int error = errno;
        if (error == ENOTDIR || error == ELOOP) return mountPoint + " exists and isn't a folder.";
        if (error == ENOTCONN) return anotherDisk;
        return cannotCreate(error);
    }
    struct stat st {};
    if (fstat(folder.get(), &st) != 0) return cannotCreate(errno);
    if (st.st_uid != 0 && st.st_uid != user_.uid && hasEntries(folder.get(), false)) {
        // Another user's point, no longer theirs (neither leased nor
        // mounted): what they left in it must keep nobody out.
        if (!setAside(root.get(), folder.get(), st.st_uid)) return cannotCreate(errno);
        if (mkdirat(root.get(), mountPointName, mountPointMode) != 0) return cannotCreate(errno);
        folder.reset(openat(root.get(), mountPointName, openFlags));
        if (!folder.valid()) return cannotCreate(errno);
    }
    if (hasEntries(folder.get(), false))
        return mountPoint + " isn't empty. Remove what's inside and try again.";
    if (fchown(folder.get(), user_.uid, user_.gid) != 0 ||
        fchmod(folder.get(), mountPointMode) != 0)
        return "Couldn't hand " + mountPoint + " to user " + std::to_string(user_.uid) + ": " +
               std::strerror(errno);
    // A prepare never renews its own uid's lease (only a mount does, below):
    // preparing again and again would keep the point from everyone without
    // ever mounting.
    if (lease_.holder != user_.uid) {
        lease_.holder = user_.uid;
        lease_.until = now + config_.prepareLease;
    }
    helperLog(LOG_NOTICE, "prepared " + mountPoint + " for uid " + std::to_string(user_.uid));
    return std::nullopt;
}

int HelperService::setAsideCount(int rootFd, uint32_t owner) const {
    const std::string first = setAsideName(owner, 1);
    const std::string numbered = first + " ";
    int count = 0;
    listEntries(rootFd, [&](const char* entry) {
        std::string_view name(entry);
        if (name == first ||
            (name.starts_with(numbered) && name.size() > numbered.size() &&
             name.find_first_not_of("0123456789", numbered.size()) == std::string_view::npos))
            ++count;
        return true;
    });
    return count;
}

bool HelperService::setAside(int rootFd, int folderFd, uint32_t owner) const {
    // One rename in the root-owned volumes root: nothing inside is opened,
    // followed or deleted. Only root makes these names, under the lease's
    // lock, so one of the first count + 1 is free.
    const unsigned last = static_cast<unsigned>(setAsideCount(rootFd, owner)) + 1;
    for (unsigned n = 1; n <= last; ++n) {
        const std::string name = setAsideName(owner, n);
        if (renameat2(rootFd, mountPointName, rootFd, name.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // Root's, so the user can't put it back in the way or change its
        // mode again; 0700 (which also clears set-id bits and masks any ACL
        // entry) closes every path in: no lookup inside it, by name or from a
        // descriptor or working folder it holds on the folder itself, and no
        // new entry in it. What it already holds open inside (a file, or a
        // folder of its own below this one) stays its own until it lets go;
        // nothing inside is changed to take that away.
        if (fchown(folderFd, 0, 0) != 0 || fchmod(folderFd, 0700) != 0) return false;
        helperLog(LOG_NOTICE, "set aside " + config_.mountPoint() + ", which uid " +
                                  std::to_string(owner) + " left with something in it, as " +
                                  config_.volumesRoot + "/" + name);
        return true;
    }
    errno = EEXIST;
    return false;
}

std::vector<std::string> HelperService::userGroups() const {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(user_.name.c_str(), user_.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(user_.name.c_str(), user_.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    std::vector<std::string> names;
    names.push_back(std::to_string(user_.gid));
    for (gid_t g : groups)
        if (g != user_.gid) names.push_back(std::to_string(g));
    return names;
}

// The daemon needs the user's Secret Service: their runtime folder and the
// session bus in it, taken only when they are really that user's.
std::vector<std::string> HelperService::userEnvironment() const {
    std::vector<std::string> env = MountHelperInfo::fixedEnvironment();
    env.push_back("HOME=" + user_.home);
    env.push_back("USER=" + user_.name);
    env.push_back("LOGNAME=" + user_.name);
    const std::string runtime = config_.runtimeRoot + "/" + std::to_string(user_.uid);
    struct stat st {};
    if (lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user_.uid) {
        env.push_back("XDG_RUNTIME_DIR=" + runtime);
        const std::string bus = runtime + "/bus";
        if (lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
    }
    return env;
}

MountHelperInfo::RunResult HelperService::eject(const std::string& where, bool force) const {
    auto result = MountHelperInfo::run(config_.fusermount, {"-u", where}, config_.toolTimeout);
    helperLog(LOG_NOTICE,
              "fusermount3 -u exited " + std::to_string(result.status) + ": " + result.output);
    if (result.status == 0) return result;
    std::vector<std::string> args;
    if (force) args.push_back("-f");
    args.push_back(where);
    result = MountHelperInfo::run(config_.umount, args, config_.toolTimeout);
    helperLog(LOG_NOTICE, std::string(force ? "umount -f" : "umount") + " exited " +
                              std::to_string(result.status) + ": " + result.output);
    return result;
}

std::optional<std::string> HelperService::mount() const {
    auto data = dataFolder();
    if (!data) return "Halcyra's data folder is missing for this user, or isn't a plain folder.";
    if (MountHelperInfo::ownMount(*data, user_.uid, config_.mountTable)) return std::nullopt;
    // A mount holds the point while it runs only when it starts within its
    // uid's lease: one started later would keep others out for another
    // whole run, and again with every retry.
    bool holding = false;
    {
        std::lock_guard lock(lease_.mutex);
        if (auto problem = prepareLocked()) return problem;
        holding = lease_.runsFor(user_.uid, config_.clock());
        if (holding) ++lease_.mountsRunning;
    }

    std::vector<std::string> args = {"--reuid=" + std::to_string(user_.uid),
                                     "--regid=" + std::to_string(user_.gid)};
    std::string groups;
    for (const auto& g : userGroups()) groups += (groups.empty() ? "" : ",") + g;
    args.push_back("--groups=" + groups);
    args.insert(args.end(), {"--", config_.halcyrafs, *data, config_.mountPoint()});
    auto result =
        MountHelperInfo::run(config_.setpriv, args, config_.toolTimeout, userEnvironment());
    helperLog(LOG_NOTICE, "halcyrafs as uid " + std::to_string(user_.uid) + " exited " +
                              std::to_string(result.status) + ": " + result.output);
    auto own = MountHelperInfo::ownMount(*data, user_.uid, config_.mountTable);
    {
        std::lock_guard lock(lease_.mutex);
        if (holding) --lease_.mountsRunning;
        // Mounted, the lease has done its work and the mount table says whose
        // the point is. A failed mount leaves the lease as it was: retrying
        // must not keep the point from others for longer than one lease.
        if (own) lease_.holder.reset();
    }

    if (own) {
        if (MountHelperInfo::isPlainFolder(*data, user_.uid)) {
            // The daemon runs as the user and cannot raise its own read-ahead.
            // A table other than the system's describes no real device.
            if (config_.mountTable == MountHelperInfo::mountTableSource &&
                !MountHelperInfo::raiseReadAhead(*own))
                helperLog(LOG_NOTICE, "could not raise the read-ahead of " + own->on);
            return std::nullopt;
        }
        eject(own->on, true);
        return "Halcyra's data folder changed while mounting. Try again.";
    }
    if (!result.output.empty()) return result.output;
    return "Linux didn't mount Halcyra (halcyrafs exited " + std::to_string(result.status) + ").";
}

void HelperService::removeEmptyMountPoint() const {
    FileDescriptor root(openVolumesRoot(config_.volumesRoot, false));
    if (!root.valid()) return;
    FileDescriptor folder(
        openat(root.get(), mountPointName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() || hasEntries(folder.get(), true)) return;
    unlinkat(root.get(), mountPointName, AT_REMOVEDIR);
}

std::optional<std::string> HelperService::unmount(bool force) const {
    const std::string mountPoint = config_.mountPoint();
    auto here = mountedAtMountPoint();
    if (!here.empty()) {
        if (!allOwn(here)) return mountPoint + " isn't your Halcyra volume.";
        auto result = eject(mountPoint, force);
        if (result.status != 0) {
            if (!result.output.empty()) return result.output;
            return "Couldn't unmount " + mountPoint + ".";
        }
    }
    if (!mountedAtMountPoint().empty()) return std::nullopt;
    std::lock_guard lock(lease_.mutex);
    // A mount point prepared for another uid is theirs to remove.
    const auto now = config_.clock();
    if (lease_.heldByOtherThan(user_.uid, now))
        return here.empty() ? std::optional(leasedText()) : std::nullopt;
    removeEmptyMountPoint();
    // Ejecting gives the point up at once, but its uid stays the holder: its
    // next prepare must not find a new lease that ejecting had freed.
    if (lease_.holder == user_.uid) lease_.until = std::min(lease_.until, now);
    return std::nullopt;
}

}  // namespace hc
