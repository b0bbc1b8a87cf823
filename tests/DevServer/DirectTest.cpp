// Direct transfers: signed storage URLs for parts and content, the storage
// side behind them, and completion from directly stored parts.
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <chrono>

#include "DevServerFixture.h"

namespace hctest {
namespace {

using json = nlohmann::json;

// Exercises transfers in which a client writes parts to signed storage URLs and reads content back
// the same way, comparing the results with the service's own routes. An upload is started, its
// part URLs are fetched, the bytes are PUT without a token, the entity tags are reported, and
// completion assembles the object. The report has to come before completion, since the service
// does not learn of directly stored parts by itself. Later fixtures change the server's options:
// one fixes the storage key so that the test can compute signatures, another turns direct
// transfers off.
std::string uploadPath(const json& session, const std::string& tail = "") {
    return "v1/uploads/" + session["uploadId"].get<std::string>() + tail;
}

// The entity tag without its quotes, as a client reports it.
std::string bare(std::string tag) {
    // The length check keeps a lone quote, which is both first and last character, from counting
    // as a quoted pair. A tag "ab" in quotes becomes ab; a weak tag starts with W and comes back
    // unchanged.
    if (tag.size() > 1 && tag.front() == '"' && tag.back() == '"')
        tag = tag.substr(1, tag.size() - 2);
    return tag;
}

// Helpers for the direct route on top of the shared server fixture. Requests through `http` carry
// a token, while those through `anon` carry none, so a success there rests on the signature in the
// URL.
class DirectTest : public DevServerTest {
  protected:
    // Asks for the signed URLs of `parts`; answers the "urls" list by part number.
    std::map<int64_t, json> partURLs(const HttpClient& http, const json& session,
                                     const std::vector<int>& parts) {
        auto r = http.post(uploadPath(session, "/part-urls"), {{"parts", parts}});
        // The checks in these helpers are EXPECT, not ASSERT, because a fatal assertion returns
        // without a value and does not compile in a function that has a result.
        EXPECT_EQ(r.status, 200) << r.body;
        auto j = r.json();
        EXPECT_GT(j["expiresAt"].get<int64_t>(), nowMs());
        std::map<int64_t, json> out;
        // Keyed by part number, so callers index with the 1-based number and do not depend on the
        // order of the answer. A number the service left out becomes a null value on lookup, and
        // reading its "url" then throws.
        for (const auto& u : j["urls"]) out[u["n"].get<int64_t>()] = u;
        return out;
    }

    // Stores the whole of `stored` directly and reports the parts; answers the node.
    json directUpload(const HttpClient& http, const std::string& name, const std::string& stored,
                      int64_t size) {
        auto session = startUpload(http, "root", name, size);
        int64_t count = session["partCount"];
        int64_t partSize = session["partSize"];
        std::vector<int> numbers;
        // Part numbers start at 1, so part n begins at byte (n - 1) * partSize of the stored form.
        for (int n = 1; n <= count; ++n) numbers.push_back(n);
        auto urls = partURLs(http, session, numbers);
        json reports = json::array();
        for (int n = 1; n <= count; ++n) {
            // substr stops at the end of the string, so the last part is cut to its true length
            // without a special case. A file of 3 bytes has 19 stored bytes, and its single part
            // is those 19 even though partSize is larger.
            auto put = anon.putBytes(urls[n]["url"].get<std::string>(),
                                     stored.substr((n - 1) * partSize, partSize));
            EXPECT_EQ(put.status, 200) << put.body;
            reports.push_back({{"n", n}, {"etag", bare(put.header("etag"))}});
        }
        // Completion works from the reported tags, so this has to succeed before the call to
        // complete below.
        EXPECT_EQ(http.post(uploadPath(session, "/parts"), {{"parts", reports}}).status, 200);
        auto done = http.post(uploadPath(session, "/complete"), json::object());
        EXPECT_EQ(done.status, 200) << done.body;
        return done.json();
    }
};

// Mixes both routes in one upload: parts 1 and 3 go to storage, part 2 through the service. The
// assembled object must equal the bytes sent, whichever way each part came, and must read the same
// through the content endpoint and through a signed URL.
TEST_F(DirectTest, PartsStoredDirectlyAreAssembledAndReadBackThroughASignedURL) {
    auto http = signIn();
    // Sixteen full pieces and 5 bytes over make 17 pieces. The last part therefore holds a single
    // short piece, which grows by 16 bytes when stored.
    const int64_t size = 2 * 8 * kPiece + 5;  // parts of 8, 8 and 1 piece
    const std::string stored = pseudoBytes(storedSize(size), 11);
    auto session = startUpload(http, "root", "film.mkv", size);
    int64_t partSize = session["partSize"];

    auto urls = partURLs(http, session, {1, 3});
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[1]["size"], partSize);
    // The URL states the stored size of its part, not the plain one: 5 bytes of content plus 16
    // make 21.
    EXPECT_EQ(urls[3]["size"], 5 + 16);
    for (auto& [n, u] : urls) {
        // rfind with position 0 can match at the very start alone, so this is a "begins with"
        // test.
        EXPECT_EQ(u["url"].get<std::string>().rfind(server.baseURL() + "storage/", 0), 0u)
            << u.dump();
    }

