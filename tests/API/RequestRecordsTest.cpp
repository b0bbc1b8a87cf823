/*
 * Checks how file requests, request items and lists of both are read from JSON, written back and
 * compared. Each record test hands checkRecord the same sample twice, as JSON and as a struct,
 * with a table of its members; from that table come the broken copies of the JSON and the failure
 * each must give. The samples are constants that tests copy before changing, so no state passes
 * between tests. The list tests add the path that a failure inside an element is reported with,
 * and the equality test covers the operator the other checks rely on.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "API/JSONDecode.h"
#include "API/RequestRecords.h"
#include "common/RecordCoding.h"

using nlohmann::json;

// Named, so that its helpers stay its own when compiled beside RecordsTest.cpp.
namespace request_records {

enum class Type { String, Int };

// One row of a record's member list. The rows must stand in the order the record is written in,
// because checkRecord compares their names with the written keys one for one.
struct Member {
    std::string name;
    Type type;
    bool required;
};

// Values a member of the given type must refuse. Null is left out because checkRecord treats it
// apart, as its own failure or as absent. The two long integers lie one past either end of the
// signed 64-bit range: the parser holds the first as unsigned and the second as floating point.
// 1e3 is a whole number but is parsed as floating point too, so it is refused like 1.5.
std::vector<json> wrongValues(Type t) {
    if (t == Type::String) return {json(7), json(true), json::array(), json::object()};
    return {json("7"),
            json(1.5),
            json(true),
            json::parse("1e3"),
            json::parse("9223372036854775808"),
            json::parse("-9223372036854775809"),
            json::object()};
}

using hctest::decodeText;
using hctest::encode;

// Expects decoding `text` as a T to fail with this problem at this member path. An empty `member`
// stands for a failure of the text as a whole.
template <class T>
void expectFailure(const std::string& text, hc::DecodingError::Problem problem,
                   const std::string& member) {
    hctest::expectDecodingFailure<T>(text, problem, member, /*messageNamesMember=*/false);
}

// The reading and writing rules, driven by a record's member list: `full` has
// every member, `expected` is the same value as a record.
template <class T>
void checkRecord(const json& full, const T& expected, const std::vector<Member>& members) {
    // This comparison can't see the order of members, as nlohmann::json keeps its keys sorted; the
    // ordered copy further down is what checks it.
    EXPECT_EQ(encode(expected), full);
    const T decoded = decodeText<T>(full.dump());
    EXPECT_TRUE(decoded == expected);
    EXPECT_EQ(encode(decoded), full);

    // Writing keeps the field order.
    nlohmann::ordered_json ordered = expected;
    // Comparing the whole key lists also catches a member that is written but has no row in
    // `members`, which the loop below would otherwise never try.
    std::vector<std::string> keys, order;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    for (const auto& m : members) order.push_back(m.name);
    EXPECT_EQ(keys, order);
    EXPECT_TRUE(ordered.get<T>() == expected);

    // Unknown members are ignored.
    json extra = full;
    extra["unknown"] = json::object({{"nested", {1, 2}}});
    // Names are matched by case: were "ID" taken for "id", the number 3 would fail as a wrong type
    // or replace the real value.
    extra["ID"] = 3;
    EXPECT_TRUE(decodeText<T>(extra.dump()) == expected);

    for (const auto& m : members) {
        SCOPED_TRACE("member " + m.name);
        // Both copies start from `full`, so one member alone is at fault and the reported name can
        // only be that one.
        json without = full;
        without.erase(m.name);
        json withNull = full;
        withNull[m.name] = nullptr;
        if (m.required) {
            expectFailure<T>(without.dump(), hc::DecodingError::Problem::missing, m.name);
            expectFailure<T>(withNull.dump(), hc::DecodingError::Problem::null, m.name);
        } else {
            // Missing and null both read as absent, and absent is left out.
            EXPECT_EQ(encode(decodeText<T>(without.dump())), without);
            EXPECT_EQ(encode(decodeText<T>(withNull.dump())), without);
            // Guards against a lost value passing unnoticed: the record without the optional
            // member must differ from the one that has it. This needs `expected` to hold a value
            // in each optional member.
            EXPECT_FALSE(decodeText<T>(without.dump()) == expected);
        }
        // Runs for optional members as well: a value of the wrong type is an error there and is
        // not read as absent.
        for (const json& wrong : wrongValues(m.type)) {
            json bad = full;
            bad[m.name] = wrong;
            expectFailure<T>(bad.dump(), hc::DecodingError::Problem::wrongType, m.name);
        }
        if (m.type == Type::Int) {
            // The ends of the signed 64-bit range are still accepted, while wrongValues has their
            // neighbours just outside. Comparing the written JSON shows that no digit is lost, as
            // would happen on a way through double, where 9223372036854775807 becomes
            // 9223372036854775808.
            for (const char* digits : {"9223372036854775807", "-9223372036854775808", "0"}) {
                json big = full;
                big[m.name] = json::parse(digits);
                EXPECT_EQ(encode(decodeText<T>(big.dump())), big);
            }
        }
    }

    // A bare null is reported as notObject here; Problem::null is kept for a member whose value is
    // null.
    for (const char* notObject : {"[]", "\"text\"", "7", "null"})
        expectFailure<T>(notObject, hc::DecodingError::Problem::notObject, "");
    // Text that breaks off after a member name is notJSON and names no member, although "id" was
    // already read.
    expectFailure<T>("{\"id\":", hc::DecodingError::Problem::notJSON, "");
}

