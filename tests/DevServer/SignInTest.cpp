// The two sign-in roads, tokens, sign-out and devices.
#include "DevServerFixture.h"

namespace hctest {
namespace {

using json = nlohmann::json;

class SignInTest : public DevServerTest {};

// Checks the types of the members, not their values, so it fits any account. The fatal check ends
// only this helper; the calling test goes on.
void expectAccountRecord(const json& a) {
    ASSERT_TRUE(a.is_object());
    EXPECT_TRUE(a["id"].is_string());
    EXPECT_TRUE(a["email"].is_string());
    EXPECT_TRUE(a["quotaBytes"].is_number_integer());
    EXPECT_TRUE(a["usedBytes"].is_number_integer());
    EXPECT_TRUE(a["createdAt"].is_number_integer());
    EXPECT_TRUE(a["hasKeys"].is_boolean());
}

// For the record of the device that is asking or has just signed in: "current" must be true, so it
// doesn't fit the other entries of a device list.
void expectDeviceRecord(const json& d, const std::string& name, const std::string& platform) {
    ASSERT_TRUE(d.is_object());
    EXPECT_TRUE(d["id"].is_string());
    EXPECT_EQ(d["name"], name);
    EXPECT_EQ(d["platform"], platform);
    EXPECT_TRUE(d["createdAt"].is_number_integer());
    EXPECT_TRUE(d["lastSeenAt"].is_number_integer());
    EXPECT_EQ(d["current"], true);
}

TEST_F(SignInTest, EmailCodeCreatesAnAccountAndSignsIn) {
    // Capitals and surrounding spaces are there on purpose: the account must come out with the
    // trimmed, lower-case address.
    auto start = anon.post("v1/auth/start", {{"email", "  Person@Example.com "}});
    ASSERT_EQ(start.status, 200) << start.body;
    auto s = start.json();
    ASSERT_TRUE(s["challengeId"].is_string());
    ASSERT_TRUE(s["devCode"].is_string());
    std::string code = s["devCode"];
    EXPECT_EQ(code.size(), 6u);
    // No character outside the ten digits was found, so the code is all digits.
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

    // A fixed wrong code could by chance be the right one, so the other value is used when the
    // code is "000000".
    std::string wrong = code == "000000" ? "000001" : "000000";
    auto bad = anon.post("v1/auth/verify", {{"challengeId", s["challengeId"]},
                                            {"code", wrong},
                                            {"deviceName", "Desk"},
                                            {"platform", "Linux"}});
    // One wrong try must not use up the challenge, as the right code is sent for the same one
    // next.
    expectError(bad, 401, "unauthorized");

    auto ok = anon.post("v1/auth/verify", {{"challengeId", s["challengeId"]},
                                           {"code", code},
                                           {"deviceName", "Desk"},
                                           {"platform", "Linux"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto v = ok.json();
    ASSERT_TRUE(v["token"].is_string());
    expectAccountRecord(v["account"]);
    EXPECT_EQ(v["account"]["email"], "person@example.com");
    EXPECT_EQ(v["account"]["hasKeys"], false);
    EXPECT_EQ(v["account"]["usedBytes"], 0);
    EXPECT_GT(v["account"]["quotaBytes"].get<int64_t>(), 0);
    expectDeviceRecord(v["device"], "Desk", "Linux");

    HttpClient http(server.baseURL(), v["token"]);
    auto me = http.get("v1/me");
    ASSERT_EQ(me.status, 200) << me.body;
    // The account must read the same through the new token as in the answer to the sign-in, member
    // for member.
    EXPECT_EQ(me.json()["account"], v["account"]);
    EXPECT_EQ(me.json()["device"]["id"], v["device"]["id"]);

    // A code works once.
    auto again = anon.post("v1/auth/verify", {{"challengeId", s["challengeId"]},
                                              {"code", code},
                                              {"deviceName", "Desk"},
                                              {"platform", "Linux"}});
    // 410 and not 401: the code was right, but its challenge has been used.
    expectError(again, 410, "expired");

    // The same address again signs in to the same account, as a second device.
    auto second = signInWithCode(server.baseURL(), "PERSON@example.com", "Laptop");
    // Written in other capitals than before, the address still finds the first account. The device
    // and the token are new, so the two sign-ins can be ended separately.
    EXPECT_EQ(second.accountId, v["account"]["id"]);
    EXPECT_NE(second.deviceId, v["device"]["id"]);
    EXPECT_NE(second.token, v["token"]);
}

TEST_F(SignInTest, TooManyWrongCodesAreRateLimited) {
    auto s = anon.post("v1/auth/start", {{"email", uniqueEmail()}}).json();
    std::string code = s["devCode"];
    std::string wrong = code == "111111" ? "222222" : "111111";
    // All tries go to one challenge, since the limit tested here is counted across them.
    auto verify = [&](const std::string& c) {
        return anon.post("v1/auth/verify", {{"challengeId", s["challengeId"]},
                                            {"code", c},
                                            {"deviceName", "Desk"},
                                            {"platform", "Linux"}});
    };
    // Five wrong codes are each answered as merely wrong. The sixth try meets the limit, whatever
    // code it carries.
    for (int i = 0; i < 5; ++i) expectError(verify(wrong), 401, "unauthorized");
    // From now on even the right code is refused.
    expectError(verify(code), 429, "rate_limited");
    expectError(verify(wrong), 429, "rate_limited");
    // A new code request starts afresh.
    EXPECT_NO_THROW(signInWithCode(server.baseURL()));
}

TEST_F(SignInTest, UnknownChallengeAndBadAddresses) {
    expectError(anon.post("v1/auth/verify", {{"challengeId", "nope"},
                                             {"code", "123456"},
                                             {"deviceName", "Desk"},
                                             {"platform", "Linux"}}),
                404, "not_found");
    // In turn: empty, no @, nothing before it, nothing after it, a space inside, and two of them.
    // Spaces around an address are trimmed, but one within makes it invalid.
    for (const char* email :
         {"", "no-at-sign", "@example.com", "a@", "a b@example.com", "a@b@example.com"}) {
        expectError(anon.post("v1/auth/start", {{"email", email}}), 400, "bad_request");
    }
}

// The device opens a link and polls its session, while the browser signs in by code and names that
// session. The approval then gives the device its token through the poll, not through the
// browser's answer.
TEST_F(SignInTest, BrowserLinkIsApprovedByACodeThatNamesIt) {
    auto start = anon.post("v1/auth/link", {{"deviceName", "Studio"}, {"platform", "Linux"}});
    ASSERT_EQ(start.status, 200) << start.body;
    auto link = start.json();
    std::string session = link["session"];
    std::string url = link["url"];
    EXPECT_TRUE(link["expiresAt"].is_number_integer());
    EXPECT_EQ(url, server.baseURL() + "signin?session=" + session);

    auto page = anon.get(url);
    EXPECT_EQ(page.status, 200);
    // Only the start is compared, so a charset may follow the type.
    EXPECT_EQ(page.header("content-type").rfind("text/html", 0), 0u) << page.header("content-type");
    EXPECT_NE(page.body.find("<html"), std::string::npos);

    auto pending = anon.get("v1/auth/link/" + session);
    ASSERT_EQ(pending.status, 200) << pending.body;
    // Compared as a whole: while pending, the answer holds the status and nothing more.
    EXPECT_EQ(pending.json(), json({{"status", "pending"}}));

    // The browser plays its part: a code for the address, naming the link.
    std::string email = uniqueEmail("browser");
    auto s = anon.post("v1/auth/start", {{"email", email}, {"linkSession", session}}).json();
    auto v = anon.post("v1/auth/verify", {{"challengeId", s["challengeId"]},
                                          {"code", s["devCode"]},
                                          {"deviceName", "Browser"},
                                          {"platform", "web"},
                                          {"linkSession", session}});
    ASSERT_EQ(v.status, 200) << v.body;
    EXPECT_TRUE(v.json().is_object());

    // This poll collects the token and thereby uses up the link, so it can be made only once and
    // its answer must be kept.
    auto done = anon.get("v1/auth/link/" + session);
    ASSERT_EQ(done.status, 200) << done.body;
    auto d = done.json();
    EXPECT_EQ(d["status"], "done");
    ASSERT_TRUE(d["token"].is_string());
    expectAccountRecord(d["account"]);
    EXPECT_EQ(d["account"]["email"], email);
    // The device is the one that started the link, not the browser.
    expectDeviceRecord(d["device"], "Studio", "Linux");

    HttpClient http(server.baseURL(), d["token"]);
    auto me = http.get("v1/me");
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.json()["device"]["id"], d["device"]["id"]);
    auto devices = http.get("v1/devices").json()["devices"];
    // One device: approving the link didn't sign the browser in as a device of its own.
    ASSERT_EQ(devices.size(), 1u) << devices.dump();

    // The token is handed out once; the used link and its page are gone.
    expectError(anon.get("v1/auth/link/" + session), 410, "expired");
    EXPECT_EQ(anon.get(url).status, 410);
    expectError(anon.get("v1/auth/link/unknown-session"), 404, "not_found");
    EXPECT_EQ(anon.get("signin?session=unknown").status, 404);
    // A code can't name a link that is no longer pending.
    expectError(anon.post("v1/auth/start", {{"email", email}, {"linkSession", session}}), 410,
                "expired");
}

TEST_F(SignInTest, LinkSessionGivenOnlyAtStartIsApprovedToo) {
    auto link = anon.post("v1/auth/link", {{"deviceName", "Mac"}, {"platform", "Linux"}}).json();
    auto s =
        anon.post("v1/auth/start", {{"email", uniqueEmail()}, {"linkSession", link["session"]}})
            .json();
    // No linkSession here, so the challenge itself must have remembered the link it was started
    // for.
    auto v = anon.post("v1/auth/verify", {{"challengeId", s["challengeId"]},
                                          {"code", s["devCode"]},
                                          {"deviceName", "Browser"},
                                          {"platform", "web"}});
    ASSERT_EQ(v.status, 200) << v.body;
    auto d = anon.get("v1/auth/link/" + link["session"].get<std::string>()).json();
    // Done means that the link was approved even though only the start call named it.
    EXPECT_EQ(d["status"], "done");
    EXPECT_TRUE(d["token"].is_string());
}

TEST_F(SignInTest, EveryOtherCallNeedsAValidBearerToken) {
    struct Call {
        const char* method;
        const char* path;
    };
    // The "x" ids don't exist and the bodies are mostly unfit for their calls. A 401 for every
    // line therefore shows that the token is checked before the id or the body is looked at;
    // otherwise some would answer 404 or 400.
    const Call calls[] = {
        {"GET", "v1/me"},
        {"GET", "v1/devices"},
        {"DELETE", "v1/devices/x"},
        {"GET", "v1/keys"},
        {"PUT", "v1/keys"},
        {"GET", "v1/changes"},
        {"POST", "v1/nodes"},
        {"PATCH", "v1/nodes/root"},
        {"DELETE", "v1/nodes/x"},
        {"POST", "v1/nodes/x/restore"},
        {"GET", "v1/trash"},
        {"POST", "v1/uploads"},
        {"GET", "v1/uploads/x"},
        {"DELETE", "v1/uploads/x"},
        {"PUT", "v1/uploads/x/parts/1"},
        {"POST", "v1/uploads/x/part-urls"},
        {"POST", "v1/uploads/x/complete"},
        {"GET", "v1/content/x"},
        {"GET", "v1/content/x/url"},
        {"POST", "v1/shares"},
        {"GET", "v1/shares"},
        {"DELETE", "v1/shares/x"},
        {"POST", "v1/auth/signout"},
    };
    // Has the right scheme but an unknown value, so each call is tried both without a token and
    // with a wrong one.
    HttpClient wrongToken(server.baseURL(), "not-a-token");
    for (const auto& c : calls) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        expectError(anon.request(c.method, c.path, std::string("{}")), 401, "unauthorized");
        expectError(wrongToken.request(c.method, c.path, std::string("{}")), 401, "unauthorized");
    }
    // Another scheme than Bearer is no token either.
    auto account = signInWithCode(server.baseURL());
    expectError(anon.get("v1/me", {"Authorization: Basic " + account.token}), 401, "unauthorized");
    // The same token with a lower-case "bearer" passes, since the names of HTTP schemes don't
    // depend on case.
    EXPECT_EQ(anon.get("v1/me", {"Authorization: bearer " + account.token}).status, 200);
}

TEST_F(SignInTest, SignOutStopsTheTokenOfThatDeviceOnly) {
    // The same address twice gives one account with two devices, each with its own token.
    auto a = signInWithCode(server.baseURL(), "same@example.com", "One");
    auto b = signInWithCode(server.baseURL(), "same@example.com", "Two");
    HttpClient one(server.baseURL(), a.token), two(server.baseURL(), b.token);

    auto list = one.get("v1/devices").json()["devices"];
    ASSERT_EQ(list.size(), 2u);
    // "current" is relative to the caller: in this list it is true for the first device and false
    // for the second.
    for (const auto& d : list) EXPECT_EQ(d["current"], d["id"] == a.deviceId) << d.dump();

    // A POST without any body, not even a Content-Length.
    auto out = one.request("POST", "v1/auth/signout");
    // Any success status will do. What counts is the next call, where the token no longer works.
    EXPECT_LT(out.status, 300) << out.body;
    expectError(one.get("v1/me"), 401, "unauthorized");
    ASSERT_EQ(two.get("v1/me").status, 200);
    auto left = two.get("v1/devices").json()["devices"];
    // Signing out also takes the device off the account's list, so the other one sees only itself.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], b.deviceId);
}

TEST_F(SignInTest, RemovingADeviceStopsItsTokenAndStaysWithinTheAccount) {
    // Two devices of one account and a stranger, so that removal can be tried from inside the
    // account and from outside it.
    auto a = signInWithCode(server.baseURL(), "owner@example.com", "Desk");
    auto b = signInWithCode(server.baseURL(), "owner@example.com", "Old laptop");
    auto stranger = signInWithCode(server.baseURL(), "stranger@example.com");
    HttpClient desk(server.baseURL(), a.token), laptop(server.baseURL(), b.token),
        other(server.baseURL(), stranger.token);

    // Another account can't remove the device, nor learn whether it exists.
    expectError(other.del("v1/devices/" + b.deviceId), 404, "not_found");
    // The stranger's call had no effect: the laptop's token still works.
    ASSERT_EQ(laptop.get("v1/me").status, 200);

    auto r = desk.del("v1/devices/" + b.deviceId);
    EXPECT_LT(r.status, 300) << r.body;
    // Removal from another device ends the laptop's sign-in at once, while the desk that asked for
    // it stays signed in.
    expectError(laptop.get("v1/me"), 401, "unauthorized");
    EXPECT_EQ(desk.get("v1/me").status, 200);
    // A removed device answers just like one that never existed, so a repeated removal gets 404.
    expectError(desk.del("v1/devices/" + b.deviceId), 404, "not_found");
    EXPECT_EQ(desk.get("v1/devices").json()["devices"].size(), 1u);
}

}  // namespace
}  // namespace hctest
