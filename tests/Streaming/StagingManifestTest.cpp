// The upload manifest's JSON form.

#include <gtest/gtest.h>

#include "Streaming/UploadManifest.h"

using hc::UploadManifest;

namespace {

TEST(UploadManifest, WritesSortedKeysLeavesAbsentOutAndReadsItBack) {
    UploadManifest m;
    m.id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    // This is above the signed 64-bit maximum, so it must be written and read back as unsigned:
    // 9223372036854776099, not a negative number.
    m.itemID = 0x8000'0000'0000'0123ull;  // random ids have the top bit set
    m.parentId = "root";
    m.name = "Résumé.txt";
    m.nodeId = "n1";
    m.mtime = -5;
    m.createdAt = 200;
    m.placedHere = true;
    m.after = "0B9E4F43-0D1C-4A25-9C51-6A2F3B2D8E10";
    m.withdrawn = true;
    m.completingContentId = "c-42";

    const std::string text = m.encode();
    // The search covers the whole text, so no value set above may contain the word null.
    // baseContentId is left unset to show that an absent member gets no key.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(text.find("baseContentId"), std::string::npos);
    std::vector<size_t> at;
    // Listed in byte order, so id comes before itemID. The quotes are part of each search text and
    // keep a key from matching inside a longer one.
    for (const char* key : {"\"after\"", "\"completingContentId\"", "\"createdAt\"", "\"id\"", "\"itemID\"", "\"mtime\"",
                            "\"name\"", "\"nodeId\"", "\"parentId\"", "\"placedHere\"",
                            "\"withdrawn\""}) {
        at.push_back(text.find(key));
        // Needed before the order check: npos is the largest size_t, so a missing last key would
        // still look sorted.
        ASSERT_NE(at.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    EXPECT_EQ(UploadManifest::decode(text), m);
}

// Compares only whether decode succeeds. An unknown key or a null optional member is accepted, but
// an optional member of the wrong type, or an itemID of -1, makes the whole text unreadable.
TEST(UploadManifest, ReadsOnlyWhatHasTheRequiredMembers) {
    struct Case {
        const char* text;
        bool readable;
    } cases[] = {
        {R"({"id":"k","parentId":"root","name":"a","mtime":1})", true},
        {R"({"id":"k","parentId":"root","name":"a","mtime":1,"future":[1]})", true},
        {R"({"id":"k","parentId":"root","name":"a","mtime":1,"nodeId":null,"itemID":null})", true},
        {R"({"id":"k","parentId":"root","name":"a"})", false},
        {R"({"id":"k","parentId":"root","name":"a","mtime":"1"})", false},
        {R"({"id":"k","parentId":"root","name":null,"mtime":1})", false},
        {R"({"id":"k","parentId":"root","name":"a","mtime":1,"itemID":-1})", false},
        {R"({"id":"k","parentId":"root","name":"a","mtime":1,"recovered":"yes"})", false},
        {R"({"id":"k","parentId":"root","name":"a","mtime":1,"placedHere":1})", false},
        {R"({"id":"k","parentId":"root","name":"a","mtime":1,"after":7})", false},
        {R"({"id":"k","parentId":"root","name":"a","mtime":1,"withdrawn":"no"})", false},
        {R"({"id":"k","parentId":"root","name":"a","mtime":1,"completingContentId":3})", false},
        {R"([1,2])", false},
        {R"({"id":"k",)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UploadManifest::decode(c.text).has_value(), c.readable);
    }
}

}  // namespace
