#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/StagedPrograms.h"
#include "common/TestSupport.h"

using namespace std::chrono_literals;

namespace {

TEST(AppBinaryTest, VersionPrintsAndExits) {
    hctest::ChildProcess app({hctest::buildPath("App/halcyra").string(), "--version"});
    const std::string out = app.readAll(10s);
    EXPECT_EQ(out.rfind("halcyra ", 0), 0u) << out;
    EXPECT_NE(out.find('.'), std::string::npos) << out;
    EXPECT_EQ(app.wait(10s), 0);
}

// The tray application runs until it is ended (there is no window whose
// closing would end it); its single-instance socket shows it has started.
// It runs only as a user: as root, the test starts it as a throw-away one.
TEST(AppBinaryTest, StartsOnTheOffscreenPlatformAndKeepsRunning) {
    hctest::TempDir home;
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> argv{hctest::buildPath("App/halcyra").string()};
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "HOME=" + home.path().string(),
                                 "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "XDG_DATA_HOME=" + (home / "data").string()};
    // The build may lie where the user can't enter: a staged copy.
    hctest::StagedPrograms staged;
    if (geteuid() == 0) {
        const uid_t user = 60242;
        for (const auto& path : {home.path(), home / "run"}) {
            ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
        }
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user),
                "--regid=" + std::to_string(user), "--clear-groups",
                staged.stage(hctest::buildPath("App/halcyra"))};
        for (const auto& entry : staged.sanitizerEnvironment()) env.push_back(entry);
    }
    hctest::ChildProcess app(argv, env);
    const auto socket = home / "run" / "halcyra.instance";
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(std::filesystem::exists(socket));
    EXPECT_FALSE(app.wait(300ms).has_value());
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(10s), 128 + SIGTERM);
}

}  // namespace
