// Finding nodes and making folders by path, against the development service
// (and the test's own feed for a service that has no top folder).

#include <gtest/gtest.h>

#include "EngineTestSupport.h"

using namespace hc;
using enginetest::Drive;
using enginetest::TestAccount;

namespace {

class EnginePaths : public enginetest::ServiceSuite {
  protected:
    void SetUp() override {
        account = enginetest::newAccount(baseURL());
        drive = std::make_unique<Drive>(account.session(baseURL()));
    }
    Engine& engine() { return *drive->engine; }
    DriveMirror& mirror() { return *drive->mirror; }

    TestAccount account;
    std::unique_ptr<Drive> drive;
};

}  // namespace

TEST_F(EnginePaths, NodeAtPath) {
    // Before the first pull there is no root, so no path leads anywhere.
    for (const char* path : {"", "/", "Photos"}) EXPECT_FALSE(engine().nodeAtPath(path)) << path;

    engine().sync();
    LocalNode photos = engine().createFolder("root", "Photos");
    LocalNode year = engine().createFolder(photos.id, "2024");
    LocalNode cafe = engine().createFolder(year.id, "Caf\xC3\xA9");  // precomposed é

    struct Case {
        const char* path;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"", "root"},
        {"/", "root"},
        {"//", "root"},
        {"Photos", photos.id},
        {"photos", photos.id},
        {"PHOTOS/2024", year.id},
        {"/Photos//2024/", year.id},
        {"Photos/2024/cafe\xCC\x81", cafe.id},  // decomposed é, other case
        {"Photos/2025", std::nullopt},
        {"Nothing/2024", std::nullopt},
    };
    for (const Case& c : cases) {
        auto node = engine().nodeAtPath(c.path);
        EXPECT_EQ(node ? std::optional(node->id) : std::nullopt, c.id) << c.path;
    }
    // A trashed folder is not found by its path.
    engine().trash(year.id);
    EXPECT_FALSE(engine().nodeAtPath("Photos/2024"));
}

TEST_F(EnginePaths, EnsureFolderSyncsFirstAndMakesWhatIsMissing) {
    auto client = account.client(baseURL());
    const KeyRing ring = account.ring();
    RemoteNode a =
        client->createFolder(std::nullopt, "root", ring.encryptName("A"), ring.tag("root", "A"), 1);

    // A fresh mirror: the first pull brings the root and A.
    LocalNode c = engine().ensureFolder("A/B/C");
    EXPECT_TRUE(c.isFolder);
    EXPECT_EQ(c.name, "C");
    LocalNode b = *mirror().node(*c.parentId);
    EXPECT_EQ(b.name, "B");
    EXPECT_EQ(b.parentId, a.id);
    EXPECT_EQ(engine().nodeAtPath("a/b/c")->id, c.id);

    // Once there, the same path gives the same folders and makes nothing.
    const int64_t count = mirror().liveCount();
    EXPECT_EQ(engine().ensureFolder("/A//B/C/").id, c.id);
    EXPECT_EQ(engine().ensureFolder("").id, "root");
    EXPECT_EQ(mirror().liveCount(), count);
}

TEST_F(EnginePaths, EnsureFolderTakesTheFolderAnotherDeviceMade) {
    engine().sync();
    LocalNode a = engine().ensureFolder("A");
    auto client = account.client(baseURL());
    const KeyRing ring = account.ring();
    RemoteNode made = client->createFolder(std::nullopt, a.id, ring.encryptName("Shared"),
                                           ring.tag(a.id, "Shared"), 1);
    ASSERT_FALSE(mirror().child(a.id, "Shared"));

    LocalNode found = engine().ensureFolder("A/Shared");
    EXPECT_EQ(found.id, made.id);
    EXPECT_EQ(mirror().childCount(a.id), 1);
}

TEST_F(EnginePaths, FileInTheWayIsAnErrorNeverTheFolder) {
    engine().sync();
    LocalNode a = engine().ensureFolder("A");
    auto client = account.client(baseURL());
    const KeyRing ring = account.ring();
    RemoteNode known = enginetest::uploadEmptyFile(*client, ring, a.id, "Known");
    engine().sync();
    // This one arrives after the last pull: the conflict brings it in.
    RemoteNode unseen = enginetest::uploadEmptyFile(*client, ring, a.id, "Unseen");

    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"A/Known", "Known"},
        {"A/known/Deeper", "Known"},
        {"A/Unseen", "Unseen"},
        {"A/Unseen/Deeper", "Unseen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            LocalNode node = engine().ensureFolder(c.path);
            ADD_FAILURE() << "answered " << node.name << " (folder: " << node.isFolder << ")";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Kind::unsupported);
            EXPECT_EQ(e.what(), Engine::fileInTheWayText(c.name));
        }
    }
    // Nothing was made in A besides the two files.
    EXPECT_EQ(mirror().childCount(a.id), 2);
    EXPECT_EQ(mirror().child(a.id, "Unseen")->id, unseen.id);
    EXPECT_FALSE(mirror().child(a.id, "Known")->isFolder);

    // Once the file has gone, the folder can be made there.
    engine().trash(known.id);
    LocalNode folder = engine().ensureFolder("A/Known");
    EXPECT_TRUE(folder.isFolder);
    EXPECT_NE(folder.id, known.id);
}

TEST(EnginePathsOffline, EnsureFolderWithoutARootAfterASync) {
    const std::string masterKey = enginetest::newMasterKey();
    enginetest::FeedServer feed([](int, const enginetest::FeedServer::Request&) {
        return enginetest::FeedServer::Answer{200, enginetest::FeedServer::page({}, 0, false)};
    });
    hctest::TempDir dir;
    Engine engine(enginetest::offlineSession(feed.baseURL(), "me", masterKey),
                  std::make_shared<DriveMirror>(dir / "drive.sqlite"));
    try {
        engine.ensureFolder("A");
        FAIL() << "no error";
    } catch (const NetworkError& e) {
        EXPECT_STREQ(e.what(), "Halcyra is still reading your file list. Try again in a moment.");
    }
    EXPECT_EQ(feed.requests().size(), 1u);
}
