#pragma once

// The tray application runs as the user whose drive it is, never as root: it
// keeps that user's session and secrets and mounts their drive, and it counts
// only a user's own mount as the drive (so as root it would mount again and
// again). Only a start of the tray application is refused: the snapshot and
// self-test modes, and a launch that hands its request to a running
// instance, run as root alike.

#include <string_view>

namespace hc::app {

// Says why the application doesn't start: in the log, on standard error and,
// with a display, in a window it waits on (started from a desktop, nobody
// reads standard error).
void sayStartRefused(std::string_view reason);

// What a refused start says.
inline constexpr const char* rootRefusal =
    "Halcyra doesn't run as root: it keeps a user's sign-in and mounts that user's drive. "
    "Start it as the user whose drive it is.";

// When this process runs as root: says so on standard error and, with a
// display, in a window it waits on; then true. Needs the QApplication.
bool refusedAsRoot();

}  // namespace hc::app
