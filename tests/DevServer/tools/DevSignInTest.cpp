// halcyra-dev-signin against the development service: the first device
// creates the keys, a second run over the same folder keeps its sign-in, a
// second folder unlocks with the kept recovery key; the secrets are found in
// the Secret Service, never in the folder's files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/CredentialStore.h"
#include "Session/SessionStore.h"
#include "Session/SettingsStore.h"
#include "Storage/HCPaths.h"
#include "common/DevAccount.h"
#include "common/DevServerProcess.h"
#include "common/StagedPrograms.h"
#include "common/TestSupport.h"
#include "common/ThrowAwayUsers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun signIn(const std::vector<std::string>& args) {
    std::vector<std::string> argv{hctest::buildPath("DevServer/tools/halcyra-dev-signin").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    hctest::ChildProcess child(argv);
    ToolRun run;
    run.output = child.readAll(60s);
    run.status = child.wait(10s).value_or(-1);
    return run;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class DevSignInTest : public ::testing::Test {
  protected:
    hctest::DevServerProcess server;
    hctest::TempDir dir;
    const std::string email = hctest::uniqueEmail("signin");
    // The development service's data folder, under which the key is kept.
    const fs::path keyPlace = dir / "service-data";
    std::optional<std::string> keptKey() {
        return hc::CredentialStore::shared()->get("developmentRecoveryKey " + email, keyPlace);
    }
};

TEST_F(DevSignInTest, FirstDeviceCreatesKeysAndASecondRunKeepsTheSignIn) {
    const fs::path home = dir / "home";
    ToolRun first =
        signIn({"--keep-recovery-key", keyPlace.string(), server.baseURL(), email, home.string()});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(contains(first.output, "Development recovery key: ")) << first.output;

    std::optional<hc::StoredSession> session = hc::SessionStore::loadFrom(home);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->email, email);
    EXPECT_EQ(session->serverURL, server.baseURL());
    ASSERT_TRUE(session->isUnlocked());
    ASSERT_FALSE(session->token.empty());
    // The secrets are in the keyring, not in the folder's session file.
    const std::string file = hctest::readFile(home / "session.json");
    EXPECT_FALSE(contains(file, session->token));
    EXPECT_FALSE(contains(file, *session->masterKey));
    // The kept recovery key is in the keyring, is the one printed, and no
    // file of the folders holds it.
    const std::optional<std::string> key = keptKey();
    ASSERT_TRUE(key);
    EXPECT_TRUE(contains(first.output, *key)) << first.output;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_FALSE(contains(hctest::readFile(entry.path()), *key)) << entry.path();
    }

    // The second run keeps the sign-in and sets the upload speed.
    ToolRun again = signIn({"--keep-recovery-key", keyPlace.string(), "--upload-speed", "fast",
                            server.baseURL(), email, home.string()});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(contains(again.output, "already signed in")) << again.output;
    hc::HCPaths::setSharedOverride(home);
    EXPECT_EQ(hc::SettingsStore::load().uploadSpeed, hc::DriveSettings::UploadSpeed::fast);
    hc::HCPaths::setSharedOverride(std::nullopt);
    EXPECT_EQ(hc::SessionStore::loadFrom(home), session);

    // Another folder for the same account unlocks with the kept key and ends
    // up with the same master key under a sign-in of its own.
    const fs::path other = dir / "other";
    ToolRun second =
        signIn({"--keep-recovery-key", keyPlace.string(), server.baseURL(), email, other.string()});
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_TRUE(contains(second.output, "Unlocked")) << second.output;
    std::optional<hc::StoredSession> otherSession = hc::SessionStore::loadFrom(other);
    ASSERT_TRUE(otherSession);
    EXPECT_EQ(otherSession->masterKey, session->masterKey);
    EXPECT_NE(otherSession->token, session->token);
    EXPECT_NE(otherSession->deviceId, session->deviceId);
}

