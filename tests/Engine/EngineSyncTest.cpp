// The pull against the development service: two data folders signed in to
// one account follow each other's edits, a feed of thousands of nodes is
// paged through, and two processes pulling into one mirror at once leave it
// consistent.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "ContentService.h"
#include "EngineTestSupport.h"
#include "SealedFiles.h"
#include "Storage/SQLiteDB.h"
#include "common/ServiceDatabase.h"

using namespace hc;
using namespace std::chrono_literals;
using enginetest::Drive;
using enginetest::TestAccount;

namespace {

class EngineSync : public enginetest::ServiceSuite {
  protected:
    // The row of `id` in both mirrors is the same state of the node.
    static void expectSame(const Drive& a, const Drive& b, const std::string& id) {
        auto x = a.mirror->node(id);
        auto y = b.mirror->node(id);
        ASSERT_TRUE(x) << id;
        ASSERT_TRUE(y) << id;
        EXPECT_EQ(*x, *y);
    }

    // Every node of the account's feed, at its newest state.
    static std::map<std::string, RemoteNode> serverTree(const APIClient& client, int64_t* last) {
        std::map<std::string, RemoteNode> nodes;
        int64_t cursor = 0;
        for (;;) {
            APIClient::Changes page = client.changes(cursor, 5000);
            for (RemoteNode& n : page.nodes) nodes[n.id] = std::move(n);
            cursor = std::max(cursor, page.cursor);
            if (!page.more) break;
        }
        if (last) *last = cursor;
        return nodes;
    }
};

}  // namespace

TEST_F(EngineSync, EditsInOneDataFolderReachTheOther) {
    TestAccount first = enginetest::newAccount(baseURL());
    TestAccount second = enginetest::anotherDevice(baseURL(), first);
    ASSERT_EQ(first.dev.accountId, second.dev.accountId);
    Drive a(first.session(baseURL()));
    Drive b(second.session(baseURL()));
    a.engine->sync();
    b.engine->sync();

    LocalNode plans = a.engine->createFolder("root", "Projects");
    b.engine->sync();
    EXPECT_EQ(b.mirror->node(plans.id)->name, "Projects");
    expectSame(a, b, plans.id);

    a.engine->rename(plans.id, "Plans");
    b.engine->sync();
    EXPECT_EQ(b.mirror->node(plans.id)->name, "Plans");
    expectSame(a, b, plans.id);

    LocalNode archive = a.engine->createFolder("root", "Archive");
    a.engine->move(plans.id, archive.id);
    b.engine->sync();
    EXPECT_EQ(b.mirror->node(plans.id)->parentId, archive.id);
    EXPECT_EQ(b.engine->nodeAtPath("archive/plans")->id, plans.id);
    expectSame(a, b, plans.id);

    LocalNode trashed = a.engine->trash(plans.id);
    EXPECT_TRUE(trashed.deletedAt);
    b.engine->sync();
    EXPECT_TRUE(b.mirror->node(plans.id)->deletedAt);
    EXPECT_FALSE(b.engine->nodeAtPath("Archive/Plans"));

    LocalNode restored = a.engine->restore(plans.id);
    EXPECT_FALSE(restored.deletedAt);
    EXPECT_EQ(restored.parentId, archive.id);
    b.engine->sync();
    expectSame(a, b, plans.id);
    EXPECT_EQ(b.engine->nodeAtPath("Archive/Plans")->id, plans.id);

    // Back under a numbered name when the old one was taken meanwhile.
    a.engine->trash(plans.id);
    LocalNode taken = a.engine->createFolder(archive.id, "Plans");
    restored = a.engine->restoreAvoidingConflicts(plans.id);
    EXPECT_EQ(restored.name, "Plans 2");
    EXPECT_EQ(restored.parentId, archive.id);
    b.engine->sync();
    expectSame(a, b, plans.id);
    EXPECT_EQ(b.engine->nodeAtPath("Archive/Plans 2")->id, plans.id);
    EXPECT_EQ(b.engine->nodeAtPath("Archive/Plans")->id, taken.id);

    // Back at the top when its folder went to Recently Deleted after it.
    a.engine->trash(plans.id);
    a.engine->trash(archive.id);
    restored = a.engine->restore(plans.id);
    EXPECT_EQ(restored.parentId, "root");
    EXPECT_EQ(restored.name, "Plans 2");
    EXPECT_FALSE(restored.deletedAt);
    b.engine->sync();
    expectSame(a, b, plans.id);
    EXPECT_EQ(b.engine->nodeAtPath("Plans 2")->id, plans.id);
    EXPECT_TRUE(b.mirror->node(archive.id)->deletedAt);
}

