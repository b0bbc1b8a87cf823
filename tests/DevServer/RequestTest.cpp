// File requests: links made by the owner, sealed items sent through them by
// anyone holding the link, and the owner's adoption or discarding of them.
#include <chrono>
#include <thread>

#include "DevServerFixture.h"
#include "common/RequestSender.h"

namespace hctest {
namespace {

using json = nlohmann::json;

// Holds one owner's public key and the helpers that play both sides: the owner, who makes requests
// and adopts, and the sender, who seals for that key without signing in.
class RequestTest : public DevServerTest {
  protected:
    // Signs in and stores keys whose public half is a real P-256 point.
    HttpClient owner() {
        // A real key pair is needed because senders seal to the public half, which pseudo-random
        // bytes don't allow.
        auto http = signIn();
        auto [scalar, point] = makeP256KeyPair();
        // Remembered for send(), which seals to whichever owner was made last. A test with two
        // owners would have to keep the keys apart itself.
        publicKey = point;
        auto r = http.put("v1/keys", {{"version", 0},
                                      {"wrappedMasterKey", base64url(pseudoBytes(60, 1))},
                                      {"publicKey", base64url(point)},
                                      {"wrappedPrivateKey", base64url(pseudoBytes(60, 2))}});
        // EXPECT and not ASSERT, since GoogleTest's fatal checks return without a value and don't
        // compile in a function that returns one.
        EXPECT_EQ(r.status, 200) << r.body;
        return http;
    }

    json makeRequest(const HttpClient& http, const json& body) {
        auto r = http.post("v1/requests", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    // What the sender knew and sent, kept so that a test can compare it with what the owner is
    // later shown.
    struct Sent {
        std::string fileKey;
        SealedRequestItem sealed;
        // The sealed content as uploaded, which is longer than the plain file; the size member
        // below counts the plain bytes.
        std::string stored;
        int64_t size = 0;
        HttpResponse answer;
    };

    // Seals a file of `size` bytes named `name` for the request's owner and sends it.
    Sent send(const std::string& requestId, const std::string& name, int64_t size) {
        Sent s;
        // The key follows from the size, so files of different sizes get different keys and a
        // rerun gets the same ones.
        s.fileKey = pseudoBytes(32, static_cast<unsigned>(size));
        // The request's id goes into the sealing, so an item sealed for one request isn't meant to
        // be sent through another.
        s.sealed = sealRequestItem(s.fileKey, name, requestId, publicKey);
        s.stored = sealContent(pseudoBytes(size, 5), s.fileKey);
        s.size = size;
        s.answer = sendRequestItem(server.baseURL(), requestId, s.sealed, size, s.stored);
        return s;
    }

    // The owner picks the folder and the name anew on adoption. The wrapped key is a readable
    // placeholder: the service can only store it and hand it back, which the test checks by
    // comparing the text.
    json adoptBody(const std::string& parent, const std::string& name) {
        return {{"parentId", parent},
                {"nameEnc", sealedName(name)},
                {"nameTag", nameTag(name)},
                {"wrappedKey", base64url("wrapped:" + name)}};
    }

    // The raw point, not yet base64url. Empty until owner() has run, so send() must come after it.
    std::string publicKey;
};

TEST_F(RequestTest, ItemsAreSentListedAdoptedAndDiscarded) {
    auto http = owner();
    auto inbox = makeFolder(http, "root", "Inbox");
    const std::string inboxId = inbox["id"];
    // The title has angle brackets so that the test can tell the two outputs apart: JSON returns
    // them as they are, while the HTML page must escape them.
    auto request = makeRequest(http, {{"folderId", inboxId}, {"title", "Tax <papers>"}});
    const std::string requestId = request["id"];
    EXPECT_EQ(request["url"], server.baseURL() + "r/" + requestId);
    EXPECT_EQ(request["folderId"], inboxId);
    EXPECT_EQ(request["title"], "Tax <papers>");
    EXPECT_EQ(request["received"], 0);
    EXPECT_TRUE(request["createdAt"].is_number_integer());
    // Values that don't apply are left out and not sent as null.
    EXPECT_FALSE(request.contains("revokedAt"));
    EXPECT_FALSE(request.contains("expiresAt"));

    // What a sender sees: the page of the link, and the values it seals with.
    auto page = anon.get(request["url"].get<std::string>());
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find("Tax &lt;papers&gt;"), std::string::npos) << page.body;
    auto info = anon.get("v1/inbound/" + requestId);
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json()["id"], requestId);
    EXPECT_EQ(info.json()["publicKey"], base64url(publicKey));
    // A sender must not learn where in the owner's tree the files go. The answer to a sent item is
    // held to the same rule below.
    EXPECT_FALSE(info.json().contains("folderId"));

