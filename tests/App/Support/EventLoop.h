#pragma once

// The development service the application test programs start (its address
// is the configured server, HC_SERVER), and waiting on the Qt event loop.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/DevServerControl.h"

namespace hctest::app {

inline std::string serverURL() {
    const char* url = std::getenv("HC_SERVER");
    return url ? url : "";
}

inline hctest::DevServerControl control() {
    return hctest::DevServerControl(serverURL());
}

// Runs the event loop until `done` holds; false when `timeout` passed first.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs the event loop for a while (for "nothing more happens").
inline void settle(std::chrono::milliseconds time) {
    waitFor([] { return false; }, time);
}

}  // namespace hctest::app
