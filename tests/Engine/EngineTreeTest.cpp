// Edits of the remote tree against the development service: what each one
// sends (seen in the service's answer and the other device's feed), numbered
// names on conflicts, the trash and restores.

#include <gtest/gtest.h>

#include <thread>

#include "EngineTestSupport.h"
#include "Support/UUID.h"
#include "common/APIErrorOf.h"

using namespace hc;
using enginetest::Drive;
using enginetest::TestAccount;

namespace {

class EngineTree : public enginetest::ServiceSuite {
  protected:
    void SetUp() override {
        account = enginetest::newAccount(baseURL());
        drive = std::make_unique<Drive>(account.session(baseURL()));
        drive->engine->sync();
    }
    Engine& engine() { return *drive->engine; }
    DriveMirror& mirror() { return *drive->mirror; }

    // The node as the service holds it now.
    RemoteNode onServer(const std::string& id) {
        auto client = account.client(baseURL());
        for (RemoteNode& n : client->changes(0, 5000).nodes)
            if (n.id == id) return n;
        ADD_FAILURE() << "no node " << id;
        return {};
    }
    std::string serverName(const std::string& id) {
        return account.ring().decryptName(onServer(id).nameEnc);
    }

    // Folders named `name`, "name 2", ... "name 50" in `parentId`.
    void takeNames(const std::string& parentId, const std::string& name) {
        std::vector<std::string> names;
        for (int n = 1; n <= Engine::maxNameAttempts; ++n)
            names.push_back(Engine::numbered(name, n));
        enginetest::createFolders(*account.client(baseURL()), account.ring(), parentId, names);
    }

    TestAccount account;
    std::unique_ptr<Drive> drive;
};

// Waits for the clock to move on, so that two deletions never share a time.
void nextMillisecond() {
    const int64_t now = Clock::nowMs();
    while (Clock::nowMs() == now) std::this_thread::yield();
}

using hctest::apiErrorOf;

}  // namespace

TEST_F(EngineTree, CreateFolderWithAndWithoutAnId) {
    LocalNode made = engine().createFolder("root", "Music", std::nullopt, Clock::date(1234567));
    EXPECT_TRUE(isUUID(made.id));
    EXPECT_EQ(made.id, [&] {
        std::string lower = made.id;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }());
    EXPECT_EQ(made.mtime, 1234567);
    EXPECT_TRUE(made.isFolder);
    EXPECT_EQ(mirror().node(made.id), made);
    EXPECT_EQ(serverName(made.id), "Music");
    EXPECT_EQ(onServer(made.id).nameTag, account.ring().tag("root", "Music"));

    const std::string chosen = "0f1e2d3c-aaaa-4bbb-8ccc-123456789abc";
    LocalNode inside = engine().createFolder(made.id, "Live", chosen);
    EXPECT_EQ(inside.id, chosen);
    EXPECT_EQ(inside.parentId, made.id);
    EXPECT_EQ(onServer(chosen).nameTag, account.ring().tag(made.id, "Live"));
}

TEST_F(EngineTree, CreateAvoidingConflictsNumbersTheName) {
    engine().createFolder("root", "Photos");
    engine().createFolder("root", "Photos 2");
    EXPECT_EQ(engine().createFolderAvoidingConflicts("root", "Photos").name, "Photos 3");

    engine().createFolder("root", "notes.txt");
    EXPECT_EQ(engine().createFolderAvoidingConflicts("root", "notes.txt").name, "notes 2.txt");

    // Names match without regard to case: "NOTES.TXT" is taken too.
    EXPECT_EQ(engine().createFolderAvoidingConflicts("root", "NOTES.TXT").name, "NOTES 3.TXT");
}

TEST_F(EngineTree, CreateAvoidingConflictsGivesUpAfterFiftyNames) {
    LocalNode box = engine().createFolder("root", "Box");
    takeNames(box.id, "X");
    engine().sync();
    const int64_t before = mirror().childCount(box.id);

    APIError error = apiErrorOf([&] { engine().createFolderAvoidingConflicts(box.id, "X"); });
    EXPECT_TRUE(error.isConflict());
    engine().sync();
    EXPECT_EQ(mirror().childCount(box.id), before);
    EXPECT_FALSE(mirror().child(box.id, "X 51"));
}

