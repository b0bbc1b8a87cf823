// File requests: links through which anyone can send files, sealed for the
// owner, into one of the owner's folders; and the owner's adoption of them.
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "ApiError.h"
#include "PartFiles.h"
#include "Pieces.h"
#include "Service.h"
#include "Util.h"

namespace hcdev {

namespace fs = std::filesystem;

namespace {

// The limit counts bytes, so a title in a multi-byte script reaches it with fewer than 500
// characters.
constexpr std::size_t kMaxTitleBytes = 500;
// Sealed boxes: a 12-byte nonce and a 16-byte tag around the plain text.
constexpr std::size_t kBoxOverhead = 28;
// Counts the name before sealing; receiveItem adds kBoxOverhead, so a sealed name may decode to at
// most 1024 + 28 = 1052 bytes.
constexpr std::size_t kMaxNameBytes = 1024;

// requestJson reads these columns by position, so a change in their order has to be made there
// too.
const char* const kRequestColumns = "id,folder_id,title,created_at,expires_at,revoked_at,received";
// itemJson reads these by index, from 0 for id to 9 for created_at; a column put in the middle
// would shift the later values into the wrong members.
const char* const kItemColumns =
    "id,request_id,folder_id,size,enc_size,content_id,sealed_name,sealed_key,"
    "ephemeral_public_key,created_at";

nlohmann::json itemJson(const Statement& s) {
    return {
        {"id", s.text(0)},          {"requestId", s.text(1)},  {"folderId", s.text(2)},
        {"size", s.integer(3)},     {"encSize", s.integer(4)}, {"contentId", s.text(5)},
        {"sealedName", s.text(6)},  {"sealedKey", s.text(7)},  {"ephemeralPublicKey", s.text(8)},
        {"createdAt", s.integer(9)}};
}

// A title shown to senders: bounded, no control characters; may be empty.
std::string checkTitle(const std::string& title) {
    if (title.size() > kMaxTitleBytes) throw badRequest("The member \"title\" is too long.");
    // The bytes are taken as unsigned because a signed char would make UTF-8 bytes above 0x7f
    // negative, and they would then count as below 0x20.
    for (unsigned char c : title) {
        if (c < 0x20 || c == 0x7f) throw badRequest("The member \"title\" has control characters.");
    }
    return title;
}

// An uncompressed P-256 point that lies on the curve.
bool isP256Point(const std::string& bytes) {
    // The leading 0x04 marks the uncompressed form, followed by two coordinates: 1 + 32 + 32 = 65
    // bytes. A compressed point of 33 bytes is refused here.
    if (bytes.size() != 65 || bytes[0] != 0x04) return false;
    std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> group(
        EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
    // If OpenSSL can't allocate, the answer is the same as for a bad point, so receiveItem refuses
    // the item.
    if (!group) return false;
    std::unique_ptr<EC_POINT, void (*)(EC_POINT*)> point(EC_POINT_new(group.get()), EC_POINT_free);
    if (!point) return false;
    return EC_POINT_oct2point(group.get(), point.get(),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              nullptr) == 1 &&
           EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1;
}

// One sealed field of an item: base64url whose bytes pass `ok`.
std::string sealedField(const std::optional<std::string>& value, const char* name,
                        bool (*ok)(const std::string&)) {
    if (!value) throw badRequest(std::string("The item's \"") + name + "\" is missing.");
    auto raw = fromBase64url(*value);
    if (!raw || !ok(*raw)) {
        throw badRequest(std::string("The item's \"") + name + "\" is not a sealed value.");
    }
    // The decoded bytes serve only the check; the caller gets the text as it was sent, and that
    // text is what is stored.
    return *value;
}

}  // namespace

// Expects a row selected with kRequestColumns. Title, expiry and revocation time are left out of
// the object when the column is null, so a client tells an open-ended link by the missing
// "expiresAt".
nlohmann::json DevService::requestJson(const Statement& s) {
    nlohmann::json j = {
        {"id", s.text(0)}, {"url", baseURL_ + "r/" + s.text(0)}, {"folderId", s.text(1)}};
    if (auto t = s.optText(2)) j["title"] = *t;
    j["createdAt"] = s.integer(3);
    if (auto e = s.optInteger(4)) j["expiresAt"] = *e;
    if (auto r = s.optInteger(5)) j["revokedAt"] = *r;
    j["received"] = s.integer(6);
    return j;
}

nlohmann::json DevService::createRequest(const Caller& caller, const JsonBody& body) {
    std::string folderId = body.str("folderId");
    auto title = body.optStr("title");
    // Called for its exception only; the returned copy isn't needed. A missing title is stored as
    // null.
    if (title) checkTitle(*title);
    auto expiresAt = body.optI64("expiresAt");
    int64_t now = nowMillis();
    // Uses the same boundary as requireOpenRequest: an expiry equal to the present millisecond
    // already counts as past.
    if (expiresAt && *expiresAt <= now) throw badRequest("The link would already have expired.");
    auto lock = db_.lock();
    requireLiveFolder(caller.accountId, folderId);
    std::string id = makeId();
    db_.prepare(
           "INSERT INTO requests(id,account_id,folder_id,title,created_at,expires_at) "
           "VALUES(?,?,?,?,?,?)")
        .bind(id)
        .bind(caller.accountId)
        .bind(folderId)
        .bind(title)
        .bind(now)
        .bind(expiresAt)
        .run();
    // The row is read back so that the answer has the same form as in requests(), including
    // "received", which the insert doesn't set. The lock is still held, so the row just written is
    // there.
    auto s = db_.prepare(
        (std::string("SELECT ") + kRequestColumns + " FROM requests WHERE id=?").c_str());
    s.bind(id);
    s.step();
    return requestJson(s);
}

// Lists revoked and expired links as well, oldest first; rowid settles the order of links made in
// the same millisecond.
nlohmann::json DevService::requests(const Caller& caller) {
    auto lock = db_.lock();
    auto s = db_.prepare((std::string("SELECT ") + kRequestColumns +
                          " FROM requests WHERE account_id=? ORDER BY created_at, rowid")
                             .c_str());
    s.bind(caller.accountId);
    nlohmann::json list = nlohmann::json::array();
    while (s.step()) list.push_back(requestJson(s));
    return {{"requests", list}};
}

// Turning a link off touches only its own row, so files that already arrived through it stay
// waiting for the owner. Another account's link gets the same answer as one that doesn't exist,
// and a second call for the same link fails with gone.
void DevService::revokeRequest(const Caller& caller, const std::string& requestId) {
    auto lock = db_.lock();
    auto s = db_.prepare("SELECT revoked_at FROM requests WHERE id=? AND account_id=?");
    s.bind(requestId).bind(caller.accountId);
    if (!s.step()) throw notFound("That request link doesn't exist.");
    if (!s.isNull(0)) throw gone("That request link is already off.");
    db_.prepare("UPDATE requests SET revoked_at=? WHERE id=?")
        .bind(nowMillis())
        .bind(requestId)
        .run();
}

// Only waiting items are listed; adopting or discarding one changes its state, which takes it off
// this list while its row remains.
nlohmann::json DevService::requestItems(const Caller& caller) {
    auto lock = db_.lock();
    auto s = db_.prepare((std::string("SELECT ") + kItemColumns +
                          " FROM request_items WHERE account_id=? AND state='waiting' "
                          "ORDER BY created_at, rowid")
                             .c_str());
    s.bind(caller.accountId);
    nlohmann::json list = nlohmann::json::array();
    while (s.step()) list.push_back(itemJson(s));
    return {{"items", list}};
}

// The state changes first and the content goes afterwards, outside the lock. If the work stops in
// between, an unused object file is left over, not a listed item without content.
void DevService::discardRequestItem(const Caller& caller, const std::string& itemId) {
    std::string contentId;
    {
        auto lock = db_.lock();
        auto s = db_.prepare(
            "SELECT content_id FROM request_items WHERE id=? AND account_id=? AND "
            "state='waiting'");
        s.bind(itemId).bind(caller.accountId);
        if (!s.step()) throw notFound("That received file doesn't exist.");
        contentId = s.text(0);
        db_.prepare("UPDATE request_items SET state='discarded' WHERE id=?").bind(itemId).run();
    }
    removeObjects({contentId});
}

// Turns a waiting item into a file node. The content stays where it is: the node takes over the
// item's content id and sizes, while the caller supplies the name and key in new sealed form. The
// target folder comes from the body and need not be the one the link was made for.
nlohmann::json DevService::adoptRequestItem(const Caller& caller, const std::string& itemId,
                                            const JsonBody& body) {
    std::string parentId = body.str("parentId");
    std::string nameEnc = checkSealed(body.str("nameEnc"), "nameEnc");
    std::string nameTag = checkSealed(body.str("nameTag"), "nameTag");
    std::string wrappedKey = checkSealed(body.str("wrappedKey"), "wrappedKey");

    auto lock = db_.lock();
    // The new node and the item's change of state must be stored together; otherwise the item
    // could be adopted again and two nodes would share one content id.
    Transaction tx(db_);
    auto s = db_.prepare(
        "SELECT size,enc_size,content_id,created_at FROM request_items "
        "WHERE id=? AND account_id=? AND state='waiting'");
    s.bind(itemId).bind(caller.accountId);
    if (!s.step()) throw notFound("That received file doesn't exist.");
    requireLiveFolder(caller.accountId, parentId);
    if (auto sibling = liveSibling(caller.accountId, parentId, nameTag, "")) {
        throw ApiError(409, "conflict", "An item with that name already exists.")
            .withExistingId(sibling->id);
    }
    int64_t now = nowMillis();
    Node n;
    n.id = makeId();
    n.parentId = parentId;
    n.type = "file";
    n.nameEnc = nameEnc;
    n.nameTag = nameTag;
    n.size = s.integer(0);
    n.encSize = s.integer(1);
    n.pieceSize = kPieceSize;
    n.contentId = s.text(2);
    n.wrappedKey = wrappedKey;
    // The item's arrival time becomes the file's modification time, while ctime is the moment of
    // adoption.
    n.mtime = s.integer(3);
    n.ctime = now;
    n.seq = nextSeq(caller.accountId);
    saveNode(caller.accountId, n);
    db_.prepare("UPDATE request_items SET state='adopted' WHERE id=?").bind(itemId).run();
    tx.commit();
    return nodeJson(n);
}

// Gives the owner's account id and the folder id of a link that can still be used, and throws
// otherwise. Callers hold the database lock. A link that is both revoked and expired is reported
// as turned off. With an expiry of 1000, a call at 999 passes and one at 1000 fails.
std::pair<std::string, std::string> DevService::requireOpenRequest(const std::string& requestId,
                                                                   int64_t now) {
    auto s =
        db_.prepare("SELECT account_id,folder_id,expires_at,revoked_at FROM requests WHERE id=?");
    s.bind(requestId);
    if (!s.step()) throw notFound("That request link doesn't exist.");
    if (!s.isNull(3)) throw gone("This request link was turned off.");
    if (!s.isNull(2) && s.integer(2) <= now) throw gone("This request link has expired.");
    return {s.text(0), s.text(1)};
}

nlohmann::json DevService::inboundInfo(const std::string& requestId) {
    auto lock = db_.lock();
    int64_t now = nowMillis();
    auto [accountId, folderId] = requireOpenRequest(requestId, now);
    auto k = db_.prepare("SELECT public_key FROM account_keys WHERE account_id=?");
    k.bind(accountId);
    // Senders seal for the owner's public key, so without one the link can't serve them, though it
    // is open.
    if (!k.step()) {
        throw ApiError(409, "no_keys", "The owner of this link can't receive files yet.");
    }
    auto r = db_.prepare("SELECT title,expires_at FROM requests WHERE id=?");
    r.bind(requestId);
    r.step();
    nlohmann::json j = {{"id", requestId}, {"publicKey", k.text(0)}};
    if (auto t = r.optText(0)) j["title"] = *t;
    if (auto e = r.optInteger(1)) j["expiresAt"] = *e;
    return j;
}

// Takes one sealed file in three stages: check the sealed fields and sizes, stream the body to a
// temporary file without holding the database lock, then lock again, repeat the checks on the link
// and record the item. A slow sender therefore doesn't block other calls on the database.
nlohmann::json DevService::receiveItem(const std::string& requestId, const InboundItem& item,
                                       std::optional<int64_t> contentLength,
                                       const BodyReader& read) {
    if (!item.size) throw badRequest("The item's \"size\" is missing.");
    auto size = parseDecimal(*item.size);
    if (!size || *size < 0 || *size > kMaxFileSize) {
        throw badRequest("The item's \"size\" is out of range.");
    }
    std::string sealedKey = sealedField(item.sealedKey, "sealedKey", [](const std::string& b) {
        // The box must hold exactly a 32-byte key: 28 + 32 = 60 bytes once decoded.
        return b.size() == kBoxOverhead + 32;
    });
    std::string sealedName = sealedField(item.sealedName, "sealedName", [](const std::string& b) {
        return b.size() >= kBoxOverhead && b.size() <= kBoxOverhead + kMaxNameBytes;
    });
    std::string ephemeral = sealedField(item.ephemeralPublicKey, "ephemeralPublicKey", isP256Point);
    int64_t encSize = encryptedSize(*size);
    // The whole file comes in a single body, so its encrypted size has to fit the limit for one
    // part.
    if (encSize > kMaxPartBytes) {
        throw ApiError(413, "payload_too_large", "That file is too large to send this way.");
    }
    // A declared length that is wrong is refused before any of the body is read. Without a
    // declared length, the count kept while reading decides.
    if (contentLength && *contentLength != encSize) {
        throw sizeMismatch("The content must be " + std::to_string(encSize) + " bytes.");
    }
    int64_t now = nowMillis();
    std::string accountId;
    {
        auto lock = db_.lock();
        accountId = requireOpenRequest(requestId, now).first;
        // An early refusal that spares the sender a pointless upload; the check after the upload
        // is the one that decides.
        if (usedBytes(accountId) + encSize > quotaBytes(accountId)) {
            throw ApiError(507, "quota_exceeded", "The owner of this link has no space left.");
        }
    }

    std::string contentId = makeId();
    // The body is written under a temporary name, so an upload that breaks off never stands under
    // the object's final name.
    fs::path tmp = options_.dataDir / "objects" / ("." + contentId + ".tmp");
    PartWriter writer(tmp);
    if (!writer.ok()) throw std::runtime_error("cannot write an object file");
    int64_t received = 0;
    bool writeFailed = false;
    bool complete = read([&](const char* data, std::size_t len) {
        received += static_cast<int64_t>(len);
        // Stops at the first chunk that goes past the expected size, before writing it, so the
        // file can't grow beyond encSize.
        if (received > encSize) return false;
        if (!writer.write(data, len)) {
            writeFailed = true;
            return false;
        }
        return true;
    });
    // Tested before the size, because a failed write also ends the read early and would otherwise
    // be blamed on the sender as a wrong length.
    if (writeFailed) throw std::runtime_error("cannot write an object file");
    if (!complete || received != encSize) {
        throw sizeMismatch("The content must be " + std::to_string(encSize) + " bytes.");
    }
    writer.finish();

    auto lock = db_.lock();
    Transaction tx(db_);
    // The upload may have taken long, so the clock is read again. With an expiry of 10000, an
    // upload begun at 9000 and finished at 11000 passes the first check and fails this one.
    now = nowMillis();
    auto [owner, folderId] = requireOpenRequest(requestId, now);  // it may have ended meanwhile
    // Used space may have grown while the lock was released.
    if (usedBytes(owner) + encSize > quotaBytes(owner)) {
        throw ApiError(507, "quota_exceeded", "The owner of this link has no space left.");
    }
    std::string itemId = makeId();
    db_.prepare(
           "INSERT INTO request_items(id,account_id,request_id,folder_id,size,enc_size,content_id,"
           "sealed_name,sealed_key,ephemeral_public_key,created_at,state) "
           "VALUES(?,?,?,?,?,?,?,?,?,?,?,'waiting')")
        .bind(itemId)
        .bind(owner)
        .bind(requestId)
        .bind(folderId)
        .bind(*size)
        .bind(encSize)
        .bind(contentId)
        .bind(sealedName)
        .bind(sealedKey)
        .bind(ephemeral)
        .bind(now)
        .run();
    db_.prepare("UPDATE requests SET received=received+1 WHERE id=?").bind(requestId).run();
    std::error_code ec;
    // The rename comes before the commit, so a committed item has its content in place. If it
    // fails, the exception skips the commit, and neither the item nor the higher count is kept.
    fs::rename(tmp, objectPath(contentId), ec);
    if (ec) throw std::runtime_error("cannot store an object: " + ec.message());
    writer.keep();
    tx.commit();
    // The sender learns only what it sent, never the owner's folder.
    return {{"id", itemId},
            {"requestId", requestId},
            {"size", *size},
            {"encSize", encSize},
            {"createdAt", now}};
}

std::string DevService::requestPage(const std::string& requestId) {
    std::optional<std::string> title;
    {
        auto lock = db_.lock();
        requireOpenRequest(requestId, nowMillis());
        auto s = db_.prepare("SELECT title FROM requests WHERE id=?");
        s.bind(requestId);
        s.step();
        title = s.optText(0);
    }
    // An empty title is treated like a missing one. The title is text chosen by the owner, so it
    // is escaped before it goes into the page.
    std::string heading = title && !title->empty() ? "Send files to “" + htmlEscape(*title) + "”"
                                                   : std::string("Send files");
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<title>Halcyra file request</title></head><body data-request-id=\"" +
           htmlEscape(requestId) + "\"><h1>" + heading +
           "</h1><p>Files you send are encrypted so that only the owner of this link can "
           "read them.</p></body></html>\n";
}

}  // namespace hcdev
