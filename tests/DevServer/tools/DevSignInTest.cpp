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
#include "common/TestSupport.h"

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
    // A folder of the user's own passes the check, and a missing one is made
    // owner-only.
    ToolRun check = withErrors({"--check-data-folder", (dir / "mine" / "home").string()});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "");
    struct stat st {};
    ASSERT_EQ(stat((dir / "mine" / "home").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
