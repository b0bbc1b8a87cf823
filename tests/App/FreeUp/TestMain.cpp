// Free Up Space and the model's uploads, nudge and settings data run on a
// QGuiApplication (the clipboard needs one) against one development service
// started here. The Trash lives in a temporary XDG_DATA_HOME, and local time
// is a fixed zone with summer time, both set before any thread starts.

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "Model/MainThread.h"
#include "common/DevServerProcess.h"
#include "common/PrivateRuntimeFolder.h"
#include "common/TestSupport.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    hctest::installPrivateRuntimeFolder();
    hctest::TempDir dataHome;
    setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    hctest::DevServerOptions options;
    options.extraArgs = {"--test-mode"};
    hctest::DevServerProcess service(options);
    setenv("HC_SERVER", service.baseURL().c_str(), 1);
    QGuiApplication app(argc, argv);
    hc::app::installMainThreadNotify();
    return RUN_ALL_TESTS();
}
