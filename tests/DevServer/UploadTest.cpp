// Uploads through the service, ranged reads of content, quotas and share links.
#include <chrono>
#include <thread>

#include "DevServerFixture.h"

namespace hctest {
namespace {

using json = nlohmann::json;

// Checks uploads from the first request to the finished file, and then ranged reads, share links,
// expiry and the storage allowance. A session is started for a name and a size, its parts are put
// under numbers counted from 1, and a complete request turns it into a file node whose contentId
// serves for reading. Sizes matter throughout: a piece is stored with 16 extra bytes, so a file of
// 100 bytes is sent as 116. The derived fixtures start the service with their own arguments,
// because a short upload lifetime or a small allowance would break the other tests.
class UploadTest : public DevServerTest {};

// Builds the path of a session from the answer that opened it. The tail is appended as it is, so
// callers supply its leading slash; without a tail the path stands for the session itself.
std::string uploadPath(const json& session, const std::string& tail = "") {
    return "v1/uploads/" + session["uploadId"].get<std::string>() + tail;
}

TEST_F(UploadTest, PartsAreAssembledInOrderAndReadBackByRanges) {
    auto http = signIn();
    const int64_t size = 2 * 8 * kPiece + 5;  // 17 pieces: parts of 8, 8 and 1 piece
    // The bytes as they are stored, 16 more per piece than the plain size. For 17 pieces that adds
    // 272 bytes to the size, and parts are cut from this string, not from plain content.
    const std::string stored = pseudoBytes(storedSize(size), 7);
    auto session = startUpload(http, "root", "movie.mov", size);
    EXPECT_EQ(session["partSize"], 8 * kStoredPiece);
    EXPECT_EQ(session["partCount"], 3);
    EXPECT_EQ(session["parts"], json::array());
    ASSERT_TRUE(session["contentId"].is_string());

    // Parts arrive in parallel and out of order.
    std::vector<std::thread> lanes;
    // Sized before the threads start, so that no lane makes the vector grow. Lane n writes element
    // n - 1 and no other, so the lanes need no lock among themselves.
    std::vector<HttpResponse> answers(3);
    for (int n = 3; n >= 1; --n) {
        // n is captured by value because the loop goes on changing it while the lanes run. Part n
        // begins at (n - 1) * partSize, and substr cuts the third one short at the end of the
        // string, leaving 21 bytes.
        lanes.emplace_back([&, n] {
            int64_t partSize = session["partSize"];
            answers[n - 1] = http.putBytes(uploadPath(session, "/parts/" + std::to_string(n)),
                                           stored.substr((n - 1) * partSize, partSize));
        });
    }
    // The answers may be read only after every lane has been joined.
    for (auto& t : lanes) t.join();
    for (int n = 1; n <= 3; ++n) {
        ASSERT_EQ(answers[n - 1].status, 200) << answers[n - 1].body;
        auto part = answers[n - 1].json();
        EXPECT_EQ(part["n"], n);
        EXPECT_TRUE(part["etag"].is_string());
    }
    // The last part is a single piece holding the remaining 5 bytes and its 16 extra ones.
    EXPECT_EQ(answers[2].json()["size"], 5 + 16);

    auto status = http.get(uploadPath(session)).json();
    // The list is in order of n although the lanes were started from 3 down to 1, so a client can
    // resume from it without sorting.
    ASSERT_EQ(status["parts"].size(), 3u) << status.dump();
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(status["parts"][n - 1]["n"], n);
        EXPECT_EQ(status["parts"][n - 1]["etag"], answers[n - 1].json()["etag"]);
    }

