/*
 * Pins how AnyCodable reads and writes a single JSON value and how AnyEncodable passes on the
 * output of the value it wraps. The decode table is read by three routes, the strict decoder, json
 * and ordered_json, and all three must agree. The encode table runs the other way and then back,
 * so kind, text and value have to match. The remaining tests put these values to work as a map of
 * body members and as wrapped records and lists.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"
#include "API/JSONValue.h"
#include "API/Records.h"

using hc::AnyCodable;
using nlohmann::json;

TEST(AnyCodable, DecodesOneValueNeverFailing) {
    struct Case {
        const char* text;
        AnyCodable expected;
    };
    // Booleans, strings and whole numbers within 64 bits keep their kind; other valid JSON falls
    // back to null instead of failing. So 9223372036854775807 stays an integer, while one more
    // becomes null and is neither wrapped nor rounded. Quoted text is not reinterpreted: "7" and
    // "true" remain strings.
    const std::vector<Case> cases = {
        {"true", AnyCodable::b(true)},
        {"false", AnyCodable::b(false)},
        {"7", AnyCodable::i(7)},
        {"-7", AnyCodable::i(-7)},
        {"0", AnyCodable::i(0)},
        {"9223372036854775807", AnyCodable::i(std::numeric_limits<int64_t>::max())},
        {"-9223372036854775808", AnyCodable::i(std::numeric_limits<int64_t>::min())},
        {"9223372036854775808", AnyCodable::n()},
        {"-9223372036854775809", AnyCodable::n()},
        {"\"7\"", AnyCodable::s("7")},
        {"\"\"", AnyCodable::s("")},
        {"\"true\"", AnyCodable::s("true")},
        {"1.5", AnyCodable::n()},
        {"null", AnyCodable::n()},
        {"{}", AnyCodable::n()},
        {"{\"a\":1}", AnyCodable::n()},
        {"[1,2]", AnyCodable::n()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hc::strict::decode<AnyCodable>(c.text), c.expected) << c.text;
        EXPECT_EQ(json::parse(c.text).get<AnyCodable>(), c.expected) << c.text;
        EXPECT_EQ(nlohmann::ordered_json::parse(c.text).get<AnyCodable>(), c.expected) << c.text;
    }
    // Only text that is no JSON value at all fails.
    EXPECT_THROW(hc::strict::decode<AnyCodable>("tru"), hc::DecodingError);
    // The leading 1 is valid by itself, but the text after it makes the whole input fail.
    EXPECT_THROW(hc::strict::decode<AnyCodable>("1 2"), hc::DecodingError);
}

TEST(AnyCodable, EncodesEachKindAsItself) {
    struct Case {
        AnyCodable value;
        const char* text;
        AnyCodable::Kind kind;
    };
    // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so this row
    // fails if the integer ever passes through one.
    for (const Case& c : {
             Case{AnyCodable::s("folder"), "\"folder\"", AnyCodable::Kind::s},
             Case{AnyCodable::s("7"), "\"7\"", AnyCodable::Kind::s},
             Case{AnyCodable::i(std::numeric_limits<int64_t>::min()), "-9223372036854775808",
                  AnyCodable::Kind::i},
             Case{AnyCodable::i(9007199254740993), "9007199254740993", AnyCodable::Kind::i},
             Case{AnyCodable::b(true), "true", AnyCodable::Kind::b},
             Case{AnyCodable::b(false), "false", AnyCodable::Kind::b},
             Case{AnyCodable::n(), "null", AnyCodable::Kind::n},
             Case{AnyCodable(), "null", AnyCodable::Kind::n},
         }) {
        EXPECT_EQ(c.value.kind(), c.kind) << c.text;
        // The equals form matters: with braces, nlohmann's initializer-list constructor could wrap
        // the value in an array.
        const json j = c.value;
        EXPECT_EQ(j.dump(), c.text);
        // And back again to the same value.
        EXPECT_EQ(j.get<AnyCodable>(), c.value) << c.text;
    }
    // The kind is part of equality, so values that look alike in different kinds are never equal
    // here.
    EXPECT_NE(AnyCodable::s("1"), AnyCodable::i(1));
    EXPECT_NE(AnyCodable::b(false), AnyCodable::i(0));
    EXPECT_NE(AnyCodable::n(), AnyCodable::s(""));
}

TEST(AnyCodable, MapBecomesARequestBodyObject) {
    const AnyCodable::Map body = {{"type", AnyCodable::s("folder")},
                                  {"mtime", AnyCodable::i(1700000000123)},
                                  {"replace", AnyCodable::b(true)}};
    const json j = body;
    // j is const, and the const operator[] needs an object that already holds the key, so the type
    // is asserted before the lookups below.
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j.size(), 3u);
    EXPECT_TRUE(j["type"].is_string());
    EXPECT_EQ(j["type"], "folder");
    EXPECT_TRUE(j["mtime"].is_number_integer());
    EXPECT_EQ(j["mtime"].get<int64_t>(), 1700000000123);
    EXPECT_TRUE(j["replace"].is_boolean());
    EXPECT_EQ(j, json::parse(R"({"type":"folder","mtime":1700000000123,"replace":true})"));
}

TEST(AnyEncodable, WritesExactlyWhatTheValueWrites) {
    // contentId is set while wrappedKey and deletedAt are empty, so the wrapper has to agree with
    // the record on members left out as well as on those written.
    const hc::RemoteNode node{"n1",    "root", "file",       "bmFt", "dGFn", 5,  21,
                              1048576, "c1",   std::nullopt, 3,      10,     11, std::nullopt,
                              false,   42};
    const hc::KeysRecord keys{0, "bWs", "cGs", "c2s"};
    const std::vector<hc::UploadPart> parts = {{1, "e1", 100}, {2, "e2", std::nullopt}};
    const AnyCodable::Map body = {{"name", AnyCodable::s("x")}, {"n", AnyCodable::n()}};

    const json ofNode = hc::AnyEncodable(node);
    EXPECT_EQ(ofNode, json(node));
    const json ofKeys = hc::AnyEncodable(keys);
    EXPECT_EQ(ofKeys, json(keys));
    const json ofParts = hc::AnyEncodable(parts);
    EXPECT_EQ(ofParts, json(parts));
    const json ofBody = hc::AnyEncodable(body);
    EXPECT_EQ(ofBody, json(body));
    const json ofScalar = hc::AnyEncodable(AnyCodable::i(5));
    EXPECT_EQ(ofScalar.dump(), "5");

    // Into the same place of the output, no extra level: a member whose value
    // is the wrapped list.
    json outer = json::object();
    // Assigning through the wrapper must give the list itself as the member's value. The second
    // part has no size, so its object ends after "etag".
    outer["parts"] = hc::AnyEncodable(parts);
    EXPECT_EQ(outer,
              json::parse(R"({"parts":[{"n":1,"etag":"e1","size":100},{"n":2,"etag":"e2"}]})"));

    // Copies share the value and write the same; order-keeping output keeps field order.
    const hc::AnyEncodable wrapped(keys);
    const hc::AnyEncodable copy = wrapped;
    // Plain json sorts its keys, so field order can only be observed through ordered_json; the
    // wrapper therefore has to support both output types.
    nlohmann::ordered_json ordered = copy;
    EXPECT_EQ(
        ordered.dump(),
        R"({"version":0,"wrappedMasterKey":"bWs","publicKey":"cGs","wrappedPrivateKey":"c2s"})");
}
