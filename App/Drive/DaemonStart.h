#pragma once

// Starts the file-system daemon as the user and waits until the mount table
// shows the user's own volume, the daemon exits, or the time limit passes.
// The daemon runs in a session of its own, so it outlives the application;
// its output goes to an anonymous file that is read only when it did not
// mount. Blocks the calling thread; never throws.

#include <chrono>
#include <cstdint>
#include <string>

#include "MountHelperInfo.h"

namespace hc::app {

struct DaemonStart {
    std::string program;     // halcyrafs
    std::string dataFolder;  // its first argument and the volume's source
    std::string mountPoint;  // its second argument
    std::string mountTable;  // where the volume shows up
    uint32_t uid = 0;        // whose volume counts
    double timeout = 90;     // seconds
    std::chrono::milliseconds poll{100};

    // status 0 and no output once the volume is there; otherwise the
    // daemon's exit status (128 + signal) and output, -1 with the system's
    // text when it can't start, -2 with "halcyrafs didn't mount in N
    // seconds" when the limit passed (the daemon is then stopped).
    MountHelperInfo::RunResult run() const;
};

}  // namespace hc::app