TEST_F(EngineTree, OtherErrorsAreNotRetried) {
    // A parent the service doesn't know: 404 at once, no numbered names.
    APIError error =
        apiErrorOf([&] { engine().createFolderAvoidingConflicts("no-such-folder", "A"); });
    EXPECT_EQ(error.status, 404);
}

TEST_F(EngineTree, UnknownNodesFailBeforeAnyRequest) {
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::string id = "0123456789abcdef";
    const Case cases[] = {
        {"rename", [&] { engine().rename(id, "x"); }},
        {"move", [&] { engine().move(id, "root"); }},
        {"restoreAvoidingConflicts", [&] { engine().restoreAvoidingConflicts(id); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), EngineError::Kind::notFound);
            EXPECT_STREQ(e.what(), "That item no longer exists (01234567).");
        }
    }
}

TEST_F(EngineTree, RenameMoveAndModificationTime) {
    LocalNode a = engine().createFolder("root", "A");
    LocalNode b = engine().createFolder("root", "B");
    LocalNode doc = engine().createFolder(a.id, "Doc");

    LocalNode renamed = engine().rename(doc.id, "Letter");
    EXPECT_EQ(renamed.name, "Letter");
    EXPECT_EQ(onServer(doc.id).nameTag, account.ring().tag(a.id, "Letter"));

    // Without a new name the mirror's name goes along, tagged under the destination.
    LocalNode moved = engine().move(doc.id, b.id);
    EXPECT_EQ(moved.parentId, b.id);
    EXPECT_EQ(moved.name, "Letter");
    EXPECT_EQ(onServer(doc.id).nameTag, account.ring().tag(b.id, "Letter"));

    // A name taken at the destination: a conflict, unless replacing.
    LocalNode other = engine().createFolder(a.id, "Letter");
    EXPECT_TRUE(apiErrorOf([&] { engine().move(other.id, b.id); }).isConflict());
    LocalNode replaced = engine().move(other.id, b.id, std::string("Letter"), true);
    EXPECT_EQ(replaced.parentId, b.id);
    engine().sync();
    EXPECT_TRUE(mirror().node(doc.id)->deletedAt);

    LocalNode touched = engine().setModified(b.id, Clock::date(42000));
    EXPECT_EQ(touched.mtime, 42000);
    EXPECT_EQ(onServer(b.id).mtime, 42000);
}

TEST_F(EngineTree, TrashPurgeAndEmptyTrash) {
    LocalNode a = engine().createFolder("root", "A");
    LocalNode inner = engine().createFolder(a.id, "Inner");
    LocalNode b = engine().createFolder("root", "B");
    LocalNode c = engine().createFolder("root", "C");

    LocalNode trashed = engine().trash(a.id);
    EXPECT_TRUE(trashed.deletedAt);
    // The pull brought the subtree's change too.
    EXPECT_EQ(mirror().node(inner.id)->deletedAt, trashed.deletedAt);

    engine().purge(a.id);
    EXPECT_TRUE(mirror().node(a.id)->purged);
    EXPECT_TRUE(mirror().node(inner.id)->purged);

    engine().trash(b.id);
    nextMillisecond();
    engine().trash(c.id);
    EXPECT_EQ(mirror().trashRoots().size(), 2u);
    engine().emptyTrash();
    EXPECT_TRUE(mirror().trashRoots().empty());
    EXPECT_TRUE(mirror().node(b.id)->purged);
    EXPECT_TRUE(mirror().node(c.id)->purged);
    EXPECT_EQ(mirror().liveCount(), 0);

    // Nothing in the trash: only the pull.
    engine().emptyTrash();
}

