/*
 * Pins how the API layer's errors classify themselves, what text they show and which of them are
 * worth retrying. Most tests walk a table of rows, build or throw one error per row and compare
 * its answers with the flags in that row. Several errors are thrown and caught through base types,
 * so the text and the dynamic type both have to survive the throw. The last test brings the types
 * together by passing each thrown error to the one retry predicate, isTransientFailure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "API/APIError.h"
#include "API/JSONDecode.h"

namespace {

// The status and code go into the error and the four flags are the answers expected back. The
// flags are independent, so one row may set two of them.
struct TestsCase {
    int64_t status;
    const char* code;
    bool conflict, quota, auth, notFound;
};

}  // namespace

TEST(APIError, TestsLookAtStatusThenExactCode) {
    for (const TestsCase& c : {
             // Status or code alone can satisfy a check, so 409 with "quota_exceeded" is a
             // conflict by status and a quota error by code. Codes match case-sensitively:
             // "Conflict" with 400 sets nothing. Not found needs the status, since 400 with
             // "not_found" stays false. 403 is no auth error until the code says "unauthorized".
             TestsCase{409, "quota_exceeded", true, true, false, false},
             TestsCase{400, "conflict", true, false, false, false},
             TestsCase{400, "Conflict", false, false, false, false},
             TestsCase{400, "CONFLICT", false, false, false, false},
             TestsCase{403, "forbidden", false, false, false, false},
             TestsCase{403, "unauthorized", false, false, true, false},
             TestsCase{401, "http_401", false, false, true, false},
             TestsCase{507, "http_507", false, true, false, false},
             TestsCase{413, "quota_exceeded", false, true, false, false},
             TestsCase{404, "not_found", false, false, false, true},
             TestsCase{404, "conflict", true, false, false, true},
             TestsCase{400, "not_found", false, false, false, false},
             TestsCase{409, "http_409", true, false, false, false},
             TestsCase{0, "server_error", false, false, false, false},
         }) {
        const hc::APIError e(c.status, c.code, "m");
        // The four expectations below carry no message, so this trace is what identifies the
        // failing row.
        SCOPED_TRACE(std::to_string(c.status) + " " + c.code);
        EXPECT_EQ(e.isConflict(), c.conflict);
        EXPECT_EQ(e.isQuota(), c.quota);
        EXPECT_EQ(e.isAuth(), c.auth);
        EXPECT_EQ(e.isNotFound(), c.notFound);
    }
}

TEST(APIError, DescriptionIsTheMessage) {
    // Status 0 stands for having no HTTP reply at all, and the "server_error" code paired with it
    // must not set any of the four flags.
    const auto none = hc::APIError::noResponse();
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.code, "server_error");
    EXPECT_EQ(none.errorDescription(), "No response.");
    EXPECT_STREQ(none.what(), "No response.");
    EXPECT_FALSE(none.existingId.has_value());
    EXPECT_FALSE(none.reason.has_value());
    EXPECT_FALSE(none.isConflict() || none.isQuota() || none.isAuth() || none.isNotFound());

    // An empty message stays empty; neither the status nor the code is put in its place.
    const hc::APIError empty(500, "http_500", "");
    EXPECT_EQ(empty.errorDescription(), "");
    EXPECT_STREQ(empty.what(), "");

    hc::APIError conflict(409, "conflict", "A file with that name already exists.", "node-7");
    EXPECT_EQ(conflict.existingId, "node-7");
    EXPECT_FALSE(conflict.reason.has_value());
    // Fields are mutable and the description follows the message.
    conflict.message = "Changed";
    // Setting the reason must not alter the description, which still reads "Changed" below.
    conflict.reason = "needs_name";
    EXPECT_STREQ(conflict.what(), "Changed");
    EXPECT_EQ(conflict.errorDescription(), "Changed");

    // Thrown in one place, caught as the base types elsewhere, text intact.
    try {
        // The reason is the fifth argument, so std::nullopt has to fill the existingId position
        // before it.
        throw hc::APIError(400, "bad_request", "That name can't be used.", std::nullopt,
                           "size_mismatch");
    } catch (const hc::Error& e) {
        EXPECT_STREQ(e.what(), "That name can't be used.");
        // Catching by reference keeps the dynamic type, so the cast can reach the APIError fields.
        // The pointer form yields null on a mismatch, and the ASSERT stops the test before that
        // null is dereferenced.
        auto api = dynamic_cast<const hc::APIError*>(&e);
        ASSERT_NE(api, nullptr);
        EXPECT_EQ(api->reason, "size_mismatch");
    }
}

TEST(NetworkError, OfflineCarriesItsTextExactly) {
    for (const std::string text :
         {"Can't reach Halcyra right now. It will try again on its own.",
          "Halcyra is still reading your file list. Try again in a moment."}) {
        const auto e = hc::NetworkError::offline(text);
        EXPECT_EQ(e.kind(), hc::NetworkError::Kind::offline);
        EXPECT_EQ(e.errorDescription(), text);
        EXPECT_EQ(std::string(e.what()), text);
        try {
            // Throwing a named object throws a copy of it, so this also checks that the copy keeps
            // its text.
            throw e;
        } catch (const std::exception& caught) {
            EXPECT_EQ(std::string(caught.what()), text);
        }
    }
    // The wording is pinned literally; changing either constant means changing it here too.
    EXPECT_STREQ(hc::NetworkError::unreachableText,
                 "Can't reach Halcyra right now. It will try again on its own.");
    EXPECT_STREQ(hc::NetworkError::stillReadingText,
                 "Halcyra is still reading your file list. Try again in a moment.");
}

TEST(TransportError, OfflineConditionsAndTexts) {
    using Code = hc::TransportError::Code;
    struct Case {
        Code code;
        bool offline;
    };
    // Failures to reach the host count as offline, while a cancelled request, a bad URL or a
    // faulty reply does not. The retry test below is a separate question: badServerResponse is not
    // offline, yet it is transient.
    for (const Case& c :
         {Case{Code::notConnectedToInternet, true}, Case{Code::networkConnectionLost, true},
          Case{Code::cannotConnectToHost, true}, Case{Code::cannotFindHost, true},
          Case{Code::timedOut, true}, Case{Code::dnsLookupFailed, true},
          Case{Code::cancelled, false}, Case{Code::badURL, false},
          Case{Code::unsupportedURL, false}, Case{Code::plainHTTPElsewhere, false},
          Case{Code::secureConnectionFailed, false},
          Case{Code::badServerResponse, false}, Case{Code::httpTooManyRedirects, false},
          Case{Code::unknown, false}}) {
        const hc::TransportError e(c.code, "Failed to connect to host.example:443?sig=secret");
        EXPECT_EQ(e.isOfflineCondition(), c.offline) << static_cast<int>(c.code);
        EXPECT_EQ(e.isCancelled(), c.code == Code::cancelled);
        EXPECT_EQ(e.code(), c.code);
        // The layer's diagnosis is kept but never becomes the shown text.
        EXPECT_EQ(e.detail(), "Failed to connect to host.example:443?sig=secret");
        // The shown text depends on the code alone, so the host and query string placed in the
        // detail cannot turn up in it.
        EXPECT_STREQ(e.what(), hc::TransportError::describe(c.code));
        EXPECT_EQ(std::string(e.what()).find("sig="), std::string::npos);
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

TEST(TransientFailure, FollowsTheRetryRule) {
    using Code = hc::TransportError::Code;
    // Each row holds a function that throws, because storing the errors by value as a common base
    // would slice off the type the predicate has to see.
    struct Case {
        std::string name;
        std::function<void()> raise;
        bool transient;
    };
    std::vector<Case> cases = {
        {"offline", [] { throw hc::NetworkError::offline(hc::NetworkError::unreachableText); },
         true},
        {"still reading",
         [] { throw hc::NetworkError::offline(hc::NetworkError::stillReadingText); }, true},
        {"no response", [] { throw hc::APIError::noResponse(); }, true},
        {"timed out", [] { throw hc::TransportError(Code::timedOut); }, true},
        {"bad server response", [] { throw hc::TransportError(Code::badServerResponse); }, true},
        {"transport cancelled", [] { throw hc::TransportError(Code::cancelled); }, false},
        {"task cancelled", [] { throw hc::CancellationError(); }, false},
        {"decoding", [] { throw hc::DecodingError(hc::DecodingError::Problem::missing, "seq"); },
         false},
        {"plain runtime error", [] { throw std::runtime_error("x"); }, false},
        {"other library error", [] { throw hc::Error("x"); }, false},
    };
    // 429 and everything tried from 500 up is transient, and 600 shows that the range does not
    // stop at 599. 507 is included although isQuota() also holds for it. The lambda copies status,
    // since it runs after this loop has ended.
    for (int status : {429, 500, 502, 503, 504, 507, 599, 600})
        cases.push_back({"status " + std::to_string(status),
                         [status] { throw hc::APIError(status, "e", "m"); }, true});
    // 428 and 430 sit on either side of 429, and 499 is the last value below 500, so these rows
    // fix the edges of the rule.
    for (int status : {200, 400, 401, 403, 404, 409, 413, 428, 430, 499})
        cases.push_back({"status " + std::to_string(status),
                         [status] { throw hc::APIError(status, "e", "m"); }, false});

    for (const Case& c : cases) {
        try {
            c.raise();
            // Reached only when raise() returns normally; without it such a row would pass
            // unchecked.
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const std::exception& e) {
            EXPECT_EQ(hc::isTransientFailure(e), c.transient) << c.name;
        }
    }
}
