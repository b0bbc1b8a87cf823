#pragma once

// The daemon's own disk in the mount table of its own mount namespace.
//
// Right after mounting, the daemon takes its disk's entry from the table: the
// last entry at its mount point of the drive's type, which its mount has just
// added. The file system is known from then on by that entry's device
// numbers, which no other file system has while this one lives. The disk is
// still mounted here while any entry of the table has them: its own entry,
// also while something else is mounted over it, or a bind mount of it made
// here. An unmount of something mounted over the disk or of such a bind mount
// leaves it mounted.
//
// Copies of the mount in other mount namespaces (made while the disk was
// mounted: a container, `unshare -m`, a service with private mounts) are not
// in this table, and they keep the kernel's connection alive after the disk
// is unmounted here, so the kernel never tells the daemon. Once no entry here
// has the disk's device numbers, the disk has been unmounted for everyone who
// shares this namespace, and the daemon ends as after any unmount.
//
// The table (/proc/self/mountinfo) is opened before the entry is taken from
// it: poll(2) then reports every change after that moment (POLLPRI and
// POLLERR), so none between the mount and the first wait is missed.

#include <optional>
#include <string>
#include <vector>

#include "MountHelperInfo.h"

namespace hc {

class OwnMount {
  public:
    // Opens the table at `source` and takes the disk mounted at `mountPoint`
    // (as the table spells it: links resolved) from it; none when no entry at
    // that point is of the drive's type.
    static std::optional<OwnMount> find(
        const std::string& mountPoint,
        const std::string& source = std::string(MountHelperInfo::mountTableSource));

    OwnMount(OwnMount&& other) noexcept;
    OwnMount& operator=(OwnMount&&) = delete;
    OwnMount(const OwnMount&) = delete;
    OwnMount& operator=(const OwnMount&) = delete;
    ~OwnMount();

    const MountHelperInfo::Mount& entry() const { return entry_; }

    // The open table, for poll(2): POLLPRI (with POLLERR) once it has changed
    // since the last poll.
    int changes() const { return fd_; }

    // Whether the table, read afresh, still holds the disk.
    bool mounted() const;

    // The rule, on a table given: some entry has the disk's device numbers.
    static bool holds(const std::vector<MountHelperInfo::Mount>& table,
                      const MountHelperInfo::Mount& own);

  private:
    OwnMount(int fd, std::string source, MountHelperInfo::Mount entry)
        : fd_(fd), source_(std::move(source)), entry_(std::move(entry)) {}

    int fd_ = -1;
    std::string source_;
    MountHelperInfo::Mount entry_;
};

}  // namespace hc
