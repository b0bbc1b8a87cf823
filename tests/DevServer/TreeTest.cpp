// The tree: folders, edits, name conflicts, trash, restore, purge and the change feed.
#include <chrono>
#include <set>
#include <thread>

#include "DevServerFixture.h"

namespace hctest {
namespace {

using json = nlohmann::json;

// Checks the folder tree of the service through its HTTP interface, from creating nodes to purging
// them. A test signs in, builds a small tree with the fixture's helpers, sends requests and
// compares the answers with what was there before. The change feed is the usual measure of an
// effect: a test keeps a cursor or a seq, acts, and then reads what changed after it, so the
// cursor has to be taken before the action. Steps within a test build on the names and trash left
// by earlier steps, so they can't be reordered freely.
class TreeTest : public DevServerTest {};

// Searches one feed page and returns a copy of the matching record. An id that isn't on the page
// gives JSON null, so callers either check is_object() first or compare a member, which then fails
// because null equals no seq.
json nodeIn(const json& page, const std::string& id) {
    for (const auto& n : page["nodes"]) {
        if (n["id"] == id) return n;
    }
    return nullptr;
}

// Checks the shape of a record, not its values. The ASSERT at the top leaves this helper only, not
// the calling test, and keeps the member lookups below from running on something that isn't an
// object.
void expectNodeRecord(const json& n) {
    ASSERT_TRUE(n.is_object()) << n.dump();
    for (const char* s : {"id", "type", "nameEnc", "nameTag"}) EXPECT_TRUE(n[s].is_string()) << s;
    for (const char* i : {"size", "encSize", "pieceSize", "version", "mtime", "ctime", "seq"}) {
        EXPECT_TRUE(n[i].is_number_integer()) << i;
    }
    EXPECT_TRUE(n["purged"].is_boolean());
    // The contains() check has to come before the lookup, because operator[] on a const json
    // object requires the key to exist.
    for (const char* o : {"parentId", "contentId", "wrappedKey", "deletedAt"}) {
        // Optional members are left out when absent, never null.
        if (n.contains(o)) {
            EXPECT_FALSE(n[o].is_null()) << o;
        }
    }
}

TEST_F(TreeTest, ANewAccountHasTheRootFolderInItsFeed) {
    auto http = signIn();
    auto page = feed(http);
    ASSERT_EQ(page["nodes"].size(), 1u);
    auto root = page["nodes"][0];
    expectNodeRecord(root);
    EXPECT_EQ(root["id"], "root");
    EXPECT_FALSE(root.contains("parentId"));
    EXPECT_EQ(root["type"], "folder");
    EXPECT_EQ(root["purged"], false);
    // With a single change in the feed, the cursor must be that change's seq. A later read from
    // this cursor therefore starts right after the root folder.
    EXPECT_EQ(page["cursor"], root["seq"]);
    EXPECT_EQ(page["more"], false);
}

TEST_F(TreeTest, FoldersAndNameConflicts) {
    auto http = signIn();
    auto photos = makeFolder(http, "root", "Photos");
    expectNodeRecord(photos);
    EXPECT_EQ(photos["parentId"], "root");
    EXPECT_EQ(photos["nameEnc"], sealedName("Photos"));
    EXPECT_EQ(photos["mtime"], 1000);
    EXPECT_FALSE(photos.contains("contentId"));

    // Same parent and same name tag as the folder made above; the different mtime doesn't make it
    // a different name. The refusal names the folder in the way, so a client can offer to use or
    // replace it.
    json same = {{"parentId", "root"},
                 {"type", "folder"},
                 {"nameEnc", sealedName("Photos")},
                 {"nameTag", nameTag("Photos")},
                 {"mtime", 1}};
    auto clash = http.post("v1/nodes", same);
    expectError(clash, 409, "conflict");
    EXPECT_EQ(clash.json()["existingId"], photos["id"]);

    // The same name elsewhere is fine.
    EXPECT_EQ(makeFolder(http, photos["id"], "Photos")["parentId"], photos["id"]);

    // A folder with an id of the caller's choosing; asking again answers the same folder.
    json withId = {
        {"parentId", "root"},         {"type", "folder"}, {"nameEnc", sealedName("Mine")},
        {"nameTag", nameTag("Mine")}, {"mtime", 1},       {"id", "my-folder-1"}};
    auto made = http.post("v1/nodes", withId);
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json()["id"], "my-folder-1");
    auto repeated = http.post("v1/nodes", withId);
    ASSERT_EQ(repeated.status, 200);
    // An equal seq shows that the repeat recorded no new change. A client that lost the first
    // answer can send the same request again without making a second folder or a second feed
    // entry.
    EXPECT_EQ(repeated.json()["seq"], made.json()["seq"]);
    // The id is already taken, and only the tag differs from the first request. That is enough to
    // make it a conflict instead of a repeat, so a matching id alone doesn't return the existing
    // folder.
    json otherName = withId;
    otherName["nameTag"] = nameTag("Else");
    expectError(http.post("v1/nodes", otherName), 409, "conflict");

