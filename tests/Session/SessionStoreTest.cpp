/*
 * Tests how a sign-in is split between session.json, which holds the plain fields, and the
 * credential store, which holds the token and master key under the data folder's key. The fixture
 * points HCPaths at a fresh folder, and the tests then look at three sides of save, load and
 * clear: the file itself, the secrets read straight from the keyring, and the notifications
 * counted by a NotifyProbe. Failing writes are provoked with a folder in the file's place or with
 * a FaultyFileSystem, and the earlier sign-in must survive them. Child processes show what another
 * process sees.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "Platform/CredentialStore.h"
#include "Platform/FaultyFileSystem.h"
#include "Platform/HCNotify.h"
#include "Platform/UserDefaults.h"
#include "Session/ChildRole.h"
#include "Session/NotifyProbe.h"
#include "Session/SessionStore.h"
#include "Storage/HCPaths.h"
#include "common/TestSupport.h"

using hc::SessionStore;
using hc::StoredSession;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Only the two secrets vary between tests; the other fields keep the same values so that files and
// child output can be compared exactly. A masterKey of nullopt makes a locked session.
StoredSession sampleSession(std::string token, std::optional<std::string> masterKey) {
    return StoredSession{"http://127.0.0.1:8080", std::move(token), "acct-1",
                         "me@example.com",        "dev-1",          "Work laptop",
                         std::move(masterKey),    1'700'000'000'123};
}

// The Secret Service itself, to check what the store really holds.
hc::SecretServiceStore& keyring() {
    static hc::SecretServiceStore store;
    return store;
}

// Reads the file wherever HCPaths points at that moment. Text that is not JSON throws, which fails
// the calling test.
json fileJSON() {
    return json::parse(hctest::readFile(hc::HCPaths::sessionFile()));
}

// Each test gets its own data folder, so its secrets are its own too.
class SessionStoreTest : public ::testing::Test {
  protected:
    // Declared first because data and file are computed from it. The data folder itself is not
    // created here, so a test that writes the file by hand has to create it, while save must
    // manage without it.
    hctest::TempDir dir;
    fs::path data = dir / "data";
    fs::path file = data / "session.json";

    // An override rather than HC_HOME: other threads (notification delivery)
    // are already running.
    void SetUp() override { hc::HCPaths::setSharedOverride(data); }
    // clear has to run while the override is still set; afterwards it would act on another data
    // folder and leave this test's secrets in the keyring.
    void TearDown() override {
        SessionStore::clear();
        hc::HCPaths::setSharedOverride(std::nullopt);
    }

    // Goes around SessionStore, so a test can tell what is really in the keyring from what load
    // reports.
    std::optional<std::string> secret(const char* kind) { return keyring().get(kind, data); }
};

}  // namespace

TEST_F(SessionStoreTest, SaveKeepsTheSecretsOutOfTheOwnerOnlyFile) {
    // Made before the save, since the probe starts its count from zero once earlier posts have
    // arrived.
    sessiontest::NotifyProbe posts(hc::HCNotify::session);
    auto s = sampleSession("tok-1", "bWFzdGVy");
    SessionStore::save(s);

    EXPECT_EQ(posts.settledCount(), 1);
    // Compares the whole object, so any additional key in the file, a secret included, fails the
    // test.
    EXPECT_EQ(fileJSON(), (json{{"serverURL", s.serverURL},
                                {"accountId", "acct-1"},
                                {"email", "me@example.com"},
                                {"deviceId", "dev-1"},
                                {"deviceName", "Work laptop"},
                                {"signedInAt", 1'700'000'000'123}}));
    // Searches the raw text as well, which does not depend on the key a token might be stored
    // under.
    EXPECT_EQ(hctest::readFile(file).find("tok-1"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(secret(SessionStore::tokenKind), "tok-1");
    EXPECT_EQ(secret(SessionStore::masterKeyKind), "bWFzdGVy");
    auto loaded = SessionStore::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, s);
    EXPECT_TRUE(loaded->isUnlocked());
}

// The child side of the tests below. It finds its data folder through HC_HOME, because the
// parent's override exists only in the parent's memory.
TEST(SessionChild, Load) {
    auto role = sessiontest::childRole();
    if (!role) GTEST_SKIP() << "runs only as a child process";
    // Prints both outcomes side by side: load answers none when the store fails, while loadChecked
    // passes the error on.
    if (*role == "checked") {
        // Both readings of a session whose secrets can't be had.
        std::cout << "> load " << (SessionStore::load() ? "session" : "none") << std::endl;
        try {
            auto checked = SessionStore::loadChecked();
            std::cout << "> checked " << (checked ? "session" : "none") << std::endl;
        } catch (const hc::CredentialStoreError& e) {
            std::cout << "> checked reason " << static_cast<int>(e.reason()) << " " << e.what()
                      << std::endl;
        }
        return;
    }
    auto s = SessionStore::load();
    if (!s) {
        std::cout << "> none" << std::endl;
        return;
    }
    // Puts the fields on one line, so the parent can check the whole session with a single
    // comparison. A locked session shows a marker in place of the key.
    std::cout << "> " << s->serverURL << " " << s->token << " " << s->accountId << " " << s->email
              << " " << s->deviceId << " " << s->deviceName << " "
              << s->masterKey.value_or("(locked)") << " " << s->signedInAt << std::endl;
}

TEST_F(SessionStoreTest, AnotherProcessLoadsTheSessionThroughTheKeyring) {
    SessionStore::save(sampleSession("tok-shared", "a2V5"));
    auto child = sessiontest::spawnRole("SessionChild.Load", "load", {"HC_HOME=" + data.string()});
    EXPECT_EQ(sessiontest::childLines(child),
              std::vector<std::string>{"http://127.0.0.1:8080 tok-shared acct-1 me@example.com "
                                       "dev-1 Work laptop a2V5 1700000000123"});
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);

    // The same file in another data folder finds no secrets there.
    fs::create_directories(dir / "other");
    // Copies the plain fields only. The secrets stay under the first folder's key, so the copied
    // file has no token and loads as no session.
    fs::copy_file(file, dir / "other" / "session.json");
    auto stranger = sessiontest::spawnRole("SessionChild.Load", "load",
                                           {"HC_HOME=" + (dir / "other").string()});
    EXPECT_EQ(sessiontest::childLines(stranger), std::vector<std::string>{"none"});
    EXPECT_EQ(stranger.wait(std::chrono::seconds(10)), 0);
}

TEST_F(SessionStoreTest, AnUnreachableStoreLooksSignedOutOnlyToThePlainLoad) {
    SessionStore::save(sampleSession("tok-hidden", "a2V5"));
    // The bus address names a socket that does not exist, so the child has a good file but cannot
    // reach the keyring.
    auto child =
        sessiontest::spawnRole("SessionChild.Load", "checked",
                               {"HC_HOME=" + data.string(),
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()});
    EXPECT_EQ(
        sessiontest::childLines(child),
        (std::vector<std::string>{
            "load none",
            "checked reason " +
                std::to_string(static_cast<int>(hc::CredentialStoreError::Reason::unavailable)) +
                " The Secret Service is not available. Start the desktop's keyring (for "
                "example gnome-keyring) and try again."}));
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);

    // With the store reachable both read the session.
    auto reachable =
        sessiontest::spawnRole("SessionChild.Load", "checked", {"HC_HOME=" + data.string()});
    EXPECT_EQ(sessiontest::childLines(reachable),
              (std::vector<std::string>{"load session", "checked session"}));
    EXPECT_EQ(reachable.wait(std::chrono::seconds(10)), 0);
}

TEST_F(SessionStoreTest, ClearRemovesFileAndSecretsAndAlwaysPosts) {
    sessiontest::NotifyProbe posts(hc::HCNotify::session);
    SessionStore::save(sampleSession("tok-2", "a2V5"));
    // Counted here already, so that the 2 after the clear can only come from one more post.
    EXPECT_EQ(posts.settledCount(), 1);
    SessionStore::clear();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(secret(SessionStore::tokenKind), std::nullopt);
    EXPECT_EQ(secret(SessionStore::masterKeyKind), std::nullopt);
    EXPECT_EQ(SessionStore::load(), std::nullopt);
    EXPECT_EQ(posts.settledCount(), 2);

    SessionStore::clear();  // nothing left to remove: still posts
    EXPECT_EQ(posts.settledCount(), 3);
}

TEST_F(SessionStoreTest, ALegacyFileWithSecretsLoadsAndTheNextSaveMovesThemOut) {
    fs::create_directories(data);
    // Starts from a session without secrets and adds them by hand, giving the layout with both
    // secrets inside the file. The keyring holds nothing for this folder, so load has to take them
    // from there.
    json legacy = sampleSession("", std::nullopt);
    legacy["token"] = "legacy-token";
    legacy["masterKey"] = "bGVnYWN5";
    hctest::writeFile(file, legacy.dump());

    auto loaded = SessionStore::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->token, "legacy-token");
    EXPECT_EQ(loaded->masterKey, "bGVnYWN5");

    // Saving what was loaded is all it takes to move the secrets: the file is rewritten without
    // them and the keyring receives them.
    SessionStore::save(*loaded);
    json after = fileJSON();
    EXPECT_FALSE(after.contains("token"));
    EXPECT_FALSE(after.contains("masterKey"));
    EXPECT_EQ(hctest::readFile(file).find("legacy-token"), std::string::npos);
    EXPECT_EQ(secret(SessionStore::tokenKind), "legacy-token");
    // The move must not change the session: it compares equal to the one read from the old layout.
    EXPECT_EQ(SessionStore::load(), loaded);
}

TEST_F(SessionStoreTest, TheKeyringWinsOverSecretsLeftInTheFile) {
    SessionStore::save(sampleSession("keyring-token", "a2V5"));
    // Adds different secrets to a file whose real ones are in the keyring. If the file won, an old
    // token would replace the current one.
    json j = fileJSON();
    j["token"] = "stale-token";
    j["masterKey"] = "c3RhbGU";
    hctest::writeFile(file, j.dump());
    auto loaded = SessionStore::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->token, "keyring-token");
    EXPECT_EQ(loaded->masterKey, "a2V5");
}

TEST_F(SessionStoreTest, WhatTheFileMustHoldToLoad) {
    SessionStore::save(sampleSession("tok-3", std::nullopt));  // token in the keyring
    // The cases below are this file with one thing changed, so a refusal can be traced to that
    // change.
    const json good = fileJSON();
    // Works on a copy, so no case sees the change of another; a key that is missing is added.
    auto with = [&](const char* key, json value) {
        json j = good;
        j[key] = std::move(value);
        return j.dump();
    };
    auto without = [&](const char* key) {
        json j = good;
        j.erase(key);
        return j.dump();
    };
    // Unknown keys are ignored and a null masterKey counts as absent, but required fields must be
    // there with the right type. 5.0 is refused even though its value is whole, since JSON parsing
    // keeps it as a floating-point number.
    struct Case {
        std::string name;
        std::string file;
        bool loads;
    } cases[] = {
        {"as saved", good.dump(), true},
        {"extra key", with("theme", "dark"), true},
        {"masterKey null", with("masterKey", nullptr), true},
        {"no signedInAt", without("signedInAt"), false},
        {"no email", without("email"), false},
        {"deviceId number", with("deviceId", 7), false},
        {"serverURL null", with("serverURL", nullptr), false},
        {"time as float", with("signedInAt", 5.0), false},
        {"time as text", with("signedInAt", "1"), false},
        {"masterKey number", with("masterKey", 1), false},
        {"array", "[]", false},
        {"not JSON", "{\"serverURL\":", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        // Replaces only the file. The token stays in the keyring for the whole loop, so a case
        // that fails to load does so because of the file.
        hctest::writeFile(file, c.file);
        auto loaded = SessionStore::load();
        EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
        if (loaded) {
            EXPECT_EQ(loaded->token, "tok-3") << c.name;
            // No master key was saved, so neither the extra key nor the null may make the session
            // look unlocked.
            EXPECT_FALSE(loaded->isUnlocked()) << c.name;
        }
    }
}

TEST_F(SessionStoreTest, NoTokenAnywhereIsNoSession) {
    fs::create_directories(data);
    // The file is complete except for a token, and nothing was saved to the keyring, so load has
    // no place to take one from.
    hctest::writeFile(file, json(sampleSession("", std::nullopt)).dump());
    EXPECT_EQ(SessionStore::load(), std::nullopt);
    EXPECT_EQ(secret(SessionStore::tokenKind), std::nullopt);
}

TEST_F(SessionStoreTest, SavingALockedSessionDropsAnEarlierMasterKey) {
    SessionStore::save(sampleSession("tok-4", "a2V5"));
    // The second save has no master key, and that must remove the stored one. Otherwise the next
    // load would pair the locked session with the old key and report it unlocked.
    SessionStore::save(sampleSession("tok-4", std::nullopt));
    EXPECT_EQ(secret(SessionStore::masterKeyKind), std::nullopt);
    auto loaded = SessionStore::load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->isUnlocked());
}

TEST_F(SessionStoreTest, AFailedWritePutsThePreviousSecretsBackAndPostsNothing) {
    sessiontest::NotifyProbe posts(hc::HCNotify::session);
    // Secrets of an earlier sign-in are in the store.
    SessionStore::save(sampleSession("old-token", "b2xk"));
    EXPECT_EQ(posts.settledCount(), 1);
    // A folder where the file must go makes the write fail.
    fs::remove(file);
    fs::create_directory(file);

    // This session differs in both secrets: a new token and no master key. Putting things back
    // therefore means restoring an overwritten secret and a removed one.
    EXPECT_THROW(SessionStore::save(sampleSession("new-token", std::nullopt)), hc::Error);
    // Still the one post of the first save; a failed save must not tell listeners that the session
    // changed.
    EXPECT_EQ(posts.settledCount(), 1);
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(secret(SessionStore::tokenKind), "old-token");
    EXPECT_EQ(secret(SessionStore::masterKeyKind), "b2xk");
}

// A full disk or an I/O error at any step of writing the file, and a crash
// right after: the previous sign-in loads whole, secrets included.
TEST_F(SessionStoreTest, AFullDiskOrACrashNeverLeavesATornSession) {
    struct Case {
        const char* what;
        hc::FileFault fault;
        hc::ErrorKind kind;
    };
    // Each fault hits a different step of replacing the file, and its errno must come out as the
    // matching kind: ENOSPC as noSpace, EIO as io.
    const Case cases[] = {
        {"no room for the temporary file", {hc::FileOp::open, ENOSPC}, hc::ErrorKind::noSpace},
        {"disk full halfway through",
         {hc::FileOp::write, ENOSPC, "", 0, 1, /*shortWrite=*/true},
         hc::ErrorKind::noSpace},
        {"sync fails", {hc::FileOp::fsync, EIO}, hc::ErrorKind::io},
        {"rename fails", {hc::FileOp::rename, EIO}, hc::ErrorKind::io},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hc::FaultyFileSystem files;
        // Declared after files, so it is destroyed first and the faulty file system outlives its
        // installation.
        hc::ScopedFileSystem installed(files);
        // Runs before the fault is injected: this save must succeed, as it is the sign-in that has
        // to survive.
        SessionStore::save(sampleSession("old-token", "b2xk"));
        files.inject(c.fault);
        try {
            SessionStore::save(sampleSession("new-token", std::nullopt));
            // Reached only when save returned normally; without it a swallowed error would go
            // unnoticed.
            ADD_FAILURE() << "the failed write was not reported";
        } catch (const hc::Error& e) {
            EXPECT_EQ(e.errorKind(), c.kind);
        }
        // The same checks run twice, first as the running program sees the folder and then after a
        // simulated crash, where data that was never synced could be missing.
        for (bool crashed : {false, true}) {
            if (crashed) files.crash();
            std::optional<StoredSession> loaded = SessionStore::load();
            ASSERT_TRUE(loaded) << "crashed: " << crashed;
            EXPECT_EQ(loaded->token, "old-token");
            EXPECT_EQ(loaded->masterKey, "b2xk");
            EXPECT_EQ(fileJSON()["accountId"], "acct-1");
        }
        // Lists the folder after both rounds; a temporary file left by the failed save would
        // appear as a second name.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(data)) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"session.json"}) << "no temporary file left";
    }

    // A save that returned is there after a crash.
    hc::FaultyFileSystem files;
    hc::ScopedFileSystem installed(files);
    SessionStore::save(sampleSession("kept-token", "a2VwdA"));
    // Nothing happens between the return of save and the crash, so save itself has to make the
    // data durable before it returns.
    files.crash();
    ASSERT_TRUE(SessionStore::load());
    EXPECT_EQ(SessionStore::load()->token, "kept-token");
}