    // One and a half pieces, so the content takes the path where a file is split and its last
    // piece is shorter.
    auto report = send(requestId, "report.pdf", kPiece + kPiece / 2);  // two pieces
    ASSERT_EQ(report.answer.status, 200) << report.answer.body;
    // 80 base64url characters are 60 bytes: the 32-byte file key and 28 bytes added by sealing.
    EXPECT_EQ(report.sealed.sealedKey.size(), 80u);
    // 87 characters are 65 bytes, an uncompressed P-256 point: 63 bytes give 84 characters and the
    // last two give 3 more.
    EXPECT_EQ(report.sealed.ephemeralPublicKey.size(), 87u);
    EXPECT_FALSE(report.answer.json().contains("folderId"));
    auto notes = send(requestId, "notes", 10);
    ASSERT_EQ(notes.answer.status, 200) << notes.answer.body;

    EXPECT_EQ(http.get("v1/requests").json()["requests"][0]["received"], 2);
    auto items = http.get("v1/requests/items").json()["items"];
    ASSERT_EQ(items.size(), 2u) << items.dump();
    // In the order they were sent, which is also the order the listing must keep, as items are
    // matched by index.
    const Sent* sent[] = {&report, &notes};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto& item = items[i];
        // The checks in this loop cover exactly ten members, so the count makes sure that nothing
        // else is listed with an item.
        EXPECT_EQ(item.size(), 10u) << item.dump();
        EXPECT_EQ(item["id"], sent[i]->answer.json()["id"]);
        EXPECT_EQ(item["requestId"], requestId);
        EXPECT_EQ(item["folderId"], inboxId);
        EXPECT_EQ(item["size"], sent[i]->size);
        EXPECT_EQ(item["encSize"], storedSize(sent[i]->size));
        EXPECT_EQ(item["sealedKey"], sent[i]->sealed.sealedKey);
        EXPECT_EQ(item["sealedName"], sent[i]->sealed.sealedName);
        EXPECT_EQ(item["ephemeralPublicKey"], sent[i]->sealed.ephemeralPublicKey);
        EXPECT_TRUE(item["contentId"].is_string());
        EXPECT_TRUE(item["createdAt"].is_number_integer());
    }
    // Waiting items count against the owner's storage.
    const int64_t waiting = storedSize(report.size) + storedSize(notes.size);
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], waiting);

    // Adopted, the first item becomes a file of the tree with its content.
    auto adopted = http.post("v1/requests/items/" + items[0]["id"].get<std::string>() + "/adopt",
                             adoptBody(inboxId, "report.pdf"));
    ASSERT_EQ(adopted.status, 200) << adopted.body;
    auto node = adopted.json();
    EXPECT_EQ(node["type"], "file");
    EXPECT_EQ(node["parentId"], inboxId);
    EXPECT_EQ(node["nameTag"], nameTag("report.pdf"));
    EXPECT_EQ(node["wrappedKey"], base64url("wrapped:report.pdf"));
    EXPECT_EQ(node["size"], report.size);
    EXPECT_EQ(node["encSize"], storedSize(report.size));
    EXPECT_EQ(node["pieceSize"], kPiece);
    // The content keeps its id, so adoption gives the waiting bytes a place in the tree and needs
    // no new upload.
    EXPECT_EQ(node["contentId"], items[0]["contentId"]);
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both large binary bodies
    // on a failure.
    EXPECT_TRUE(http.get("v1/content/" + node["contentId"].get<std::string>()).body ==
                report.stored);
    bool inFeed = false;
    // Other devices learn of new files through the change feed, so an adopted item has to appear
    // there like an uploaded one.
    auto changes = feed(http);
    for (const auto& n : changes["nodes"]) inFeed = inFeed || n["id"] == node["id"];
    EXPECT_TRUE(inFeed);

    // A taken name answers 409 with the node that holds it; the item stays waiting.
    const std::string second = items[1]["id"];
    auto taken =
        http.post("v1/requests/items/" + second + "/adopt", adoptBody(inboxId, "report.pdf"));
    expectError(taken, 409, "conflict");
    EXPECT_EQ(taken.json()["existingId"], node["id"]);
    expectError(
        http.post("v1/requests/items/" + second + "/adopt", adoptBody("no-such-folder", "x")), 404,
        "not_found");
    // One item is left: the adopted one has moved out of the list, and the two failed attempts
    // above didn't use up the second.
    ASSERT_EQ(http.get("v1/requests/items").json()["items"].size(), 1u);

    // Discarded, the second is gone with its bytes.
    EXPECT_EQ(http.del("v1/requests/items/" + second).status, 204);
    expectError(http.del("v1/requests/items/" + second), 404, "not_found");
    expectError(http.post("v1/requests/items/" + second + "/adopt", adoptBody(inboxId, "n")), 404,
                "not_found");
    // An adopted item can't be adopted again, so one sent file never becomes two nodes.
    expectError(http.post("v1/requests/items/" + items[0]["id"].get<std::string>() + "/adopt",
                          adoptBody(inboxId, "again")),
                404, "not_found");
    EXPECT_EQ(http.get("v1/requests/items").json()["items"], json::array());
    // Only the report still counts. Adopting it charged nothing extra, and discarding the notes
    // gave their bytes back.
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], storedSize(report.size));
}

