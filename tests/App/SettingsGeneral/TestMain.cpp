// The panes' tests run on a QApplication (painting, menus, dialogs) against
// one development service in test mode, whose address becomes the
// configured server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "App/Support/Harness.h"
#include "Model/MainThread.h"
#include "common/DevServerProcess.h"
#include "common/PrivateRuntimeFolder.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    hctest::installPrivateRuntimeFolder();
    hctest::DevServerOptions options;
    options.extraArgs = {"--test-mode"};
    auto service = std::make_unique<hctest::DevServerProcess>(options);
    // Before any thread starts.
    setenv("HC_SERVER", service->baseURL().c_str(), 1);
    hctest::app::application();
    hc::app::installMainThreadNotify();
    return RUN_ALL_TESTS();
}
