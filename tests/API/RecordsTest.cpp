/*
 * Checks that the API records decode from JSON text, encode back unchanged and refuse malformed
 * input with an error naming the member at fault. Each record has a RecordFixture, and checkRecord
 * derives the damaged inputs from its one complete object and its member list. A new field
 * therefore has to go into the JSON, the expected record and the list together. The tests after
 * the fixtures cover what the shared rules cannot express: folder detection, absent against empty
 * lists, errors inside nested parts, free space and equality.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"
#include "API/Records.h"
#include "common/RecordCoding.h"

using nlohmann::json;

namespace {

// Size is an Int that may not be negative.
enum class Type { String, Int, Size, Bool, Array };

// The name is both the JSON key and what a decoding error has to report. When required is false, a
// missing or null member reads as absent instead of failing.
struct Member {
    std::string name;
    Type type;
    bool required;
};

// Everything the generic checks need to know of one record: a fixture with
// every member present, the record it stands for, and its members in order.
template <class T>
struct RecordFixture {
    // Optional members must be present here too, because the checks produce absence by erasing
    // them from this object.
    json full;
    T expected;
    // The order must be the one in which the record writes its members, since checkRecord compares
    // the two sequences.
    std::vector<Member> members;
};

// JSON values of the wrong type for a member of type `t`.
std::vector<json> wrongValues(Type t) {
    // Null is in none of these lists, because checkRecord tests it separately: it is its own
    // problem for a required member and means absent for an optional one.
    switch (t) {
        case Type::String:
            return {json(7), json(true), json::array(), json::object()};
        case Type::Int:
            // A number written with a fraction or exponent is refused even if its value is whole,
            // so 2.0 and 1e3 both fail. Those and the out-of-range numbers go through json::parse
            // so that the parser picks their number type, as it would for real input.
            return {json("7"),
                    json(1.5),
                    json(true),
                    json::parse("2.0"),
                    json::parse("1e3"),
                    json::parse("9223372036854775808"),   // one above INT64_MAX
                    json::parse("-9223372036854775809"),  // one below INT64_MIN
                    json::array()};
        case Type::Size: {
            // Whatever is wrong for an Int is wrong here as well; the two values added next are
            // valid Ints and fail only for being negative.
            std::vector<json> values = wrongValues(Type::Int);
            values.push_back(json(-1));
            values.push_back(json::parse("-9223372036854775808"));
            return values;
        }
        case Type::Bool:
            // 1 is not accepted as true, nor is the quoted word.
            return {json(1), json("true"), json::object()};
        case Type::Array:
            return {json::object(), json("parts"), json(1)};
    }
    // Each enumerator returns above. Leaving out a default case lets the compiler warn when Type
    // gains an enumerator that has no list.
    return {};
}

using hctest::decodeText;
using hctest::encode;

template <class T>
void expectFailure(const std::string& text, hc::DecodingError::Problem problem,
                   const std::string& member) {
    hctest::expectDecodingFailure<T>(text, problem, member, /*messageNamesMember=*/true);
}

