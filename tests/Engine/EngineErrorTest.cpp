/*
 * Pins down what callers see of an EngineError: its kind, its text and the detail it carries.
 * Errors from the factory functions are checked against a table, one is thrown and caught through
 * its base class, and long ids are checked for a clean cut. Texts are compared in full, so new
 * wording has to be entered here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "Engine/EngineError.h"

using hc::EngineError;

namespace {

struct TextCase {
    const char* label;
    EngineError error;
    EngineError::Kind kind;
    std::string text;
};

}  // namespace

TEST(EngineError, EveryCaseCarriesItsUserFacingText) {
    // notFound shows at most 8 characters of the id, and a shorter or empty one as it is, hence
    // the empty parentheses. unsupported and integrity pass the caller's text through unchanged.
    const TextCase cases[] = {
        {"notFound long id", EngineError::notFound("3f2504e0-4f89-41d3-9a0c-0305e82c3301"),
         EngineError::Kind::notFound, "That item no longer exists (3f2504e0)."},
        {"notFound short id", EngineError::notFound("ab"), EngineError::Kind::notFound,
         "That item no longer exists (ab)."},
        {"notFound exactly 8", EngineError::notFound("12345678"), EngineError::Kind::notFound,
         "That item no longer exists (12345678)."},
        {"notFound empty id", EngineError::notFound(""), EngineError::Kind::notFound,
         "That item no longer exists ()."},
        {"unsupported", EngineError::unsupported("This account has no keys yet."),
         EngineError::Kind::unsupported, "This account has no keys yet."},
        {"unsupported empty", EngineError::unsupported(""), EngineError::Kind::unsupported, ""},
        {"integrity",
         EngineError::integrity("The upload didn't arrive intact. Halcyra will send it again."),
         EngineError::Kind::integrity,
         "The upload didn't arrive intact. Halcyra will send it again."},
        {"signedOut", EngineError::signedOut(), EngineError::Kind::signedOut,
         "Sign in to Halcyra to use your files."},
        {"locked", EngineError::locked(), EngineError::Kind::locked,
         "This computer needs your recovery key to open your files."},
        {"notAFile", EngineError::notAFile(), EngineError::Kind::notAFile,
         "That item is a folder."},
        {"cancelled", EngineError::cancelled(), EngineError::Kind::cancelled, "Cancelled."},
        {"paused", EngineError::paused(), EngineError::Kind::paused, "Uploads are paused."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(std::string(c.error.what()), c.text);
    }
}

TEST(EngineError, KeepsItsPayloadAndIsCaughtAsHalcyraError) {
    const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    try {
        throw EngineError::notFound(id);
    } catch (const hc::Error& e) {
        // Catching by reference keeps the whole object, so the cast from the base finds the
        // EngineError; a catch by value would copy only the hc::Error part.
        auto* engine = dynamic_cast<const EngineError*>(&e);
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->detail(), id);  // the whole id, though the text shows 8 characters
        EXPECT_EQ(std::string(e.what()), "That item no longer exists (3f2504e0).");
    }
    EXPECT_EQ(EngineError::signedOut().detail(), "");
}

TEST(EngineError, IdPrefixCountsCharactersNotBytes) {
    // Eight characters of which several take more than one byte in UTF-8: none is cut in half.
    const std::string id = "\xC3\xA9t\xC3\xA9-\xE2\x82\xAC\xF0\x9F\x93\x81xyz-tail";
    // The 8 characters kept take 2+1+2+1+3+4+1+1 = 15 bytes. A cut after 8 bytes would fall inside
    // the fifth character, which takes bytes 7 to 9.
    EXPECT_EQ(std::string(EngineError::notFound(id).what()),
              "That item no longer exists (\xC3\xA9t\xC3\xA9-\xE2\x82\xAC\xF0\x9F\x93\x81xy).");
    EXPECT_EQ(hc::utf8Prefix("abc", 8), "abc");
    EXPECT_EQ(hc::utf8Prefix("abcdefghij", 0), "");
}