    auto done = http.post(uploadPath(session, "/complete"), json::object());
    ASSERT_EQ(done.status, 200) << done.body;
    auto node = done.json();
    EXPECT_EQ(node["type"], "file");
    EXPECT_EQ(node["parentId"], "root");
    EXPECT_EQ(node["nameTag"], nameTag("movie.mov"));
    EXPECT_EQ(node["size"], size);
    EXPECT_EQ(node["encSize"], storedSize(size));
    EXPECT_EQ(node["pieceSize"], kPiece);
    EXPECT_EQ(node["contentId"], session["contentId"]);
    EXPECT_EQ(node["wrappedKey"], base64url("key"));
    EXPECT_EQ(node["mtime"], 1234);
    EXPECT_EQ(node["version"], 1);
    // The account is charged for the stored bytes, including the extra ones of each piece, and not
    // for the plain size.
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], storedSize(size));

    std::string content = "v1/content/" + node["contentId"].get<std::string>();
    auto whole = http.get(content);
    ASSERT_EQ(whole.status, 200);
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both bodies on failure,
    // and these are more than 16 MB long.
    EXPECT_TRUE(whole.body == stored) << "whole object differs";

    const int64_t total = static_cast<int64_t>(stored.size());
    struct Range {
        std::string header;
        int64_t first, last;
    };
    // Offsets count stored bytes, and first and last are both included. A stored piece is 1048592
    // bytes, so 1048590-1048593 takes two bytes from either side of the first piece boundary.
    // Eight such pieces make a part of 8388736 bytes, which lies inside the third range.
    const Range ranges[] = {
        {"bytes=0-0", 0, 0},
        {"bytes=1048590-1048593", 1048590, 1048593},  // across a piece boundary
        {"bytes=8388730-8388740", 8388730, 8388740},  // across a part boundary
        {"bytes=" + std::to_string(2 * kStoredPiece) + "-", 2 * kStoredPiece, total - 1},
        {"bytes=-10", total - 10, total - 1},
        {"bytes=100-99999999999", 100, total - 1},  // cut at the end
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.header);
        auto got = http.get(content, {"Range: " + r.header});
        EXPECT_EQ(got.status, 206);
        // The header reports the range actually sent, not the one asked for. A request for
        // 100-99999999999 is answered with total - 1 as its last byte.
        EXPECT_EQ(got.header("content-range"), "bytes " + std::to_string(r.first) + "-" +
                                                   std::to_string(r.last) + "/" +
                                                   std::to_string(total));
        EXPECT_TRUE(got.body == stored.substr(r.first, r.last - r.first + 1));
    }
    // A start at the total is one past the last byte. The others are a reversed range, two ranges
    // at once, an unknown unit and a suffix of no bytes. The service refuses all of these with 416
    // instead of sending the whole content.
    for (const std::string& bad :
         {"bytes=" + std::to_string(total) + "-", std::string("bytes=5-3"),
          std::string("bytes=0-1,5-6"), std::string("items=0-1"), std::string("bytes=-0")}) {
        SCOPED_TRACE(bad);
        auto got = http.get(content, {"Range: " + bad});
        EXPECT_EQ(got.status, 416) << got.body;
    }

    // A completed upload is over.
    expectError(http.get(uploadPath(session)), 404, "not_found");
    expectError(http.post(uploadPath(session, "/complete"), json::object()), 404, "not_found");
    // 21 bytes is the right size for part 3, so the 404 can come only from the session being gone.
    expectError(http.putBytes(uploadPath(session, "/parts/3"), stored.substr(0, 21)), 404,
                "not_found");
}

TEST_F(UploadTest, PartsMustHaveTheirExactSizeAndAllArrive) {
    auto http = signIn();
    auto session = startUpload(http, "root", "small", 100);  // one part of 116 bytes
    EXPECT_EQ(session["partCount"], 1);
    const std::string stored = pseudoBytes(116, 3);
    // One byte too few, one too many and none at all. The size must match exactly, even though
    // this is the last part of the file.
    for (const std::string& wrong : {stored.substr(0, 115), stored + "x", std::string()}) {
        auto r = http.putBytes(uploadPath(session, "/parts/1"), wrong);
        expectError(r, 400, "size_mismatch");
    }
    // The body has the right size, so the number is the only thing wrong. With one part, 0 and 2
    // lie just outside the range, and "1x" must not pass as 1. The last entry decodes to bytes
    // that aren't valid UTF-8.
    for (const char* n : {"0", "2", "-1", "abc", "1x", "%FF%FE"}) {
        SCOPED_TRACE(n);
        expectError(http.putBytes(uploadPath(session, "/parts/") + n, stored), 400, "bad_request");
    }
    // Completing without every part answers the size_mismatch reason; the
    // session stays open for the missing parts.
    auto early = http.post(uploadPath(session, "/complete"), json::object());
    EXPECT_EQ(early.status, 400);
    EXPECT_EQ(early.json()["reason"], "size_mismatch");

    auto first = http.putBytes(uploadPath(session, "/parts/1"), stored);
    ASSERT_EQ(first.status, 200) << first.body;
    // Sending a part again replaces it.
    const std::string other = pseudoBytes(116, 4);
    auto second = http.putBytes(uploadPath(session, "/parts/1"), other);
    ASSERT_EQ(second.status, 200);
    // The tag follows the content, so a client can tell from it which of two sendings the service
    // holds.
    EXPECT_NE(second.json()["etag"], first.json()["etag"]);
    auto node = http.post(uploadPath(session, "/complete"), json::object()).json();
    // The finished file has the bytes of the second sending, with nothing left of the first.
    EXPECT_TRUE(http.get("v1/content/" + node["contentId"].get<std::string>()).body == other);
}

