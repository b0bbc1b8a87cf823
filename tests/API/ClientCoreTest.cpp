// The REST client's core against a local server that answers what a test asks:
// building requests, mapping answers and transport failures, redirects,
// time-outs, cancellation, bounded reads and the per-host connection limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "API/APIClient.h"
#include "Support/Task.h"
#include "common/FaultServer.h"

using namespace hc;
using hctest::FaultReply;
using hctest::FaultServer;
using hctest::RecordedRequest;
using namespace std::chrono_literals;

namespace {

// Copies the bytes one for one without checking their encoding, so an answer's body can be
// compared with a string literal and a mismatch prints as text.
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// A server that answers every request with the same reply.
FaultServer::Handler always(FaultReply reply) {
    // The reply is captured by value, so the handler doesn't depend on the caller's object, and
    // each request gets its own copy of it whatever its method or path.
    return [reply](const RecordedRequest&) { return reply; };
}

}  // namespace

// ---- building requests -------------------------------------------------------------------------

TEST(ClientRequest, JoinsBasePathWithOneSlash) {
    // The bases end in no slash, one or two, with and without a path of their own; a single slash
    // must stand before v1/me, so /x// gives /x/v1/me. The https base names no port and must come
    // out with :443 written in, while ports that were given stay as they are.
    struct Case {
        const char* base;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api/v1/me"},
        {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api/v1/me"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/me"},
        {"http://localhost:9/", "http://localhost:9/v1/me"},
        {"https://drive.example.org/", "https://drive.example.org:443/v1/me"},
        {"http://[::1]:7/x//", "http://[::1]:7/x/v1/me"},
    };
    for (const auto& c : cases) {
        // makeRequest only builds the request and send is what transmits it, so nothing has to
        // listen on any of these addresses.
        APIClient client(c.base);
        EXPECT_EQ(client.makeRequest("GET", "v1/me").url, c.expected) << c.base;
    }
}

// The pairs are listed as since, limit and must come out as limit, since, so the same query gives
// the same URL however the caller ordered it.
TEST(ClientRequest, QueryIsSortedByNameAndEscaped) {
    APIClient client("http://127.0.0.1:1/");
    auto r = client.makeRequest("GET", "v1/changes", {{"since", "0"}, {"limit", "1000"}});
    EXPECT_EQ(r.url, "http://127.0.0.1:1/v1/changes?limit=1000&since=0");
    // Without pairs there must be no question mark left at the end.
    EXPECT_EQ(client.makeRequest("GET", "v1/changes").url, "http://127.0.0.1:1/v1/changes");
    // Path and query are both escaped. An unescaped & in the name or = in the value would make the
    // server split the pair elsewhere: a&b with the value c=d e has to arrive as the one pair
    // a%26b=c%3Dd%20e.
    auto odd = client.makeRequest("GET", "v1/x y", {{"a&b", "c=d e"}});
    EXPECT_EQ(odd.url, "http://127.0.0.1:1/v1/x%20y?a%26b=c%3Dd%20e");
}

TEST(ClientRequest, TokenBodyAndHeaders) {
    // A client made without a token sends no Authorization header at all; the empty token further
    // down behaves differently.
    APIClient anonymous("http://127.0.0.1:1/");
    auto r = anonymous.makeRequest("GET", "v1/me");
    EXPECT_FALSE(r.headers.get("Authorization"));
    EXPECT_FALSE(r.body);
    EXPECT_FALSE(r.headers.get("Content-Type"));
    EXPECT_EQ(r.timeout, 60s);
    EXPECT_EQ(r.method, "GET");

    APIClient signedIn("http://127.0.0.1:1/", "tok");
    EXPECT_EQ(signedIn.makeRequest("GET", "v1/me").headers.get("Authorization"), "Bearer tok");
    // An empty token still counts as a token: the header goes out with nothing after "Bearer ",
    // where a client that never had one leaves the header away.
    signedIn.setToken("");
    EXPECT_EQ(signedIn.makeRequest("GET", "v1/me").headers.get("Authorization"), "Bearer ");

    // The caller's own headers win over the content type argument, and names are matched without
    // regard to case: content-type replaces application/json instead of standing beside it, and
    // X-A is found as x-a.
    auto withBody = signedIn.makeRequest("PUT", "v1/x", {}, Bytes{1, 2}, "application/json",
                                         {{"content-type", "text/plain"}, {"X-A", "1"}});
    EXPECT_EQ(withBody.body, (Bytes{1, 2}));
    EXPECT_EQ(withBody.headers.get("Content-Type"), "text/plain");
    EXPECT_EQ(withBody.headers.get("x-a"), "1");
    // A content type without a body is not sent.
    EXPECT_FALSE(signedIn.makeRequest("GET", "v1/x", {}, std::nullopt, "application/json")
                     .headers.get("Content-Type"));
}

