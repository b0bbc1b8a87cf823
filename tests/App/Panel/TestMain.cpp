// The panel's tests run on the harness's QApplication against one
// development service in test mode, whose address becomes the configured
// server. Numbers and month names are English (United States), local time a
// fixed zone; both are set before any thread starts.

#include <gtest/gtest.h>

#include <QLocale>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "App/Support/Harness.h"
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
    auto service = std::make_unique<hctest::DevServerProcess>(options);
    setenv("HC_SERVER", service->baseURL().c_str(), 1);
    hctest::app::application();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    hc::app::installMainThreadNotify();
    return RUN_ALL_TESTS();
}