// The cursor is written with the nodes of its page in one transaction: when
// the cursor can't be written, the page's nodes are not kept either, so the
// next pull fetches the page again instead of skipping past it.
TEST_F(EngineSync, APageWhoseCursorCannotBeWrittenLeavesNoNodes) {
    TestAccount account = enginetest::newAccount(baseURL());
    Drive drive(account.session(baseURL()));
    drive.engine->sync();
    const int64_t before = drive.mirror->cursor();
    enginetest::createFolders(*account.client(baseURL()), account.ring(), "root", "Page", 3);

    // A second connection to the same file refuses any write of the cursor.
    SQLiteDB other(drive.dir / "drive.sqlite");
    other.exec(
        "CREATE TRIGGER refuse_cursor BEFORE INSERT ON meta WHEN NEW.key = 'cursor' "
        "BEGIN SELECT RAISE(ABORT, 'cursor refused'); END");
    EXPECT_THROW(drive.engine->sync(), SQLiteDB::DBError);
    EXPECT_EQ(drive.mirror->cursor(), before);
    EXPECT_FALSE(drive.engine->nodeAtPath("Page0")) << "nodes kept without their cursor";

    other.exec("DROP TRIGGER refuse_cursor");
    drive.engine->sync();
    EXPECT_GT(drive.mirror->cursor(), before);
    for (const char* name : {"Page0", "Page1", "Page2"}) {
        EXPECT_TRUE(drive.engine->nodeAtPath(name)) << name;
    }
}

TEST_F(EngineSync, PagesThroughAFeedOfThousandsOfNodes) {
    constexpr int kCount = 2600;  // three pages of the feed
    TestAccount account = enginetest::newAccount(baseURL());
    auto client = account.client(baseURL());
    auto made = enginetest::createFolders(*client, account.ring(), "root", "f", kCount);
    ASSERT_EQ(made.size(), static_cast<size_t>(kCount));

    Drive drive(account.session(baseURL()));
    enginetest::TreeObserver tree;
    EXPECT_TRUE(drive.engine->hasRemoteChanges());
    EXPECT_EQ(drive.engine->sync(), kCount + 1);  // and the root
    EXPECT_TRUE(tree.waitFor(1));
    EXPECT_EQ(drive.mirror->liveCount(), kCount);
    EXPECT_EQ(drive.mirror->childCount("root"), kCount);
    int64_t last = 0;
    serverTree(*client, &last);
    EXPECT_EQ(drive.mirror->cursor(), last);
    for (const RemoteNode& n : made) {
        auto row = drive.mirror->node(n.id);
        ASSERT_TRUE(row) << n.id;
        EXPECT_EQ(row->seq, n.seq);
        EXPECT_EQ(row->nameTag, n.nameTag);
    }
    EXPECT_EQ(drive.engine->nodeAtPath("F2599")->id, drive.mirror->child("root", "f2599")->id);
    EXPECT_FALSE(drive.engine->hasRemoteChanges());
    EXPECT_EQ(drive.engine->sync(), 0);
}

// ---- two processes at once ----

namespace {

constexpr const char* kRoleSync = "sync";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

// Run only as a child: builds an engine over the given mirror file, says
// "ready", waits for SIGUSR1 and pulls.
TEST(EngineChild, SyncOnSignal) {
    if (env(enginetest::kRoleVariable) != kRoleSync) GTEST_SKIP() << "child role only";
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);

    TestAccount account{{env("HC_TEST_TOKEN"), env("HC_TEST_ACCOUNT"), "device", "x@example.org"},
                        env("HC_TEST_KEY")};
    auto mirror = std::make_shared<DriveMirror>(env("HC_TEST_DB"));
    Engine engine(account.session(env("HC_TEST_URL")), mirror);
    std::cout << "ready" << std::endl;
    int sig = 0;
    ASSERT_EQ(sigwait(&set, &sig), 0);
    const int64_t applied = engine.sync();
    std::cout << "synced " << applied << std::endl;
}