// The rules shared by every record, driven by its member list.
template <class T>
void checkRecord(const RecordFixture<T>& f) {
    // The fixture and the record are two spellings of one value.
    EXPECT_EQ(encode(f.expected), f.full);
    // Dumping first makes the decoder start from text, so number parsing is exercised along with
    // member lookup.
    const T decoded = decodeText<T>(f.full.dump());
    EXPECT_EQ(encode(decoded), f.full);

    // Encoding writes members in the order of the record's fields.
    nlohmann::ordered_json ordered = f.expected;
    // The keys come from the ordered output because f.full is plain json, which sorts its keys and
    // has lost the field order. The comparison also catches a member that is missing from the list
    // or never written.
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> order;
    for (const auto& m : f.members) order.push_back(m.name);
    EXPECT_EQ(keys, order);
    // Reading an order-keeping value gives the same record.
    EXPECT_EQ(encode(ordered.get<T>()), f.full);

    // Unknown members are ignored, including near-misses of real names.
    {
        json extra = f.full;
        extra["unknownMember"] = json::object({{"nested", {1, 2, 3}}});
        // "ID" differs from "id" only in case and holds a number, so a lookup that ignored case
        // would fail on the type or change the result.
        extra["ID"] = 5;
        extra[f.members.front().name + "_"] = nullptr;
        EXPECT_EQ(encode(decodeText<T>(extra.dump())), f.full);
    }

    for (const auto& m : f.members) {
        SCOPED_TRACE("member " + m.name);
        // Each variant starts from a fresh copy of the full object, so a failure has exactly one
        // cause.
        json without = f.full;
        without.erase(m.name);
        json withNull = f.full;
        withNull[m.name] = nullptr;
        if (m.required) {
            // For a required member, missing and null are reported as different problems, and both
            // have to name the member.
            expectFailure<T>(without.dump(), hc::DecodingError::Problem::missing, m.name);
            expectFailure<T>(withNull.dump(), hc::DecodingError::Problem::null, m.name);
        } else {
            // Missing and null both read as absent, and absent is left out.
            EXPECT_EQ(encode(decodeText<T>(without.dump())), without);
            EXPECT_EQ(encode(decodeText<T>(withNull.dump())), without);
        }
        // This runs for optional members too: a value of the wrong type is an error and must not
        // be read as absent.
        for (const json& wrong : wrongValues(m.type)) {
            json bad = f.full;
            bad[m.name] = wrong;
            expectFailure<T>(bad.dump(), hc::DecodingError::Problem::wrongType, m.name);
        }
        // Integers survive decode and encode exactly at the 64-bit limits and
        // beyond the 53 bits a double holds.
        if (m.type == Type::Int || m.type == Type::Size) {
            // 9007199254740993 is 2^53 + 1; passing through a double would turn it into
            // 9007199254740992.
            for (const char* digits : {"9223372036854775807", "-9223372036854775808",
                                       "9007199254740993", "-9007199254740993", "0"}) {
                // Negative numbers are invalid for a Size and are already covered by its wrong
                // values.
                if (m.type == Type::Size && digits[0] == '-') continue;
                json big = f.full;
                big[m.name] = json::parse(digits);
                const std::string text = big.dump();
                const json again = encode(decodeText<T>(text));
                EXPECT_EQ(again.dump(), text);
                // Searching for the literal digits guards the test itself: had json::parse rounded
                // the number, text and again would both hold the rounded value and still be equal.
                EXPECT_NE(again.dump().find("\"" + m.name + "\":" + digits), std::string::npos)
                    << again.dump();
            }
        }
    }

    // The value as a whole must be an object.
    for (const char* notObject : {"[]", "\"text\"", "7", "null", "true"})
        expectFailure<T>(notObject, hc::DecodingError::Problem::notObject, "");
    // Text that breaks off fails in the parser before a member is looked at, so the problem is
    // notJSON and the member name is empty.
    expectFailure<T>("{\"id\":", hc::DecodingError::Problem::notJSON, "");
}

}  // namespace

TEST(Records, Account) {
    // quotaBytes and usedBytes are Int and not Size, so negative values decode. AccountFreeBytes
    // below covers what they do to the free space.
    checkRecord<hc::Account>({
        json::parse(R"({"id":"acc-1","email":"ada@example.com","quotaBytes":10737418240,
                        "usedBytes":1234,"createdAt":1700000000000,"hasKeys":true})"),
        hc::Account{"acc-1", "ada@example.com", 10737418240, 1234, 1700000000000, true},
        {{"id", Type::String, true},
         {"email", Type::String, true},
         {"quotaBytes", Type::Int, true},
         {"usedBytes", Type::Int, true},
         {"createdAt", Type::Int, true},
         {"hasKeys", Type::Bool, true}},
    });
}

TEST(Records, Device) {
    // createdAt and lastSeenAt hold different values, so mixing up the two fields would show.
    checkRecord<hc::Device>({
        json::parse(R"({"id":"dev-1","name":"Ada's laptop","platform":"Linux",
                        "createdAt":1700000000000,"lastSeenAt":1700000500000,"current":false})"),
        hc::Device{"dev-1", "Ada's laptop", "Linux", 1700000000000, 1700000500000, false},
        {{"id", Type::String, true},
         {"name", Type::String, true},
         {"platform", Type::String, true},
         {"createdAt", Type::Int, true},
         {"lastSeenAt", Type::Int, true},
         {"current", Type::Bool, true}},
    });
}