    struct Case {
        const char* what;
        json patch;
        long status;
    };
    // Each patch spoils one thing in a request that is otherwise valid, so the status can be
    // traced to that one member. An unknown parent is 404, while malformed or unsuitable values
    // are 400.
    const Case refused[] = {
        {"unknown parent", {{"parentId", "no-such-folder"}}, 404},
        {"file type", {{"type", "file"}}, 400},
        {"bad id", {{"id", "../escape"}}, 400},
        {"name not base64url", {{"nameEnc", "not base64!"}}, 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        json body = {{"parentId", "root"},
                     {"type", "folder"},
                     {"nameEnc", sealedName("X")},
                     {"nameTag", nameTag("X")},
                     {"mtime", 1}};
        // update() overwrites members that are present and adds those that aren't. The "bad id"
        // case relies on the second, since the base body has no id.
        body.update(c.patch);
        EXPECT_EQ(http.post("v1/nodes", body).status, c.status);
    }
    // The parent exists this time but is a file, so the answer is 400 and not the 404 of an
    // unknown parent.
    auto file = uploadFile(http, "root", "file.bin", 10);
    expectError(http.post("v1/nodes", {{"parentId", file["id"]},
                                       {"type", "folder"},
                                       {"nameEnc", sealedName("X")},
                                       {"nameTag", nameTag("X")},
                                       {"mtime", 1}}),
                400, "bad_request");
}

TEST_F(TreeTest, RenameMoveReplaceAndModificationTime) {
    auto http = signIn();
    auto a = makeFolder(http, "root", "A");
    auto b = makeFolder(http, "root", "B");
    auto inner = makeFolder(http, a["id"], "Inner");
    std::string aPath = "v1/nodes/" + a["id"].get<std::string>();

    // Rename onto a taken name.
    json toB = {{"nameEnc", sealedName("B")}, {"nameTag", nameTag("B")}};
    // A and B are both in the root, so giving A the tag of B collides. The refused rename leaves A
    // as it was, and the steps below still work on it under its old name.
    auto clash = http.patch(aPath, toB);
    expectError(clash, 409, "conflict");
    EXPECT_EQ(clash.json()["existingId"], b["id"]);

    // A folder can't go into itself or below itself.
    expectError(http.patch(aPath, {{"parentId", a["id"]}}), 400, "bad_request");
    // Inner is a child of A. Moving A there would cut both off from the root and close a loop, so
    // the check has to look at the ancestors of the destination, not just at the node itself.
    expectError(http.patch(aPath, {{"parentId", inner["id"]}}), 400, "bad_request");
    expectError(http.patch("v1/nodes/root", {{"parentId", a["id"]}}), 400, "bad_request");
    // Name and tag travel together.
    expectError(http.patch(aPath, {{"nameEnc", sealedName("C")}}), 400, "bad_request");

    // Only the modification time.
    auto dated = http.patch(aPath, {{"mtime", 777}});
    ASSERT_EQ(dated.status, 200) << dated.body;
    EXPECT_EQ(dated.json()["mtime"], 777);
    // Inner was the last node created, so its seq was the highest so far. A greater one shows that
    // even a change of the time alone is announced in the feed.
    EXPECT_GT(dated.json()["seq"].get<int64_t>(), inner["seq"].get<int64_t>());
    // Nothing asked, nothing changes.
    auto same = http.patch(aPath, json::object());
    EXPECT_EQ(same.json()["seq"], dated.json()["seq"]);

    // Move Inner to the root under a new name.
    auto moved = http.patch(
        "v1/nodes/" + inner["id"].get<std::string>(),
        {{"parentId", "root"}, {"nameEnc", sealedName("Moved")}, {"nameTag", nameTag("Moved")}});
    // One request changes parent and name together. Inner leaves A here, so the replacement below
    // acts on an empty folder A.
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.json()["parentId"], "root");
    EXPECT_EQ(moved.json()["nameTag"], nameTag("Moved"));