TEST_F(EngineTree, EmptyTrashStopsAtTheFirstFailure) {
    LocalNode a = engine().createFolder("root", "A");
    LocalNode b = engine().createFolder("root", "B");
    LocalNode c = engine().createFolder("root", "C");
    engine().trash(a.id);
    nextMillisecond();
    engine().trash(b.id);
    nextMillisecond();
    engine().trash(c.id);
    // The service purges B behind this mirror's back: its purge now fails.
    account.client(baseURL())->purgeNode(b.id);
    auto roots = mirror().trashRoots();
    ASSERT_EQ(roots.size(), 3u);
    ASSERT_EQ(roots[1].id, b.id);

    EXPECT_EQ(apiErrorOf([&] { engine().emptyTrash(); }).status, 410);
    EXPECT_TRUE(onServer(c.id).purged);
    EXPECT_FALSE(onServer(a.id).purged);
    // No pull ran: the mirror still holds B and A as trashed, not purged.
    EXPECT_FALSE(mirror().node(b.id)->purged);
}

TEST_F(EngineTree, RestoreWhereItWasOrAtTheTop) {
    LocalNode a = engine().createFolder("root", "A");
    LocalNode doc = engine().createFolder(a.id, "Doc");

    // Its folder is alive: back in it.
    engine().trash(doc.id);
    LocalNode back = engine().restore(doc.id);
    EXPECT_EQ(back.parentId, a.id);
    EXPECT_FALSE(back.deletedAt);

    // Into a chosen folder, under a chosen name.
    engine().trash(doc.id);
    back = engine().restore(doc.id, "root", std::string("Top doc"));
    EXPECT_EQ(back.parentId, "root");
    EXPECT_EQ(back.name, "Top doc");
    EXPECT_EQ(onServer(doc.id).nameTag, account.ring().tag("root", "Top doc"));
    engine().move(doc.id, a.id, std::string("Doc"));

    // Its folder went to Recently Deleted after it: back at the top, own name.
    engine().trash(doc.id);
    nextMillisecond();
    engine().trash(a.id);
    back = engine().restore(doc.id);
    EXPECT_EQ(back.parentId, "root");
    EXPECT_EQ(back.name, "Doc");
    EXPECT_EQ(onServer(doc.id).parentId, "root");
}

TEST_F(EngineTree, RestoreCatchesUpWhenTheServerSaysTheFolderIsGone) {
    TestAccount other = enginetest::anotherDevice(baseURL(), account);
    Drive elsewhere(other.session(baseURL()));
    LocalNode a = engine().createFolder("root", "A");
    LocalNode doc = engine().createFolder(a.id, "Doc");
    engine().trash(doc.id);
    elsewhere.engine->sync();

    // This device's folder A goes away; the other one hasn't heard of it.
    nextMillisecond();
    engine().trash(a.id);
    LocalNode back = elsewhere.engine->restore(doc.id);
    EXPECT_EQ(back.parentId, "root");
    EXPECT_EQ(back.name, "Doc");
    EXPECT_TRUE(elsewhere.mirror->node(a.id)->deletedAt);
}

TEST_F(EngineTree, RestoreAvoidingConflictsNumbersTheName) {
    LocalNode doc = engine().createFolder("root", "Doc");
    engine().trash(doc.id);
    engine().createFolder("root", "Doc");
    engine().createFolder("root", "Doc 2");
    LocalNode back = engine().restoreAvoidingConflicts(doc.id);
    EXPECT_EQ(back.name, "Doc 3");
    EXPECT_EQ(back.parentId, "root");
    EXPECT_EQ(serverName(doc.id), "Doc 3");
}

TEST_F(EngineTree, RestoreAvoidingConflictsGivesUpAfterFiftyNames) {
    LocalNode box = engine().createFolder("root", "Box");
    LocalNode doc = engine().createFolder(box.id, "Y");
    engine().trash(doc.id);
    takeNames(box.id, "Y");
    EXPECT_TRUE(apiErrorOf([&] { engine().restoreAvoidingConflicts(doc.id); }).isConflict());
    EXPECT_TRUE(onServer(doc.id).deletedAt);
}