TEST(Records, RemoteNode) {
    // Only size and encSize are of type Size, so -1 fails for them while pieceSize, version and
    // seq accept it. The four optional members all have values here, as the fixture requires.
    checkRecord<hc::RemoteNode>({
        json::parse(R"({"id":"n1","parentId":"root","type":"file","nameEnc":"bmFtZQ",
                        "nameTag":"dGFn","size":5,"encSize":21,"pieceSize":1048576,
                        "contentId":"c1","wrappedKey":"a2V5","version":3,
                        "mtime":1700000000123,"ctime":1700000000000,
                        "deletedAt":1700000900000,"purged":false,"seq":42})"),
        hc::RemoteNode{"n1", "root", "file", "bmFtZQ", "dGFn", 5, 21, 1048576, "c1", "a2V5", 3,
                       1700000000123, 1700000000000, 1700000900000, false, 42},
        {{"id", Type::String, true},
         {"parentId", Type::String, false},
         {"type", Type::String, true},
         {"nameEnc", Type::String, true},
         {"nameTag", Type::String, true},
         {"size", Type::Size, true},
         {"encSize", Type::Size, true},
         {"pieceSize", Type::Int, true},
         {"contentId", Type::String, false},
         {"wrappedKey", Type::String, false},
         {"version", Type::Int, true},
         {"mtime", Type::Int, true},
         {"ctime", Type::Int, true},
         {"deletedAt", Type::Int, false},
         {"purged", Type::Bool, true},
         {"seq", Type::Int, true}},
    });
}

TEST(Records, KeysRecord) {
    // Sorted keys would start with publicKey, so this record clearly shows that the output follows
    // field order, with version first.
    checkRecord<hc::KeysRecord>({
        json::parse(R"({"version":0,"wrappedMasterKey":"bWs","publicKey":"cGs",
                        "wrappedPrivateKey":"c2s"})"),
        hc::KeysRecord{0, "bWs", "cGs", "c2s"},
        {{"version", Type::Int, true},
         {"wrappedMasterKey", Type::String, true},
         {"publicKey", Type::String, true},
         {"wrappedPrivateKey", Type::String, true}},
    });
}

TEST(Records, ShareRecord) {
    // The two optional members are still strict integers: leaving out expiresAt is fine, but "7"
    // or 1.5 in its place is an error.
    checkRecord<hc::ShareRecord>({
        json::parse(R"({"id":"s1","url":"https://127.0.0.1:8443/s/abc","nodeId":"n1",
                        "createdAt":1700000000000,"expiresAt":1700086400000,"downloads":3})"),
        hc::ShareRecord{"s1", "https://127.0.0.1:8443/s/abc", "n1", 1700000000000, 1700086400000,
                        3},
        {{"id", Type::String, true},
         {"url", Type::String, true},
         {"nodeId", Type::String, true},
         {"createdAt", Type::Int, true},
         {"expiresAt", Type::Int, false},
         {"downloads", Type::Int, false}},
    });
}

TEST(Records, UploadPart) {
    // The quotation marks belong to the etag value, so they must survive escaping and unescaping
    // and not be stripped.
    checkRecord<hc::UploadPart>({
        json::parse(R"({"n":1,"etag":"\"9b2cf535f27731c974343645a3985328\"","size":1048592})"),
        hc::UploadPart{1, "\"9b2cf535f27731c974343645a3985328\"", 1048592},
        {{"n", Type::Int, true}, {"etag", Type::String, true}, {"size", Type::Int, false}},
    });
}

TEST(Records, UploadSession) {
    // The second part has no size, so the round trip also shows that nested records leave absent
    // members out; writing a null there would break the comparison. The shared checks only replace
    // the list as a whole, and faulty elements have their own test below.
    checkRecord<hc::UploadSession>({
        json::parse(R"({"uploadId":"u1","contentId":"c1","partSize":8388736,"partCount":2,
                        "parts":[{"n":1,"etag":"e1","size":8388736},{"n":2,"etag":"e2"}]})"),
        hc::UploadSession{"u1", "c1", 8388736, 2,
                          std::vector<hc::UploadPart>{{1, "e1", 8388736}, {2, "e2", std::nullopt}}},
        {{"uploadId", Type::String, true},
         {"contentId", Type::String, true},
         {"partSize", Type::Int, true},
         {"partCount", Type::Int, true},
         {"parts", Type::Array, false}},
    });
}