    // With replace, the node standing there goes to the trash.
    auto replaced = http.patch(
        aPath, {{"nameEnc", sealedName("B")}, {"nameTag", nameTag("B")}, {"replace", true}});
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    // Reading after the seq of the dated change leaves out the creation of both folders. What
    // remains includes the move of Inner, the rename of A and the trashing of the old B, and the
    // last of these is looked up by id.
    auto page = feed(http, dated.json()["seq"]);
    auto oldB = nodeIn(page, b["id"]);
    ASSERT_TRUE(oldB.is_object()) << page.dump();
    EXPECT_TRUE(oldB.contains("deletedAt"));
    // Replacing is a move to the trash and not a purge, so the old B could still be restored.
    EXPECT_EQ(oldB["purged"], false);

    expectError(http.patch("v1/nodes/nope", {{"mtime", 1}}), 404, "not_found");
}

TEST_F(TreeTest, ChangeFeedFollowsTrashAndRestore) {
    auto http = signIn();
    auto a = makeFolder(http, "root", "A");
    auto b = makeFolder(http, a["id"], "B");
    auto f = uploadFile(http, b["id"], "f.bin", 100);
    std::string aId = a["id"], bId = b["id"], fId = f["id"];
    // The cursor after the three creations. Whatever the feed returns from here on was caused by
    // the deletion below.
    int64_t before = feed(http)["cursor"];

    // Trashing a folder takes its subtree along, with one deletedAt.
    auto trashed = http.del("v1/nodes/" + aId);
    ASSERT_EQ(trashed.status, 200) << trashed.body;
    ASSERT_TRUE(trashed.json().contains("deletedAt"));
    int64_t deletedAt = trashed.json()["deletedAt"];
    auto page = feed(http, before);
    std::set<std::string> changed;
    for (const auto& n : page["nodes"]) {
        changed.insert(n["id"]);
        EXPECT_EQ(n["deletedAt"], deletedAt) << n.dump();
        EXPECT_GT(n["seq"].get<int64_t>(), before);
    }
    // Only the folder was named in the request, yet the feed reports all three nodes. A client can
    // thus mark the whole subtree as trashed without working out the descendants itself.
    EXPECT_EQ(changed, (std::set<std::string>{aId, bId, fId}));
    auto bin = http.get("v1/trash").json()["nodes"];
    // The trash lists the nodes inside a trashed folder too, not just the folder that was deleted.
    EXPECT_EQ(bin.size(), 3u);

    // A trashed name doesn't block a new one; restoring into it then conflicts.
    auto newA = makeFolder(http, "root", "A");
    auto clash = http.post("v1/nodes/" + aId + "/restore", json::object());
    expectError(clash, 409, "conflict");
    EXPECT_EQ(clash.json()["existingId"], newA["id"]);

    // Restored under another name, the subtree comes back with it.
    int64_t mark = feed(http)["cursor"];
    auto restored = http.post("v1/nodes/" + aId + "/restore",
                              {{"nameEnc", sealedName("A 2")}, {"nameTag", nameTag("A 2")}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_FALSE(restored.json().contains("deletedAt"));
    EXPECT_EQ(restored.json()["nameTag"], nameTag("A 2"));
    page = feed(http, mark);
    EXPECT_EQ(page["nodes"].size(), 3u);
    for (const auto& n : page["nodes"]) EXPECT_FALSE(n.contains("deletedAt")) << n.dump();
    EXPECT_TRUE(http.get("v1/trash").json()["nodes"].empty());

    // Trashed at different moments, restored apart: B was trashed first and stays there.
    // Trash times are in milliseconds: make sure the two are apart.
    ASSERT_EQ(http.del("v1/nodes/" + bId).status, 200);
    // Without the pause both deletions could fall into the same millisecond. B and its file would
    // then carry the same deletedAt as A, and the test could no longer tell one trashing from the
    // other.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(http.del("v1/nodes/" + aId).status, 200);
    mark = feed(http)["cursor"];
    // No new name is needed here: the folder has been called "A 2" since the earlier restore, so
    // the newer folder A in the root isn't in its way.
    ASSERT_EQ(http.post("v1/nodes/" + aId + "/restore", json::object()).status, 200);
    page = feed(http, mark);
    // A comes back alone. B and its file were trashed by an earlier request, and restoring the
    // parent doesn't undo that one.
    ASSERT_EQ(page["nodes"].size(), 1u) << page.dump();
    EXPECT_EQ(page["nodes"][0]["id"], aId);
    auto b2 = http.get("v1/trash").json()["nodes"];
    ASSERT_EQ(b2.size(), 2u);  // B and the file inside it

    // B's folder is live again, so B goes back where it was.
    ASSERT_EQ(http.post("v1/nodes/" + bId + "/restore", json::object()).status, 200);

    // When the folder a node was in is gone, the restore needs a place and a name.
    ASSERT_EQ(http.del("v1/nodes/" + bId).status, 200);
    // B goes first and then its parent A, so B is in the trash with no live folder to return to.
    ASSERT_EQ(http.del("v1/nodes/" + aId).status, 200);
    auto lost = http.post("v1/nodes/" + bId + "/restore", json::object());
    EXPECT_EQ(lost.status, 409) << lost.body;
    EXPECT_EQ(lost.json()["reason"], "needs_name");
    // A destination that is itself gone is unknown.
    expectError(http.post("v1/nodes/" + bId + "/restore", {{"parentId", aId}}), 404, "not_found");
    // A place alone is enough when the name is free there. The root holds no live node called B,
    // so B keeps its name and the request needs no nameEnc or nameTag.
    auto toRoot = http.post("v1/nodes/" + bId + "/restore", {{"parentId", "root"}});
    ASSERT_EQ(toRoot.status, 200) << toRoot.body;
    EXPECT_EQ(toRoot.json()["parentId"], "root");

    // Restoring a live node changes nothing; trashing one twice neither.
    auto live = http.postEmpty("v1/nodes/" + bId + "/restore");
    EXPECT_EQ(live.json()["seq"], toRoot.json()["seq"]);
    auto t1 = http.del("v1/nodes/" + bId).json();
    auto t2 = http.del("v1/nodes/" + bId).json();
    // The second deletion succeeds but reports the same seq, so repeating it adds nothing to the
    // feed.
    EXPECT_EQ(t1["seq"], t2["seq"]);
    expectError(http.del("v1/nodes/root"), 400, "bad_request");
}

TEST_F(TreeTest, PurgeFreesContentAndIsFinal) {
    auto http = signIn();
    auto a = makeFolder(http, "root", "A");
    auto f = uploadFile(http, a["id"], "f.bin", 3000);
    std::string aId = a["id"], contentId = f["contentId"];
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], storedSize(3000));
    ASSERT_EQ(http.get("v1/content/" + contentId).status, 200);

    // Trashed content still counts; purged content doesn't.
    ASSERT_EQ(http.del("v1/nodes/" + aId).status, 200);
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], storedSize(3000));
    // Taken after the trashing, so that the next page shows the effect of the purge alone.
    int64_t mark = feed(http)["cursor"];
    auto purged = http.del("v1/nodes/" + aId + "?purge=1");
    EXPECT_LT(purged.status, 300) << purged.body;
    auto page = feed(http, mark);
    // The folder and the file in it are both reported. Purged nodes stay in the feed as records
    // with purged set, which is how a client learns to drop them.
    ASSERT_EQ(page["nodes"].size(), 2u);
    for (const auto& n : page["nodes"]) EXPECT_EQ(n["purged"], true) << n.dump();
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], 0);
    expectError(http.get("v1/content/" + contentId), 404, "not_found");
    EXPECT_TRUE(http.get("v1/trash").json()["nodes"].empty());

    // The list is built before the loop body runs, so all four requests have been sent by the time
    // the first answer is checked. None of them changes anything, which is why they can share one
    // loop.
    for (const auto& r : {http.del("v1/nodes/" + aId + "?purge=1"), http.del("v1/nodes/" + aId),
                          http.post("v1/nodes/" + aId + "/restore", json::object()),
                          http.patch("v1/nodes/" + aId, {{"mtime", 5}})}) {
        expectError(r, 410, "gone");
    }
    // The node is already purged, yet the answer is 400 and not 410: the value of purge is checked
    // before the state of the node.
    expectError(http.del("v1/nodes/" + aId + "?purge=yes"), 400, "bad_request");
}