// Part uploads and content downloads have time-outs of their own, 600 s and 300 s, in place of the
// 60 s that makeRequest gives by default.
TEST(ClientRequest, RawCallsCarryTheirOwnSettings) {
    APIClient client("http://127.0.0.1:1/", "t");
    const Bytes part{9, 8, 7};
    auto put = client.uploadPartRequest("u", 3, part);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.url, "http://127.0.0.1:1/v1/uploads/u/parts/3");
    EXPECT_EQ(put.headers.get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(put.headers.get("Content-Length"), "3");
    ASSERT_TRUE(put.borrowedBody);
    // Compares the pointer and not just the bytes: the request refers to the caller's buffer
    // without copying it, so the buffer has to stay alive and unchanged until the request has been
    // sent.
    EXPECT_EQ(put.borrowedBody->data(), part.data());
    EXPECT_EQ(put.borrowedBody->size(), part.size());
    EXPECT_EQ(put.timeout, 600s);
    // An empty part still states its length, as 0, instead of leaving the header out.
    EXPECT_EQ(client.uploadPartRequest("u", 1, std::span<const std::uint8_t>())
                  .headers.get("Content-Length"),
              "0");

    // Without a range there is neither a Range header nor a limit on how much of the body is read.
    auto whole = client.contentRequest("c", std::nullopt);
    EXPECT_FALSE(whole.headers.get("Range"));
    EXPECT_FALSE(whole.maxBodyBytes);
    EXPECT_EQ(whole.timeout, 300s);
    // Both ends of a ByteRange are included, so 5 to 9 asks for five bytes. The limit is one more,
    // 6: a body that reaches it is longer than was asked for, which a limit of exactly 5 could not
    // show.
    auto ranged = client.contentRequest("c", HCCrypto::ByteRange{5, 9});
    EXPECT_EQ(ranged.headers.get("Range"), "bytes=5-9");
    EXPECT_EQ(ranged.maxBodyBytes, 6u);
    EXPECT_EQ(client.contentRequest("c", HCCrypto::ByteRange{0, 1048591}).headers.get("Range"),
              "bytes=0-1048591");
}

TEST(ClientRequest, UnsafeAddressesAreRefusedBeforeAnything) {
    // A row without a reason is an address that must be accepted. Plain http to anything but this
    // computer is insecureAddress; another scheme, or text that is no address, is invalidAddress.
    struct Case {
        const char* base;
        std::optional<AddressError::Reason> refused;
    } cases[] = {
        {"http://drive.example.org/", AddressError::Reason::insecureAddress},
        {"http://10.0.0.5:8080/", AddressError::Reason::insecureAddress},
        {"http://localhost.example.org/", AddressError::Reason::insecureAddress},
        {"ftp://127.0.0.1/", AddressError::Reason::invalidAddress},
        {"file:///etc/passwd", AddressError::Reason::invalidAddress},
        {"not an address", AddressError::Reason::invalidAddress},
        {"", AddressError::Reason::invalidAddress},
        {"https://drive.example.org/", std::nullopt},
        {"http://127.3.2.1:5/", std::nullopt},
        {"http://LOCALHOST:5/", std::nullopt},
        {"http://[::1]:5/", std::nullopt},
        // libcurl answers localhost and names under .localhost itself; a name
        // with a trailing dot goes to the resolver, which may put it anywhere.
        {"http://api.LocalHost:5/", std::nullopt},
        {"http://localhost.:5/", AddressError::Reason::insecureAddress},
        {"http://api.localhost.:5/", AddressError::Reason::insecureAddress},
        {"http://localhost%2E:5/", AddressError::Reason::insecureAddress},
    };
    for (const auto& c : cases) {
        // The constructor stands outside the try, so it has to take even a bad base without
        // throwing. The refusal comes from makeRequest, before there is a request that could carry
        // the token.
        APIClient client(c.base, "secret");
        if (c.refused) {
            try {
                client.makeRequest("GET", "v1/me");
                // Reached only if makeRequest returned, as the throw would have skipped it. The
                // other tests that expect an error use the same pattern, because they also look
                // inside the exception, which EXPECT_THROW doesn't allow.
                ADD_FAILURE() << c.base << " was accepted";
            } catch (const AddressError& e) {
                EXPECT_EQ(e.reason(), *c.refused) << c.base;
                EXPECT_STRNE(e.what(), "");
            }
        } else {
            EXPECT_NO_THROW(client.makeRequest("GET", "v1/me")) << c.base;
        }
    }
}