TEST_F(RequestTest, RequestsAndItemsAreTheOwnersAlone) {
    auto http = owner();
    // Made with the folder alone: the title is optional and, when missing, is left out of the
    // record.
    auto request = makeRequest(http, {{"folderId", "root"}});
    const std::string requestId = request["id"];
    EXPECT_FALSE(request.contains("title"));
    ASSERT_EQ(send(requestId, "a", 5).answer.status, 200);
    const std::string itemId = http.get("v1/requests/items").json()["items"][0]["id"];

    // To another account these ids look as if they didn't exist: the lists are empty and direct
    // calls answer 404, which doesn't reveal that there is something to find.
    auto other = signIn();
    EXPECT_EQ(other.get("v1/requests").json()["requests"], json::array());
    EXPECT_EQ(other.get("v1/requests/items").json()["items"], json::array());
    expectError(other.del("v1/requests/" + requestId), 404, "not_found");
    expectError(other.del("v1/requests/items/" + itemId), 404, "not_found");
    // "root" is a valid folder for this account too, so the 404 comes from the item and not from
    // the target.
    expectError(other.post("v1/requests/items/" + itemId + "/adopt", adoptBody("root", "a")), 404,
                "not_found");
    // A real folder of the first account is needed here, because "root" would mean the caller's
    // own root and be accepted.
    expectError(other.post("v1/requests", {{"folderId", makeFolder(http, "root", "F")["id"]}}), 404,
                "not_found");
    for (const auto& r : {anon.get("v1/requests"), anon.get("v1/requests/items"),
                          anon.post("v1/requests", {{"folderId", "root"}})}) {
        expectError(r, 401, "unauthorized");
    }
    // The item survived the other account's attempts to delete and adopt it.
    EXPECT_EQ(http.get("v1/requests/items").json()["items"].size(), 1u);
}