    // Parts 1 and 3 go to storage without a token; part 2 goes through the service.
    std::map<int64_t, std::string> tags;
    // Part 3 is short: its offset is 2 * partSize and substr yields the remaining 21 bytes.
    for (int64_t n : {1, 3}) {
        auto put = anon.putBytes(urls[n]["url"].get<std::string>(),
                                 stored.substr((n - 1) * partSize, partSize));
        ASSERT_EQ(put.status, 200) << put.body;
        std::string etag = put.header("etag");
        // More than two characters means that something stands between the quotes checked next.
        ASSERT_GT(etag.size(), 2u);
        EXPECT_EQ(etag.front(), '"');
        EXPECT_EQ(etag.back(), '"');
        tags[n] = bare(etag);
    }
    // Different bytes must give different tags; were they equal, the checks on the reported tags
    // below could not notice parts 1 and 3 being swapped.
    EXPECT_NE(tags[1], tags[3]);
    auto viaServer =
        http.putBytes(uploadPath(session, "/parts/2"), stored.substr(partSize, partSize));
    ASSERT_EQ(viaServer.status, 200) << viaServer.body;

    // Before the report, the service knows only the part it received itself.
    EXPECT_EQ(http.get(uploadPath(session)).json()["parts"].size(), 1u);
    // The two reports differ in form on purpose of coverage: part 1 gives a bare tag and a size,
    // part 3 a weak, quoted tag and no size. Both are accepted, and the status read below must
    // show the plain tag in each case.
    auto report = http.post(uploadPath(session, "/parts"),
                            {{"parts",
                              {{{"n", 1}, {"etag", tags[1]}, {"size", partSize}},
                               {{"n", 3}, {"etag", "W/\"" + tags[3] + "\""}}}}});
    ASSERT_EQ(report.status, 200) << report.body;
    auto status = http.get(uploadPath(session)).json();
    // The list is ordered by part number although part 2 arrived before the others were reported,
    // so index 0 is part 1 and index 2 is part 3.
    ASSERT_EQ(status["parts"].size(), 3u) << status.dump();
    EXPECT_EQ(status["parts"][0]["etag"], tags[1]);
    EXPECT_EQ(status["parts"][2]["etag"], tags[3]);

    auto done = http.post(uploadPath(session, "/complete"), json::object());
    ASSERT_EQ(done.status, 200) << done.body;
    auto node = done.json();
    EXPECT_EQ(node["encSize"], storedSize(size));
    const std::string contentId = node["contentId"];
    const std::string viaContent = "v1/content/" + contentId;
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both multi-piece binary
    // bodies.
    EXPECT_TRUE(http.get(viaContent).body == stored) << "assembled object differs";