TEST_F(TreeTest, FeedPagesByCursor) {
    auto http = signIn();
    for (int i = 0; i < 5; ++i) makeFolder(http, "root", "F" + std::to_string(i));
    std::vector<int64_t> seqs;
    int64_t cursor = 0;
    int pages = 0;
    // The counter goes up after the last page as well, so it ends as the number of pages read. Six
    // changes at two a page give 2 + 2 + 2, which is 3 pages.
    for (bool more = true; more; ++pages) {
        auto page = feed(http, cursor, 2);
        ASSERT_LE(page["nodes"].size(), 2u);
        for (const auto& n : page["nodes"]) seqs.push_back(n["seq"]);
        // back() on an empty vector is undefined, so the comparison is made only when the page
        // brought something.
        if (!page["nodes"].empty()) {
            EXPECT_EQ(page["cursor"], seqs.back());
        }
        cursor = page["cursor"];
        more = page["more"];
        // Stops the test if the feed keeps answering more, which would otherwise loop forever.
        ASSERT_LT(pages, 10);
    }
    // The third page is full and still says there is no more. A count of 4 would mean that the end
    // was only noticed through an extra empty page.
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(seqs.size(), 6u);  // the root and five folders
    // Strictly rising numbers across the page borders show that no change was delivered twice and
    // that the order held.
    for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_GT(seqs[i], seqs[i - 1]);
    auto beyond = feed(http, cursor);
    EXPECT_TRUE(beyond["nodes"].empty());
    // Reading from the end gives back the same cursor, so a client can poll with it again and
    // again without losing its place.
    EXPECT_EQ(beyond["cursor"], cursor);
    EXPECT_EQ(beyond["more"], false);
}