TEST(ClientRequest, IdentifiersBecomeOneSegment) {
    // Letters, digits and - _ . ~ need no escaping in a URL and pass unchanged. Everything that
    // could end the segment, such as a slash, question mark or hash, is encoded, so an identifier
    // can't reach into another path or into the query.
    EXPECT_EQ(APIClient::idSegment("abc-123_X.y~"), "abc-123_X.y~");
    EXPECT_EQ(APIClient::idSegment("a/b"), "a%2Fb");
    EXPECT_EQ(APIClient::idSegment("../x"), "..%2Fx");
    EXPECT_EQ(APIClient::idSegment("a?b#c d"), "a%3Fb%23c%20d");
    EXPECT_EQ(APIClient::idSegment("..."), "...");
    // Escaping can't help with these three: an empty segment vanishes between its slashes, and .
    // and .. consist of characters that stay as they are and are resolved away as path steps.
    // Hence the exception. Three dots have no such meaning and pass.
    for (const char* bad : {"", ".", ".."}) {
        EXPECT_THROW(APIClient::idSegment(bad), AddressError) << bad;
    }
    // Endpoints refuse them before sending.
    FaultServer server(always(FaultReply::json(200, "{}")));
    APIClient client(server.baseURL(), "t");
    EXPECT_THROW(client.deleteNode(".."), AddressError);
    EXPECT_THROW(client.revokeShare(""), AddressError);
    EXPECT_THROW(client.content("."), AddressError);
    // The refusals must come before any traffic, so the server may not have seen a single request
    // by now.
    EXPECT_TRUE(server.requests().empty());
    // Dots inside a longer identifier are fine once its slashes are encoded: x/../y stays one
    // segment, and the server sees it whole instead of a path shortened to y.
    client.purgeNode("x/../y");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/nodes/x%2F..%2Fy?purge=1");
}

// ---- answers ---------------------------------------------------------------------------------

TEST(ClientAnswers, ErrorStatusesBecomeAPIErrors) {
    // Each row gives an answer and the error it must become. Where the body names no code, the
    // code is http_ and the status, as http_404; where it has no message, the status's standard
    // phrase stands in. A member of the wrong type discards the whole body, so the code "bad" is
    // lost along with the message 5, while a null counts as a member that isn't there.
    struct Case {
        const char* name;
        FaultReply reply;
        int64_t status;
        std::string code;
        std::string message;
        std::optional<std::string> existingId;
        std::optional<std::string> reason;
    } cases[] = {
        {"conflict body",
         FaultReply::json(409, R"({"error":"conflict","message":"Taken","existingId":"n9"})"), 409,
         "conflict", "Taken", "n9", std::nullopt},
        {"html 500",
         FaultReply::answer(500, "<html><body>oops</body></html>", {{"Content-Type", "text/html"}}),
         500, "http_500", "Internal Server Error", std::nullopt, std::nullopt},
        {"message only", FaultReply::json(404, R"({"message":"No such node"})"), 404, "http_404",
         "No such node", std::nullopt, std::nullopt},
        {"mistyped member voids the body", FaultReply::json(400, R"({"error":"bad","message":5})"),
         400, "http_400", "Bad Request", std::nullopt, std::nullopt},
        {"nulls are absent", FaultReply::json(422, R"({"error":null,"reason":"needs_name"})"), 422,
         "http_422", "Unprocessable Content", std::nullopt, "needs_name"},
        {"code only", FaultReply::json(503, R"({"error":"busy"})"), 503, "busy",
         "Service Unavailable", std::nullopt, std::nullopt},
        {"array body", FaultReply::json(502, R"(["error"])"), 502, "http_502", "Bad Gateway",
         std::nullopt, std::nullopt},
        {"empty body", FaultReply::answer(401, ""), 401, "http_401", "Unauthorized", std::nullopt,
         std::nullopt},
    };
    for (auto& c : cases) {
        FaultServer server(always(c.reply));
        APIClient client(server.baseURL(), "t");
        try {
            // Empty asks for no record, yet an error status must still throw and its body must
            // still be read for the code and message.
            client.json<APIClient::Empty>("GET", "v1/me");
            ADD_FAILURE() << c.name << ": no error";
        } catch (const APIError& e) {
            EXPECT_EQ(e.status, c.status) << c.name;
            EXPECT_EQ(e.code, c.code) << c.name;
            EXPECT_EQ(e.message, c.message) << c.name;
            // The text from what() has to equal the message, so code that catches only
            // std::exception shows the same words.
            EXPECT_STREQ(e.what(), c.message.c_str()) << c.name;
            EXPECT_EQ(e.existingId, c.existingId) << c.name;
            EXPECT_EQ(e.reason, c.reason) << c.name;
        }
    }
}

// For a caller that expects no record the status alone decides. Even HTML under a 200 passes, and
// a 304 is no error either.
TEST(ClientAnswers, EmptyAnswersNeverLookAtTheBody) {
    struct Case {
        const char* name;
        FaultReply reply;
    } cases[] = {
        {"204", FaultReply::answer(204, "")},
        {"not json", FaultReply::answer(200, "<html>fine</html>")},
        {"304", FaultReply::answer(304, "")},
        {"201 empty", FaultReply::answer(201, "")},
    };
    // Each row runs twice through calls that ignore the body, once directly and once by signOut,
    // and then through one that needs a record. The last must fail with DecodingError and not
    // APIError, since the status itself was fine.
    for (auto& c : cases) {
        FaultServer server(always(c.reply));
        APIClient client(server.baseURL(), "t");
        EXPECT_NO_THROW(client.json<APIClient::Empty>("POST", "v1/auth/signout")) << c.name;
        EXPECT_NO_THROW(client.signOut()) << c.name;
        // A record can't come from these bytes.
        EXPECT_THROW(client.json<APIClient::Me>("GET", "v1/me"), DecodingError) << c.name;
    }
}

