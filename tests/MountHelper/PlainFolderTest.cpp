/*
 * Checks which pairs of path and uid MountHelperInfo::isPlainFolder accepts. The first test runs a
 * table of spellings against a folder, two links and a file; the second hands a folder to another
 * uid, which takes root. Both resolve the temporary folder first, since a link above it would turn
 * the expected passes into refusals.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "MountHelperInfo.h"
#include "common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using hc::MountHelperInfo;

TEST(PlainFolder, OnlyARealFolderOfTheUserPasses) {
    hctest::TempDir dir;
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
    const std::string base = resolved;
    const uint32_t me = geteuid();
    fs::create_directory(base + "/real");
    fs::create_directory_symlink(base + "/real", base + "/link");
    // "up" leads back to base, so base/up/real reaches the real folder through a link in mid-path,
    // while "link" is one in the last part.
    fs::create_directory_symlink(base, base + "/up");
    hctest::writeFile(base + "/file", "x");

    struct Case {
        std::string path;
        uint32_t uid;
        bool plain;
    } cases[] = {
        {base + "/real", me, true},    {base + "/real", me + 1, false},
        {base + "/real/", me, false},  {base + "//real", me, false},
        {base + "/./real", me, false}, {base + "/real/../real", me, false},
        {base + "/link", me, false},   {base + "/up/real", me, false},
        {base + "/file", me, false},   {base + "/missing", me, false},
        {"real", me, false},           {"", me, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " uid " + std::to_string(c.uid));
        EXPECT_EQ(MountHelperInfo::isPlainFolder(c.path, c.uid), c.plain);
    }
}

TEST(PlainFolder, AFolderOfAnotherUserIsNotTheCallersFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another uid";
    hctest::TempDir dir;
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
    const std::string folder = std::string(resolved) + "/foreign";
    fs::create_directory(folder);
    ASSERT_EQ(chown(folder.c_str(), 4242, 4242), 0);
    // The caller is root here, so this shows that uid 0 gets no exception.
    EXPECT_FALSE(MountHelperInfo::isPlainFolder(folder, 0));
    EXPECT_TRUE(MountHelperInfo::isPlainFolder(folder, 4242));
}

}  // namespace
