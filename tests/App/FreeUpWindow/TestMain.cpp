// The Free Up Space window's tests run on the harness's QApplication against
// one development service started here. The Trash lives in a temporary
// XDG_DATA_HOME, and local time is UTC, both set before any thread starts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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
    setenv("TZ", "UTC", 1);
    tzset();
    hctest::DevServerOptions options;
    options.extraArgs = {"--test-mode"};
    hctest::DevServerProcess service(options);
    setenv("HC_SERVER", service.baseURL().c_str(), 1);
    hctest::app::application();
    hc::app::installMainThreadNotify();
    return RUN_ALL_TESTS();
}