TEST(ClientAnswers, JSONBodiesAndContentTypes) {
    FaultServer server(always(FaultReply::json(200, "{}")));
    APIClient client(server.baseURL(), "tok");
    client.json<APIClient::Empty>("GET", "v1/me");
    // The keys are given as b, a and compared after parsing, so the test fixes the content of the
    // body but not the order of its members.
    client.json<APIClient::Empty>(
        "POST", "v1/x", {},
        AnyEncodable(AnyCodable::Map{{"b", AnyCodable::i(1)}, {"a", AnyCodable::s("x")}}));
    client.signOut();
    // The calls run one after another on this thread, so the recorded requests stand in the order
    // of the calls: the GET, the POST with a body, the sign-out.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[0].has("content-type"));
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok");
    EXPECT_EQ(seen[1].headers["content-type"], "application/json");
    EXPECT_EQ(nlohmann::json::parse(seen[1].body), (nlohmann::json{{"a", "x"}, {"b", 1}}));
    // Neither the keys nor the values contain a space, so one found here could only come from
    // indented or spaced-out JSON.
    EXPECT_EQ(seen[1].body.find(' '), std::string::npos) << "compact text";
    // A POST without a body sends no body and no content type.
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_FALSE(seen[2].has("content-type"));
    EXPECT_TRUE(seen[2].body.empty());
}

TEST(ClientAnswers, UnencodableBodyIsNeverSent) {
    FaultServer server(always(FaultReply::json(200, "{}")));
    APIClient client(server.baseURL(), "t");
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so nlohmann::json throws when it
    // writes this string out as text. The exception passes to the caller unchanged.
    const std::string notUTF8 = "\xff\xfe";
    EXPECT_THROW(client.authStart(notUTF8), nlohmann::json::exception);
    // The body has to be encoded before anything is sent, or the server would have recorded a
    // request by now.
    EXPECT_TRUE(server.requests().empty());
}

TEST(ClientAnswers, AnswerWithoutStatusIsNoResponse) {
    // The lambda is called on the spot: it sets the fields for a raw answer and hands the finished
    // reply to always. The text has no status line, and the connection closes after it.
    FaultServer server(always([] {
        FaultReply r;
        r.raw = "this is not HTTP at all\n";
        r.close = true;
        return r;
    }()));
    APIClient client(server.baseURL());
    try {
        client.json<APIClient::Empty>("GET", "v1/me");
        ADD_FAILURE() << "no error";
    } catch (const APIError& e) {
        // Something did answer, so this is an APIError and not the error for an unreachable
        // server; status 0 marks that no HTTP status came with it.
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(e.code, "server_error");
        EXPECT_EQ(e.message, "No response.");
        EXPECT_FALSE(e.existingId);
    }
}

// ---- redirects -------------------------------------------------------------------------------

TEST(ClientRedirects, TokenStaysWithItsHost) {
    FaultServer elsewhere(always(FaultReply::json(200, R"({"ok":true})")), "127.0.0.2");
    FaultServer origin([&](const RecordedRequest& r) {
        if (r.path() == "/v1/away")
            return FaultReply::answer(302, "", {{"Location", elsewhere.baseURL() + "landed"}});
        if (r.path() == "/v1/here") return FaultReply::answer(302, "", {{"Location", "/v1/final"}});
        if (r.path() == "/v1/ftp")
            return FaultReply::answer(302, "", {{"Location", "ftp://127.0.0.1/x"}});
        if (r.path() == "/v1/file")
            return FaultReply::answer(302, "", {{"Location", "file:///etc/passwd"}});
        return FaultReply::json(200, "{}");
    });
    APIClient client(origin.baseURL(), "secret-token");

    // The redirect to the other host is followed and its answer returned, but the token must not
    // travel along: the request that lands there has no Authorization header.
    auto away = client.send(client.makeRequest("GET", "v1/away"));
    EXPECT_EQ(away.response.status, 200);
    EXPECT_EQ(text(away.data), R"({"ok":true})");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].path(), "/landed");
    EXPECT_FALSE(elsewhere.requests()[0].has("authorization"));

    auto here = client.send(client.makeRequest("GET", "v1/here"));
    EXPECT_EQ(here.response.status, 200);
    auto seen = origin.requests();
    // The last request origin saw is the target of the redirect and not /v1/here itself. As the
    // host is the same, the token is sent again.
    ASSERT_EQ(seen.back().path(), "/v1/final");
    EXPECT_EQ(seen.back().headers["authorization"], "Bearer secret-token");

    // Redirects that leave HTTP are refused with an error of their own, so a server can't make the
    // client read a local file or speak another protocol.
    for (const char* path : {"v1/ftp", "v1/file"}) {
        try {
            client.send(client.makeRequest("GET", path));
            ADD_FAILURE() << path << " was followed";
        } catch (const TransportError& e) {
            EXPECT_EQ(e.code(), TransportError::Code::unsupportedURL) << path;
        }
    }
}

