// What each endpoint puts on the wire (method, path, query, exact body members)
// and how strictly it reads answers, seen from a recording local server. The
// development service accepts these requests; only a recorder shows that
// nothing extra was sent.

#include <gtest/gtest.h>

#include <functional>

#include "API/APIClient.h"
#include "common/FaultServer.h"

using namespace hc;
using hctest::FaultReply;
using hctest::FaultServer;
using hctest::RecordedRequest;
using nlohmann::json;

namespace {

// Answers the calls that return a node. AnswersAreReadStrictly also edits a copy by searching for
// "n1" and "size":0, so the id and the spacing around the colons have to stay as they are.
const char* kNode =
    R"({"id":"n1","parentId":"root","type":"folder","nameEnc":"e","nameTag":"t","size":0,)"
    R"("encSize":0,"pieceSize":0,"version":1,"mtime":5,"ctime":5,"purged":false,"seq":3})";
// Answers both startUpload rows. It only has to decode, because the table compares what was sent
// and drops what the call returns.
const char* kSession = R"({"uploadId":"u1","contentId":"c1","partSize":8,"partCount":2})";

// One row of the table: a call, the request it must produce and the answer that lets it return
// normally. The name goes into the failure messages, since all rows share the same assertions.
struct Shape {
    const char* name;
    // The lambdas take auto&, which becomes const APIClient& here, so a row can use only const
    // members of the client.
    std::function<void(const APIClient&)> call;
    const char* method;
    // Path and query as they stand on the wire, still percent-encoded: the session "s 1" must
    // arrive as s%201. Query members are compared as text, so their order counts too.
    const char* target;
    // An empty json::object() is not the same as nullopt: it demands a body of {} with a content
    // type, as in "updateNode nothing".
    std::optional<json> body;  // nullopt: no body and no content type
    // Has to be readable as the call's result, or the call throws and the row fails. Calls that
    // return nothing take an empty body, and purgeNode must even ignore one that isn't JSON.
    std::string answer = "{}";
};

}  // namespace