TEST(Records, RemoteNodeFieldsReadExactly) {
    // Members arrive in roughly the reverse of field order, so decoding must go by name and not by
    // position. parentId is an explicit null while contentId, wrappedKey and deletedAt are
    // missing, and all four have to read as absent.
    const auto node = decodeText<hc::RemoteNode>(R"({
        "seq":9223372036854775807,"purged":true,"ctime":-9223372036854775808,
        "mtime":9007199254740993,"version":1,"pieceSize":1048576,"encSize":0,"size":0,
        "nameTag":"t","nameEnc":"e","type":"folder","id":"root","parentId":null})");
    EXPECT_EQ(node.id, "root");
    EXPECT_FALSE(node.parentId.has_value());
    EXPECT_TRUE(node.isFolder());
    EXPECT_TRUE(node.purged);
    EXPECT_EQ(node.seq, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(node.ctime, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(node.mtime, 9007199254740993);
    EXPECT_FALSE(node.contentId.has_value());
    EXPECT_FALSE(node.wrappedKey.has_value());
    EXPECT_FALSE(node.deletedAt.has_value());
}

TEST(Records, OnlyTheTypeFolderIsAFolder) {
    struct Case {
        const char* type;
        bool folder;
    };
    // The match is exact: different case, a trailing space or an empty type all make it false.
    for (const Case& c :
         {Case{"folder", true}, Case{"Folder", false}, Case{"FOLDER", false}, Case{"file", false},
          Case{"", false}, Case{"folder ", false}, Case{"symlink", false}}) {
        hc::RemoteNode node;
        node.type = c.type;
        EXPECT_EQ(node.isFolder(), c.folder) << c.type;
    }
}

TEST(Records, UploadSessionPartsAbsentDiffersFromEmpty) {
    // The braces are left off so that each variant can append its own parts member before closing
    // the object.
    const std::string base = R"("uploadId":"u","contentId":"c","partSize":10,"partCount":0)";
    const auto absent = decodeText<hc::UploadSession>("{" + base + "}");
    const auto null = decodeText<hc::UploadSession>("{" + base + R"(,"parts":null})");
    const auto empty = decodeText<hc::UploadSession>("{" + base + R"(,"parts":[]})");
    EXPECT_FALSE(absent.parts.has_value());
    EXPECT_FALSE(null.parts.has_value());
    // This has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(empty.parts.has_value());
    EXPECT_TRUE(empty.parts->empty());
    // The difference must survive encoding: an absent list writes no member, while an empty one
    // writes [].
    EXPECT_FALSE(encode(absent).contains("parts"));
    EXPECT_EQ(encode(empty)["parts"], json::array());
}

TEST(Records, BadUploadPartInsideSessionIsNamedByPosition) {
    // The text stops right after the parts key; each row supplies the list and the closing brace
    // is added in the loop.
    const std::string head =
        R"({"uploadId":"u","contentId":"c","partSize":10,"partCount":3,"parts":)";
    struct Case {
        const char* parts;
        hc::DecodingError::Problem problem;
        const char* member;
    };
    // The reported path joins the list name, the zero-based position and the inner member. In the
    // first row element 0 is complete and element 1 lacks its etag, giving "parts[1].etag". An
    // element that is no object stops the path at its position, and a null element counts as
    // notObject, not as null.
    for (const Case& c : {
             Case{R"([{"n":1,"etag":"a"},{"n":2}])", hc::DecodingError::Problem::missing,
                  "parts[1].etag"},
             Case{R"([{"n":"1","etag":"a"}])", hc::DecodingError::Problem::wrongType, "parts[0].n"},
             Case{R"([{"n":1,"etag":"a","size":1.5}])", hc::DecodingError::Problem::wrongType,
                  "parts[0].size"},
             Case{R"([{"n":1,"etag":"a"},null])", hc::DecodingError::Problem::notObject,
                  "parts[1]"},
             Case{R"([7])", hc::DecodingError::Problem::notObject, "parts[0]"},
         }) {
        expectFailure<hc::UploadSession>(head + c.parts + "}", c.problem, c.member);
    }
}

TEST(Records, EncodingLeavesAbsentOptionalsOut) {
    // A part without size has exactly "n" and "etag".
    const json part = hc::UploadPart{4, "etag-4", std::nullopt};
    EXPECT_EQ(part, json::parse(R"({"n":4,"etag":"etag-4"})"));

    // The key record always writes all four members, empty or zero included.
    const json keys = hc::KeysRecord{0, "", "", ""};
    EXPECT_EQ(keys,
              json::parse(
                  R"({"version":0,"wrappedMasterKey":"","publicKey":"","wrappedPrivateKey":""})"));

    // The values are positional, so the four std::nullopt entries must line up with parentId,
    // contentId, wrappedKey and deletedAt.
    hc::RemoteNode folder{
        "f", std::nullopt, "folder", "bmFt", "dGFn", 0, 0, 0, std::nullopt, std::nullopt, 1, 2,
        3,   std::nullopt, false,    4};
    const json j = folder;
    for (const char* absent : {"parentId", "contentId", "wrappedKey", "deletedAt"})
        EXPECT_FALSE(j.contains(absent)) << absent;
    // The record has 16 members, and leaving out the four absent ones gives 12.
    EXPECT_EQ(j.size(), 12u);
    // None of the values above contains the text "null", so finding it would mean an absent member
    // had been written out.
    EXPECT_EQ(j.dump().find("null"), std::string::npos);

    const json share = hc::ShareRecord{"s", "u", "n", 1, std::nullopt, std::nullopt};
    EXPECT_EQ(share, json::parse(R"({"id":"s","url":"u","nodeId":"n","createdAt":1})"));
}

TEST(Records, AccountFreeBytes) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        int64_t quota, used, free;
    };
    // The result is quota minus used, held between 0 and the largest int64. 4 - 10 gives 0 and not
    // -6, and 10 - (-5) gives 15. kMax - (-1) would overflow and stays at kMax, while kMin - 1
    // would overflow downwards and gives 0. The sign of the inputs does not decide it: -5 - (-10)
    // is 5.
    for (const Case& c :
         {Case{10, 4, 6}, Case{10, 10, 0}, Case{4, 10, 0}, Case{0, 0, 0}, Case{10, -5, 15},
          Case{kMax, 0, kMax}, Case{kMax, -1, kMax}, Case{kMin, 1, 0}, Case{kMin, kMax, 0},
          Case{kMax, kMin, kMax}, Case{-5, -10, 5}}) {
        hc::Account account{"a", "e", c.quota, c.used, 0, false};
        EXPECT_EQ(account.freeBytes(), c.free) << c.quota << " - " << c.used;
    }
}