TEST(ClientRedirects, OnlyHTTPSOrThisComputerIsFollowed) {
    FaultServer elsewhere(always(FaultReply::json(200, R"({"ok":true})")), "127.0.0.2");
    // The handler holds target and status by reference and reads them as a request comes in, so
    // the loop sets both before each send.
    std::string target;  // where /v1/jump points; /v1/hop points to /v1/jump
    long status = 302;   // the status of /v1/jump's redirect
    FaultServer origin([&](const RecordedRequest& r) {
        if (r.path() == "/v1/jump") return FaultReply::answer(status, "", {{"Location", target}});
        if (r.path() == "/v1/hop") return FaultReply::answer(307, "", {{"Location", "/v1/jump"}});
        return FaultReply::json(200, "{}");
    });
    using Code = TransportError::Code;
    const std::string elsewherePort = std::to_string(elsewhere.port());
    // A row without landed that is followed ends at origin, which answers 200 for any path other
    // than the two redirects; there the status alone is checked.
    struct Case {
        std::string name;
        std::string target;
        std::optional<Code> refused;  // none: followed
        std::string landed = "";      // the path the other loopback server then sees
    };
    const Case cases[] = {
        {"plain http to an address elsewhere", "http://203.0.113.7:" + elsewherePort + "/x",
         Code::plainHTTPElsewhere},
        {"plain http to a name elsewhere", "http://nothing-here.invalid/x",
         Code::plainHTTPElsewhere},
        {"scheme-relative, elsewhere", "//203.0.113.7/x", Code::plainHTTPElsewhere},
        {"upper-case scheme, elsewhere", "HTTP://203.0.113.7/x", Code::plainHTTPElsewhere},
        // libcurl follows targets with spaces and characters that need
        // encoding: they are read as it reads them.
        {"plain http elsewhere, with a space", "http://nothing-here.invalid/a b",
         Code::plainHTTPElsewhere},
        {"plain http elsewhere, with characters that need encoding",
         "http://nothing-here.invalid/\xC3\xA4\"<>{}|^`\\", Code::plainHTTPElsewhere},
        {"scheme-relative elsewhere, with a space", "//nothing-here.invalid/a b",
         Code::plainHTTPElsewhere},
        {"a space in the host name", "http://nothing here.invalid/x", Code::badURL},
        {"an address that never ends", "http://[::1/x", Code::badURL},
        {"another scheme", "ftp://127.0.0.1/x", Code::unsupportedURL},
        {"another loopback address", "http://127.0.0.2:" + elsewherePort + "/landed", {},
         "/landed"},
        {"another loopback address, with a space and an umlaut",
         "http://127.0.0.2:" + elsewherePort + "/a b\xC3\xA4", {}, "/a%20b%c3%a4"},
        {"localhost by name", "http://localhost:" + std::to_string(origin.port()) + "/v1/final",
         {}},
        {"a name under .localhost, in capitals",
         "http://API.LOCALHOST:" + std::to_string(origin.port()) + "/v1/final", {}},
        // Names that libcurl hands to the resolver, which /etc/hosts or DNS
        // may point anywhere.
        {"localhost with a trailing dot",
         "http://localhost.:" + std::to_string(origin.port()) + "/v1/final",
         Code::plainHTTPElsewhere},
        {"localhost with an encoded trailing dot",
         "http://localhost%2e:" + std::to_string(origin.port()) + "/v1/final",
         Code::plainHTTPElsewhere},
        {"a name under .localhost with a trailing dot",
         "http://api.localhost.:" + std::to_string(origin.port()) + "/v1/final",
         Code::plainHTTPElsewhere},
        {"a path on the same host", "/v1/final", {}},
        {"a path on the same host, with a space", "/v1/a b", {}},
    };
    APIClient client(origin.baseURL(), "secret-token");
    for (const Case& c : cases) {
        // Each row runs ten times, five statuses by two starting paths. After a POST libcurl may
        // go on with a GET for 301, 302 and 303 but keeps the method for 307 and 308; the
        // judgement on the target must be the same for all of them.
        for (long redirect : {301, 302, 303, 307, 308}) {
            // Starting at v1/hop puts a harmless 307 on the same host in front, so the target
            // under test comes second. A check of the first Location alone would pass v1/jump and
            // fail here.
            for (const char* first : {"v1/jump", "v1/hop"}) {
                SCOPED_TRACE(c.name + " by " + std::to_string(redirect) + " from " + first);
                target = c.target;
                status = redirect;
                // The second server keeps its requests over all the rows, so the checks below
                // compare with the count from before this send.
                const size_t landedBefore = elsewhere.requests().size();
                auto request = client.makeRequest("POST", first);
                request.body = Bytes{'{', '}'};
                // Bounds the wait if a redirect is wrongly followed to an address that never
                // answers: 2 s for a run instead of the default 60.
                request.timeout = 2s;
                if (!c.refused) {
                    EXPECT_EQ(client.send(request).response.status, 200);
                    if (!c.landed.empty()) {
                        ASSERT_EQ(elsewhere.requests().size(), landedBefore + 1);
                        EXPECT_EQ(elsewhere.requests().back().path(), c.landed);
                    }
                    continue;
                }
                try {
                    client.send(request);
                    ADD_FAILURE() << "followed";
                } catch (const TransportError& e) {
                    EXPECT_EQ(e.code(), *c.refused) << e.what() << ": " << e.detail();
                    if (*c.refused == Code::plainHTTPElsewhere) {
                        // The refusal has to say why it happened, so that it can't be taken for a
                        // server that is down.
                        EXPECT_NE(std::string(e.what()).find("plain http to another computer"),
                                  std::string::npos)
                            << e.what();
                    }
                } catch (const std::exception& e) {
                    // Any other exception means the client did try the target and failed there, or
                    // failed for some other reason. That is no refusal, even though no answer came
                    // back.
                    ADD_FAILURE() << "not refused: " << e.what();
                }
                // Whatever the error says, a refused target may not have sent a request to the
                // second server.
                EXPECT_EQ(elsewhere.requests().size(), landedBefore);
            }
        }
    }
}

