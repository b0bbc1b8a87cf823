#pragma once

// The process entry: picks the mode from the command line and runs it.

#include <QString>
#include <QStringList>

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

// Runs the application; the process's exit status.
int runApplication(int argc, char** argv);

}  // namespace hc::app