TEST_F(EngineSync, TwoProcessesPullIntoOneMirrorAtOnce) {
    constexpr int kCount = 3000;
    TestAccount account = enginetest::newAccount(baseURL());
    auto client = account.client(baseURL());
    enginetest::createFolders(*client, account.ring(), "root", "p", kCount);

    hctest::TempDir folder;
    const auto db = folder / "drive.sqlite";
    // The mirror already belongs to the account, so neither child resets it.
    DriveMirror(db).reset(account.dev.accountId);
    std::vector<std::unique_ptr<hctest::ChildProcess>> children;
    for (int i = 0; i < 2; ++i) {
        children.push_back(std::make_unique<hctest::ChildProcess>(
            std::vector<std::string>{hctest::selfExecutable(),
                                     "--gtest_filter=EngineChild.SyncOnSignal"},
            std::vector<std::string>{std::string(enginetest::kRoleVariable) + "=" + kRoleSync,
                                     "HC_TEST_TOKEN=" + account.dev.token,
                                     "HC_TEST_ACCOUNT=" + account.dev.accountId,
                                     "HC_TEST_KEY=" + account.masterKey,
                                     "HC_TEST_DB=" + db.string(), "HC_TEST_URL=" + baseURL()}));
    }
    for (auto& child : children) {
        std::optional<std::string> line;
        while ((line = child->readLine(20s)) && *line != "ready") {
        }
        ASSERT_EQ(line, "ready");
    }
    for (auto& child : children) child->signal(SIGUSR1);
    for (auto& child : children) {
        std::optional<std::string> line;
        while ((line = child->readLine(60s)) && line->rfind("synced ", 0) != 0) {
        }
        ASSERT_TRUE(line) << "a child did not finish its pull";
        EXPECT_EQ(*line, "synced " + std::to_string(kCount + 1));
        EXPECT_EQ(child->wait(20s), 0);
    }

    // One consistent mirror: every node of the server at its newest state,
    // nothing else, and the cursor at the end of the feed.
    int64_t last = 0;
    auto server = serverTree(*client, &last);
    DriveMirror mirror(db);
    EXPECT_EQ(mirror.cursor(), last);
    EXPECT_EQ(mirror.storedAccountId(), account.dev.accountId);
    EXPECT_EQ(mirror.liveCount(), kCount);
    const KeyRing ring = account.ring();
    std::set<std::string> names;
    for (const auto& [id, n] : server) {
        auto row = mirror.node(id);
        ASSERT_TRUE(row) << id;
        EXPECT_EQ(row->seq, n.seq);
        if (id != "root") {
            EXPECT_EQ(row->name, ring.decryptName(n.nameEnc));
        }
        names.insert(row->name);
    }
    EXPECT_EQ(names.size(), server.size());
}

// ---- records the client can't read ----

TEST(EngineFeedRecords, AnUndecodableRecordIsSkippedAndTheFeedGoesOn) {
    struct Case {
        std::string column;  // of the service's node row
        int64_t value;
        std::string member;  // named in the log line
    };
    const Case cases[] = {
        {"size", -5, "size"},
        {"enc_size", -1, "encSize"},
    };
    hctest::ContentService service;
    hctest::ServiceDatabase database(service.server.dataDir());
    std::vector<std::string> lines;
    std::mutex linesMutex;
    service.engine->setLog([&](const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        const std::string suffix = std::to_string(++n);
        const LocalNode file =
            hctest::putSealedFile(*service.engine, "file-" + suffix, hctest::patternFile(n, 5000));
        const LocalNode before = service.engine->createFolder("root", "before-" + suffix);
        service.engine->sync();
        // The file comes back with a value no client can take, and a new
        // modification time; a folder made after it follows on the same page.
        database.editNode(file.id, c.column + "=?, mtime=?", {c.value, int64_t{42}});
        const KeyRing& ring = service.engine->keys();
        const RemoteNode after = service.engine->api()->createFolder(
            std::nullopt, "root", ring.encryptName("after-" + suffix),
            ring.tag("root", "after-" + suffix), 1);
        {
            std::lock_guard lock(linesMutex);
            lines.clear();
        }

        EXPECT_NO_THROW(service.engine->sync());
        // The rest of the page is applied and the cursor is past the record.
        EXPECT_TRUE(service.mirror->node(after.id));
        EXPECT_EQ(service.mirror->cursor(), after.seq);
        // The node stays as the mirror had it.
        EXPECT_EQ(service.mirror->node(file.id), file);
        EXPECT_EQ(service.mirror->node(before.id), before);
        {
            std::lock_guard lock(linesMutex);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(file.id), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.member), std::string::npos) << lines[0];
            lines.clear();
        }
        // Nothing is asked of the record again.
        EXPECT_EQ(service.engine->sync(), 0);
        std::lock_guard lock(linesMutex);
        EXPECT_TRUE(lines.empty());
    }
}