TEST_F(RequestTest, RevokedAndExpiredRequestsRefuseSenders) {
    auto http = owner();
    auto request = makeRequest(http, {{"folderId", "root"}, {"title", "Photos"}});
    const std::string id = request["id"];
    ASSERT_EQ(send(id, "before.jpg", 100).answer.status, 200);

    EXPECT_EQ(http.del("v1/requests/" + id).status, 204);
    // Turning a link off doesn't remove its record: the owner still sees it with the time of
    // revocation and the count of files received.
    auto listed = http.get("v1/requests").json()["requests"][0];
    EXPECT_TRUE(listed["revokedAt"].is_number_integer()) << listed.dump();
    EXPECT_EQ(listed["received"], 1);
    // 410 tells a sender that the link was once good, unlike the 404 below for an id that never
    // existed.
    expectError(send(id, "after.jpg", 100).answer, 410, "gone");
    expectError(anon.get("v1/inbound/" + id), 410, "gone");
    EXPECT_EQ(anon.get("r/" + id).status, 410);
    // Revoking is not repeatable: the second call meets a link already off.
    expectError(http.del("v1/requests/" + id), 410, "gone");
    // What arrived before the link was turned off still waits for the owner.
    EXPECT_EQ(http.get("v1/requests/items").json()["items"].size(), 1u);

    expectError(send("no-such-request", "x", 1).answer, 404, "not_found");
    expectError(anon.get("v1/inbound/no-such-request"), 404, "not_found");
    expectError(http.del("v1/requests/no-such-request"), 404, "not_found");

    // A link with an end stops taking files once it has passed.
    auto brief = makeRequest(http, {{"folderId", "root"}, {"expiresAt", nowMs() + 500}});
    const std::string briefId = brief["id"];
    EXPECT_EQ(brief["expiresAt"].get<int64_t>() > nowMs() - 1000, true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    HttpResponse info;
    // Polls every 50 ms until the link stops answering 200. The limit of ten seconds makes a link
    // that never ends fail the check below instead of hanging the test, and the steady clock keeps
    // that limit free of changes to the system time.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        info = anon.get("v1/inbound/" + briefId);
    } while (info.status == 200 && std::chrono::steady_clock::now() < deadline);
    expectError(info, 410, "gone");
    expectError(send(briefId, "late", 10).answer, 410, "gone");
    // Still only the item from before the revocation: neither refused send left anything behind.
    EXPECT_EQ(http.get("v1/requests/items").json()["items"].size(), 1u);
}