    // The parts' addresses are over once the upload is.
    expectError(anon.putBytes(urls[3]["url"].get<std::string>(), stored.substr(2 * partSize)), 404,
                "not_found");

    // The content link is asked for with a token, but the URL it returns is then read by `anon`,
    // without one.
    auto link = http.get(viaContent + "/url");
    ASSERT_EQ(link.status, 200) << link.body;
    auto lj = link.json();
    EXPECT_EQ(lj["encSize"], storedSize(size));
    EXPECT_GT(lj["expiresAt"].get<int64_t>(), nowMs());
    const std::string url = lj["url"];
    EXPECT_EQ(url.rfind(server.baseURL() + "storage/", 0), 0u) << url;

    auto whole = anon.get(url);
    ASSERT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == stored);

    // Ranges are answered exactly as the content endpoint answers them.
    const int64_t total = static_cast<int64_t>(stored.size());
    // Covers a single byte, a span inside the object, the 21 bytes of the last part, a suffix, an
    // end far past the object, a start exactly one past the last byte, a reversed range, two
    // ranges at once and an unknown unit. Each element is a std::string because a braced list in a
    // range-for needs one common type.
    for (const std::string& range :
         {std::string("bytes=0-0"), std::string("bytes=1048590-1048593"),
          "bytes=" + std::to_string(2 * partSize) + "-", std::string("bytes=-10"),
          std::string("bytes=100-99999999999"), "bytes=" + std::to_string(total) + "-",
          std::string("bytes=5-3"), std::string("bytes=0-1,5-6"), std::string("items=0-1")}) {
        SCOPED_TRACE(range);
        auto direct = anon.get(url, {"Range: " + range});
        auto through = http.get(viaContent, {"Range: " + range});
        // The content endpoint serves as the reference here, so a change to range handling has to
        // be made on both routes or this fails.
        EXPECT_EQ(direct.status, through.status);
        // A plain 200 is not accepted for any of these headers, not even for the malformed ones.
        EXPECT_TRUE(direct.status == 206 || direct.status == 416) << direct.status;
        EXPECT_EQ(direct.header("content-range"), through.header("content-range"));
        EXPECT_TRUE(direct.body == through.body);
    }
}

// Checks the small end of the size range: a file of one short part, and a file with no part at
// all.
TEST_F(DirectTest, EmptyAndSmallFilesGoDirectlyToo) {
    auto http = signIn();
    // The same length and seed give the same bytes again, so the expected content can be
    // regenerated below instead of being kept.
    auto tiny = directUpload(http, "tiny", pseudoBytes(storedSize(3), 5), 3);
    auto link = http.get("v1/content/" + tiny["contentId"].get<std::string>() + "/url").json();
    EXPECT_TRUE(anon.get(link["url"].get<std::string>()).body == pseudoBytes(storedSize(3), 5));

    // An empty file has no parts: nothing to ask for, and its content reads as empty.
    auto empty = startUpload(http, "root", "empty", 0);
    // With a part count of 0 even part 1 is out of range, so the request is refused instead of
    // being answered with an empty list.
    expectError(http.post(uploadPath(empty, "/part-urls"), {{"parts", {1}}}), 400, "bad_request");
    // Completion needs no report here: an upload without parts can be completed straight after its
    // start.
    auto node = http.post(uploadPath(empty, "/complete"), json::object()).json();
    auto emptyLink = http.get("v1/content/" + node["contentId"].get<std::string>() + "/url");
    ASSERT_EQ(emptyLink.status, 200) << emptyLink.body;
    auto read = anon.get(emptyLink.json()["url"].get<std::string>());
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(read.body.empty());
}