TEST(ClientEndpointShape, RequestsCarryExactlyTheirMembers) {
    const Shape shapes[] = {
        {"startLink", [](auto& c) { c.startLink("Desk", "Linux"); }, "POST", "/v1/auth/link",
         json{{"deviceName", "Desk"}, {"platform", "Linux"}},
         R"({"session":"s","url":"u","expiresAt":1})"},
        {"linkStatus", [](auto& c) { c.linkStatus("s 1"); }, "GET", "/v1/auth/link/s%201",
         std::nullopt, R"({"status":"pending"})"},
        {"authStart", [](auto& c) { c.authStart("a@b.example"); }, "POST", "/v1/auth/start",
         json{{"email", "a@b.example"}}, R"({"challengeId":"c"})"},
        {"authVerify", [](auto& c) { c.authVerify("c", "007123", "Desk", "Linux"); }, "POST",
         "/v1/auth/verify",
         json{{"challengeId", "c"},
              {"code", "007123"},
              {"deviceName", "Desk"},
              {"platform", "Linux"}},
         R"({"token":"t","account":{"id":"a","email":"e","quotaBytes":1,"usedBytes":0,)"
         R"("createdAt":1,"hasKeys":false},"device":{"id":"d","name":"n","platform":"p",)"
         R"("createdAt":1,"lastSeenAt":1,"current":true}})"},
        {"signOut", [](auto& c) { c.signOut(); }, "POST", "/v1/auth/signout", std::nullopt, ""},
        {"revokeDevice", [](auto& c) { c.revokeDevice("d1"); }, "DELETE", "/v1/devices/d1",
         std::nullopt, ""},
        {"putKeys",
         [](auto& c) {
             // The three strings differ so that two swapped members would show in the body.
             // Version 0 must be sent like any other number, not dropped as if it were unset.
             c.putKeys(KeysRecord{0, "w", "p", "s"});
         },
         "PUT", "/v1/keys",
         json{{"version", 0},
              {"wrappedMasterKey", "w"},
              {"publicKey", "p"},
              {"wrappedPrivateKey", "s"}},
         R"({"version":0,"wrappedMasterKey":"w","publicKey":"p","wrappedPrivateKey":"s"})"},
        {"changes", [](auto& c) { c.changes(0, 1000); }, "GET", "/v1/changes?limit=1000&since=0",
         std::nullopt, R"({"nodes":[],"cursor":7,"more":false})"},
        {"changes negative", [](auto& c) { c.changes(-5, 1); }, "GET",
         "/v1/changes?limit=1&since=-5", std::nullopt, R"({"nodes":[],"cursor":7,"more":false})"},
        {"createFolder", [](auto& c) { c.createFolder(std::nullopt, "root", "e", "t", 9); }, "POST",
         "/v1/nodes",
         json{{"parentId", "root"},
              {"type", "folder"},
              {"nameEnc", "e"},
              {"nameTag", "t"},
              {"mtime", 9}},
         kNode},
        {"createFolder with id", [](auto& c) { c.createFolder("n1", "root", "e", "t", 9); }, "POST",
         "/v1/nodes",
         json{{"parentId", "root"},
              {"type", "folder"},
              {"nameEnc", "e"},
              {"nameTag", "t"},
              {"mtime", 9},
              {"id", "n1"}},
         kNode},
        {"updateNode mtime", [](auto& c) { c.updateNode("n1", {}, {}, {}, 42); }, "PATCH",
         "/v1/nodes/n1", json{{"mtime", 42}}, kNode},
        {"updateNode move", [](auto& c) { c.updateNode("n1", "p", "e", "t", {}, true); }, "PATCH",
         "/v1/nodes/n1",
         json{{"parentId", "p"}, {"nameEnc", "e"}, {"nameTag", "t"}, {"replace", true}}, kNode},
        {"updateNode nothing", [](auto& c) { c.updateNode("n1"); }, "PATCH", "/v1/nodes/n1",
         json::object(), kNode},
        {"deleteNode", [](auto& c) { c.deleteNode("n1"); }, "DELETE", "/v1/nodes/n1", std::nullopt,
         kNode},
        {"purgeNode", [](auto& c) { c.purgeNode("n1"); }, "DELETE", "/v1/nodes/n1?purge=1",
         std::nullopt, "not json"},
        {"restoreNode", [](auto& c) { c.restoreNode("n1"); }, "POST", "/v1/nodes/n1/restore",
         json::object(), kNode},
        {"restoreNode elsewhere", [](auto& c) { c.restoreNode("n1", "p", "e", "t"); }, "POST",
         "/v1/nodes/n1/restore", json{{"parentId", "p"}, {"nameEnc", "e"}, {"nameTag", "t"}},
         kNode},
        {"startUpload", [](auto& c) { c.startUpload({}, "root", "e", "t", 10, "k", 3); }, "POST",
         "/v1/uploads",
         json{{"parentId", "root"},
              {"nameEnc", "e"},
              {"nameTag", "t"},
              {"size", 10},
              {"pieceSize", 1048576},
              {"wrappedKey", "k"},
              {"mtime", 3}},
         kSession},
        {"startUpload replacing",
         [](auto& c) { c.startUpload("n1", "root", "e", "t", 10, "k", 3, true); }, "POST",
         "/v1/uploads",
         json{{"parentId", "root"},
              {"nameEnc", "e"},
              {"nameTag", "t"},
              {"size", 10},
              {"pieceSize", 1048576},
              {"wrappedKey", "k"},
              {"mtime", 3},
              {"nodeId", "n1"},
              {"replace", true}},
         kSession},
        {"partURLs",
         [](auto& c) {
             // The part numbers don't start at 1, which shows that the list is passed on as given
             // and not rebuilt from a count.
             c.partURLs("u1", {4, 5, 6});
         },
         "POST", "/v1/uploads/u1/part-urls", json{{"parts", {4, 5, 6}}},
         R"({"urls":[],"expiresAt":1})"},
        {"recordParts empty", [](auto& c) { c.recordParts("u1", {}); }, "POST",
         "/v1/uploads/u1/parts", json{{"parts", json::array()}}, ""},
        {"recordParts",
         [](auto& c) {
             // The expected body needs its extra pair of braces: they make "parts" an array
             // holding one object. With one pair fewer the value would be the object itself and
             // the comparison would fail.
             c.recordParts("u1", {UploadPart{2, "e2", 8}});
         },
         "POST", "/v1/uploads/u1/parts", json{{"parts", {{{"n", 2}, {"etag", "e2"}, {"size", 8}}}}},
         ""},
        {"completeUpload", [](auto& c) { c.completeUpload("u1"); }, "POST",
         "/v1/uploads/u1/complete", json::object(), kNode},
        {"completeUpload renamed", [](auto& c) { c.completeUpload("u1", "e", "t"); }, "POST",
         "/v1/uploads/u1/complete", json{{"nameEnc", "e"}, {"nameTag", "t"}}, kNode},
        {"completeUpload on a base",
         [](auto& c) { c.completeUpload("u1", std::nullopt, std::nullopt, "c0"); }, "POST",
         "/v1/uploads/u1/complete", json{{"baseContentId", "c0"}}, kNode},
        {"abortUpload", [](auto& c) { c.abortUpload("u1"); }, "DELETE", "/v1/uploads/u1",
         std::nullopt, ""},
        {"createShare", [](auto& c) { c.createShare("n1"); }, "POST", "/v1/shares",
         json{{"nodeId", "n1"}}, R"({"id":"s","url":"u","nodeId":"n1","createdAt":1})"},
        {"createShare expiring", [](auto& c) { c.createShare("n1", 99); }, "POST", "/v1/shares",
         json{{"nodeId", "n1"}, {"expiresAt", 99}},
         R"({"id":"s","url":"u","nodeId":"n1","createdAt":1})"},
        {"revokeShare", [](auto& c) { c.revokeShare("s1"); }, "DELETE", "/v1/shares/s1",
         std::nullopt, ""},
    };
    // Each row gets its own server and client, so the recorded list holds this row's traffic alone
    // and a count of one is meaningful.
    for (const auto& s : shapes) {
        FaultServer server([&](const RecordedRequest&) { return FaultReply::json(200, s.answer); });
        APIClient client(server.baseURL(), "tok");
        // A fatal assertion leaves the whole test, so the rows after a throwing one don't run. The
        // expectations further down let the loop go on.
        ASSERT_NO_THROW(s.call(client)) << s.name;
        auto seen = server.requests();
        // Catches a retry or an extra lookup as well as a missing request, and guards the access
        // to seen[0].
        ASSERT_EQ(seen.size(), 1u) << s.name;
        const auto& r = seen[0];
        EXPECT_EQ(r.method, s.method) << s.name;
        EXPECT_EQ(r.target, s.target) << s.name;
        // The client was given a token, so even the sign-in calls such as authStart carry it.
        // Header names are looked up in lower case, and at() throws if the header is absent.
        EXPECT_EQ(r.headers.at("authorization"), "Bearer tok") << s.name;
        if (s.body) {
            // Counting first turns a missing header into an ordinary mismatch that names the row,
            // where at() alone would throw and end the test.
            EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "",
                      "application/json")
                << s.name;
            // With exceptions off, a body that isn't JSON parses to a discarded value, which
            // equals no expected body. Object comparison ignores member order, but one member too
            // many or too few fails: a null "id" in the plain createFolder row would be caught.
            EXPECT_EQ(json::parse(r.body, nullptr, false), *s.body) << s.name << ": " << r.body;
        } else {
            EXPECT_FALSE(r.has("content-type")) << s.name;
            EXPECT_TRUE(r.body.empty()) << s.name;
        }
    }
}

