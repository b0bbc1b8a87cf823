#include <gtest/gtest.h>

#include <chrono>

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

TEST(AppBinaryTest, StartsAndExitsOnTheOffscreenPlatform) {
    hctest::ChildProcess app({hctest::buildPath("App/halcyra").string()},
                             {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(app.wait(20s), 0);
}

}  // namespace