TEST_F(UploadTest, CompletionConflictsReplaceAndNewVersions) {
    auto http = signIn();
    auto first = uploadFile(http, "root", "a.txt", 10, 1);

    // A taken name answers the node standing there; the session stays usable.
    auto session = startUpload(http, "root", "a.txt", 20);
    // Starting and filling the session succeeds although the name is taken. The name is checked on
    // completion, which is where the conflict shows up.
    sendParts(http, session, pseudoBytes(storedSize(20), 2));
    auto clash = http.post(uploadPath(session, "/complete"), json::object());
    expectError(clash, 409, "conflict");
    EXPECT_EQ(clash.json()["existingId"], first["id"]);
    // A name in the completion takes the place of the one given at the start, so nothing has to be
    // uploaded again after a conflict.
    auto renamed = http.post(uploadPath(session, "/complete"),
                             {{"nameEnc", sealedName("a 2.txt")}, {"nameTag", nameTag("a 2.txt")}});
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(renamed.json()["nameTag"], nameTag("a 2.txt"));

    // With replace the old file goes to the trash.
    auto replacing = startUpload(http, "root", "a.txt", 30, {{"replace", true}});
    sendParts(http, replacing, pseudoBytes(storedSize(30), 3));
    // The wish to replace was given when the session started and is remembered, so the completion
    // needs no further members.
    auto replaced = http.post(uploadPath(replacing, "/complete"), json::object());
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    auto bin = http.get("v1/trash").json()["nodes"];
    ASSERT_EQ(bin.size(), 1u);
    EXPECT_EQ(bin[0]["id"], first["id"]);

    // nodeId makes a new version of that node: same id, new content.
    std::string target = renamed.json()["id"];
    std::string oldContent = renamed.json()["contentId"];
    auto version = startUpload(http, "root", "a 2.txt", 5000, {{"nodeId", target}});
    const std::string bytes = pseudoBytes(storedSize(5000), 4);
    sendParts(http, version, bytes);
    auto v2 = http.post(uploadPath(version, "/complete"), json::object());
    ASSERT_EQ(v2.status, 200) << v2.body;
    EXPECT_EQ(v2.json()["id"], target);
    EXPECT_EQ(v2.json()["version"], 2);
    EXPECT_EQ(v2.json()["size"], 5000);
    // A new version keeps the creation time of the node, while its seq rises so that the feed
    // announces it.
    EXPECT_EQ(v2.json()["ctime"], renamed.json()["ctime"]);
    EXPECT_NE(v2.json()["contentId"], oldContent);
    EXPECT_GT(v2.json()["seq"].get<int64_t>(), renamed.json()["seq"].get<int64_t>());
    // The content of the earlier version isn't kept: its id stops working as soon as the new
    // version is complete.
    expectError(http.get("v1/content/" + oldContent), 404, "not_found");
    EXPECT_TRUE(http.get("v1/content/" + v2.json()["contentId"].get<std::string>()).body == bytes);
    // In use: the trashed first file, the replacing file and the new version.
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"],
              storedSize(10) + storedSize(30) + storedSize(5000));

    // Only live files get new versions.
    expectError(http.post("v1/uploads", {{"parentId", "root"},
                                         {"nameEnc", sealedName("x")},
                                         {"nameTag", nameTag("x")},
                                         {"size", 1},
                                         {"pieceSize", kPiece},
                                         {"wrappedKey", base64url("k")},
                                         {"mtime", 1},
                                         {"nodeId", first["id"]}}),
                404, "not_found");
    // The root exists and is live but is a folder, so the answer is 400. The trashed file above
    // was 404.
    expectError(http.post("v1/uploads", {{"parentId", "root"},
                                         {"nameEnc", sealedName("x")},
                                         {"nameTag", nameTag("x")},
                                         {"size", 1},
                                         {"pieceSize", kPiece},
                                         {"wrappedKey", base64url("k")},
                                         {"mtime", 1},
                                         {"nodeId", "root"}}),
                400, "bad_request");
}

