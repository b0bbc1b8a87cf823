/*
 * Signs devices in, either with an e-mailed code or through a browser link, and keeps the tokens,
 * devices and key records of an account. A device that signs in by browser calls startLink and
 * then polls linkStatus, while the page from signInPage runs authStart and authVerify. The two
 * sides meet in one link_sessions row, which goes from pending to done when the code is accepted
 * and to claimed when the polling device takes its token. Without a link, authVerify hands out the
 * token itself. Later requests pass through authenticate, which turns a bearer token into the
 * Caller the remaining methods work with. Link sessions and tokens are looked up by their SHA-256
 * hash.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "ApiError.h"
#include "Service.h"
#include "Util.h"

namespace hcdev {

namespace {

// 15 * 60 * 1000 = 900,000 ms. It is added to nowMillis(), so every lifetime here has to be in
// milliseconds.
constexpr int64_t kLinkLifetimeMs = 15 * 60 * 1000;
// Shorter than the link's lifetime, but a code requested late can still outlive its link, so
// authVerify checks the link again.
constexpr int64_t kCodeLifetimeMs = 10 * 60 * 1000;
// Counts wrong codes per challenge. After the fifth one, even the right code is answered with 429.
constexpr int64_t kMaxCodeTries = 5;
// lastSeenAt is rewritten at most this often, so reads don't all become writes.
constexpr int64_t kSeenGranularityMs = 10 * 1000;

// A short text from the client (device name, platform): not empty, bounded,
// no control characters.
std::string checkText(const std::string& value, const char* member, std::size_t maxLength) {
    // The length is counted in bytes, so a character that takes two bytes in UTF-8 uses up two of
    // maxLength.
    if (value.empty() || value.size() > maxLength) {
        throw badRequest(std::string("The member \"") + member + "\" has a bad length.");
    }
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, fall
    // below 0x20 and make non-ASCII names fail.
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f) {
            throw badRequest(std::string("The member \"") + member + "\" has control characters.");
        }
    }
    return value;
}

std::string normalizeEmail(std::string email) {
    // Takes an unsigned char because std::isspace is undefined for negative values.
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    email.erase(email.begin(), std::find_if(email.begin(), email.end(), notSpace));
    // base() of the reverse iterator points just past the last non-space character, so only the
    // trailing blanks go. For an all-blank input the string is already empty here and nothing is
    // erased.
    email.erase(std::find_if(email.rbegin(), email.rend(), notSpace).base(), email.end());
    auto at = email.find('@');
    // Needs exactly one @ with text on both sides. For "a@", at is 1 and at + 1 equals the size of
    // 2, so it is refused; "@b" fails because at is 0. The npos test comes first because npos + 1
    // would wrap to 0.
    bool ok = email.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < email.size() &&
              email.find('@', at + 1) == std::string::npos;
    // Blanks at the ends are already gone, so a space found here is inside the address and makes
    // it invalid.
    for (unsigned char c : email) {
        if (c <= 0x20 || c == 0x7f) ok = false;
    }
    if (!ok) throw badRequest("That e-mail address doesn't look right.");
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return email;
}

// One link_sessions row, with the fields in the column order loadLink selects. accountId stays
// empty until authVerify approves the link.
struct LinkRow {
    std::string deviceName;
    std::string platform;
    int64_t expiresAt = 0;
    std::string state;
    std::optional<std::string> accountId;
};

}  // namespace

// ---- browser link -----------------------------------------------------------

nlohmann::json DevService::startLink(const JsonBody& body) {
    std::string deviceName = checkText(body.str("deviceName"), "deviceName", 200);
    std::string platform = checkText(body.str("platform"), "platform", 64);
    int64_t now = nowMillis();
    // The plain session value leaves only in this answer; the row keeps its hash, so every later
    // lookup has to hash the session first.
    std::string session = base64url(randomBytes(24));
    auto lock = db_.lock();
    db_.prepare(
           "INSERT INTO link_sessions(hash,device_name,platform,expires_at,state) "
           "VALUES(?,?,?,?,'pending')")
        .bind(hex(sha256(session)))
        .bind(deviceName)
        .bind(platform)
        .bind(now + kLinkLifetimeMs)
        .run();
    // The path is appended directly, so baseURL_ has to end with a slash.
    return {{"session", session},
            {"url", baseURL_ + "signin?session=" + session},
            {"expiresAt", now + kLinkLifetimeMs}};
}

namespace {
// Answers nullopt for an unknown hash and leaves state and expiry to the caller, because
// linkStatus and requirePendingLink treat them differently.
std::optional<LinkRow> loadLink(Database& db, const std::string& hash) {
    auto s = db.prepare(
        "SELECT device_name,platform,expires_at,state,account_id FROM link_sessions WHERE hash=?");
    s.bind(hash);
    if (!s.step()) return std::nullopt;
    return LinkRow{s.text(0), s.text(1), s.integer(2), s.text(3), s.optText(4)};
}

// A link session that can still be approved; 404 when unknown, 410 when over.
LinkRow requirePendingLink(Database& db, const std::string& hash, int64_t now) {
    auto link = loadLink(db, hash);
    if (!link) throw notFound("That sign-in link doesn't exist.");
    // Done and claimed links are refused as well as expired ones, so a link can be approved only
    // once. A link whose expiresAt equals now already counts as over.
    if (link->state != "pending" || link->expiresAt <= now) {
        throw ApiError(410, "expired", "That sign-in link has expired.");
    }
    return *link;
}
}  // namespace

// Polled by the device that started the link. It answers pending until the code has been accepted,
// then creates the device and hands over its token in a single call. The database lock is held
// from the lookup to the commit, so of two simultaneous polls one gets the token and the other
// finds the link claimed and gets 410.
nlohmann::json DevService::linkStatus(const std::string& session) {
    std::string hash = hex(sha256(session));
    int64_t now = nowMillis();
    auto lock = db_.lock();
    auto link = loadLink(db_, hash);
    if (!link) throw notFound("That sign-in link doesn't exist.");
    if (link->state == "pending") {
        // Expiry is tested only for a pending link; one that was approved in time is still handed
        // out afterwards.
        if (link->expiresAt <= now)
            throw ApiError(410, "expired", "That sign-in link has expired.");
        return {{"status", "pending"}};
    }
    if (link->state != "done" || !link->accountId) {
        // The token of a link is handed out once; after that the link is used up.
        throw ApiError(410, "expired", "That sign-in link has already been used.");
    }
    // The new device and the claimed state are committed together, so a token is never issued for
    // a link that could be collected again.
    Transaction tx(db_);
    auto [token, deviceId] = newDevice(*link->accountId, link->deviceName, link->platform, now);
    db_.prepare("UPDATE link_sessions SET state='claimed' WHERE hash=?").bind(hash).run();
    nlohmann::json out = {{"status", "done"},
                          {"token", token},
                          {"account", accountJson(*link->accountId)},
                          {"device", deviceJson(deviceId, true)}};
    // The answer is built before the commit, so if accountJson or deviceJson throws, the claim
    // isn't committed.
    tx.commit();
    return out;
}

std::string DevService::signInPage(const std::string& session) {
    {
        // The inner block releases the database lock before the page text is put together.
        auto lock = db_.lock();
        requirePendingLink(db_, hex(sha256(session)), nowMillis());
    }
    std::string s = htmlEscape(session);
    // The script first posts the address, keeps the challengeId it gets back, and then posts the
    // code with the same linkSession. Its paths are relative, so they resolve beside "signin"
    // under the base URL.
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in to Halcyra</title>
<style>body{font-family:sans-serif;max-width:26em;margin:4em auto}input,button{font-size:1em;margin:.3em 0;width:100%}</style>
</head><body>
<h1>Sign in to Halcyra</h1>
<p>Enter your e-mail address. We'll send you a six-digit code.</p>
<form id="start"><input id="email" type="email" placeholder="you@example.com" required><button>Send code</button></form>
<form id="verify" hidden><input id="code" inputmode="numeric" placeholder="123456" required><button>Sign in</button></form>
<p id="note"></p>
<script>
const session = ")" +
           s + R"(";
let challengeId = null;
const note = t => document.getElementById('note').textContent = t;
async function call(path, body) {
  const r = await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  const j = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(j.message || ('Error ' + r.status));
  return j;
}
document.getElementById('start').onsubmit = async e => {
  e.preventDefault();
  try {
    const j = await call('v1/auth/start', {email: document.getElementById('email').value, linkSession: session});
    challengeId = j.challengeId;
    if (j.devCode) document.getElementById('code').value = j.devCode;
    document.getElementById('verify').hidden = false;
    note('Check your e-mail for the code.');
  } catch (err) { note(err.message); }
};
document.getElementById('verify').onsubmit = async e => {
  e.preventDefault();
  try {
    await call('v1/auth/verify', {challengeId, code: document.getElementById('code').value,
                                  deviceName: 'Browser', platform: 'web', linkSession: session});
    note('You are signed in. You can close this page and return to Halcyra.');
  } catch (err) { note(err.message); }
};
</script>
</body></html>
)";
}

// ---- e-mailed code ------------------------------------------------------------

nlohmann::json DevService::authStart(const JsonBody& body) {
    // Normalized before it is stored, because authVerify finds or creates the account from the
    // address in the challenge row.
    std::string email = normalizeEmail(body.str("email"));
    auto linkSession = body.optStr("linkSession");
    int64_t now = nowMillis();
    std::string challengeId = makeId();
    std::string code = makeCode();
    std::optional<std::string> linkHash;
    auto lock = db_.lock();
    // A dead link is refused before a challenge is stored or a code is issued.
    if (linkSession) {
        linkHash = hex(sha256(*linkSession));
        requirePendingLink(db_, *linkHash, now);
    }
    // Only a MAC of the code is stored. It is computed over the challenge id as well, which ties
    // the code to this one challenge.
    db_.prepare("INSERT INTO challenges(id,email,code_mac,link_hash,expires_at) VALUES(?,?,?,?,?)")
        .bind(challengeId)
        .bind(email)
        .bind(codeMac(challengeId, code))
        .bind(linkHash)
        .bind(now + kCodeLifetimeMs)
        .run();
    // This log line stands in for the e-mail that carries the code.
    std::fprintf(stderr, "halcyra-devserver: sign-in code for %s: %s\n", email.c_str(),
                 code.c_str());
    nlohmann::json out = {{"challengeId", challengeId}};
    // Only in dev mode does the answer carry the code, and the sign-in page then fills it in by
    // itself.
    if (options_.dev) out["devCode"] = code;
    return out;
}

// Checks a code against its challenge and then takes one of two ways: it approves a browser link,
// or it creates a device and answers its token. The lock is held throughout, so one code can't be
// redeemed by two requests at once.
nlohmann::json DevService::authVerify(const JsonBody& body) {
    std::string challengeId = body.str("challengeId");
    std::string code = body.str("code");
    std::string deviceName = checkText(body.str("deviceName"), "deviceName", 200);
    std::string platform = checkText(body.str("platform"), "platform", 64);
    auto linkSession = body.optStr("linkSession");
    int64_t now = nowMillis();

    auto lock = db_.lock();
    auto s = db_.prepare(
        "SELECT email,code_mac,link_hash,attempts,expires_at,used FROM challenges WHERE id=?");
    s.bind(challengeId);
    if (!s.step()) throw notFound("That sign-in code request doesn't exist.");
    std::string email = s.text(0);
    std::string mac = s.text(1);
    std::optional<std::string> linkHash = s.optText(2);
    int64_t attempts = s.integer(3);
    int64_t expiresAt = s.integer(4);
    bool used = s.integer(5) != 0;
    // Used and expired challenges are turned away before the code is compared, so they neither
    // reveal whether it was right nor add to the tries.
    if (used || expiresAt <= now) {
        throw ApiError(410, "expired", "That code has expired. Ask for a new one.");
    }
    if (attempts >= kMaxCodeTries) {
        throw ApiError(429, "rate_limited", "Too many tries. Ask for a new code.");
    }
    if (!constantTimeEqual(codeMac(challengeId, code), mac)) {
        // Runs before the transaction below is opened, so the throw that follows can't undo the
        // count.
        db_.prepare("UPDATE challenges SET attempts=attempts+1 WHERE id=?").bind(challengeId).run();
        throw ApiError(401, "unauthorized", "That code isn't right.");
    }
    if (linkSession) linkHash = hex(sha256(*linkSession));
    // The link may have ended since authStart. A link made at minute 0 ends at minute 15; a code
    // requested at minute 8 lasts until 18, so at minute 16 the code is good but the link answers
    // 410. The challenge isn't marked used in that case.
    if (linkHash) requirePendingLink(db_, *linkHash, now);

    // Using up the code, finding or creating the account, and approving the link or adding the
    // device all take effect together or not at all.
    Transaction tx(db_);
    db_.prepare("UPDATE challenges SET used=1 WHERE id=?").bind(challengeId).run();
    std::string accountId = findOrCreateAccount(email, now);
    nlohmann::json out;
    if (linkHash) {
        // The code approves the browser link; the device that started the link
        // collects its own token through the link status.
        db_.prepare("UPDATE link_sessions SET state='done', account_id=? WHERE hash=?")
            .bind(accountId)
            .bind(*linkHash)
            .run();
        out = {{"status", "done"}, {"account", accountJson(accountId)}};
    } else {
        auto [token, deviceId] = newDevice(accountId, deviceName, platform, now);
        out = {{"token", token},
               {"account", accountJson(accountId)},
               {"device", deviceJson(deviceId, true)}};
    }
    tx.commit();
    return out;
}

// ---- tokens, account, devices ---------------------------------------------------

Caller DevService::authenticate(const std::string& authorization) {
    // Kept in lower case with its trailing space, because only the header's side is lowercased in
    // the comparison.
    static const std::string kScheme = "bearer ";
    // "Bearer " alone is 7 characters, the same as the scheme, so a header without a token stops
    // here. It also keeps the loop below within the string.
    if (authorization.size() <= kScheme.size()) throw unauthorized();
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) {
            throw unauthorized();
        }
    }
    std::string token = authorization.substr(kScheme.size());
    int64_t now = nowMillis();
    auto lock = db_.lock();
    // The inner join means a token counts only while its device row exists.
    auto s = db_.prepare(
        "SELECT t.account_id,t.device_id,d.last_seen_at FROM tokens t "
        "JOIN devices d ON d.id=t.device_id WHERE t.hash=?");
    s.bind(hex(sha256(token)));
    if (!s.step()) throw unauthorized();
    Caller c{s.text(0), s.text(1)};
    // With a last write at 100,000 ms, a request at 105,000 writes nothing and one at 110,000
    // updates the row.
    if (now - s.integer(2) >= kSeenGranularityMs) {
        db_.prepare("UPDATE devices SET last_seen_at=? WHERE id=?")
            .bind(now)
            .bind(c.deviceId)
            .run();
    }
    return c;
}

// Ends the session by removing the calling device itself along with all its tokens; the account's
// other devices stay signed in.
void DevService::signOut(const Caller& caller) {
    auto lock = db_.lock();
    Transaction tx(db_);
    db_.prepare("DELETE FROM tokens WHERE device_id=?").bind(caller.deviceId).run();
    db_.prepare("DELETE FROM devices WHERE id=?").bind(caller.deviceId).run();
    tx.commit();
}

nlohmann::json DevService::me(const Caller& caller) {
    auto lock = db_.lock();
    return {{"account", accountJson(caller.accountId)},
            {"device", deviceJson(caller.deviceId, true)}};
}

nlohmann::json DevService::devices(const Caller& caller) {
    auto lock = db_.lock();
    auto s = db_.prepare(
        "SELECT id,name,platform,created_at,last_seen_at FROM devices WHERE account_id=? "
        "ORDER BY created_at, id");
    s.bind(caller.accountId);
    // Made an array explicitly, because a default json value would come out as null rather than []
    // if no row were found.
    nlohmann::json list = nlohmann::json::array();
    while (s.step()) {
        // "current" marks the device whose token made this request.
        list.push_back({{"id", s.text(0)},
                        {"name", s.text(1)},
                        {"platform", s.text(2)},
                        {"createdAt", s.integer(3)},
                        {"lastSeenAt", s.integer(4)},
                        {"current", s.text(0) == caller.deviceId}});
    }
    return {{"devices", list}};
}

void DevService::removeDevice(const Caller& caller, const std::string& deviceId) {
    auto lock = db_.lock();
    // The account is part of the lookup, so another account's device gets the same 404 as an
    // unknown id. The deletes below rely on this check, as they go by device id alone.
    auto s = db_.prepare("SELECT 1 FROM devices WHERE id=? AND account_id=?");
    s.bind(deviceId).bind(caller.accountId);
    if (!s.step()) throw notFound("That device doesn't exist.");
    Transaction tx(db_);
    db_.prepare("DELETE FROM tokens WHERE device_id=?").bind(deviceId).run();
    db_.prepare("DELETE FROM devices WHERE id=?").bind(deviceId).run();
    tx.commit();
}

// ---- keys ------------------------------------------------------------------------

namespace {
// A base64url member whose decoded form must have `bytes` bytes (and, for a
// public key, the uncompressed-point prefix 0x04).
std::string checkKeyBytes(const JsonBody& body, const char* member, std::size_t bytes,
                          bool publicKey = false) {
    std::string v = body.str(member);
    auto raw = fromBase64url(v);
    // The size is compared before the first byte is read, so an empty value never gets indexed. A
    // public key of 65 bytes is the prefix byte plus 64 more.
    if (!raw || raw->size() != bytes || (publicKey && (*raw)[0] != 0x04)) {
        throw badRequest(std::string("The member \"") + member + "\" is not a valid key.");
    }
    // Hands back the text as it was sent, not the decoded bytes; this text is what gets stored and
    // compared.
    return v;
}
}  // namespace

nlohmann::json DevService::keys(const Caller& caller) {
    auto lock = db_.lock();
    auto s = db_.prepare(
        "SELECT version,wrapped_master_key,public_key,wrapped_private_key FROM account_keys "
        "WHERE account_id=?");
    s.bind(caller.accountId);
    if (!s.step()) throw notFound("This account has no keys yet.");
    return {{"version", s.integer(0)},
            {"wrappedMasterKey", s.text(1)},
            {"publicKey", s.text(2)},
            {"wrappedPrivateKey", s.text(3)}};
}

// Creates the account's key record, or replaces only its wrapped master key. All members are
// checked before the lock is taken, so bad input never reaches the database.
nlohmann::json DevService::putKeys(const Caller& caller, const JsonBody& body) {
    int64_t version = body.i64("version");
    if (version < 0) throw badRequest("The member \"version\" must not be negative.");
    std::string wrappedMasterKey = checkKeyBytes(body, "wrappedMasterKey", 60);
    std::string publicKey = checkKeyBytes(body, "publicKey", 65, true);
    std::string wrappedPrivateKey = checkKeyBytes(body, "wrappedPrivateKey", 60);

    // Held from the lookup to the write, so two first-time calls can't both find the record
    // missing.
    auto lock = db_.lock();
    auto s = db_.prepare(
        "SELECT version,public_key,wrapped_private_key FROM account_keys WHERE account_id=?");
    s.bind(caller.accountId);
    if (s.step()) {
        // Over an existing record only a re-wrap of the master key is taken:
        // same version, same key pair, a new wrapped master key.
        if (s.integer(0) != version || s.text(1) != publicKey || s.text(2) != wrappedPrivateKey) {
            throw ApiError(409, "conflict", "This account already has keys.");
        }
        // The other columns were just found equal to the request, so this is the only one that can
        // differ.
        db_.prepare("UPDATE account_keys SET wrapped_master_key=? WHERE account_id=?")
            .bind(wrappedMasterKey)
            .bind(caller.accountId)
            .run();
    } else {
        db_.prepare(
               "INSERT INTO account_keys(account_id,version,wrapped_master_key,public_key,"
               "wrapped_private_key) VALUES(?,?,?,?,?)")
            .bind(caller.accountId)
            .bind(version)
            .bind(wrappedMasterKey)
            .bind(publicKey)
            .bind(wrappedPrivateKey)
            .run();
    }
    return {{"version", version},
            {"wrappedMasterKey", wrappedMasterKey},
            {"publicKey", publicKey},
            {"wrappedPrivateKey", wrappedPrivateKey}};
}

}  // namespace hcdev