TEST(ClientRedirects, TheStatusIsTakenAsLibcurlReadsIt) {
    // Status lines that libcurl reads as the redirect they name, though they
    // are not written the usual way. Each must be judged like any redirect:
    // refused to plain http elsewhere, followed to this computer.
    FaultServer elsewhere(always(FaultReply::json(200, R"({"ok":true})")), "127.0.0.2");
    // Both strings are read by the handler through references and set before each send, as in the
    // test above.
    std::string statusLine;  // the first line of /v1/jump's answer
    std::string target;      // its Location
    FaultServer origin([&](const RecordedRequest& r) {
        if (r.path() != "/v1/jump") return FaultReply::json(200, "{}");
        FaultReply reply;
        // The answer is written out by hand so that the odd spacing reaches the client as it
        // stands. Content-Length: 0 ends it without the connection having to close.
        reply.raw = statusLine + "\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n";
        return reply;
    });
    const std::string port = std::to_string(elsewhere.port());
    const std::string away = "http://203.0.113.7:" + port + "/x";
    const std::string here = "http://127.0.0.2:" + port + "/landed";
    // The three parts are joined around the status: version 1.0, two spaces, 301 and " Moved" give
    // "HTTP/1.0  301 Moved".
    struct Form {
        const char* name;
        const char* beforeStatus;  // between the version and the status
        const char* afterStatus;
    };
    const Form forms[] = {
        {"two spaces", "  ", " Moved"},
        {"a space and a tab", " \t", " Moved"},
        {"a tab between spaces, no reason phrase", " \t ", ""},
    };
    APIClient client(origin.baseURL(), "secret-token");
    for (const Form& form : forms) {
        for (const char* version : {"1.0", "1.1"}) {
            for (long redirect : {301, 302, 303, 307, 308}) {
                statusLine = std::string("HTTP/") + version + form.beforeStatus +
                             std::to_string(redirect) + form.afterStatus;
                SCOPED_TRACE(std::string(form.name) + ", HTTP/" + version + " " +
                             std::to_string(redirect));
                auto request = client.makeRequest("POST", "v1/jump");
                request.body = Bytes{'{', '}'};
                request.timeout = 2s;

                // The same request is sent twice, first to a target that must be refused and then
                // to one that must be followed. The second half shows that the status line really
                // is taken as a redirect; otherwise a client that missed it altogether would seem
                // harmless.
                target = away;
                try {
                    client.send(request);
                    ADD_FAILURE() << "followed to " << away;
                } catch (const TransportError& e) {
                    EXPECT_EQ(e.code(), TransportError::Code::plainHTTPElsewhere)
                        << e.what() << ": " << e.detail();
                    // The whole text is compared: it names neither the address nor the status, so
                    // it reads the same for each form and version.
                    EXPECT_STREQ(e.what(),
                                 "The server redirected to plain http to another computer, "
                                 "which is refused.");
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "not refused: " << e.what();
                }

                // The same answer to this computer is a redirect libcurl follows.
                target = here;
                const size_t landedBefore = elsewhere.requests().size();
                EXPECT_EQ(client.send(request).response.status, 200);
                ASSERT_EQ(elsewhere.requests().size(), landedBefore + 1);
                EXPECT_EQ(elsewhere.requests().back().path(), "/landed");
            }
        }
    }

    // A final answer's Location is no redirect: the answer is used.
    statusLine = "HTTP/1.1  201 Created";
    // This is the target refused above, and the status line has the same two spaces. With a 201 it
    // may neither be followed nor raise the refusal: the rule is for redirects, not for any answer
    // with a Location.
    target = away;
    EXPECT_EQ(client.send(client.makeRequest("GET", "v1/jump")).response.status, 201);
}

// ---- transport failures ------------------------------------------------------------------------

