#pragma once

// The process entry: picks the mode from the command line and runs it.

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

namespace hc::app {

struct LaunchMode {
    enum class Kind { snapshot, selfTest, tray };
    Kind kind = Kind::tray;
    QString folder;  // where snapshots go
    bool operator==(const LaunchMode&) const = default;
};

// "--snapshot <folder>" wins wherever it stands; "--snapshot" as the last
// argument is ignored. Then "--app-selftest"; otherwise the tray application.
// The program's path comes first in `arguments`.
LaunchMode chooseMode(const QStringList& arguments);

// The data folder holds the session the application signs in with: one
// that another user owns or could swap is refused, and the application
// doesn't start (it picks no other folder on a guess). Answers the folder to
// work in (HCPaths::claim: every link and ".." resolved); after a refusal,
// which goes to the log, to standard error and into a window that stays
// until the user closes it, nullopt.
std::optional<std::filesystem::path> claimDataFolder(const std::filesystem::path& folder);

// Runs the application; the process's exit status.
int runApplication(int argc, char** argv);

}  // namespace hc::app
