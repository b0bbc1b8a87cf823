#pragma once

// What the mount helper does for one caller. The helper runs as root; every
// call acts for the caller's uid (from the connection, never from the
// request) and examines the mount table, the data folder and the mount point
// afresh.
//
//  - The mount point is "Halcyra" in the volumes root ("/Volumes"). The root
//    is created root-owned 0755 when missing; the mount point is created,
//    examined and handed to the caller through descriptors opened with
//    O_NOFOLLOW, so a link put in its place is never followed.
//  - The mount table is consulted before the mount point is touched, so a
//    wedged mount there is never waited on; a mount point that answers
//    ENOTCONN is a stale mount and is treated as something mounted there.
//  - Mounting runs halcyrafs as the caller (uid, primary gid and groups,
//    through setpriv) with a small fixed environment plus the caller's
//    runtime folder and session bus, so the daemon reaches the user's Secret
//    Service. The daemon is never run as root.
//  - Ejecting is fusermount3 -u, then umount (-f when forced); never a lazy
//    unmount.
//  - Every tool run stops after toolTimeout seconds.
//  - A mount point prepared for one uid stays theirs until something is
//    mounted on it, they eject, or prepareLease seconds pass (a mount of
//    theirs started within the lease holds it as long as it runs):
//    meanwhile other uids can neither take it over nor remove it. Only a
//    mount that succeeds ends the lease so that its uid may have a new one;
//    preparing again, a mount that fails and ejecting never give the same
//    uid more time, and a mount started after the lease ran out holds
//    nothing.
//  - A point handed to another uid and no longer theirs is taken back
//    before it is prepared for the caller: an empty one is simply prepared
//    again; one with something in it is set aside whole, renamed in the
//    volumes root to "Halcyra (left by uid N)" (then " 2", " 3" …) and made
//    root's with mode 0700, with a log line, so that nothing is deleted,
//    its former user can no longer reach it by any path, and nothing one
//    user left keeps the next one out.
//  - A uid with maxSetAsidePerUid points set aside is not handed the mount
//    point again until an administrator removes them: what it leaves can
//    fill neither the volumes root nor the names, and the refusal is that
//    uid's alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MountHelperInfo.h"

namespace hc {

// Where the helper finds the system. Every field can be changed (the
// daemon's options), so the whole helper runs in tests without touching the
// real system.
struct HelperConfig {
    std::string volumesRoot = "/Volumes";
    std::string mountTable = std::string(MountHelperInfo::mountTableSource);
    std::string passwdFile;  // empty: the system's user database
    std::string runtimeRoot = "/run/user";
    std::string setpriv = "/usr/bin/setpriv";
    std::string halcyrafs;
    std::string fusermount = "/usr/bin/fusermount3";
    std::string umount = "/usr/bin/umount";
    double toolTimeout = 90;
    // How long a prepared mount point is kept for its uid before anyone else
    // may have it.
    std::chrono::seconds prepareLease{60};
    // A refused uid is logged at most once in this time.
    std::chrono::seconds refusalLogInterval{60};
    // The helper's only clock (tests move it by hand).
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };

    std::string mountPoint() const { return volumesRoot + "/Halcyra"; }
};

// Which uid the mount point was last prepared for; one per helper, shared by
// every connection.
class MountPointLease {
  public:
    // Held across a whole preparation or removal of the mount point.
    std::mutex mutex;
    std::optional<uint32_t> holder;
    std::chrono::steady_clock::time_point until;
    int mountsRunning = 0;  // the holder's mount runs under way

    // Whether the mount point is another uid's than `uid` at `now`. Call with
    // `mutex` held.
    bool heldByOtherThan(uint32_t uid, std::chrono::steady_clock::time_point now) const {
        return holder && *holder != uid && (mountsRunning > 0 || now < until);
    }
    // Whether `uid` holds a lease that still runs at `now`. Call with `mutex`
    // held.
    bool runsFor(uint32_t uid, std::chrono::steady_clock::time_point now) const {
        return holder == uid && now < until;
    }
};

// A user-database entry.
struct HelperUser {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string name;
    std::string home;
};

// Writes one line to the system log as "app.halcyra: [mounthelper] ...".
void helperLog(int priority, const std::string& message);

// The entry of `uid` in the configured user database, or none.
std::optional<HelperUser> lookUpUser(const HelperConfig& config, uint32_t uid);

class HelperService {
  public:
    // How many points one uid may have left set aside in the volumes root. A
    // point is set aside only when its user left something in it unmounted
    // and another user then prepared it, which an ordinary user meets
    // rarely: five lets it happen a few times before an administrator must
    // look, and keeps what one account can pin in the volumes root small.
    static constexpr int maxSetAsidePerUid = 5;

    HelperService(HelperConfig config, HelperUser user, MountPointLease& lease);

    // Every reply: none on success, else a message for the user.
    std::optional<std::string> version() const;
    std::optional<std::string> prepareMountPoint() const;
    std::optional<std::string> mount() const;
    std::optional<std::string> unmount(bool force) const;

    // The reply to another uid while the mount point is leased.
    std::string leasedText() const;
    // The reply to a uid that has `count` points set aside.
    std::string tooManySetAsideText(int count) const;

    // The caller's data folder when it is a plain folder of theirs; none for
    // root and for a user without a home folder.
    std::optional<std::string> dataFolder() const;
    // The caller's data-folder path without any check, for recognising their
    // volume ("/nonexistent" without a home folder).
    std::string ownData() const;

  private:
    // The entries mounted exactly on the mount point, in table order.
    std::vector<MountHelperInfo::Mount> mountedAtMountPoint() const;
    bool allOwn(const std::vector<MountHelperInfo::Mount>& entries) const;
    MountHelperInfo::RunResult eject(const std::string& where, bool force) const;
    std::vector<std::string> userEnvironment() const;
    std::vector<std::string> userGroups() const;
    void removeEmptyMountPoint() const;
    std::optional<std::string> prepareLocked() const;
    // Renames the mount point (open at `folderFd` in the volumes root at
    // `rootFd`), which `owner` left with something in it, out of the way and
    // makes it root's and closed to others; false with errno when that fails.
    bool setAside(int rootFd, int folderFd, uint32_t owner) const;
    // How many points `owner` has set aside in the volumes root at `rootFd`.
    int setAsideCount(int rootFd, uint32_t owner) const;

    HelperConfig config_;
    HelperUser user_;
    MountPointLease& lease_;
};

}  // namespace hc