// Two versions of one file started from the same content: the one that
// names that content as its base completes only while the file still holds
// it, so the second is refused instead of replacing the first unseen.
TEST_F(UploadTest, ACompletionOnABaseIsRefusedOnceAnotherVersionCameFirst) {
    auto http = signIn();
    auto file = uploadFile(http, "root", "shared.txt", 10, 1);
    const std::string id = file["id"];
    const std::string base = file["contentId"];

    // Both sessions are opened while the file still holds the base content. Neither start locks
    // the file, so the order of completion decides which one is accepted.
    auto mine = startUpload(http, "root", "shared.txt", 20, {{"nodeId", id}});
    sendParts(http, mine, pseudoBytes(storedSize(20), 2));
    auto theirs = startUpload(http, "root", "shared.txt", 30, {{"nodeId", id}});
    sendParts(http, theirs, pseudoBytes(storedSize(30), 3));

    auto first = http.post(uploadPath(theirs, "/complete"), {{"baseContentId", base}});
    ASSERT_EQ(first.status, 200) << first.body;
    // The base named here was replaced by the completion just before, so it no longer matches the
    // content of the file and the request is refused with 412.
    auto second = http.post(uploadPath(mine, "/complete"), {{"baseContentId", base}});
    expectError(second, 412, "base_changed");

    // The refused session is still open: completed on the new base it is the
    // next version, and nothing was lost on the way.
    auto after = http.post(uploadPath(mine, "/complete"),
                           {{"baseContentId", first.json()["contentId"]}});
    ASSERT_EQ(after.status, 200) << after.body;
    // The upload was version 1 and the other session made version 2. The refused attempt used up
    // no number, so this one is 3.
    EXPECT_EQ(after.json()["version"], 3);
    EXPECT_EQ(after.json()["size"], 20);
}

TEST_F(UploadTest, AnEmptyFileHasNoPartsAndNoRanges) {
    auto http = signIn();
    auto session = startUpload(http, "root", "empty", 0);
    // There is nothing to send, so the session can be completed at once, without any part.
    EXPECT_EQ(session["partCount"], 0);
    auto node = http.post(uploadPath(session, "/complete"), json::object());
    ASSERT_EQ(node.status, 200) << node.body;
    EXPECT_EQ(node.json()["size"], 0);
    // The extra 16 bytes belong to a piece, and an empty file has no pieces, so nothing is stored
    // for it.
    EXPECT_EQ(node.json()["encSize"], 0);
    std::string content = "v1/content/" + node.json()["contentId"].get<std::string>();
    auto whole = http.get(content);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body.empty());
    // Even the first byte doesn't exist, so the smallest possible range can't be met, while a
    // plain read succeeds with an empty body.
    EXPECT_EQ(http.get(content, {"Range: bytes=0-0"}).status, 416);
}