TEST_F(DevSignInTest, AnAccountWithKeysNeedsItsRecoveryKey) {
    ASSERT_EQ(signIn({server.baseURL(), email, (dir / "first").string()}).status, 0);
    const fs::path wrongPlace = dir / "other-service-data";
    hc::CredentialStore::shared()->set("developmentRecoveryKey " + email, wrongPlace,
                                       "AAAA-BBBB-CCCC");
    struct Case {
        const char* name;
        std::vector<std::string> keyArgs;
    };
    const Case cases[] = {
        {"no kept key asked for", {}},
        {"no key kept", {"--keep-recovery-key", keyPlace.string()}},
        {"wrong key kept", {"--keep-recovery-key", wrongPlace.string()}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.keyArgs;
        const fs::path home = dir / ("later" + std::to_string(n++));
        args.insert(args.end(), {server.baseURL(), email, home.string()});
        EXPECT_EQ(signIn(args).status, 77);
        // Signed in but still locked, as the application would be.
        std::optional<hc::StoredSession> session = hc::SessionStore::loadFrom(home);
        ASSERT_TRUE(session);
        EXPECT_FALSE(session->isUnlocked());
    }
}

TEST(DevSignInRefusals, BadArgumentsAndAServiceWithoutCodes) {
    hctest::TempDir dir;
    hctest::DevServerProcess plain(hctest::DevServerOptions{.dev = false});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"too few arguments", {plain.baseURL(), "a@example.com"}, 64},
        {"unknown option", {"--verbose", plain.baseURL(), "a@example.com", dir.path()}, 64},
        {"empty e-mail", {plain.baseURL(), "", dir.path()}, 64},
        {"unknown upload speed",
         {"--upload-speed", "turbo", plain.baseURL(), "a@example.com", dir.path()},
         64},
        {"service without development codes", {plain.baseURL(), "a@example.com", dir.path()}, 69},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signIn(c.args).status, c.status);
    }
    EXPECT_FALSE(fs::exists(dir / "session.json"));
}


// A data folder that another user owns, or in a folder another user could
// change, is refused before anything is read from it or sent: its owner could
// have put a session there that names a server of theirs. The check alone
// (--check-data-folder, which the run command asks first) says the same.
TEST(DevSignInRefusals, ADataFolderAnotherUserCouldChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to a throw-away user";
    const uid_t other = 60221;
    hctest::TempDir dir;
    hctest::DevServerProcess server;
    auto make = [](const fs::path& folder, uid_t owner, int mode) {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    };
    make(dir / "theirs", other, 0777);
    make(dir / "open", other, 0777);
    make(dir / "loose", 0, 0777);
    // Its messages too: the tool writes them to standard error.
    const std::string tool = hctest::buildPath("DevServer/tools/halcyra-dev-signin").string();
    auto withErrors = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", tool});
        hctest::ChildProcess child(args);
        ToolRun run;
        run.output = child.readAll(60s);
        run.status = child.wait(10s).value_or(-1);
        return run;
    };
    struct Case {
        const char* what;
        fs::path folder;
        std::string problem;
    } cases[] = {
        {"a folder of another user", dir / "theirs", (dir / "theirs").string() +
                                                         " belongs to another user"},
        {"a new folder in a folder of another user", dir / "open" / "home",
         (dir / "open").string() + " belongs to another user"},
        {"a new folder in a folder everybody can write to", dir / "loose" / "home",
         "another user can write to " + (dir / "loose").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string refusal = "Halcyra won't use " + c.folder.string() +
                                    " as its data folder: " + c.problem + ".\n";
        ToolRun run = withErrors({server.baseURL(), hctest::uniqueEmail("theirs"), c.folder});
        EXPECT_EQ(run.status, 73);
        EXPECT_EQ(run.output, refusal);
        EXPECT_FALSE(fs::exists(c.folder / "session.json"));
        run = withErrors({"--check-data-folder", c.folder});
        EXPECT_EQ(run.status, 73);
        EXPECT_EQ(run.output, refusal);
    }
    // A folder of the user's own passes the check, which prints it and leaves
    // a missing one to the sign-in to make.
    ToolRun check = withErrors({"--check-data-folder", (dir / "mine" / "home").string()});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, (dir / "mine" / "home").string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "mine"));
}

