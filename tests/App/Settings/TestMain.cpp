// The Settings tests run on the harness's QApplication against one
// development service started here, whose address becomes the configured
// server, with a private folder for the application's notifications.

#include <gtest/gtest.h>

#include <cstdlib>

#include "App/Support/Harness.h"
#include "Model/MainThread.h"
#include "common/DevServerProcess.h"
#include "common/PrivateRuntimeFolder.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    hctest::installPrivateRuntimeFolder();
    hctest::DevServerOptions options;
    options.extraArgs = {"--test-mode"};
    hctest::DevServerProcess service(options);
    // Before any thread starts.
    setenv("HC_SERVER", service.baseURL().c_str(), 1);
    hctest::app::application();
    hc::app::installMainThreadNotify();
    return RUN_ALL_TESTS();
}
