/*
 * Prepares the process environment, starts a development service and the application, then runs
 * all tests against them. Environment variables come before the application, so that it and the
 * tests see them from the start.
 */
#include "App/Support/ServiceMain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "App/Support/Harness.h"
#include "Model/MainThread.h"
#include "common/DevServerProcess.h"
#include "common/PrivateRuntimeFolder.h"
#include "common/TestSupport.h"

namespace hctest::app {

int runWithService(int argc, char** argv, const ServiceMainOptions& options) {
    ::testing::InitGoogleTest(&argc, argv);
    installPrivateRuntimeFolder();
    std::unique_ptr<TempDir> dataHome;
    if (options.privateDataHome) {
        dataHome = std::make_unique<TempDir>();
        setenv("XDG_DATA_HOME", dataHome->path().c_str(), 1);
    }
    if (options.timeZone) {
        setenv("TZ", options.timeZone->c_str(), 1);
        tzset();
    }
    DevServerOptions serviceOptions;
    serviceOptions.extraArgs = {"--test-mode"};
    // A local, so the service lives until RUN_ALL_TESTS() has returned and is destroyed before
    // `dataHome`.
    DevServerProcess service(serviceOptions);
    setenv("HC_SERVER", service.baseURL().c_str(), 1);
    application();
    if (options.afterApplication) options.afterApplication();
    hc::app::installMainThreadNotify();
    return RUN_ALL_TESTS();
}

}  // namespace hctest::app
