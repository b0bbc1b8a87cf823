// The streaming tests run on a QApplication event loop (offscreen) against
// one development service started here, whose address becomes the
// configured server. A child run of this program under another user
// (HC_STREAMING_CHILD set) is given the address by its parent instead.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <memory>

#include "Model/MainThread.h"
#include "common/DevServerProcess.h"
#include "common/PrivateRuntimeFolder.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    hctest::installPrivateRuntimeFolder();
    std::unique_ptr<hctest::DevServerProcess> service;
    if (!std::getenv("HC_STREAMING_CHILD")) {
        hctest::DevServerOptions options;
        options.extraArgs = {"--test-mode"};
        service = std::make_unique<hctest::DevServerProcess>(options);
        // Before any thread starts.
        setenv("HC_SERVER", service->baseURL().c_str(), 1);
    }
    QApplication app(argc, argv);
    hc::app::installMainThreadNotify();
    return RUN_ALL_TESTS();
}