const json kRequestJSON = json::parse(R"({
    "id":"req-1","url":"http://127.0.0.1:8080/r/req-1","folderId":"f-1","title":"Invoices",
    "createdAt":1700000000000,"expiresAt":1700600000000,"revokedAt":1700300000000,"received":4})");
// Filled by position, so the values follow the order of the struct's fields. They all differ,
// which makes two swapped fields show up in the comparison with kRequestJSON.
const hc::FileRequest kRequest{"req-1",       "http://127.0.0.1:8080/r/req-1",
                               "f-1",         "Invoices",
                               1700000000000, 1700600000000,
                               1700300000000, 4};

// As in the request above, no two values are alike, so a member read into the wrong field is
// noticed.
const json kItemJSON = json::parse(R"({
    "id":"it-1","requestId":"req-1","folderId":"f-1","size":5,"encSize":21,"contentId":"c-1",
    "sealedName":"bmFtZQ","sealedKey":"a2V5","ephemeralPublicKey":"ZXBr","createdAt":1700000100000})");
const hc::RequestItem kItem{"it-1", "req-1",  "f-1",  5,      21,
                            "c-1",  "bmFtZQ", "a2V5", "ZXBr", 1700000100000};

TEST(RequestRecords, FileRequest) {
    checkRecord<hc::FileRequest>(kRequestJSON, kRequest,
                                 {{"id", Type::String, true},
                                  {"url", Type::String, true},
                                  {"folderId", Type::String, true},
                                  {"title", Type::String, false},
                                  {"createdAt", Type::Int, true},
                                  {"expiresAt", Type::Int, false},
                                  {"revokedAt", Type::Int, false},
                                  {"received", Type::Int, false}});
}

TEST(RequestRecords, FileRequestWithoutOptionalsRoundTrips) {
    // Mixes both ways of being absent: title and received are null, expiresAt and revokedAt are
    // missing. All four read as nullopt, and none of them is written back.
    const std::string text =
        R"({"id":"r","url":"u","folderId":"f","createdAt":1,"title":null,"received":null})";
    const auto request = decodeText<hc::FileRequest>(text);
    EXPECT_TRUE(request == (hc::FileRequest{"r", "u", "f", std::nullopt, 1, std::nullopt,
                                            std::nullopt, std::nullopt}));
    EXPECT_EQ(encode(request), json::parse(R"({"id":"r","url":"u","folderId":"f","createdAt":1})"));
    // An empty title is a title.
    const auto titled = decodeText<hc::FileRequest>(
        R"({"id":"r","url":"u","folderId":"f","createdAt":1,"title":""})");
    ASSERT_TRUE(titled.title.has_value());
    EXPECT_EQ(encode(titled).at("title"), "");
}

TEST(RequestRecords, RequestItem) {
    // With no optional member here, checkRecord expects a failure for each one that is missing or
    // null.
    checkRecord<hc::RequestItem>(kItemJSON, kItem,
                                 {{"id", Type::String, true},
                                  {"requestId", Type::String, true},
                                  {"folderId", Type::String, true},
                                  {"size", Type::Int, true},
                                  {"encSize", Type::Int, true},
                                  {"contentId", Type::String, true},
                                  {"sealedName", Type::String, true},
                                  {"sealedKey", Type::String, true},
                                  {"ephemeralPublicKey", Type::String, true},
                                  {"createdAt", Type::Int, true}});
}