// Reported tags are taken on trust until completion, where they are compared with what storage
// holds. A failed assembly must leave the upload open, so that the client can send the parts again
// and finish.
TEST_F(DirectTest, CompletionFailsToAssembleWhatStorageDoesNotHold) {
    auto http = signIn();
    // Part 1 is eight full pieces, part 2 the last 100 bytes, stored as 116. Just part 1 is put
    // into storage below.
    const int64_t size = 8 * kPiece + 100;  // two parts
    const std::string stored = pseudoBytes(storedSize(size), 21);
    auto session = startUpload(http, "root", "report.pdf", size);
    int64_t partSize = session["partSize"];
    auto urls = partURLs(http, session, {1, 2});
    auto put = anon.putBytes(urls[1]["url"].get<std::string>(), stored.substr(0, partSize));
    ASSERT_EQ(put.status, 200);

    struct Case {
        const char* what;
        json reports;
    };
    // The cases run in order on one session. The second reports part 1 with its true tag, which
    // replaces the wrong one left by the first, so the failure then comes from part 2.
    const Case cases[] = {
        {"a tag storage never gave", {{{"n", 1}, {"etag", "0123456789abcdef"}}}},
        {"a part storage never received",
         {{{"n", 1}, {"etag", bare(put.header("etag"))}}, {{"n", 2}, {"etag", "feedface"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The report itself succeeds even with a made-up tag; the mismatch surfaces in the call to
        // complete.
        ASSERT_EQ(http.post(uploadPath(session, "/parts"), {{"parts", c.reports}}).status, 200);
        auto done = http.post(uploadPath(session, "/complete"), json::object());
        EXPECT_EQ(done.status, 400) << done.body;
        EXPECT_EQ(done.json()["reason"], "assemble_failed") << done.body;
    }
    // Sent again through the service, the parts replace the reports and the upload completes.
    sendParts(http, session, stored);
    auto done = http.post(uploadPath(session, "/complete"), json::object());
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_TRUE(http.get("v1/content/" + done.json()["contentId"].get<std::string>()).body ==
                stored);
}

// Checks input validation on part requests and reports, then who may use the URLs of an upload or
// a content.
TEST_F(DirectTest, ReportsAndRequestsAreChecked) {
    auto http = signIn();
    auto session = startUpload(http, "root", "x", 100);  // one part of 116 bytes
    // In turn: a number below 1, a number above the part count of 1, a string in place of a
    // number, a value that is no list, and a body without the field.
    for (const json& parts : {json{{"parts", {0}}}, json{{"parts", {2}}}, json{{"parts", {"1"}}},
                              json{{"parts", 1}}, json::object()}) {
        SCOPED_TRACE(parts.dump());
        expectError(http.post(uploadPath(session, "/part-urls"), parts), 400, "bad_request");
    }
    // In turn: a part beyond the count, a missing tag, an empty tag, and a list entry that is not
    // an object.
    for (const json& report :
         {json{{"parts", {{{"n", 2}, {"etag", "a"}}}}}, json{{"parts", {{{"n", 1}}}}},
          json{{"parts", {{{"n", 1}, {"etag", ""}}}}}, json{{"parts", {1}}}}) {
        SCOPED_TRACE(report.dump());
        expectError(http.post(uploadPath(session, "/parts"), report), 400, "bad_request");
    }
    // A size is optional in a report but must match when given. The part holds 100 bytes plus 16,
    // so 115 is one short and gets its own error code.
    expectError(http.post(uploadPath(session, "/parts"),
                          {{"parts", {{{"n", 1}, {"etag", "a"}, {"size", 115}}}}}),
                400, "size_mismatch");

    // Another account can neither ask for URLs nor read the content's link.
    auto mallory = signIn();
    // A stranger's request is answered as if the upload did not exist, which keeps the answer from
    // confirming its id. A request with no token at all gets 401 instead, as the last check shows.
    expectError(mallory.post(uploadPath(session, "/part-urls"), {{"parts", {1}}}), 404,
                "not_found");
    auto node = uploadFile(http, "root", "mine", 10);
    expectError(mallory.get("v1/content/" + node["contentId"].get<std::string>() + "/url"), 404,
                "not_found");
    expectError(anon.get("v1/content/" + node["contentId"].get<std::string>() + "/url"), 401,
                "unauthorized");
}

// A service with a storage key the test knows, so that it can sign URLs itself.
class KeyedDirectTest : public ::testing::Test {
  protected:
    // Static because it runs while the members are still being initialised. The key file has to be
    // on disk before the server process starts with its path.
    static DevServerOptions keyed(const std::filesystem::path& file, const std::string& key) {
        writeFile(file, key);
        return withArgs({"--storage-key-file", file.string()});
    }

    // Computes the signature as base64url of an HMAC-SHA256 over `text`. It has to agree byte for
    // byte with the service, as the tests compare whole URLs.
    static std::string sign(const std::string& key, const std::string& text) {
        // A SHA-256 digest is 32 bytes, so the buffer fits exactly; HMAC writes the length it used
        // into `len`.
        unsigned char md[32];
        unsigned int len = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
        return base64url(std::string(reinterpret_cast<char*>(md), len));
    }

    // The order of these members matters: they are initialised as declared, so the folder and the
    // key exist before the server that reads them, and the server runs before the client asks for
    // its address. Destruction goes the other way, ending the server before its folder.
    TempDir dir;
    const std::string key = std::string(32, 'k') + "-known-to-the-test";
    DevServerProcess server{keyed(dir.path() / "key", key)};
    HttpClient anon{server.baseURL()};
};

// First rebuilds the service's URLs from the known key, then changes one property at a time. The
// exact match comes first because the refusals mean something only if the test signs just as the
// service does.
TEST_F(KeyedDirectTest, ExpiredOrAlteredSignaturesAndWrongSizesAreRefused) {
    auto http = HttpClient(server.baseURL(), signInWithCode(server.baseURL()).token);
    // One part of 116 stored bytes, started by a raw request because this fixture does not derive
    // from the one that has the upload helpers.
    auto start = http.post("v1/uploads", {{"parentId", "root"},
                                          {"nameEnc", sealedName("s")},
                                          {"nameTag", nameTag("s")},
                                          {"size", 100},
                                          {"pieceSize", kPiece},
                                          {"wrappedKey", base64url("k")},
                                          {"mtime", 1}});
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string uploadId = start.json()["uploadId"];
    auto answer = http.post("v1/uploads/" + uploadId + "/part-urls", {{"parts", {1}}}).json();
    const std::string url = answer["urls"][0]["url"];
    // The expiry is part of the signed text, so the service's own value is needed to reproduce its
    // signature.
    const int64_t expires = answer["expiresAt"];

    // The URL is the object's address, its size and expiry, and an HMAC over them.
    const std::string object = "parts/" + uploadId + "/1";
    const std::string base = server.baseURL() + "storage/" + object;
    // Returns the query string alone; the caller puts the address in front. Size and expiry appear
    // both in the query and in the signed text, while method and object are in the text alone:
    // PUT, the object, 116 and the expiry, joined by line breaks.
    auto signedURL = [&](const std::string& method, const std::string& obj, int64_t size,
                         int64_t exp) {
        return "?size=" + std::to_string(size) + "&expires=" + std::to_string(exp) + "&sig=" +
               sign(key,
                    method + "\n" + obj + "\n" + std::to_string(size) + "\n" + std::to_string(exp));
    };
    ASSERT_EQ(url, base + signedURL("PUT", object, 116, expires));

    const std::string part = pseudoBytes(116, 2);
    struct Case {
        const char* what;
        std::string url;
        std::string body;
    };
    // The signature is the last parameter, so everything after the five characters of "&sig="
    // belongs to it.
    std::string sig = url.substr(url.find("&sig=") + 5);
    std::string flipped = sig;
    // Swaps one character for another valid one, keeping the length. An early position is used
    // because the last character of a 32-byte value in base64 carries two unused bits, where a
    // change might not alter the decoded bytes.
    flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
    // Each case breaks one thing and keeps the rest in order. The expired URL has a correct
    // signature, and the altered size comes with a body of 117 bytes that fits it, so neither can
    // be refused for another reason. The last three use the untouched URL with a body of the wrong
    // length.
    const Case refused[] = {
        {"expired, though signed", base + signedURL("PUT", object, 116, nowMs() - 1000), part},
        {"altered signature",
         base + "?size=116&expires=" + std::to_string(expires) + "&sig=" + flipped, part},
        {"altered expiry",
         base + "?size=116&expires=" + std::to_string(expires + 3600000) + "&sig=" + sig, part},
        {"altered size", base + "?size=117&expires=" + std::to_string(expires) + "&sig=" + sig,
         part + "x"},
        {"another part",
         server.baseURL() + "storage/parts/" + uploadId + "/2" + url.substr(url.find('?')), part},
        {"signed for reading", base + signedURL("GET", object, 116, expires), part},
        {"no signature", base + "?size=116&expires=" + std::to_string(expires), part},
        {"one byte short", url, part.substr(1)},
        {"one byte long", url, part + "x"},
        {"empty", url, ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        expectError(anon.putBytes(c.url, c.body), 403, "forbidden");
    }
    // A bearer token is no substitute for a signature.
    expectError(http.putBytes(base + "?size=116&expires=" + std::to_string(expires), part), 403,
                "forbidden");

    // The refused attempts have not used the URL up: it still takes the right bytes.
    auto put = anon.putBytes(url, part);
    ASSERT_EQ(put.status, 200) << put.body;
    ASSERT_EQ(http.post("v1/uploads/" + uploadId + "/parts",
                        {{"parts", {{{"n", 1}, {"etag", bare(put.header("etag"))}}}}})
                  .status,
              200);
    auto node = http.post("v1/uploads/" + uploadId + "/complete", json::object()).json();
    const std::string contentId = node["contentId"];

    auto link = http.get("v1/content/" + contentId + "/url").json();
    const std::string readURL = link["url"];
    const std::string readObject = "objects/" + contentId;
    // For reading, no size is given: the query leaves it out and its line in the signed text stays
    // empty, giving two line breaks in a row before the expiry.
    auto readQuery = [&](int64_t exp) {
        return "?expires=" + std::to_string(exp) +
               "&sig=" + sign(key, "GET\n" + readObject + "\n\n" + std::to_string(exp));
    };
    ASSERT_EQ(readURL, server.baseURL() + "storage/" + readObject +
                           readQuery(link["expiresAt"].get<int64_t>()));
    EXPECT_TRUE(anon.get(readURL).body == part);
    expectError(anon.get(server.baseURL() + "storage/" + readObject + readQuery(nowMs() - 1)), 403,
                "forbidden");
    // Another content under this content's signature.
    auto other = http.post("v1/uploads", {{"parentId", "root"},
                                          {"nameEnc", sealedName("t")},
                                          {"nameTag", nameTag("t")},
                                          {"size", 0},
                                          {"pieceSize", kPiece},
                                          {"wrappedKey", base64url("k")},
                                          {"mtime", 1}});
    // The second upload is empty, so it completes without parts and gives a content that really
    // exists. The refusal below is thus due to the signature, not to a missing object.
    auto otherNode =
        http.post("v1/uploads/" + other.json()["uploadId"].get<std::string>() + "/complete",
                  json::object())
            .json();
    expectError(
        anon.get(server.baseURL() + "storage/objects/" + otherNode["contentId"].get<std::string>() +
                 readURL.substr(readURL.find('?'))),
        403, "forbidden");
}

// Runs three servers in turn on one data folder: the first makes its own key, the second must go
// on using it, the third is given a different one. The same read URL is tried against the later
// two.
TEST(DirectKeyTest, TheStorageKeyIsTheDataFoldersOwnOrTheGivenOne) {
    TempDir dir;
    DevServerOptions options;
    options.dataDir = dir.path() / "data";
    std::string url;
    std::string token;
    {
        // The block ends the first server before the second opens the same folder; stop() must
        // report exit code 0.
        DevServerProcess first(options);
        auto account = signInWithCode(first.baseURL());
        token = account.token;
        HttpClient http(first.baseURL(), token);
        auto start = http.post("v1/uploads", {{"parentId", "root"},
                                              {"nameEnc", sealedName("k")},
                                              {"nameTag", nameTag("k")},
                                              {"size", 0},
                                              {"pieceSize", kPiece},
                                              {"wrappedKey", base64url("k")},
                                              {"mtime", 1}});
        auto node =
            http.post("v1/uploads/" + start.json()["uploadId"].get<std::string>() + "/complete",
                      json::object())
                .json();
        url = http.get("v1/content/" + node["contentId"].get<std::string>() + "/url")
                  .json()["url"]
                  .get<std::string>();
        ASSERT_EQ(first.stop(), 0);
    }
    struct stat st {};
    // Without the option, the service has written its own key of 32 bytes, readable and writable
    // by the owner alone. The mask drops the file type bits from the mode.
    ASSERT_EQ(::stat((options.dataDir / "storage.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_NE(readFile(options.dataDir / "storage.key"), readFile(options.dataDir / "server.key"));

    // The same data folder signs with the same key after a restart; the URL
    // carries its port, so it is read again at the new address.
    DevServerProcess second(options);
    // Keeps "storage/..." with its query and drops scheme, host, port and the leading slash, so
    // the client can resolve it against the new address. The signature survives this because it
    // covers the object and not the host.
    std::string path = url.substr(url.find("/storage/") + 1);
    EXPECT_EQ(HttpClient(second.baseURL()).get(path).status, 200);

    // Another key refuses URLs signed with the first.
    writeFile(dir.path() / "other.key", std::string(40, 'o'));
    // The data folder still holds the first storage.key, so the refusal by the third server also
    // shows that the given file takes precedence over it.
    options.extraArgs = {"--storage-key-file", (dir.path() / "other.key").string()};
    ASSERT_EQ(second.stop(), 0);
    DevServerProcess third(options);
    EXPECT_EQ(HttpClient(third.baseURL()).get(path).status, 403);

    // A key file that is too short is refused at start.
    writeFile(dir.path() / "short.key", "short");
    // Started as a bare child process because it is expected to exit by itself with code 1 instead
    // of coming up and serving.
    ChildProcess bad({buildPath("DevServer/halcyra-devserver").string(), "--listen", "127.0.0.1:0",
                      "--data", (dir.path() / "d2").string(), "--storage-key-file",
                      (dir.path() / "short.key").string()});
    EXPECT_EQ(bad.wait(std::chrono::seconds(10)), 1);
}

// The same service with direct transfers switched off, which a client has to recognise in order to
// fall back to sending parts through the service.
class NoDirectTest : public DevServerTest {
  protected:
    NoDirectTest() : DevServerTest(withArgs({"--no-direct"})) {}
};

TEST_F(NoDirectTest, PartURLsAndContentURLsAnswerNotImplemented) {
    auto http = signIn();
    auto session = startUpload(http, "root", "x", 100);
    expectError(http.post(uploadPath(session, "/part-urls"), {{"parts", {1}}}), 501,
                "not_implemented");
    // Even a report that lists no parts gets 501, so the answer does not depend on what is
    // reported.
    expectError(http.post(uploadPath(session, "/parts"), {{"parts", json::array()}}), 501,
                "not_implemented");
    auto node = uploadFile(http, "root", "y", 100);
    expectError(http.get("v1/content/" + node["contentId"].get<std::string>() + "/url"), 501,
                "not_implemented");
    // Uploading through the service went on working above, but the stored object has no storage
    // address: the answer is 404, not the 403 of a refused signature.
    EXPECT_EQ(anon.get("storage/objects/" + node["contentId"].get<std::string>()).status, 404);
}

}  // namespace
}  // namespace hctest