TEST_F(UploadTest, AbortedUploadsAreGoneAndOthersCantTouchThem) {
    auto alice = signIn();
    auto bob = signIn();
    auto session = startUpload(alice, "root", "x", 100);
    const std::string part = pseudoBytes(116, 1);
    // Bob uses the real upload id and a part of the right size. The session belongs to Alice's
    // account, so he gets the answer of an unknown id.
    expectError(bob.get(uploadPath(session)), 404, "not_found");
    expectError(bob.putBytes(uploadPath(session, "/parts/1"), part), 404, "not_found");
    expectError(bob.post(uploadPath(session, "/complete"), json::object()), 404, "not_found");
    expectError(bob.del(uploadPath(session)), 404, "not_found");
    // Bob can't start an upload into Alice's folders either.
    auto folder = makeFolder(alice, "root", "Inbox");
    expectError(bob.post("v1/uploads", {{"parentId", folder["id"]},
                                        {"nameEnc", sealedName("x")},
                                        {"nameTag", nameTag("x")},
                                        {"size", 1},
                                        {"pieceSize", kPiece},
                                        {"wrappedKey", base64url("k")},
                                        {"mtime", 1}}),
                404, "not_found");

    // Alice's session still takes its part, which shows that Bob's attempts to complete and delete
    // it had no effect.
    ASSERT_EQ(alice.putBytes(uploadPath(session, "/parts/1"), part).status, 200);
    auto aborted = alice.del(uploadPath(session));
    EXPECT_LT(aborted.status, 300) << aborted.body;
    expectError(alice.get(uploadPath(session)), 404, "not_found");
    expectError(alice.post(uploadPath(session, "/complete"), json::object()), 404, "not_found");
    // Aborting isn't repeatable: the second request finds no session, unlike trashing a node
    // twice, which succeeds both times.
    expectError(alice.del(uploadPath(session)), 404, "not_found");
}

TEST_F(UploadTest, ShareLinks) {
    auto http = signIn();
    auto file = uploadFile(http, "root", "share.me", 10);
    auto folder = makeFolder(http, "root", "Folder");
    auto made = http.post("v1/shares", {{"nodeId", file["id"]}});
    ASSERT_EQ(made.status, 200) << made.body;
    auto share = made.json();
    EXPECT_TRUE(share["id"].is_string());
    EXPECT_EQ(share["nodeId"], file["id"]);
    // The link is the base URL with the path added directly, so the comparison relies on the base
    // URL ending in a slash.
    EXPECT_EQ(share["url"], server.baseURL() + "s/" + share["id"].get<std::string>());
    EXPECT_TRUE(share["createdAt"].is_number_integer());
    EXPECT_FALSE(share.contains("expiresAt"));

    // Counted from the service's own createdAt and not from the clock of the test, so the time is
    // in the future for the service as well.
    int64_t later = share["createdAt"].get<int64_t>() + 3600000;
    auto timed = http.post("v1/shares", {{"nodeId", file["id"]}, {"expiresAt", later}}).json();
    EXPECT_EQ(timed["expiresAt"], later);

    auto list = http.get("v1/shares").json()["shares"];
    ASSERT_EQ(list.size(), 2u);
    // The shares are listed in the order they were made. Both belong to the same file, so sharing
    // a file again adds a link instead of returning the first.
    EXPECT_EQ(list[0]["id"], share["id"]);
    EXPECT_EQ(anon.get(share["url"].get<std::string>()).status, 200);

    expectError(http.post("v1/shares", {{"nodeId", folder["id"]}}), 400, "bad_request");
    expectError(http.post("v1/shares", {{"nodeId", "nope"}}), 404, "not_found");
    // An expiry of 1 lies long before now, so the service refuses to make a link that has already
    // run out.
    expectError(http.post("v1/shares", {{"nodeId", file["id"]}, {"expiresAt", 1}}), 400,
                "bad_request");
    auto bob = signIn();
    expectError(bob.del("v1/shares/" + share["id"].get<std::string>()), 404, "not_found");
    EXPECT_TRUE(bob.get("v1/shares").json()["shares"].empty());

    auto revoked = http.del("v1/shares/" + share["id"].get<std::string>());
    EXPECT_LT(revoked.status, 300) << revoked.body;
    // A revoked share is remembered: it answers 410, whereas an id that was never given out
    // answers 404.
    expectError(http.del("v1/shares/" + share["id"].get<std::string>()), 410, "gone");
    expectError(http.del("v1/shares/unknown"), 404, "not_found");
    // Revoking ended one link. The timed share of the same file is still there.
    EXPECT_EQ(http.get("v1/shares").json()["shares"].size(), 1u);
    EXPECT_EQ(anon.get(share["url"].get<std::string>()).status, 410);
}