TEST_F(RequestTest, BadRequestsAndMalformedItemsAreRefused) {
    auto http = owner();
    // A node that exists but isn't a folder, to tell this case (400) from a folder that doesn't
    // exist (404).
    auto file = uploadFile(http, "root", "file", 10);
    struct BadRequest {
        json body;
        long status;
        const char* code;
    };
    // The line break in the title is refused although angle brackets are fine. The last time is
    // already past when the table is built, so it can't become valid while the cases run.
    const BadRequest badRequests[] = {
        {json::object(), 400, "bad_request"},
        {{{"folderId", "no-such-folder"}}, 404, "not_found"},
        {{{"folderId", file["id"]}}, 400, "bad_request"},
        {{{"folderId", "root"}, {"title", "a\nb"}}, 400, "bad_request"},
        {{{"folderId", "root"}, {"title", 5}}, 400, "bad_request"},
        {{{"folderId", "root"}, {"expiresAt", nowMs() - 1}}, 400, "bad_request"},
    };
    for (const auto& b : badRequests) {
        SCOPED_TRACE(b.body.dump());
        expectError(http.post("v1/requests", b.body), b.status, b.code);
    }

    const std::string id = makeRequest(http, {{"folderId", "root"}})["id"];
    const std::string key = pseudoBytes(32, 1);
    // A valid item to start from. Each case below spoils one value of a copy, so the refusal can
    // be put down to that value.
    const auto good = sealRequestItem(key, "name", id, publicKey);
    const std::string stored = sealContent(pseudoBytes(100, 1), key);
    // Takes any callable, changes a copy and returns it, so no case can affect the next.
    auto with = [&](auto change) {
        SealedRequestItem item = good;
        change(item);
        return item;
    };
    struct BadItem {
        const char* what;
        SealedRequestItem item;
        int64_t size;
        std::string body;
        const char* code;
    };
    // Lengths sit one below the least possible: 59 of 60 bytes for the key, 27 of the 28 that
    // sealing adds even to an empty name. The points are wrong in different ways: one has the
    // right length but isn't on the curve, the other has the compressed prefix and length. For
    // content, 100 plain bytes are stored as 116, so 115 bytes are too few for size 100, and 116
    // are too many for size 99.
    const BadItem badItems[] = {
        {"key box too short",
         with([](SealedRequestItem& i) { i.sealedKey = base64url(pseudoBytes(59, 1)); }), 100,
         stored, "bad_request"},
        {"name box too short",
         with([](SealedRequestItem& i) { i.sealedName = base64url(pseudoBytes(27, 1)); }), 100,
         stored, "bad_request"},
        {"not base64url", with([](SealedRequestItem& i) { i.sealedKey += "="; }), 100, stored,
         "bad_request"},
        {"a point off the curve", with([](SealedRequestItem& i) {
             i.ephemeralPublicKey = base64url("\x04" + pseudoBytes(64, 9));
         }),
         100, stored, "bad_request"},
        {"a compressed point", with([](SealedRequestItem& i) {
             i.ephemeralPublicKey = base64url("\x02" + pseudoBytes(32, 9));
         }),
         100, stored, "bad_request"},
        {"content shorter than the size", good, 100, stored.substr(1), "size_mismatch"},
        {"content longer than the size", good, 99, stored, "size_mismatch"},
        {"negative size", good, -1, stored, "bad_request"},
    };
    for (const auto& b : badItems) {
        SCOPED_TRACE(b.what);
        expectError(sendRequestItem(server.baseURL(), id, b.item, b.size, b.body), 400, b.code);
    }
    // Without the sealed values at all.
    expectError(anon.request("POST", "v1/inbound/" + id + "/items", stored, {"Halcyra-Size: 100"}),
                400, "bad_request");
    EXPECT_EQ(http.get("v1/requests/items").json()["items"], json::array());
    // Refused items don't raise the count, so "received" is the number of items that really
    // arrived.
    EXPECT_EQ(http.get("v1/requests").json()["requests"][0]["received"], 0);

    // An owner without keys can't be sent anything sealed yet.
    auto keyless = signIn();
    // Making the request succeeds without keys; only the sender's call fails, as there is no
    // public key to seal with yet.
    auto r = keyless.post("v1/requests", {{"folderId", "root"}});
    ASSERT_EQ(r.status, 200) << r.body;
    expectError(anon.get("v1/inbound/" + r.json()["id"].get<std::string>()), 409, "no_keys");
}

// The allowance is set on the service's command line, so this fixture needs a server started with
// its own arguments.
class SmallAccountRequestTest : public DevServerTest {
  protected:
    SmallAccountRequestTest() : DevServerTest(withArgs({"--quota", "1000"})) {}
};

TEST_F(SmallAccountRequestTest, ItemsMustFitTheOwnersStorage) {
    // The keys are stored by hand here, because owner() belongs to the other fixture.
    auto http = signIn();
    auto [scalar, point] = makeP256KeyPair();
    ASSERT_EQ(http.put("v1/keys", {{"version", 0},
                                   {"wrappedMasterKey", base64url(pseudoBytes(60, 1))},
                                   {"publicKey", base64url(point)},
                                   {"wrappedPrivateKey", base64url(pseudoBytes(60, 2))}})
                  .status,
              200);
    const std::string id = http.post("v1/requests", {{"folderId", "root"}}).json()["id"];
    const std::string key = pseudoBytes(32, 3);
    // Both sends use these sealed values; only the content differs, and it has the same length, so
    // what changes between them is the storage already taken.
    auto item = sealRequestItem(key, "a", id, point);
    ASSERT_EQ(
        sendRequestItem(server.baseURL(), id, item, 600, sealContent(pseudoBytes(600, 1), key))
            .status,
        200);
    // 616 stored bytes wait; another 616 would pass the allowance of 1000.
    expectError(
        sendRequestItem(server.baseURL(), id, item, 600, sealContent(pseudoBytes(600, 2), key)),
        507, "quota_exceeded");
    // 616 + 616 is 1232, over the 1000 allowed, so only the first item is waiting. The refused one
    // must not show up even as an incomplete entry.
    EXPECT_EQ(http.get("v1/requests/items").json()["items"].size(), 1u);
}

}  // namespace
}  // namespace hctest
