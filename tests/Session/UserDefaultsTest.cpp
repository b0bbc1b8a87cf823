/*
 * Checks the small string store kept in defaults.json: where the file lies, how set and string
 * work on it, and what happens when the file or its folder is unusable. The location follows
 * XDG_CONFIG_HOME and HOME, so each test points the environment at a temporary folder before its
 * first call. Reading tolerates bad content and answers nullopt, whereas a write that can't be
 * done throws.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Platform/UserDefaults.h"
#include "Support/Error.h"
#include "common/TestSupport.h"

using hc::UserDefaults;
namespace fs = std::filesystem;

TEST(UserDefaults, FileFollowsTheConfigurationFolder) {
    hctest::TempDir dir;
    // Needed for the cases that fall back to HOME; otherwise they would depend on the account
    // running the tests.
    hctest::ScopedEnv home("HOME", (dir / "home").string());
    struct Case {
        std::optional<std::string> xdg;
        fs::path want;
    } cases[] = {
        {(dir / "cfg").string(), dir / "cfg" / "Halcyra" / "defaults.json"},
        {std::nullopt, dir / "home" / ".config" / "Halcyra" / "defaults.json"},
        {"", dir / "home" / ".config" / "Halcyra" / "defaults.json"},
        {"relative/cfg", dir / "home" / ".config" / "Halcyra" / "defaults.json"},
    };
    // XDG_CONFIG_HOME counts only as an absolute path: "relative/cfg" is ignored in favour of
    // .config under HOME. The path must be worked out anew on each call, because the variable
    // changes between rounds.
    for (const auto& c : cases) {
        hctest::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(UserDefaults::file(), c.want) << c.xdg.value_or("(unset)");
    }
}

TEST(UserDefaults, SetReadAndRemoveStrings) {
    hctest::TempDir dir;
    hctest::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
    EXPECT_EQ(UserDefaults::string(UserDefaults::serverURLKey), std::nullopt);

    UserDefaults::set(UserDefaults::serverURLKey, "http://127.0.0.1:8080");
    UserDefaults::set(UserDefaults::mountPointKey, "/media/me/Halcyra");
    // Reading by the literal names pins the spelling of the key constants, which is also what the
    // file holds.
    EXPECT_EQ(UserDefaults::string("serverURL"), "http://127.0.0.1:8080");
    EXPECT_EQ(UserDefaults::string("HCMountPoint"), "/media/me/Halcyra");

    struct stat st {};
    ASSERT_EQ(::stat((dir / "cfg" / "Halcyra").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode. The folder did not exist before, so set
    // created it, open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto j = nlohmann::json::parse(hctest::readFile(UserDefaults::file()));
    EXPECT_EQ(j, (nlohmann::json{{"serverURL", "http://127.0.0.1:8080"},
                                 {"HCMountPoint", "/media/me/Halcyra"}}));

    // Setting nullopt removes this key and leaves the others in the file.
    UserDefaults::set("serverURL", std::nullopt);
    EXPECT_EQ(UserDefaults::string("serverURL"), std::nullopt);
    EXPECT_EQ(UserDefaults::string("HCMountPoint"), "/media/me/Halcyra");
    // No temporary files are left beside the file.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir / "cfg" / "Halcyra"), fs::directory_iterator()),
        1);
}

TEST(UserDefaults, OnlyStringsInAnObjectCount) {
    hctest::TempDir dir;
    hctest::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
    // The text is planted directly here, without a set call that would create the folder first.
    fs::create_directories(dir / "Halcyra");
    struct Case {
        std::string file;
        std::optional<std::string> want;
    } cases[] = {
        {R"({"serverURL": "https://a.example"})", "https://a.example"},
        {R"({"serverURL": 42})", std::nullopt},
        {R"({"serverURL": null})", std::nullopt},
        {R"(["serverURL"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        hctest::writeFile(UserDefaults::file(), c.file);
        EXPECT_EQ(UserDefaults::string("serverURL"), c.want) << c.file;
    }
    // A broken file is replaced by one that holds the new key.
    UserDefaults::set("serverURL", "https://b.example");
    EXPECT_EQ(UserDefaults::string("serverURL"), "https://b.example");
}

TEST(UserDefaults, AnUnwritableFolderThrows) {
    hctest::TempDir dir;
    hctest::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "cfg").string());
    // A file where the folder should be (tests run as root, so no chmod trick).
    hctest::writeFile(dir / "cfg", "");
    EXPECT_THROW(UserDefaults::set("serverURL", "x"), hc::Error);
    // The same obstacle makes a read answer nullopt, not throw.
    EXPECT_EQ(UserDefaults::string("serverURL"), std::nullopt);
}