// Starts the service with a lifetime of 2000 ms for uploads, short enough for a test to wait for
// the end of one.
class ShortUploadsTest : public DevServerTest {
  protected:
    ShortUploadsTest() : DevServerTest(withArgs({"--upload-ttl-ms", "2000"})) {}
};

TEST_F(ShortUploadsTest, AnExpiredUploadAnswersGone) {
    auto http = signIn();
    auto session = startUpload(http, "root", "late", 100);
    ASSERT_EQ(http.get(uploadPath(session)).status, 200);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    HttpResponse status;
    // Polls every 50 ms until the answer changes or ten seconds have passed. Asking for the status
    // must not extend the session: if it did, this loop would run to the deadline with 200 and the
    // check after it would fail.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = http.get(uploadPath(session));
    } while (status.status == 200 && std::chrono::steady_clock::now() < deadline);
    // An expired session answers 410 with its own code, unlike a completed or aborted one, which
    // is 404. Parts and completion are refused in the same way.
    expectError(status, 410, "expired");
    expectError(http.putBytes(uploadPath(session, "/parts/1"), pseudoBytes(116, 1)), 410,
                "expired");
    expectError(http.post(uploadPath(session, "/complete"), json::object()), 410, "expired");
}

// Starts the service with an allowance of 2000 bytes, so that a few small files are enough to
// reach it.
class QuotaTest : public DevServerTest {
  protected:
    QuotaTest() : DevServerTest(withArgs({"--quota", "2000"})) {}
};

TEST_F(QuotaTest, StoredBytesStayWithinTheAllowance) {
    auto http = signIn();
    EXPECT_EQ(http.get("v1/me").json()["account"]["quotaBytes"], 2000);
    json big = {
        {"parentId", "root"}, {"nameEnc", sealedName("big")}, {"nameTag", nameTag("big")},
        {"size", 2000},       {"pieceSize", kPiece},          {"wrappedKey", base64url("k")},
        {"mtime", 1}};
    // 2000 bytes are stored as 2016: over the allowance from the start.
    expectError(http.post("v1/uploads", big), 507, "quota_exceeded");

    // This leaves 984 bytes. Another file of 1000 would need 1016 and bring the total to 2032, so
    // it is refused at the start, before any part is sent.
    auto first = uploadFile(http, "root", "first", 1000);  // 1016 stored
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], 1016);
    big["size"] = 1000;
    expectError(http.post("v1/uploads", big), 507, "quota_exceeded");

    // A new version counts only the difference.
    auto version = startUpload(http, "root", "first", 1900, {{"nodeId", first["id"]}});
    // Stored as 1916 bytes. Added to the 1016 in use that would be 2932 and too much, but the new
    // version replaces the old content, so the total is 1916 and fits.
    sendParts(http, version, pseudoBytes(storedSize(1900), 9));
    ASSERT_EQ(http.post(uploadPath(version, "/complete"), json::object()).status, 200);
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], 1916);

    // Purged content frees its bytes.
    ASSERT_LT(http.del("v1/nodes/" + first["id"].get<std::string>() + "?purge=1").status, 300);
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], 0);

    // Two sessions that each fit, but not together: the second completion is refused.
    auto one = startUpload(http, "root", "one", 1200);
    auto two = startUpload(http, "root", "two", 1200);
    sendParts(http, one, pseudoBytes(storedSize(1200), 1));
    sendParts(http, two, pseudoBytes(storedSize(1200), 2));
    ASSERT_EQ(http.post(uploadPath(one, "/complete"), json::object()).status, 200);
    // The allowance is checked again on completion, when the first file is already counted. The
    // parts were sent in full, but the refused session adds nothing to the bytes in use.
    expectError(http.post(uploadPath(two, "/complete"), json::object()), 507, "quota_exceeded");
    EXPECT_EQ(http.get("v1/me").json()["account"]["usedBytes"], 1216);
}

}  // namespace
}  // namespace hctest
