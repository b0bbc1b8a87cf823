// The account's key record: created once, afterwards only re-wrapped.
#include "DevServerFixture.h"

namespace hctest {
namespace {

using json = nlohmann::json;

class KeysTest : public DevServerTest {};

// The bytes follow from the seed alone, so a test can call this again with the same seed and
// compare the result with what the service returns. The three fields draw on seed, seed + 1 and
// seed + 2, hence the widely spaced seeds where records must differ in full.
json keyRecord(unsigned seed, int64_t version = 0) {
    // 65 bytes in the form of an uncompressed point, but pseudo-random and not a real one. The
    // tests expect 200 for it, so this route checks the form and not the curve.
    std::string pub = "\x04" + pseudoBytes(64, seed + 1);
    return {{"version", version},
            {"wrappedMasterKey", base64url(pseudoBytes(60, seed))},
            {"publicKey", base64url(pub)},
            {"wrappedPrivateKey", base64url(pseudoBytes(60, seed + 2))}};
}

TEST_F(KeysTest, CreateThenOnlyAReWrapOfTheMasterKeyReplacesIt) {
    auto http = signIn();
    expectError(http.get("v1/keys"), 404, "not_found");
    EXPECT_EQ(http.get("v1/me").json()["account"]["hasKeys"], false);

    json first = keyRecord(10);
    auto created = http.put("v1/keys", first);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.json(), first);
    EXPECT_EQ(http.get("v1/keys").json(), first);
    EXPECT_EQ(http.get("v1/me").json()["account"]["hasKeys"], true);

    // A second machine's fresh keys don't overwrite the account's.
    struct Case {
        const char* what;
        json record;
    };
    // Each variant differs from the stored record in a single field, so a 409 can only come from
    // that field.
    json otherVersion = first;
    otherVersion["version"] = 1;
    json otherPublic = first;
    otherPublic["publicKey"] = keyRecord(20)["publicKey"];
    json otherPrivate = first;
    otherPrivate["wrappedPrivateKey"] = keyRecord(30)["wrappedPrivateKey"];
    const Case refused[] = {{"fresh keys", keyRecord(40)},
                            {"another version", otherVersion},
                            {"another public key", otherPublic},
                            {"another private key", otherPrivate}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        expectError(http.put("v1/keys", c.record), 409, "conflict");
        // Read back after each refusal: a conflict must leave no part of the refused record
        // behind.
        EXPECT_EQ(http.get("v1/keys").json(), first);
    }

    // A new recovery key: same version and key pair, a new wrapped master key.
    json rewrapped = first;
    // Seed 99 gives other bytes than the seed 10 behind the stored record, so the PUT is a real
    // change and not a repeat.
    rewrapped["wrappedMasterKey"] = base64url(pseudoBytes(60, 99));
    auto r = http.put("v1/keys", rewrapped);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), rewrapped);
    EXPECT_EQ(http.get("v1/keys").json(), rewrapped);
    EXPECT_EQ(http.get("v1/keys").json()["version"], 0);
}

TEST_F(KeysTest, KeysAreTheAccountsOwn) {
    auto a = signIn();
    auto b = signIn();
    ASSERT_EQ(a.put("v1/keys", keyRecord(1)).status, 200);
    expectError(b.get("v1/keys"), 404, "not_found");
    // b makes its own record freely.
    ASSERT_EQ(b.put("v1/keys", keyRecord(2)).status, 200);
    EXPECT_EQ(a.get("v1/keys").json(), keyRecord(1));
    EXPECT_EQ(b.get("v1/keys").json(), keyRecord(2));
}

TEST_F(KeysTest, MalformedRecordsAreRefused) {
    auto http = signIn();
    // A null value means "leave the member out"; anything else replaces it. All other members stay
    // valid, so each case has one defect.
    auto with = [](const char* member, json value) {
        json r = keyRecord(5);
        if (value.is_null()) {
            r.erase(member);
        } else {
            r[member] = value;
        }
        return r;
    };
    struct Case {
        const char* what;
        json record;
    };
    // The limits are tight: 59 bytes are refused where 60 pass, and 60 bytes encode to exactly 80
    // characters, so an added "=" is never needed.
    const Case cases[] = {
        {"missing version", with("version", nullptr)},
        {"version as text", with("version", "0")},
        {"negative version", with("version", -1)},
        {"missing wrapped master key", with("wrappedMasterKey", nullptr)},
        {"short wrapped master key", with("wrappedMasterKey", base64url(pseudoBytes(59, 1)))},
        {"padded base64", with("wrappedMasterKey", base64url(pseudoBytes(60, 1)) + "=")},
        {"public key without prefix", with("publicKey", base64url("\x05" + pseudoBytes(64, 1)))},
        {"wrapped private key as number", with("wrappedPrivateKey", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectError(http.put("v1/keys", c.record), 400, "bad_request");
    }
    // Still 404, so none of the refused records was stored, not even in part.
    expectError(http.get("v1/keys"), 404, "not_found");
}

}  // namespace
}  // namespace hctest