TEST(RequestRecords, EqualityComparesEveryField) {
    using Change = std::function<void(hc::FileRequest&)>;
    const std::vector<std::pair<const char*, Change>> requestChanges = {
        {"id", [](auto& r) { r.id = "req-2"; }},
        {"url", [](auto& r) { r.url += "x"; }},
        {"folderId", [](auto& r) { r.folderId = "f-2"; }},
        {"title", [](auto& r) { r.title = "Receipts"; }},
        {"no title", [](auto& r) { r.title.reset(); }},
        {"createdAt", [](auto& r) { r.createdAt += 1; }},
        {"expiresAt", [](auto& r) { r.expiresAt.reset(); }},
        {"revokedAt", [](auto& r) { r.revokedAt = 1; }},
        {"received", [](auto& r) { r.received = 5; }},
    };
    // Each change is made to a fresh copy of the sample, so the two records differ in one field
    // and a comparison that skips that field fails under its label.
    for (const auto& [label, change] : requestChanges) {
        hc::FileRequest other = kRequest;
        change(other);
        EXPECT_FALSE(other == kRequest) << label;
    }
    // Canonically equivalent titles are the same title.
    hc::FileRequest composed = kRequest, decomposed = kRequest;
    // The first spelling has é as one code point (U+00E9), the second as e followed by the
    // combining accent U+0301. They are 5 and 6 bytes long, so comparing bytes would call them
    // different.
    composed.title = "Caf\xC3\xA9";
    decomposed.title = "Cafe\xCC\x81";
    EXPECT_TRUE(composed == decomposed);

    using ItemChange = std::function<void(hc::RequestItem&)>;
    const std::vector<std::pair<const char*, ItemChange>> itemChanges = {
        {"id", [](auto& i) { i.id = "it-2"; }},
        {"requestId", [](auto& i) { i.requestId = "req-2"; }},
        {"folderId", [](auto& i) { i.folderId = "f-2"; }},
        {"size", [](auto& i) { i.size = 6; }},
        {"encSize", [](auto& i) { i.encSize = 22; }},
        {"contentId", [](auto& i) { i.contentId = "c-2"; }},
        {"sealedName", [](auto& i) { i.sealedName = "bmFtZR"; }},
        {"sealedKey", [](auto& i) { i.sealedKey = "a2V6"; }},
        {"ephemeralPublicKey", [](auto& i) { i.ephemeralPublicKey = "ZXBs"; }},
        {"createdAt", [](auto& i) { i.createdAt = 0; }},
    };
    for (const auto& [label, change] : itemChanges) {
        hc::RequestItem other = kItem;
        change(other);
        EXPECT_FALSE(other == kItem) << label;
    }
    // The counterpart to the loop: an unchanged copy is equal, so the differences above come from
    // the changes.
    EXPECT_TRUE(hc::RequestItem(kItem) == kItem);
}

TEST(RequestRecords, ListAnswers) {
    // In nlohmann's brace syntax a pair that starts with a string becomes a member, while the
    // inner braces, which start with an object, become an array.
    json requests = {{"requests", {kRequestJSON, kRequestJSON}}};
    requests["requests"][1]["id"] = "req-2";
    const auto list = decodeText<hc::FileRequestList>(requests.dump());
    ASSERT_EQ(list.requests.size(), 2u);
    EXPECT_TRUE(list.requests[0] == kRequest);
    EXPECT_EQ(list.requests[1].id, "req-2");
    EXPECT_EQ(encode(list), requests);
    // An empty list is a valid answer; the cases below show that a missing or null one is not.
    EXPECT_TRUE(decodeText<hc::FileRequestList>(R"({"requests":[]})").requests.empty());

    json items = {{"items", {kItemJSON}}};
    const auto itemList = decodeText<hc::RequestItemList>(items.dump());
    ASSERT_EQ(itemList.items.size(), 1u);
    EXPECT_TRUE(itemList.items[0] == kItem);
    EXPECT_EQ(encode(itemList), items);

    using P = hc::DecodingError::Problem;
    struct Case {
        std::string text;
        P problem;
        std::string member;
    };
    // Only the middle one of three elements is broken, so the expected path items[1].encSize
    // proves that the index counts from zero and points at the right element.
    json lacking = {{"items", {kItemJSON, kItemJSON, kItemJSON}}};
    lacking["items"][1].erase("encSize");
    // An element that is no object is reported as notObject with its index, whereas a list that is
    // no array gives wrongType under the list's own name.
    json wrongElement = {{"requests", {kRequestJSON, 7}}};
    const std::vector<Case> itemCases = {
        {"{}", P::missing, "items"},
        {R"({"items":null})", P::null, "items"},
        {R"({"items":{}})", P::wrongType, "items"},
        {R"({"requests":[]})", P::missing, "items"},
        {lacking.dump(), P::missing, "items[1].encSize"},
    };
    for (const auto& c : itemCases) expectFailure<hc::RequestItemList>(c.text, c.problem, c.member);
    const std::vector<Case> requestCases = {
        {"{}", P::missing, "requests"},
        {R"({"items":[]})", P::missing, "requests"},
        {wrongElement.dump(), P::notObject, "requests[1]"},
    };
    for (const auto& c : requestCases)
        expectFailure<hc::FileRequestList>(c.text, c.problem, c.member);
}

}  // namespace request_records
