#pragma once

// The command line of halcyrafs and what it exits with.
//
//   halcyrafs <data folder> <mount point> [-o <options>] [-f] [-r | --rdonly]
//
// Options given with -o are a comma-separated list; only "ro", "rdonly" and
// "rw" are accepted, so nothing on the command line can widen the mount
// (allow_other and its kind are never passed on). Read-only is chosen by
// "-r", "--rdonly", or a piece "ro" or "rdonly" of any -o list; comparisons
// are exact and case-sensitive.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace hc {

// Exit statuses of the daemon. Each failure before the mount has its own, so
// the caller can tell them apart; every one of them leaves nothing mounted.
enum class DaemonExit : int {
    ok = 0,
    mountFailed = 1,        // the kernel or fusermount3 refused the mount
    usage = 64,             // bad command line
    notRecognised = 65,     // the folder holds neither "drive.sqlite" nor "session.json"
    noDataFolder = 66,      // the data folder is missing or not a folder
    driveFailed = 74,       // the drive could not be built (its mirror would not open)
    activationFailed = 75,  // signed out, locked, or the first sync failed
    notOwnFolder = 77,      // a data folder that isn't the user's own (root's over another user's)
};

// How long the daemon, once unmounted, waits for uploads under way before it
// exits and leaves the rest for the next mount. Whoever waits for the daemon
// to end after an unmount waits at least this long.
constexpr double shutdownUploadWaitSeconds = 20.0;

struct DaemonOptions {
    std::filesystem::path dataFolder;
    std::filesystem::path mountPoint;
    bool readOnly = false;
    bool foreground = false;
};

// The options, or the text of a usage error.
std::variant<DaemonOptions, std::string> parseDaemonArguments(const std::vector<std::string>& args);

// Whether a list of mount options asks for a read-only mount: an entry that is
// exactly "-r" or "--rdonly", or whose comma-separated pieces (empty ones
// dropped) hold exactly "ro" or "rdonly".
bool isReadOnlyOptionList(const std::vector<std::string>& options);

}  // namespace hc
