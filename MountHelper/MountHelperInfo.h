#pragma once

// The mount table, the own-volume test and the tool runner, shared by the
// mount helper (root) and the application (the user). Plain code on purpose:
// it links nothing of the library, so the helper can be built without it.
//
// The mount table is /proc/self/mountinfo. Paths in it have their octal
// escapes ("\040" for a space) decoded. A drive volume is mounted by
// halcyrafs with the data folder as its FUSE fsname and "HalcyraFS" as its
// subtype, so it shows as type "fuse.HalcyraFS" with the data folder as its
// source; its owner is the FUSE "user_id=" option. Any other entry has an
// unknown owner, never 0 (root).
//
// A volume is a user's own only when all three hold: it is a drive volume,
// its owner is that user (never root for a user, never unknown), and its
// source is that user's data folder exactly (one trailing slash tolerated).
// Under FUSE any user can mount something that calls itself HalcyraFS, with
// any source text; the owner is the part the kernel vouches for.
//
// Tools run with a fixed environment, standard input from /dev/null, their
// standard output and error on one pipe that is drained while they run, in
// a process group of their own, and within a time limit:
//  - status -1: the tool could not be started; the output is the system's
//    text for the error ("No such file or directory").
//  - status -2: the limit passed; the tool's group gets SIGTERM (SIGKILL a
//    few seconds later if still there, reaped in the background), whatever it
//    printed is dropped, and the output reads "<tool> didn't finish in <N>
//    seconds" with N the limit without its fraction.
//  - otherwise its exit status (128 + the signal when a signal ended it) and
//    its output as UTF-8 (bad sequences replaced), trimmed of white space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Storage/DataFolderName.h"

namespace hc {

class MountHelperInfo {
  public:
    MountHelperInfo() = delete;

    // The FUSE subtype of the drive's volume; its mount-table type is
    // fuseType ("fuse.HalcyraFS").
    static constexpr std::string_view fileSystemType = fileSystemTypeName;
    static std::string fuseType() { return "fuse." + std::string(fileSystemType); }

    static constexpr uint32_t unknownOwner = 0xFFFFFFFFu;
    static constexpr std::string_view mountTableSource = "/proc/self/mountinfo";

    // One entry of the mount table.
    struct Mount {
        std::string on;                 // the mount point
        std::string from;               // what was mounted (the data folder for a drive)
        std::string type;               // e.g. "fuse.HalcyraFS", "ext4"
        uint32_t owner = unknownOwner;  // FUSE user_id=, else unknown
        std::string device;             // "major:minor" of the mounted file system

        bool operator==(const Mount&) const = default;
    };

    // The outcome of one tool run (see the top of this file).
    struct RunResult {
        int32_t status = 0;
        std::string output;
    };

    // The mount table in its own order, read afresh from `source` (the
    // process's mountinfo unless a test names another file). An unreadable
    // table is an empty list. Reading it never touches a mounted file system.
    static std::vector<Mount> mounts(const std::string& source = std::string(mountTableSource));
    // Parses mountinfo text; malformed lines are skipped.
    static std::vector<Mount> parseMountInfo(std::string_view text);

    // True when `path` is a real folder of user `uid`: its canonical path is
    // exactly `path` (so no link anywhere on the way, no "." or "..", no
    // doubled or trailing slash), and, examined without following links, it
    // is a directory owned by `uid`.
    static bool isPlainFolder(const std::string& path, uint32_t uid);

    // A volume of this file system: type "fuse.HalcyraFS" in any case, or a
    // source inside some user's data folder.
    static bool isHalcyra(const Mount& m);
    // User `uid`'s own drive volume for data folder `dataFolder` (see above).
    static bool isOwn(const Mount& m, std::string_view dataFolder, uint32_t uid);
    // The first own volume of the table, or none.
    static std::optional<Mount> ownMount(std::string_view dataFolder, uint32_t uid,
                                         const std::string& source = std::string(mountTableSource));

    // Read-ahead of a mounted disk: the kernel caps a FUSE mount's at the
    // device default (128 KiB) whatever the daemon asks for, so sequential
    // reads arrive in small requests. Writes `kib` to the mount's
    // class/bdi/<device>/read_ahead_kb under `sysRoot`; only root may. Answers
    // whether the value was written.
    static constexpr unsigned driveReadAheadKiB = 1024;
    static bool raiseReadAhead(const Mount& m, unsigned kib = driveReadAheadKiB,
                               const std::string& sysRoot = "/sys");

    // Runs `tool` (an absolute path) with `args`, for at most `timeout`
    // seconds, with `environment` ("NAME=value" entries) as its whole
    // environment. Blocks the calling thread; never throws.
    static RunResult run(const std::string& tool, const std::vector<std::string>& args,
                         double timeout,
                         const std::vector<std::string>& environment = fixedEnvironment());
    // PATH of the system folders and the C locale, nothing inherited.
    static std::vector<std::string> fixedEnvironment();
};

}  // namespace hc
