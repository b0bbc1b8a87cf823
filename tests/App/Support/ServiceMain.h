#pragma once

// The main of a view test program: the harness's offscreen QApplication, the
// notify layer on the main thread, and one development service in test mode
// whose address becomes the configured server. Everything process-wide is set
// before any thread starts.

#include <functional>
#include <optional>
#include <string>

namespace hctest::app {

struct ServiceMainOptions {
    // The program's local time zone (TZ); the environment's when none.
    std::optional<std::string> timeZone;
    // XDG_DATA_HOME in a temporary folder (where the Trash lives).
    bool privateDataHome = false;
    // Runs once the application exists, before the tests.
    std::function<void()> afterApplication;
};

int runWithService(int argc, char** argv, const ServiceMainOptions& options = {});

}  // namespace hctest::app