TEST_F(SessionStoreTest, AFailedFirstWriteLeavesNoSecretsBehind) {
    // Creates the data folder and, inside it, a folder named session.json that makes the write
    // fail. With no earlier sign-in, restoring the previous state means removing the new secrets.
    fs::create_directories(file);
    EXPECT_THROW(SessionStore::save(sampleSession("first-token", "Zmlyc3Q")), hc::Error);
    EXPECT_EQ(secret(SessionStore::tokenKind), std::nullopt);
    EXPECT_EQ(secret(SessionStore::masterKeyKind), std::nullopt);
}

TEST_F(SessionStoreTest, AnInjectedStoreKeepsTheKeyringOutOfIt) {
    auto memory = std::make_shared<hc::MemoryCredentialStore>();
    auto previous = hc::CredentialStore::setShared(memory);
    auto s = sampleSession("mem-token", "bWVt");
    SessionStore::save(s);
    EXPECT_EQ(memory->get(SessionStore::tokenKind, data), "mem-token");
    // secret asks the real keyring, which must not have received the token while the in-memory
    // store was in use.
    EXPECT_EQ(secret(SessionStore::tokenKind), std::nullopt);
    EXPECT_EQ(SessionStore::load(), s);
    SessionStore::clear();
    EXPECT_EQ(memory->size(), 0u);
    // Put back before TearDown, whose clear then works on the store the other tests use.
    hc::CredentialStore::setShared(previous);
}