TEST(Records, EqualityIsFieldWise) {
    // All optionals are set so that the edits below can clear them as well as change them.
    const hc::RemoteNode base{"n1", "root", "file", "bmFt", "dGFn", 5,  21,    1048576,
                              "c1", "a2V5", 3,      10,     11,     12, false, 42};
    EXPECT_EQ(base, base);
    // Changing any one field makes the nodes differ.
    std::vector<void (*)(hc::RemoteNode&)> edits = {
        [](hc::RemoteNode& n) { n.id = "n2"; },
        [](hc::RemoteNode& n) { n.parentId.reset(); },
        [](hc::RemoteNode& n) { n.parentId = "other"; },
        [](hc::RemoteNode& n) { n.type = "folder"; },
        [](hc::RemoteNode& n) { n.nameEnc = "x"; },
        [](hc::RemoteNode& n) { n.nameTag = "x"; },
        [](hc::RemoteNode& n) { n.size = 6; },
        [](hc::RemoteNode& n) { n.encSize = 22; },
        [](hc::RemoteNode& n) { n.pieceSize = 1; },
        [](hc::RemoteNode& n) { n.contentId.reset(); },
        [](hc::RemoteNode& n) { n.wrappedKey = "x"; },
        [](hc::RemoteNode& n) { n.version = 4; },
        [](hc::RemoteNode& n) { n.mtime = 0; },
        [](hc::RemoteNode& n) { n.ctime = 0; },
        [](hc::RemoteNode& n) { n.deletedAt.reset(); },
        [](hc::RemoteNode& n) { n.purged = true; },
        [](hc::RemoteNode& n) { n.seq = 43; },
    };
    // The position in the list is what a failure message shows, so "edit 0" is the change of id. A
    // field added to RemoteNode needs an edit of its own, or this test would not notice equality
    // ignoring it.
    for (size_t i = 0; i < edits.size(); ++i) {
        // Starting again from base keeps an earlier edit from hiding one that equality fails to
        // see.
        hc::RemoteNode other = base;
        edits[i](other);
        EXPECT_FALSE(other == base) << "edit " << i;
        EXPECT_TRUE(other != base) << "edit " << i;
    }

    const hc::Account account{"a", "ada@example.com", 10, 4, 1, true};
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // values at their commas into separate macro arguments.
    EXPECT_EQ(account, (hc::Account{"a", "ada@example.com", 10, 4, 1, true}));
    EXPECT_NE(account, (hc::Account{"a", "ada@example.com", 10, 4, 1, false}));
    // Text comparison stays case-sensitive, even for an email address.
    EXPECT_NE(account, (hc::Account{"a", "Ada@example.com", 10, 4, 1, true}));

    const hc::Device device{"d", "Laptop", "Linux", 1, 2, true};
    EXPECT_EQ(device, (hc::Device{"d", "Laptop", "Linux", 1, 2, true}));
    EXPECT_NE(device, (hc::Device{"d", "Laptop", "Linux", 1, 3, true}));

    const hc::ShareRecord share{"s", "u", "n", 1, 2, std::nullopt};
    EXPECT_EQ(share, (hc::ShareRecord{"s", "u", "n", 1, 2, std::nullopt}));
    // An absent download count is not the same as a count of 0.
    EXPECT_NE(share, (hc::ShareRecord{"s", "u", "n", 1, 2, 0}));
}