TEST(ClientTransport, UnreachableMeansOffline) {
    // The stall of 30 s is far longer than the 1 s time-out set below, so the time-out is what
    // ends the request.
    FaultServer stalls(always(FaultReply::stall(30s)));
    FaultServer drops(always(FaultReply::drop()));
    int closedPort;
    {
        // The server lives only inside this block. Its port was free to bind a moment ago and
        // nothing of this test listens there afterwards, so a connection to it is refused.
        FaultServer gone(always(FaultReply::drop()));
        closedPort = gone.port();
    }
    // The unresolvable name is under https on purpose: with plain http, makeRequest would refuse
    // the address before any lookup took place.
    struct Case {
        const char* name;
        std::string base;
    } cases[] = {
        {"stall past the time-out", stalls.baseURL()},
        {"dropped connection", drops.baseURL()},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(closedPort) + "/"},
        {"name that does not resolve", "https://nothing-here.invalid/"},
    };
    for (const auto& c : cases) {
        APIClient client(c.base, "t");
        auto request = client.makeRequest("GET", "v1/me");
        request.timeout = 1s;
        try {
            client.send(request);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const NetworkError& e) {
            // Four different causes end in one error type with one text, so callers need not tell
            // a time-out from a refused connection. All of them count as transient, unlike a
            // cancelled request.
            EXPECT_STREQ(e.what(), NetworkError::unreachableText) << c.name;
            EXPECT_TRUE(isTransientFailure(e));
        }
    }
}

TEST(ClientTransport, CancellingTheTaskCancelsTheRequest) {
    FaultServer server(always(FaultReply::stall(60s)));
    APIClient client(server.baseURL(), "t");
    auto started = std::chrono::steady_clock::now();
    // The request runs in a task of its own, so this thread is free to cancel it; what the task
    // throws comes out of get().
    auto task = spawn([&] { client.me(); });
    // Waits until the server has the request, so that the cancel hits a transfer under way and not
    // a task that hasn't begun. The 10 s limit keeps the test from hanging if nothing arrives, and
    // the check below then fails.
    while (server.requests().empty() && std::chrono::steady_clock::now() - started < 10s)
        std::this_thread::yield();
    ASSERT_EQ(server.requests().size(), 1u);
    task.cancel();
    try {
        task.get();
        ADD_FAILURE() << "no error";
    } catch (const TransportError& e) {
        EXPECT_TRUE(e.isCancelled());
        // Cancelling was the caller's wish, so it must not count as a failure that may pass and be
        // worth another try.
        EXPECT_FALSE(isTransientFailure(e));
    }
    // The server's stall and the request's own time-out are both 60 s, so ending in less than 30 s
    // can only come from the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(ClientTransport, RangedReadNeverHoldsMoreThanAsked) {
    const std::string whole(4 * 1024 * 1024, 'x');
    // One path ignores the Range header and sends all 4 MiB with a 200, one honours it with ten
    // bytes and a 206, and any other gets a 416.
    FaultServer server([&](const RecordedRequest& r) {
        if (r.path() == "/v1/content/ignores") return FaultReply::answer(200, whole);
        if (r.path() == "/v1/content/honours") return FaultReply::answer(206, whole.substr(0, 10));
        return FaultReply::json(416, R"({"error":"bad_range","message":"Range outside content"})");
    });
    APIClient client(server.baseURL(), "t");
    // Bytes 0 to 9 are ten, so the limit is 11. From the 4 MiB the client keeps 11 bytes and
    // returns them without an error; it is for the caller to see that the length isn't the ten it
    // asked for.
    EXPECT_EQ(client.content("ignores", HCCrypto::ByteRange{0, 9}).size(), 11u);
    EXPECT_EQ(client.content("honours", HCCrypto::ByteRange{0, 9}).size(), 10u);
    EXPECT_EQ(client.content("ignores").size(), whole.size());
    try {
        // The range 0 to 1 gives a limit of 3 bytes, yet the error's JSON is much longer. Code and
        // message must still arrive whole, so the limit may not cut the body of an error.
        client.content("outside", HCCrypto::ByteRange{0, 1});
        ADD_FAILURE() << "no error";
    } catch (const APIError& e) {
        EXPECT_EQ(e.status, 416);
        EXPECT_EQ(e.code, "bad_range");
        EXPECT_EQ(e.message, "Range outside content");
    }
    EXPECT_EQ(server.requests()[0].headers["range"], "bytes=0-9");
}

TEST(ClientTransport, AtMostSixConnectionsPerHost) {
    std::mutex m;
    std::condition_variable cv;
    // Counts the requests that have arrived and never goes down. Once six are in, the condition
    // below stays true, and later requests pass without waiting.
    int inside = 0;
    FaultServer server([&](const RecordedRequest&) {
        // The wait gives the lock up while it sleeps, which lets the other handlers in to raise
        // the count. Its 3 s limit matters if fewer than six connections open: the handlers then
        // answer anyway, and the peak at the end shows the shortfall.
        std::unique_lock lock(m);
        ++inside;
        cv.notify_all();
        // Hold every request until six are in, so that a seventh would overlap.
        cv.wait_for(lock, 3s, [&] { return inside >= 6; });
        return FaultReply::json(200, "{}");
    });
    APIClient client(server.baseURL(), "t");
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    // Ten callers share one client, so four of them have to wait for a connection and must still
    // be served afterwards.
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&] {
            client.json<APIClient::Empty>("GET", "v1/me");
            ++done;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), 10);
    // Exactly six, which checks both sides: no seventh request overlaps, and the client does use
    // all six instead of sending one by one.
    EXPECT_EQ(server.peakConcurrent(), 6);
}

