/*
 * Exercises the credential stores: the one backed by the Secret Service, and the in-memory one
 * that code can put in its place. Secrets are addressed by a kind and a data folder, so tests work
 * on temporary folders of their own to stay apart in the one keyring. What needs another process
 * or a broken or locked keyring runs in a child: the parent starts this program again with a role
 * in the environment, SecretStoreChild.Read acts on it and prints lines that start with "> ", and
 * the parent compares those lines and then the exit code.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <iostream>

#include "Platform/CredentialStore.h"
#include "Session/ChildRole.h"
#include "common/TestSupport.h"

using hc::CredentialStore;
using hc::CredentialStoreError;
using hc::SecretServiceStore;
namespace fs = std::filesystem;

namespace {

// The Secret Service as the program would use it, never an injected store.
SecretServiceStore& secrets() {
    // Built on first use and then shared by the tests of this process; the child roles build a
    // store of their own.
    static SecretServiceStore store;
    return store;
}

}  // namespace

// Walks one folder through the life of a secret. A missing secret reads as nullopt rather than as
// an error, a second set replaces the first, and removing twice is allowed.
TEST(SecretServiceStore, StoresReplacesAndRemovesSecrets) {
    hctest::TempDir dir;
    auto& store = secrets();
    EXPECT_EQ(store.get("token", dir.path()), std::nullopt);

    store.set("token", dir.path(), "first");
    EXPECT_EQ(store.get("token", dir.path()), "first");
    store.set("token", dir.path(), "second");
    EXPECT_EQ(store.get("token", dir.path()), "second");

    // Any bytes survive, including NUL and bytes that are not UTF-8.
    const std::string bytes = std::string("a\0b\xff\xfe", 5);
    // The explicit length of five keeps the part after the NUL, so a store that treats secrets as
    // C strings would return just "a" here.
    store.set("journal", dir.path(), bytes);
    EXPECT_EQ(store.get("journal", dir.path()), bytes);
    EXPECT_EQ(store.get("token", dir.path()), "second");  // kinds are apart

    store.remove("token", dir.path());
    EXPECT_EQ(store.get("token", dir.path()), std::nullopt);
    EXPECT_NO_THROW(store.remove("token", dir.path()));  // already gone
    EXPECT_EQ(store.get("journal", dir.path()), bytes);
    store.remove("journal", dir.path());
    EXPECT_EQ(store.get("journal", dir.path()), std::nullopt);
}

TEST(SecretServiceStore, TwoDataFoldersNeverShareSecrets) {
    hctest::TempDir a, b;
    auto& store = secrets();
    store.set("token", a.path(), "token-of-a");
    // Read before b gets a secret of its own, so a lookup by kind alone would find token-of-a and
    // fail.
    EXPECT_EQ(store.get("token", b.path()), std::nullopt);
    store.set("token", b.path(), "token-of-b");
    EXPECT_EQ(store.get("token", a.path()), "token-of-a");
    EXPECT_EQ(store.get("token", b.path()), "token-of-b");
    // Removing from b must leave a alone, so the folder has to count in remove as well as in get
    // and set.
    store.remove("token", b.path());
    EXPECT_EQ(store.get("token", a.path()), "token-of-a");
    store.remove("token", a.path());
}

TEST(SecretServiceStore, OneFolderSpelledDifferentlyIsOneFolder) {
    hctest::TempDir dir;
    fs::create_directory(dir / "data");
    // The link gives the same folder a second path that only resolving the symlink can match;
    // tidying up the text of the path would not be enough.
    fs::create_directory_symlink(dir / "data", dir / "link");
    auto& store = secrets();
    store.set("token", dir / "data", "shared");
    for (const fs::path& spelling :
         {dir / "link", dir / "data/", dir.path() / "data" / ".." / "data"}) {
        EXPECT_EQ(store.get("token", spelling), "shared") << spelling;
    }
    // A relative spelling resolves against the working folder.
    fs::path cwd = fs::current_path();
    // The working folder belongs to the whole process, so it is put back right after the one read
    // that needs it.
    fs::current_path(dir.path());
    EXPECT_EQ(store.get("token", "data"), "shared");
    fs::current_path(cwd);
    // Stored under one spelling and removed under another: remove has to resolve the folder the
    // same way as set.
    store.remove("token", dir / "link");
    EXPECT_EQ(store.get("token", dir / "data"), std::nullopt);
}

// ---- Other processes -------------------------------------------------------------------

TEST(SecretStoreChild, Read) {
    auto role = sessiontest::childRole();
    // In a normal run of the whole program no role is set, and this test steps aside.
    if (!role) GTEST_SKIP() << "runs only as a child process";
    const char* folder = std::getenv("HC_TEST_FOLDER");
    try {
        SecretServiceStore store;
        if (*role == "read") {
            auto secret = store.get("token", folder);
            // The prefix lets childLines tell this line from gtest's own output, and the missing
            // secret is printed too, so the parent can expect "none" instead of silence.
            std::cout << "> " << (secret ? "secret " + *secret : std::string("none")) << std::endl;
        } else if (*role == "try-all") {
            // Every operation must fail with a clear error, never succeed quietly.
            for (int op = 0; op < 3; ++op) {
                // The try sits inside the loop so that a failing get does not keep set and remove
                // from being tried.
                try {
                    if (op == 0) store.get("token", folder);
                    if (op == 1) store.set("token", folder, "x");
                    if (op == 2) store.remove("token", folder);
                    std::cout << "> succeeded" << std::endl;
                } catch (const CredentialStoreError& e) {
                    std::cout << "> reason " << static_cast<int>(e.reason()) << " " << e.what()
                              << std::endl;
                }
            }
        } else if (*role == "lock") {
            // Inside a private keyring session: store, lock the keyring, try again.
            store.set("token", folder, "before-lock");
            // Proves that the keyring worked before the lock, so the errors that follow come from
            // the lock and not from a keyring that never ran.
            std::cout << "> stored " << *store.get("token", folder) << std::endl;
            GError* error = nullptr;
            SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
            SecretCollection* login = secret_collection_for_alias_sync(
                service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
            // The list only points to the collection. g_list_free below releases the list nodes,
            // and the collection needs its own unref.
            GList* objects = g_list_append(nullptr, login);
            // Returns how many objects were locked, which is why the parent expects "locked 1" for
            // the single collection.
            int locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
            std::cout << "> locked " << locked << std::endl;
            g_list_free(objects);
            g_object_unref(login);
            g_object_unref(service);
            for (int op = 0; op < 3; ++op) {
                try {
                    if (op == 0) store.get("token", folder);
                    if (op == 1) store.set("token", folder, "after-lock");
                    if (op == 2) store.remove("token", folder);
                    std::cout << "> succeeded" << std::endl;
                } catch (const CredentialStoreError& e) {
                    std::cout << "> reason " << static_cast<int>(e.reason()) << " " << e.what()
                              << std::endl;
                }
            }
        }
    } catch (const std::exception& e) {
        // Anything unexpected still becomes a "> " line, so it appears in the parent's comparison.
        std::cout << "> error " << e.what() << std::endl;
    }
}

TEST(SecretServiceStore, AnotherProcessOnTheSameFolderSeesTheSecret) {
    hctest::TempDir dir, other;
    secrets().set("token", dir.path(), "from-parent");
    auto child = sessiontest::spawnRole("SecretStoreChild.Read", "read",
                                        {"HC_TEST_FOLDER=" + dir.path().string()});
    // childLines reads until the child closes its output, so the wait that follows only has to
    // collect the exit code.
    EXPECT_EQ(sessiontest::childLines(child), std::vector<std::string>{"secret from-parent"});
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);

    // Same role and same kind with another folder: the secret must not be found although the
    // keyring is the same.
    auto stranger = sessiontest::spawnRole("SecretStoreChild.Read", "read",
                                           {"HC_TEST_FOLDER=" + other.path().string()});
    EXPECT_EQ(sessiontest::childLines(stranger), std::vector<std::string>{"none"});
    EXPECT_EQ(stranger.wait(std::chrono::seconds(10)), 0);
    secrets().remove("token", dir.path());
}

TEST(SecretServiceStore, NoSecretServiceIsAClearError) {
    hctest::TempDir dir;
    auto child =
        sessiontest::spawnRole("SecretStoreChild.Read", "try-all",
                               {"HC_TEST_FOLDER=" + dir.path().string(),
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()});
    // The child prints the reason as a number, so the expected line is built from the same enum
    // value, followed by the exact message.
    const std::string unavailable =
        "reason " + std::to_string(static_cast<int>(CredentialStoreError::Reason::unavailable)) +
        " The Secret Service is not available. Start the desktop's keyring (for example "
        "gnome-keyring) and try again.";
    // One line each for get, set and remove, in that order. A "succeeded" in any place fails the
    // comparison.
    EXPECT_EQ(sessiontest::childLines(child),
              (std::vector<std::string>{unavailable, unavailable, unavailable}));
    EXPECT_EQ(child.wait(std::chrono::seconds(10)), 0);
    // Nothing fell back to a file in the data folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SecretServiceStore, ALockedKeyringIsAClearErrorAndNeverPrompts) {
    // A private keyring session, so locking it disturbs no other test.
    hctest::TempDir dir;
    // spawnRole starts this program directly, but here a script has to start it, so the command,
    // filter and role are spelled out.
    hctest::ChildProcess child({"/bin/bash", HC_KEYRING_SCRIPT, hctest::selfExecutable(),
                                "--gtest_filter=SecretStoreChild.Read"},
                               {"HC_IN_KEYRING_SESSION=", "HC_SESSION_TEST_ROLE=lock",
                                "HC_TEST_FOLDER=" + dir.path().string()});
    const std::string locked =
        "reason " + std::to_string(static_cast<int>(CredentialStoreError::Reason::locked)) +
        " The login keyring is locked. Unlock it and try again.";
    EXPECT_EQ(sessiontest::childLines(child),
              (std::vector<std::string>{"stored before-lock", "locked 1", locked, locked, locked}));
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0);
}

// ---- Choosing the store ------------------------------------------------------------------

TEST(CredentialStore, CodeCanInjectAnInMemoryStore) {
    auto original = CredentialStore::shared();
    EXPECT_NE(dynamic_cast<SecretServiceStore*>(original.get()), nullptr);

    // Kept as its concrete type so the test can look into it and ask for its size.
    auto memory = std::make_shared<hc::MemoryCredentialStore>();
    auto previous = CredentialStore::setShared(memory);
    EXPECT_EQ(previous, original);
    EXPECT_EQ(CredentialStore::shared(), memory);

    hctest::TempDir a, b;
    CredentialStore::shared()->set("token", a.path(), "t");
    // The extra "." shows that the in-memory store treats spellings of a folder as one, like the
    // keyring does.
    EXPECT_EQ(memory->get("token", a.path() / "."), "t");
    EXPECT_EQ(memory->get("token", b.path()), std::nullopt);
    EXPECT_EQ(secrets().get("token", a.path()), std::nullopt);  // never reached the keyring
    memory->remove("token", a.path());
    EXPECT_EQ(memory->size(), 0u);

    // Setting null brings the Secret Service store back, which also leaves the default in place
    // for later tests.
    CredentialStore::setShared(nullptr);
    EXPECT_NE(dynamic_cast<SecretServiceStore*>(CredentialStore::shared().get()), nullptr);
}

TEST(CredentialStore, FolderKeyIsAbsoluteAndNormal) {
    hctest::TempDir dir;
    struct Case {
        fs::path in;
        fs::path out;
    } cases[] = {
        {dir.path(), fs::canonical(dir.path())},
        {dir / "x/", fs::canonical(dir.path()) / "x"},
        {dir / "x/../y/./z", fs::canonical(dir.path()) / "y" / "z"},
        {"/", "/"},
    };
    // The expected paths start from the canonical temporary folder, since that may itself lie
    // behind a symlink. x, y and z do not exist, so the key must also work for missing folders:
    // x/../y/./z becomes y/z, and x/ loses its slash.
    for (const auto& c : cases) EXPECT_EQ(CredentialStore::folderKey(c.in), c.out.string()) << c.in;
}
