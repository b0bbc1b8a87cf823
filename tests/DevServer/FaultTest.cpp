// Scripted faults and the request log of test mode.
#include <chrono>
#include <functional>
#include <future>
#include <set>

#include "DevServerFixture.h"
#include "common/DevServerControl.h"
#include "common/TestSupport.h"

namespace hctest {
namespace {

using json = nlohmann::json;

// Scripts faults into a running server through its test controls and checks what a client then
// sees, from error statuses and cut bodies to delays and held requests. A fault pairs a path
// pattern, and optionally a method, with an effect; matching requests use it up, after which the
// route answers normally. The controls also expose a log of received requests that can be searched
// for bytes or text. Faults and log belong to the server and are shared by its clients, so the
// tests clear them where leftovers would disturb a later step.
class FaultTest : public DevServerTest {
  protected:
    FaultTest() : DevServerTest(withArgs({"--test-mode"})) {}

    // Builds a fault without an effect, which the server would refuse, so callers set one before
    // scripting it. Leaving out the method makes the fault apply to whichever method is used.
    ScriptedFault fault(const std::string& path, std::optional<std::string> method = {}) {
        ScriptedFault f;
        f.path = path;
        f.method = std::move(method);
        return f;
    }

    // A stored file of `size` bytes and a signed URL to read it.
    std::pair<json, std::string> storedFile(const HttpClient& http, int64_t size) {
        auto node = uploadFile(http, "root", "f" + std::to_string(size), size, 3);
        auto link = http.get("v1/content/" + node["contentId"].get<std::string>() + "/url");
        EXPECT_EQ(link.status, 200) << link.body;
        return {node, link.json()["url"].get<std::string>()};
    }