TEST(SessionStoreServer, DefaultServerPrefersEnvironmentThenUserDefaultThenBuild) {
    hctest::TempDir dir;
    // Sends the user defaults written below to a temporary folder instead of the configuration of
    // whoever runs the tests.
    hctest::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    const std::string builtIn = SessionStore::productionServer();
    EXPECT_EQ(builtIn, HC_PRODUCTION_SERVER);
    EXPECT_EQ(builtIn.rfind("https://", 0), 0u);

    // The last row separates unset from empty: an HC_SERVER that is set to an empty string still
    // wins over the user default, and the result is empty.
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> userDefault;
        std::string want;
    } cases[] = {
        {std::nullopt, std::nullopt, builtIn},
        {std::nullopt, "http://127.0.0.1:9000", "http://127.0.0.1:9000"},
        {"http://127.0.0.1:7000", "http://127.0.0.1:9000", "http://127.0.0.1:7000"},
        {"", "http://127.0.0.1:9000", ""},
    };
    for (const auto& c : cases) {
        hctest::ScopedEnv server("HC_SERVER", c.env);
        // Both sources are set anew for each row, so a user default from the row before cannot
        // leak into the next.
        hc::UserDefaults::set(hc::UserDefaults::serverURLKey, c.userDefault);
        EXPECT_EQ(SessionStore::defaultServer(), c.want)
            << c.env.value_or("(unset)") << " / " << c.userDefault.value_or("(unset)");
    }
}