// The check follows the path as the kernel does (a ".." after a link goes up
// from where the link led, a link inside a link's target is a link on the
// way) and judges the folders the path really passes through; a folder that
// only the user's own group, or group root, may write to lets nobody else
// in. It prints the folder it judged and changes nothing. The check runs as
// the throw-away user ann, beside bob, with groups of the test's own.
TEST(DevSignInRefusals, TheCheckJudgesTheFolderReallyUsedAndLetsTheUsersOwnGroupIn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as throw-away users";
    const uid_t ann = 60261, bob = 60262;
    const gid_t team = 60263, outsiders = 60264, unknown = 60265;
    hctest::ThrowAwayUsers users;
    users.addUser("ann", ann, ann);
    users.addUser("bob", bob, bob);
    users.addGroup("ann", ann);
    users.addGroup("bob", bob, {"ann"});  // bob's own group, which ann is let into
    users.addGroup("team", team, {"ann", "bob"});
    users.addGroup("outsiders", outsiders);

    hctest::TempDir dir;
    const fs::path base = dir.path();
    ::chmod(base.c_str(), 0755);
    auto make = [](const fs::path& folder, uid_t owner, gid_t group, mode_t mode) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    };
    auto link = [](const fs::path& target, const fs::path& at, uid_t owner) {
        fs::create_directory_symlink(target, at);
        ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
    };
    make(base / "ann", ann, ann, 0755);
    make(base / "ann" / "real", ann, ann, 0700);
    make(base / "ann" / "real" / "data", ann, ann, 0700);
    make(base / "ann" / "loose", ann, ann, 0777);
    make(base / "bob", bob, bob, 0755);
    make(base / "bob" / "shared", bob, bob, 0777);
    make(base / "bob" / "shared" / "box", bob, bob, 0777);
    make(base / "tmp", 0, 0, 01777);
    // ann's inbox: her own link into bob's shared folder.
    link(base / "bob" / "shared" / "box", base / "ann" / "inbox", ann);
    // bob's link to ann's folder, and ann's link that runs through it.
    link(base / "ann" / "real", base / "tmp" / "bobs-link", bob);
    link(base / "tmp" / "bobs-link" / "data", base / "ann" / "drive", ann);
    link("real", base / "ann" / "mine", ann);
    struct Group {
        const char* name;
        uid_t owner;
        gid_t group;
    } groups[] = {{"private", ann, ann},         {"root", 0, 0},
                  {"team", ann, team},           {"bobs", ann, bob},
                  {"outsiders", ann, outsiders}, {"unknown", ann, unknown}};
    for (const Group& g : groups) {
        make(base / "group" / g.name, g.owner, g.group, 0775);
        make(base / "group" / g.name / "data", ann, ann, 0700);
    }

    struct Case {
        const char* what;
        fs::path folder;
        std::string problem;  // empty: passes
        fs::path real;        // what it prints when it passes
    } cases[] = {
        {"up with .. from the user's link into another user's shared folder",
         base / "ann" / "inbox" / ".." / "hc2",
         (base / "bob").string() + " belongs to another user"},
        {"the user's link whose target runs through another user's link", base / "ann" / "drive",
         (base / "tmp" / "bobs-link").string() + " is a link that another user owns"},
        {"the user's own link to a folder of hers", base / "ann" / "mine" / "data", "",
         base / "ann" / "real" / "data"},
        {"below a folder that the user's private group may write to",
         base / "group" / "private" / "data", "", base / "group" / "private" / "data"},
        {"below root's folder that group root may write to", base / "group" / "root" / "data", "",
         base / "group" / "root" / "data"},
        {"below a folder of a group with another member", base / "group" / "team" / "data",
         "another user can write to " + (base / "group" / "team").string()},
        {"below a folder of another user's primary group", base / "group" / "bobs" / "data",
         "another user can write to " + (base / "group" / "bobs").string()},
        {"below a folder of a group the user isn't in", base / "group" / "outsiders" / "data",
         "another user can write to " + (base / "group" / "outsiders").string()},
        {"below a folder of a group the database doesn't know", base / "group" / "unknown" / "data",
         "another user can write to " + (base / "group" / "unknown").string()},
        {"the user's folder that others may write to", base / "ann" / "loose", "",
         base / "ann" / "loose"},
        {"a missing folder of the user's", base / "ann" / "new" / "home", "",
         base / "ann" / "new" / "home"},
    };
    hctest::StagedPrograms staged;
    const std::string tool = staged.stage(hctest::buildPath("DevServer/tools/halcyra-dev-signin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = users.asUser(ann, ann, staged.sanitizerEnvironment());
        argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", tool,
                                 "--check-data-folder", c.folder.string()});
        hctest::ChildProcess child(argv);
        const std::string output = child.readAll(60s);
        const int status = child.wait(10s).value_or(-1);
        if (c.problem.empty()) {
            EXPECT_EQ(status, 0) << output;
            EXPECT_EQ(output, c.real.string() + "\n");
            continue;
        }
        EXPECT_EQ(status, 73) << output;
        EXPECT_EQ(output, "Halcyra won't use " + c.folder.string() +
                              " as its data folder: " + c.problem + ".\n");
    }
    // Nothing was made or changed, wherever the path led.
    EXPECT_EQ(hctest::modeOf(base / "ann" / "loose"), 0777u);
    for (const fs::path& made :
         {base / "ann" / "new", base / "ann" / "hc2", base / "bob" / "shared" / "hc2"})
        EXPECT_FALSE(fs::exists(made)) << made;
}

}  // namespace