    // Initialised after the base class, so the server is already up when its address is read.
    DevServerControl control{server.baseURL()};
};

// Uses a server with default options instead of the fixture, which always turns test mode on.
TEST(FaultModeTest, WithoutTestModeThereAreNoControls) {
    DevServerProcess server;
    HttpClient anon(server.baseURL());
    for (const auto& r :
         {anon.post("test/faults", {{"path", "/v1/me"}, {"status", 503}}), anon.get("test/faults"),
          anon.get("test/requests"), anon.post("test/requests/search", {{"text", "x"}})}) {
        // The control routes answer as unknown addresses, the attempt to script a 503 included.
        EXPECT_EQ(r.status, 404) << r.body;
    }
    // Nothing was scripted: the service answers as usual.
    auto http = HttpClient(server.baseURL(), signInWithCode(server.baseURL()).token);
    EXPECT_EQ(http.get("v1/me").status, 200);
}

// Follows faults from scripting to their last use: how often they apply, which requests they
// match, and which fields of the error answer they can set.
TEST_F(FaultTest, ScriptedStatusesAnswerInPlaceOfTheRoute) {
    auto http = signIn();
    auto f = fault("/v1/me", "GET");
    f.status = 503;
    // Two uses of one script: it counts as a single pending fault, answers 503 twice, and is gone
    // before the third request.
    f.times = 2;
    control.script(f);
    EXPECT_EQ(control.pendingFaults().size(), 1u);
    expectError(http.get("v1/me"), 503, "scripted_fault");
    expectError(http.get("v1/me"), 503, "scripted_fault");
    EXPECT_EQ(http.get("v1/me").status, 200);
    EXPECT_TRUE(control.pendingFaults().empty());

    // The route does not run: the folder is not made, so making it again succeeds.
    auto refused = fault("/v1/nodes", "POST");
    refused.status = 500;
    auto other = fault("/v1/nodes", "GET");  // another method: never used
    other.status = 418;
    // The GET fault is listed first, yet the POST below passes over it and takes the second, since
    // the method has to match as well.
    control.script({other, refused});
    expectError(http.post("v1/nodes", {{"parentId", "root"},
                                       {"type", "folder"},
                                       {"nameEnc", sealedName("A")},
                                       {"nameTag", nameTag("A")},
                                       {"mtime", 1}}),
                500, "scripted_fault");
    makeFolder(http, "root", "A");
    ASSERT_EQ(control.pendingFaults().size(), 1u);
    // The fault left over is the unused GET one; it is cleared so that it cannot catch a later
    // request.
    EXPECT_EQ(control.pendingFaults()[0]["method"], "GET");
    control.clearFaults();
    EXPECT_TRUE(control.pendingFaults().empty());

    // Codes, reasons and existing ids come back as scripted; faults apply in order.
    auto session = startUpload(http, "root", "late.bin", 10);
    // Fault paths begin with a slash while the client takes relative ones, hence the substr(1) in
    // the calls below.
    std::string complete = "/v1/uploads/" + session["uploadId"].get<std::string>() + "/complete";
    auto assemble = fault(complete);
    assemble.status = 400;
    assemble.error = "assemble_failed";
    assemble.reason = "assemble_failed";
    auto taken = fault(complete);
    taken.status = 409;
    taken.error = "conflict";
    taken.message = "An item with that name already exists.";
    taken.existingId = "node-1";
    // Both faults match the same path. Each serves one request, so the first call gets the 400 and
    // the second the 409.
    control.script({assemble, taken});
    auto first = http.post(complete.substr(1), json::object());
    expectError(first, 400, "assemble_failed");
    EXPECT_EQ(first.json()["reason"], "assemble_failed");
    auto second = http.post(complete.substr(1), json::object());
    expectError(second, 409, "conflict");
    EXPECT_EQ(second.json()["existingId"], "node-1");
    EXPECT_EQ(second.json()["message"], "An item with that name already exists.");
}

// A scripted status must stop a part from being stored on both upload routes, the signed storage
// URL and the service's own.
TEST_F(FaultTest, ScriptedStatusesOnUploadsLeaveNothingStored) {
    auto http = signIn();
    auto session = startUpload(http, "root", "p", 100);
    auto urls = http.post("v1/uploads/" + session["uploadId"].get<std::string>() + "/part-urls",
                          {{"parts", {1}}})
                    .json();
    const std::string url = urls["urls"][0]["url"];
    const std::string part = pseudoBytes(116, 8);

    // The paths are patterns, so they match whichever upload and part number the requests name.
    for (const std::string& path :
         {std::string("/storage/parts/.*"), std::string("/v1/uploads/[^/]+/parts/[0-9]+")}) {
        SCOPED_TRACE(path);
        auto f = fault(path, "PUT");
        f.status = 503;
        control.script(f);
    }
    expectError(anon.putBytes(url, part), 503, "scripted_fault");
    expectError(
        http.putBytes("v1/uploads/" + session["uploadId"].get<std::string>() + "/parts/1", part),
        503, "scripted_fault");
    EXPECT_EQ(http.get("v1/uploads/" + session["uploadId"].get<std::string>()).json()["parts"],
              json::array());
    // The same connections go on working.
    auto put = anon.putBytes(url, part);
    // The same signed URL succeeds now that its fault is spent, and the tag is present, which
    // gives the contrast for the next check.
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_FALSE(put.header("etag").empty());

    // An answer without its entity tag.
    auto f = fault("/storage/parts/.*", "PUT");
    // The upload itself still succeeds here; the client just lacks the tag it would need to report
    // the part.
    f.omitHeaders = {"ETag"};
    control.script(f);
    auto bare = anon.putBytes(url, part);
    EXPECT_EQ(bare.status, 200);
    EXPECT_EQ(bare.header("etag"), "");
}

// Damages answers in three ways on both read routes, then on a JSON answer. One object of 200000
// bytes serves throughout, so each damaged body can be compared with a slice of the intact one.
TEST_F(FaultTest, DroppedShortAndWholeAnswers) {
    auto http = signIn();
    const int64_t size = 200000;
    auto [node, url] = storedFile(http, size);
    const std::string content = "v1/content/" + node["contentId"].get<std::string>();
    const std::string stored = http.get(content).body;
    ASSERT_EQ(static_cast<int64_t>(stored.size()), storedSize(size));
    const std::string storagePath = url.substr(server.baseURL().size() - 1);
    // The pattern ends before the query, where a question mark would also act as a pattern
    // operator.
    const std::string storagePattern = storagePath.substr(0, storagePath.find('?'));

    struct Case {
        const char* what;
        std::string path;  // relative, or an absolute URL
        std::string pattern;
    };
    const Case routes[] = {
        {"through the service", content, "/" + content},
        {"signed storage read", url, storagePattern},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.what);
        // Dropped mid-body: the client sees a failed transfer, whole or ranged.
        auto drop = fault(r.pattern, "GET");
        drop.dropAfter = 1000;
        // One use for the whole read and one for the ranged read. The client reports a transfer
        // that broke off as status 0.
        drop.times = 2;
        control.script(drop);
        EXPECT_EQ(http.get(r.path).status, 0);
        EXPECT_EQ(http.get(r.path, {"Range: bytes=0-99999"}).status, 0);

        // One byte short: a complete answer whose body is shorter than the range.
        auto shortBody = fault(r.pattern, "GET");
        // The range 100-199 covers 100 bytes, of which 99 arrive while status and Content-Range
        // still claim the full range. A client can notice this only by counting.
        shortBody.shortBy = 1;
        control.script(shortBody);
        auto got = http.get(r.path, {"Range: bytes=100-199"});
        EXPECT_EQ(got.status, 206);
        EXPECT_EQ(got.header("content-range"), "bytes 100-199/" + std::to_string(storedSize(size)));
        EXPECT_TRUE(got.body == stored.substr(100, 99));

        // Range ignored: 200 with the whole object.
        auto whole = fault(r.pattern, "GET");
        whole.ignoreRange = true;
        control.script(whole);
        got = http.get(r.path, {"Range: bytes=100-199"});
        EXPECT_EQ(got.status, 200);
        EXPECT_TRUE(got.body == stored);

        // Used up: the next ranged read is exact again.
        got = http.get(r.path, {"Range: bytes=100-199"});
        // Each fault above was scripted for exactly the reads that followed it, so nothing is left
        // to disturb this one or the next route.
        EXPECT_EQ(got.status, 206);
        EXPECT_TRUE(got.body == stored.substr(100, 100));
    }