TEST(ClientTransport, ConnectionsAreReused) {
    FaultServer server(always(FaultReply::json(200, "{}")));
    APIClient client(server.baseURL(), "t");
    auto first = client.send(client.makeRequest("GET", "v1/me"));
    auto second = client.send(client.makeRequest("GET", "v1/me"));
    // The response tells how many new connections its request needed: one for the first, none for
    // the second. The server's own count at the end confirms it from the other side.
    EXPECT_EQ(first.response.connectionsOpened, 1);
    EXPECT_EQ(second.response.connectionsOpened, 0);
    EXPECT_EQ(server.connections(), 1);
}

TEST(ClientTransport, BodySourcesAreSentAsTheyAreMadeAndTheirFailuresPassOn) {
    FaultServer server([](const RecordedRequest& r) {
        // A redirect that keeps the method: the body is made again from the start.
        if (r.path() == "/v1/uploads/moved/parts/1")
            return FaultReply::answer(307, "", {{"Location", "/v1/uploads/u/parts/9"}});
        return FaultReply::json(200, R"({"n":1,"etag":"e","size":1})");
    });
    APIClient client(server.baseURL(), "t");
    // 3145733 bytes, a multiple of neither 1 MiB nor the source's 300000, so the last piece is a
    // short one.
    const std::uint64_t size = 3 * 1048576 + 5;
    // With i * 7 alone the bytes would repeat every 256, and a block sent twice or in the wrong
    // place could go unseen. The second term shifts the pattern: byteAt(0) is 0, but byteAt(8192)
    // is 57345 cut to eight bits, which is 1.
    auto byteAt = [](std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + i / 4099); };
    std::vector<std::uint64_t> asked;
    // Writes fewer bytes than there is room for, as a source may.
    HTTPBodySource source{size, [&](std::uint64_t offset, std::span<std::uint8_t> into) {
                              asked.push_back(offset);
                              const auto n = static_cast<std::size_t>(
                                  std::min<std::uint64_t>({into.size(), size - offset, 300000}));
                              for (std::size_t i = 0; i < n; ++i) into[i] = byteAt(offset + i);
                              return n;
                          }};
    auto answer = client.send(client.uploadPartRequest("u", 1, source));
    EXPECT_EQ(answer.response.status, 200);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    // The size is stated with the source, so the length goes out in the header before the body has
    // been made.
    EXPECT_EQ(seen[0].headers["content-length"], std::to_string(size));
    ASSERT_EQ(seen[0].body.size(), size);
    // Counts the differing bytes, so a broken transfer gives one failed check instead of up to
    // three million.
    std::size_t wrong = 0;
    for (std::uint64_t i = 0; i < size; ++i)
        wrong += static_cast<std::uint8_t>(seen[0].body[i]) != byteAt(i);
    EXPECT_EQ(wrong, 0u);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 0u);
    // Together with the start at 0 this shows a single pass from front to back: without a redirect
    // the source is never asked to go back.
    EXPECT_TRUE(std::is_sorted(asked.begin(), asked.end()));

    // A source that fails half-way: its own error comes out, not a transfer failure, and the
    // request never arrives whole.
    struct FileGone : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Gives out the first 1 MiB and then throws. The minimum stops each piece at that border, so
    // the offset comes to exactly 1048576 before the exception.
    HTTPBodySource failing{
        size, [](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
            if (offset >= 1048576) throw FileGone("the file went away");
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), 1048576 - offset));
            std::fill_n(into.begin(), n, std::uint8_t{1});
            return n;
        }};
    // FileGone is known only inside this test, so nothing but the source's own exception, passed
    // on with its type kept, can satisfy this.
    EXPECT_THROW(client.send(client.uploadPartRequest("u", 2, failing)), FileGone);
    // The client goes on working.
    asked.clear();
    // Using the same client again shows that the exception left nothing behind that spoils the
    // next transfer.
    EXPECT_EQ(client.send(client.uploadPartRequest("u", 3, source)).response.status, 200);
    seen = server.requests();
    // Two and not three: the aborted part 2 isn't recorded, and the second entry is part 3.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v1/uploads/u/parts/3");
    EXPECT_EQ(seen[1].body.size(), size);

    // Forgets the offsets of the earlier uploads, as the count of zeros at the end is meant for
    // the redirected one alone.
    asked.clear();
    EXPECT_EQ(client.send(client.uploadPartRequest("moved", 1, source)).response.status, 200);
    seen = server.requests();
    // Parts 1 and 3 from before, then the upload to the moved path, then its repetition at the new
    // address, which is the last entry.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].method, "PUT");
    EXPECT_EQ(seen[3].target, "/v1/uploads/u/parts/9");
    ASSERT_EQ(seen[3].body.size(), size);
    wrong = 0;
    for (std::uint64_t i = 0; i < size; ++i)
        wrong += static_cast<std::uint8_t>(seen[3].body[i]) != byteAt(i);
    EXPECT_EQ(wrong, 0u);
    // Offset 0 is asked for once by each of the two requests. A source has to be able to start
    // over, since the client makes the body anew for the redirect instead of keeping what it has
    // sent.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 0u), 2);
}