TEST(Records, StringsCompareAsUnicodeText) {
    const std::string composed = "Caf\xC3\xA9";     // "Café" with U+00E9
    const std::string decomposed = "Cafe\xCC\x81";  // "Cafe" + U+0301
    const std::string kelvin = "\xE2\x84\xAA";      // U+212A, equivalent to "K"
    // If both spellings had the same bytes, the comparisons below would prove nothing.
    ASSERT_NE(composed, decomposed);
    struct Case {
        std::string a, b;
        bool equal;
    };
    // Equivalence is canonical and does not fold case: the Kelvin sign equals "K" but not "k".
    // Dropping the accent makes a different text. 0xFF and 0xFE are not valid UTF-8 and must stay
    // distinct, which would fail if both were first turned into the same replacement character.
    for (const Case& c :
         {Case{composed, decomposed, true}, Case{composed, composed, true}, Case{kelvin, "K", true},
          Case{kelvin, "k", false}, Case{composed, "Cafe", false}, Case{"abc", "abd", false},
          Case{"\xFF", "\xFE", false}, Case{"", "", true}}) {
        EXPECT_EQ(hc::canonicallyEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // The swapped call checks that the argument order makes no difference.
        EXPECT_EQ(hc::canonicallyEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }

    // Record equality has to use the same rule as canonicallyEqual, so two names with different
    // bytes make equal devices.
    hc::Device a{"d", composed, "Linux", 1, 2, true};
    hc::Device b{"d", decomposed, "Linux", 1, 2, true};
    EXPECT_EQ(a, b);
    // The same holds for a string inside an optional; the other fields keep their defaults and do
    // not affect the result.
    hc::RemoteNode n1;
    n1.parentId = composed;
    hc::RemoteNode n2;
    n2.parentId = decomposed;
    EXPECT_EQ(n1, n2);
}

TEST(Records, VeryLargeTimesSurviveARoundTripAsText) {
    // Above 2^53 a double would round these; the text must come back unchanged.
    const std::string text = R"({"id":"s","url":"u","nodeId":"n","createdAt":9007199254740993,)"
                             R"("expiresAt":9223372036854775807,"downloads":-9223372036854775808})";
    const auto share = decodeText<hc::ShareRecord>(text);
    EXPECT_EQ(share.createdAt, 9007199254740993);
    EXPECT_EQ(share.expiresAt, std::numeric_limits<int64_t>::max());
    // downloads is a plain integer member, so even the lowest int64 value is read without a range
    // check.
    EXPECT_EQ(share.downloads, std::numeric_limits<int64_t>::min());
    nlohmann::ordered_json again = share;
    // A byte-for-byte match is possible because the input lists its members in field order and
    // ordered_json keeps that order; plain json would sort createdAt to the front.
    EXPECT_EQ(again.dump(), text);
}