    // JSON answers can be cut too.
    auto drop = fault("/v1/me");
    drop.dropAfter = 5;
    auto shortBody = fault("/v1/me");
    shortBody.shortBy = 1;
    // Both match the same path and are used in the order given: the first request breaks off after
    // 5 bytes, the second loses its last byte.
    control.script({drop, shortBody});
    EXPECT_EQ(http.get("v1/me").status, 0);
    auto cut = http.get("v1/me");
    EXPECT_EQ(cut.status, 200);
    // Without its last byte the text is no longer valid JSON, and the parser reports that as a
    // discarded value instead of throwing.
    EXPECT_TRUE(cut.json().is_discarded()) << cut.body;
    EXPECT_TRUE(http.get("v1/me").json().is_object());
}

TEST_F(FaultTest, DelaysHoldTheAnswerBack) {
    auto http = signIn();
    auto f = fault("/v1/me");
    // A delay on its own leaves the route in place, so the answer is still the normal 200.
    f.delayMs = 300;
    control.script(f);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http.get("v1/me").status, 200);
    // Only a lower bound is checked, so a slow machine cannot fail the test, and the steady clock
    // is immune to changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// A held request is logged, then waits for its release by name; clearing
// the faults lets every held request go on; a hold released before its
// request comes does not hold it.
TEST_F(FaultTest, HeldRequestsWaitForTheirRelease) {
    auto http = signIn();
    struct Case {
        const char* label;
        std::function<void()> let;
    };
    const Case cases[] = {
        {"released by name", [&] { control.release("me"); }},
        {"faults cleared", [&] { control.clearFaults(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The log must be empty here: the wait below takes any logged request as the sign that the
        // held one has arrived.
        control.clearRequests();
        auto f = fault("/v1/me", "GET");
        f.hold = "me";
        control.script(f);
        // Runs on another thread because the call does not return until the hold is let go, which
        // this thread has to do.
        auto answer = std::async(std::launch::async, [&] { return http.get("v1/me").status; });
        // Waiting for the log entry ensures that the request is already held when the releases are
        // sent.
        ASSERT_TRUE(waitUntil([&] { return !control.requests().empty(); }));
        // Another hold's release leaves it held.
        control.release("other");
        // A zero wait just asks for the state: timeout means the request has not been answered.
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        c.let();
        EXPECT_EQ(answer.get(), 200);
        control.clearFaults();
    }

    control.release("early");
    auto f = fault("/v1/me", "GET");
    f.hold = "early";
    control.script(f);
    EXPECT_EQ(http.get("v1/me").status, 200);
    // The early release let the request pass, but its fault was still used up.
    EXPECT_TRUE(control.pendingFaults().empty());
}

TEST_F(FaultTest, BadScriptsAreRefused) {
    // The cases without a note are a use count of zero, a negative cut-off point, a shortening by
    // nothing, two body effects at once, a hold without a name, and a status given as text inside
    // a list of faults.
    const json bad[] = {
        {{"status", 503}},                      // no path
        {{"path", "/v1/me"}},                   // no effect
        {{"path", "("}, {"status", 503}},       // not a pattern
        {{"path", "/v1/me"}, {"status", 200}},  // not an error status
        {{"path", "/v1/me"}, {"status", 503}, {"times", 0}},
        {{"path", "/v1/me"}, {"dropAfter", -1}},
        {{"path", "/v1/me"}, {"shortBy", 0}},
        {{"path", "/v1/me"}, {"dropAfter", 1}, {"shortBy", 1}},
        {{"path", "/v1/me"}, {"hold", ""}},
        {{"faults", {{{"path", "/v1/me"}, {"status", "503"}}}}},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.dump());
        // Posted as raw JSON because a ScriptedFault cannot express some of these, such as a
        // missing path or a status given as text.
        expectError(anon.post("test/faults", b), 400, "bad_request");
    }
    EXPECT_TRUE(control.pendingFaults().empty());
}

// Sends one random value in four encodings and places, then expects a search for its raw bytes to
// find each. Such a search can then prove that a value was never sent.
TEST_F(FaultTest, TheRequestLogFindsBytesInEveryForm) {
    auto http = signIn();
    const std::string secret = pseudoBytes(32, 77);
    // The counterpart that never travels: the search must come back empty for it, or the hits for
    // the other value would mean little.
    const std::string unsent = pseudoBytes(32, 78);
    control.clearRequests();

    // The bytes travel once in each form, at different alignments.
    auto session = startUpload(http, "root", "s", 100);
    std::string part = pseudoBytes(116, 1);
    // Replaces 32 bytes by 32, so the part keeps the 116 bytes expected for a file of 100 and is
    // accepted.
    part.replace(10, 32, secret);
    ASSERT_EQ(
        http.putBytes("v1/uploads/" + session["uploadId"].get<std::string>() + "/parts/1", part)
            .status,
        200);
    // Two characters in front shift the encoded text off a multiple of four. The answer is
    // ignored, since the request is logged whether or not the node exists.
    http.post("v1/shares", {{"nodeId", "x"}, {"note", "ab" + base64url(secret)}});
    static const char digits[] = "0123456789abcdef";
    std::string hexText;
    // High half of the byte first, then the low half. The loop variable is unsigned, so bytes
    // above 127 cannot give a negative index.
    for (unsigned char c : secret) hexText += {digits[c >> 4], digits[c & 15]};
    http.get("v1/changes?since=0&q=" + hexText);
    // Base64 works in groups of three bytes, so one byte in front changes how the value is split
    // and yields other characters than encoding it alone.
    std::string std64 = base64url("x" + secret);
    // Turns the URL alphabet into the standard one, so that the header carries the fourth form.
    for (char& c : std64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    http.get("v1/me", {"X-Extra: " + std64});

    auto matches = control.findBytes(secret);
    std::set<std::pair<std::string, std::string>> found;
    // A set folds repeated hits together; what counts is that each pair of place and form occurs
    // at least once.
    for (const auto& m : matches) found.insert({m.in, m.form});
    EXPECT_TRUE(found.count({"body", "raw"}));
    EXPECT_TRUE(found.count({"body", "base64url"}));
    EXPECT_TRUE(found.count({"target", "hex"}));
    EXPECT_TRUE(found.count({"header", "base64"}));
    EXPECT_TRUE(control.findBytes(unsent).empty());
    EXPECT_FALSE(control.findText("/v1/shares").empty());

    // The controls' own requests are not logged, and the listing hides credentials.
    auto list = control.requests();
    ASSERT_FALSE(list.empty());
    for (const auto& r : list) {
        // Here npos is the wanted result: the target does not begin with /test/.
        EXPECT_EQ(r["target"].get<std::string>().rfind("/test/", 0), std::string::npos);
        for (const auto& [name, value] : r["headers"].items()) {
            if (name == "Authorization") {
                EXPECT_EQ(value, "(redacted)");
            }
        }
    }
    // The token is hidden in the listing but still found by the search, so a test can check where
    // credentials travelled.
    EXPECT_TRUE(control.findText(http.token()).size() > 0);
    control.clearRequests();
    EXPECT_TRUE(control.findBytes(secret).empty());
    EXPECT_TRUE(control.requests().empty());
}

}  // namespace
}  // namespace hctest