// As a number "000042" would shrink to 42 and lose its leading zeros. Answering 400 spares the
// test a full account record: the call throws APIError, but by then the request has been recorded.
TEST(ClientEndpointShape, CodesAreSentAsStrings) {
    FaultServer server([](const RecordedRequest&) { return FaultReply::json(400, "{}"); });
    APIClient client(server.baseURL());
    EXPECT_THROW(client.authVerify("c", "000042", "d", "Linux"), APIError);
    auto body = json::parse(server.requests().at(0).body);
    // Fatal, because comparing the value says little once its type is wrong. The size check below
    // then rules out members beyond the challenge, code, device name and platform.
    ASSERT_TRUE(body["code"].is_string());
    EXPECT_EQ(body["code"], "000042");
    EXPECT_EQ(body.size(), 4u);
}

// Parts and content travel as plain bytes, so this test compares bodies and headers directly
// instead of parsing JSON.
TEST(ClientEndpointShape, RawCallsOnTheWire) {
    // One handler serves all four calls. Both uploads get the same receipt for part 3, which is
    // why only the first result is checked. The read without a range is answered with 206 too, and
    // the client must accept that.
    FaultServer server([](const RecordedRequest& r) {
        if (r.method == "PUT") return FaultReply::json(200, R"({"n":3,"etag":"x","size":4})");
        return FaultReply::answer(206, "abcde");
    });
    APIClient client(server.baseURL(), "tok");
    // The zero byte would cut the body short if it were handled as a C string, and 255 is not
    // valid UTF-8, so any treatment as text would show.
    const Bytes part{0, 1, 2, 255};
    UploadPart p = client.uploadPart("u", 3, part);
    EXPECT_EQ(p.n, 3);
    EXPECT_EQ(p.size, 4);
    // An empty part is still sent, with an explicit content length of 0.
    client.uploadPart("u", 4, {});
    // Both ends of the range are included: 5 to 9 is 9 - 5 + 1 = 5 bytes, the length of "abcde".
    Bytes got = client.content("c", HCCrypto::ByteRange{5, 9});
    EXPECT_EQ(std::string(got.begin(), got.end()), "abcde");
    client.content("c");

    // The requests are listed in call order: two uploads, the ranged read, then the full read.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].target, "/v1/uploads/u/parts/3");
    // Indexing works because this is the test's own, non-const copy. A missing header reads as an
    // empty string and fails the comparison without throwing.
    EXPECT_EQ(seen[0].headers["content-type"], "application/octet-stream");
    EXPECT_EQ(seen[0].headers["content-length"], "4");
    // The length is given explicitly because the literal begins with a zero byte; without it the
    // string would be empty.
    EXPECT_EQ(seen[0].body, std::string("\0\1\2\xff", 4));
    EXPECT_EQ(seen[1].headers["content-length"], "0");
    EXPECT_TRUE(seen[1].body.empty());
    EXPECT_EQ(seen[2].target, "/v1/content/c");
    EXPECT_EQ(seen[2].headers["range"], "bytes=5-9");
    EXPECT_FALSE(seen[3].has("range"));
}

