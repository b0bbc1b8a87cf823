// Bad input of every kind answers a 4xx error body and never brings the service down.
#include "DevServerFixture.h"

namespace hctest {
namespace {

using json = nlohmann::json;

// Adds nothing to the fixture; the name groups these tests, and each still gets its own service.
class BadInputTest : public DevServerTest {};

// A complete folder request with nothing wrong in it. The cases below change one member at a time,
// so a refusal can be traced to that member.
json folderBody() {
    return {{"parentId", "root"},
            {"type", "folder"},
            {"nameEnc", sealedName("n")},
            {"nameTag", nameTag("n")},
            {"mtime", 1}};
}

// The same kind of baseline for starting an upload. A size of 10 fits in a single piece.
json uploadBody() {
    return {{"parentId", "root"}, {"nameEnc", sealedName("n")}, {"nameTag", nameTag("n")},
            {"size", 10},         {"pieceSize", kPiece},        {"wrappedKey", base64url("k")},
            {"mtime", 1}};
}

// The body is taken by value, so the caller's object stays as it was. A member that doesn't exist
// yet is added, which is how the id cases work.
json with(json body, const std::string& member, const json& value) {
    body[member] = value;
    return body;
}

// Erasing a member that isn't there does nothing, so a misspelt name here would leave the body
// complete.
json without(json body, const std::string& member) {
    body.erase(member);
    return body;
}

TEST_F(BadInputTest, MalformedBodiesMembersAndQueries) {
    // The requests carry a valid token, so the expected answers concern the input and not a
    // missing sign-in.
    auto http = signIn();
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        long status;
        const char* code;
    };
    // Bodies are kept as text because some of them aren't JSON at all. The groups are: wrong shape
    // or type, values out of range, unknown ids and paths, and input meant to strain the server by
    // size or depth. Unknown things answer 404, as does a known path with the wrong method.
    const Case cases[] = {
        {"malformed JSON", "POST", "v1/nodes", "{\"parentId\": ", 400, "bad_request"},
        {"not an object", "POST", "v1/nodes", "[1,2,3]", 400, "bad_request"},
        {"a bare string", "POST", "v1/auth/start", "\"a@example.com\"", 400, "bad_request"},
        {"missing member", "POST", "v1/nodes", without(folderBody(), "parentId").dump(), 400,
         "bad_request"},
        {"null member", "POST", "v1/nodes", with(folderBody(), "nameTag", nullptr).dump(), 400,
         "bad_request"},
        {"integer as text", "POST", "v1/nodes", with(folderBody(), "mtime", "5").dump(), 400,
         "bad_request"},
        {"fraction", "POST", "v1/nodes", with(folderBody(), "mtime", 1.5).dump(), 400,
         "bad_request"},
        {"beyond 64 bits", "POST", "v1/nodes",
         with(folderBody(), "mtime", 18446744073709551615u).dump(), 400, "bad_request"},
        {"string as number", "POST", "v1/nodes", with(folderBody(), "parentId", 5).dump(), 400,
         "bad_request"},
        {"boolean as text", "PATCH", "v1/nodes/root", json{{"replace", "yes"}}.dump(), 400,
         "bad_request"},
        {"negative size", "POST", "v1/uploads", with(uploadBody(), "size", -1).dump(), 400,
         "bad_request"},
        {"huge size", "POST", "v1/uploads", with(uploadBody(), "size", int64_t{1} << 50).dump(),
         400, "bad_request"},
        {"other piece size", "POST", "v1/uploads", with(uploadBody(), "pieceSize", 4096).dump(),
         400, "bad_request"},
        {"missing wrapped key", "POST", "v1/uploads", without(uploadBody(), "wrappedKey").dump(),
         400, "bad_request"},
        {"start without e-mail", "POST", "v1/auth/start", "{}", 400, "bad_request"},
        {"e-mail as number", "POST", "v1/auth/start", "{\"email\":5}", 400, "bad_request"},
        {"link without platform", "POST", "v1/auth/link", "{\"deviceName\":\"Mac\"}", 400,
         "bad_request"},
        {"control characters", "POST", "v1/auth/link",
         "{\"deviceName\":\"a\\u0000b\",\"platform\":\"x\"}", 400, "bad_request"},
        {"since not a number", "GET", "v1/changes?since=abc&limit=5", "", 400, "bad_request"},
        {"limit zero", "GET", "v1/changes?since=0&limit=0", "", 400, "bad_request"},
        {"negative limit", "GET", "v1/changes?limit=-3", "", 400, "bad_request"},
        {"share without node", "POST", "v1/shares", "{}", 400, "bad_request"},
        {"parts not a list", "POST", "v1/uploads", "{\"parts\":1}", 400, "bad_request"},
        {"unknown node", "DELETE", "v1/nodes/no-such-node", "", 404, "not_found"},
        {"unknown node restore", "POST", "v1/nodes/no-such-node/restore", "{}", 404, "not_found"},
        {"unknown upload", "GET", "v1/uploads/no-such-upload", "", 404, "not_found"},
        {"unknown upload part", "PUT", "v1/uploads/no-such-upload/parts/1", "xyz", 404,
         "not_found"},
        {"unknown content", "GET", "v1/content/no-such-content", "", 404, "not_found"},
        {"unknown share", "DELETE", "v1/shares/no-such-share", "", 404, "not_found"},
        {"unknown device", "DELETE", "v1/devices/no-such-device", "", 404, "not_found"},
        {"unknown path", "GET", "v1/nothing-here", "", 404, "not_found"},
        {"wrong method", "DELETE", "v1/me", "", 404, "not_found"},
        {"escaping path", "GET", "v1/content/..%2F..%2Fstate.sqlite", "", 404, "not_found"},
        {"escaping id", "GET", "v1/content/..", "", 404, "not_found"},
        {"oversized body", "POST", "v1/nodes", std::string(2 << 20, ' '), 413, "payload_too_large"},
        {"id of one dot", "POST", "v1/nodes", with(folderBody(), "id", ".").dump(), 400,
         "bad_request"},
        {"id of two dots", "POST", "v1/nodes", with(folderBody(), "id", "..").dump(), 400,
         "bad_request"},
        {"id of three dots", "POST", "v1/nodes", with(folderBody(), "id", "...").dump(), 400,
         "bad_request"},
        {"deep nesting", "POST", "v1/nodes", std::string(200000, '[') + std::string(200000, ']'),
         400, "bad_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty body means the request is sent without one. Other bodies go out as raw text,
        // since building them through a JSON object would make the malformed ones impossible.
        auto r = c.body.empty() ? http.request(c.method, c.path)
                                : http.sendRawJson(c.method, c.path, c.body);
        // The assertions inside expectError return only from that helper, so one failing case
        // doesn't stop the rest.
        expectError(r, c.status, c.code);
    }
    // Still serving, and nothing was created by any of it.
    EXPECT_EQ(http.get("").status, 200);
    // The feed is read from the start, and the one node left is the root. A second entry would
    // mean that a refused request had still stored something.
    EXPECT_EQ(feed(http)["nodes"].size(), 1u);
}

// Only ids made of dots alone are refused; dots among other characters are fine.
TEST_F(BadInputTest, ClientChosenIdsWithDotsAmongOtherCharacters) {
    auto http = signIn();
    // A leading dot, a single inner dot and an inner pair of dots: the last shows that the check
    // looks at the whole id and doesn't search for two dots.
    for (const char* id : {".hidden", "v1.2", "a..b"}) {
        SCOPED_TRACE(id);
        json body = with(folderBody(), "id", id);
        // Each folder gets its own name and tag, so the three differ in more than their ids under
        // the same parent.
        body["nameEnc"] = sealedName(id);
        body["nameTag"] = nameTag(id);
        auto r = http.post("v1/nodes", body);
        // Stops the test before the answer is read as a node, which an error body is not.
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["id"], id);
    }
}

}  // namespace
}  // namespace hctest