// Two sign-ins give two separate accounts. Bob knows valid ids of Alice's, and the answers are the
// same 404 an unknown id gets, so they don't reveal that the nodes exist.
TEST_F(TreeTest, OneAccountNeverSeesOrTouchesAnothersNodes) {
    auto alice = signIn();
    auto bob = signIn();
    auto secret = makeFolder(alice, "root", "Secret");
    auto file = uploadFile(alice, secret["id"], "doc", 50);
    std::string id = secret["id"];

    auto bobsFeed = feed(bob);
    ASSERT_EQ(bobsFeed["nodes"].size(), 1u);
    EXPECT_EQ(bobsFeed["nodes"][0]["id"], "root");
    expectError(bob.patch("v1/nodes/" + id, {{"mtime", 1}}), 404, "not_found");
    expectError(bob.del("v1/nodes/" + id), 404, "not_found");
    expectError(bob.del("v1/nodes/" + id + "?purge=1"), 404, "not_found");
    expectError(bob.post("v1/nodes/" + id + "/restore", json::object()), 404, "not_found");
    expectError(bob.post("v1/nodes", {{"parentId", id},
                                      {"type", "folder"},
                                      {"nameEnc", sealedName("x")},
                                      {"nameTag", nameTag("x")},
                                      {"mtime", 1}}),
                404, "not_found");
    expectError(bob.get("v1/content/" + file["contentId"].get<std::string>()), 404, "not_found");
    expectError(bob.post("v1/shares", {{"nodeId", file["id"]}}), 404, "not_found");
    EXPECT_EQ(bob.get("v1/me").json()["account"]["usedBytes"], 0);
    // Alice's tree is untouched.
    EXPECT_EQ(nodeIn(feed(alice), id)["seq"], secret["seq"]);
}

}  // namespace
}  // namespace hctest