// Each row feeds one answer to one call. The lambda checks the decoded values itself, and the loop
// below checks only whether decoding succeeded.
TEST(ClientEndpointShape, AnswersAreReadStrictly) {
    // kNode as "n-2", with a negative size.
    std::string negativeSize = kNode;
    // The search includes the quotes, so it matches the 4 characters of the id value. If the text
    // were not found, replace would throw on the npos position.
    negativeSize.replace(negativeSize.find(R"("n1")"), 4, R"("n-2")");
    // The opening quote and small s keep this from matching "encSize":0. Only the plain size
    // becomes -5, so that is the member the skipped entry must name.
    negativeSize.replace(negativeSize.find(R"("size":0)"), 8, R"("size":-5)");
    struct Case {
        const char* name;
        std::string answer;
        std::function<void(const APIClient&)> call;
        // True if the call must return normally, false if it must throw DecodingError.
        bool decodes;
    } cases[] = {
        {"feed page", R"({"nodes":[],"cursor":7,"more":false})",
         [](auto& c) {
             auto p = c.changes(0, 10);
             EXPECT_TRUE(p.nodes.empty());
             EXPECT_EQ(p.cursor, 7);
             EXPECT_FALSE(p.more);
         },
         true},
        {"feed page without more", R"({"nodes":[],"cursor":7})", [](auto& c) { c.changes(0, 10); },
         false},
        // A record that can't be read is skipped, named by its id and member;
        // the page and the records around it still count.
        {"feed page with bad nodes",
         R"({"nodes":[{"id":1},)" + std::string(kNode) + "," + negativeSize +
             R"(,7],"cursor":7,"more":false})",
         [](auto& c) {
             // Four entries go in and one comes out. The numeric id leaves nothing to name, so the
             // id is empty and the member is "id"; n-2 is readable up to its size; the bare 7 is
             // no object, so both names are empty. Skipped entries keep the order of the list.
             auto p = c.changes(0, 10);
             ASSERT_EQ(p.nodes.size(), 1u);
             EXPECT_EQ(p.nodes[0].id, "n1");
             EXPECT_EQ(p.cursor, 7);
             // Guards the indexing below. A fatal assertion inside the lambda leaves only the
             // lambda, so the remaining rows still run.
             ASSERT_EQ(p.skipped.size(), 3u);
             EXPECT_EQ(p.skipped[0].id, "");
             EXPECT_EQ(p.skipped[0].member, "id");
             EXPECT_EQ(p.skipped[1].id, "n-2");
             EXPECT_EQ(p.skipped[1].member, "size");
             EXPECT_EQ(p.skipped[2].id, "");
             EXPECT_EQ(p.skipped[2].member, "");
         },
         true},
        {"feed page whose nodes are no list", R"({"nodes":{},"cursor":7,"more":false})",
         [](auto& c) { c.changes(0, 10); }, false},
        {"devices empty", R"({"devices":[]})", [](auto& c) { EXPECT_TRUE(c.devices().empty()); },
         true},
        {"devices missing", "{}", [](auto& c) { c.devices(); }, false},
        {"trash empty", R"({"nodes":[]})", [](auto& c) { EXPECT_TRUE(c.trash().empty()); }, true},
        {"trash missing", "{}", [](auto& c) { c.trash(); }, false},
        {"shares empty", R"({"shares":[]})", [](auto& c) { EXPECT_TRUE(c.shares().empty()); },
         true},
        {"link status alone", R"({"status":"pending"})",
         [](auto& c) {
             // A pending link has neither token nor account, and their absence must read as empty
             // optionals, not as a decoding error.
             auto s = c.linkStatus("x");
             EXPECT_FALSE(s.token);
             EXPECT_FALSE(s.account);
             EXPECT_FALSE(s.isFinished());
         },
         true},
        {"link done without account", R"({"status":"done","token":"t"})",
         [](auto& c) {
             // Status "done" with a token is still not finished when the account is missing, so
             // callers can rely on isFinished before they use the account.
             auto s = c.linkStatus("x");
             EXPECT_EQ(s.token, "t");
             EXPECT_FALSE(s.isFinished());
         },
         true},
        {"auth start without code", R"({"challengeId":"c"})",
         [](auto& c) { EXPECT_FALSE(c.authStart("e").devCode); }, true},
        {"auth start without challenge", R"({"devCode":"1"})", [](auto& c) { c.authStart("e"); },
         false},
        {"part urls",
         R"({"urls":[{"n":1,"url":"https://s.example/1?sig=x","size":8}],"expiresAt":5})",
         [](auto& c) {
             auto u = c.partURLs("u", {1});
             ASSERT_EQ(u.urls.size(), 1u);
             EXPECT_EQ(u.urls[0].n, 1);
             EXPECT_EQ(u.urls[0].url, "https://s.example/1?sig=x");
             EXPECT_EQ(u.urls[0].size, 8);
             EXPECT_EQ(u.expiresAt, 5);
         },
         true},
        {"content url without encSize", R"({"url":"https://s.example/c","expiresAt":5})",
         [](auto& c) {
             // encSize may be absent, but expiresAt may not: the row without an expiry has to
             // throw.
             auto u = c.contentURL("c");
             EXPECT_EQ(u.url, "https://s.example/c");
             EXPECT_FALSE(u.encSize);
         },
         true},
        {"content url with encSize", R"({"url":"u","expiresAt":5,"encSize":1048592})",
         [](auto& c) { EXPECT_EQ(c.contentURL("c").encSize, 1048592); }, true},
        {"content url without expiry", R"({"url":"u"})", [](auto& c) { c.contentURL("c"); }, false},
        {"upload part not json", "ok", [](auto& c) { c.uploadPart("u", 1, Bytes{1}); }, false},
    };
    for (auto& c : cases) {
        // The status is 200 in every row, so a failure can only come from reading the body and not
        // from the status.
        FaultServer server([&](const RecordedRequest&) { return FaultReply::json(200, c.answer); });
        APIClient client(server.baseURL(), "t");
        if (c.decodes) {
            EXPECT_NO_THROW(c.call(client)) << c.name;
        } else {
            // The type matters: an APIError or NetworkError here fails the row just as a normal
            // return does.
            EXPECT_THROW(c.call(client), DecodingError) << c.name;
        }
    }
}

// A caller that took a failed lookup for "no keys" could go on to create new ones, so only 404 may
// give an empty result. 401 and 500 must surface with their status.
TEST(ClientEndpointShape, KeysNotFoundIsNoRecordOtherwiseAnError) {
    struct Case {
        int status;
        bool absent;
    } cases[] = {{404, true}, {401, false}, {500, false}};
    for (auto c : cases) {
        FaultServer server(
            [&](const RecordedRequest&) { return FaultReply::json(c.status, R"({"error":"x"})"); });
        APIClient client(server.baseURL(), "t");
        if (c.absent) {
            EXPECT_FALSE(client.keys());
        } else {
            try {
                client.keys();
                // Reached only if keys() returned instead of throwing. An exception of another
                // type passes the catch below and fails the test as well.
                ADD_FAILURE() << c.status;
            } catch (const APIError& e) {
                EXPECT_EQ(e.status, c.status);
            }
        }
    }
    // Relies on nothing listening on port 1 of this machine. With no answer at all there is no
    // status to report, so the error has to be a NetworkError and not an APIError.
    APIClient offline("http://127.0.0.1:1/", "t");
    EXPECT_THROW(offline.keys(), NetworkError);
}
