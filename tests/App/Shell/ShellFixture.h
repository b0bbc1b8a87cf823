#pragma once

// The shell's tests run on a real X server (Xvfb, started by this program's
// main) and a private D-Bus session with a fake tray host. One application
// delegate is launched for the whole program, as in the real application, and
// listens on the single-instance socket of the program's private runtime
// folder, so real second `halcyra` processes hand their requests to it.

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "App/Support/EventLoop.h"
#include "Shell/AppDelegate.h"
#include "Shell/SingleInstance.h"

namespace shelltest {

using namespace std::chrono_literals;

using hctest::app::settle;
using hctest::app::waitFor;

// The program's delegate, launched on first use and attached to the socket.
hc::app::AppDelegate& delegate();

// Runs a command to its end (with the environment additions); its exit status.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// `halcyra` with `args`, run as a second launch; its exit status.
int secondLaunch(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// Closes every window the delegate has open and the panel, and signs the
// model out, so each test starts from the same screen; whether the tray
// showed that state in time.
bool startFromTheSameScreen(hc::app::AppDelegate& d);

// The D-Bus address of the private session and the fake watcher's items.
QStringList registeredTrayItems();

// Starts this program again in a helper mode (HC_SHELL_CHILD=mode).
std::vector<std::string> childEnvironment(const std::string& mode);

}  // namespace shelltest
