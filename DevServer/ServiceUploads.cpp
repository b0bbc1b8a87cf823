/*
 * Takes in encrypted files as numbered parts, joins them into one stored object, looks up stored
 * content and manages share links. An upload begins as an open row in uploads; its parts become
 * files in the upload's directory with rows in upload_parts; completion turns them into an object
 * file and a node. Rows are read and changed under db_.lock(), but part bytes are received and
 * joined without it, so the session is checked again once the lock is back. busyMutex_ guards
 * partsInFlight_ and completing_, which keep part writes and the join of the same upload apart.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "ApiError.h"
#include "PartFiles.h"
#include "Pieces.h"
#include "Service.h"
#include "Util.h"

namespace hcdev {

namespace fs = std::filesystem;

namespace {

// startUpload and completeUpload both check the quota and give this same answer.
ApiError quotaExceeded() {
    return ApiError(507, "quota_exceeded", "There isn't enough space left in your Halcyra.");
}

// The common answer of startUpload and uploadStatus. The part layout is worked out from the size
// alone, so a client that resumes gets the same numbers it was given at the start.
nlohmann::json sessionJson(const std::string& uploadId, const std::string& contentId, int64_t size,
                           nlohmann::json parts) {
    return {{"uploadId", uploadId},
            {"contentId", contentId},
            {"partSize", partSize(size)},
            {"partCount", partCount(size)},
            {"parts", std::move(parts)}};
}

}  // namespace

// Registers a part being received for as long as the object lives. If the upload is being
// completed, the constructor throws before it raises the count; the destructor then doesn't run,
// so there is nothing to undo. It is a count and not a flag because several parts of one upload
// may arrive at the same time.
DevService::PartInFlight::PartInFlight(DevService& service, std::string uploadId)
    : service_(service), uploadId_(std::move(uploadId)) {
    std::lock_guard<std::mutex> g(service_.busyMutex_);
    if (service_.completing_.count(uploadId_)) throw busy();
    ++service_.partsInFlight_[uploadId_];
}

DevService::PartInFlight::~PartInFlight() {
    std::lock_guard<std::mutex> g(service_.busyMutex_);
    // The entry has to go at zero, not just hold a zero: completeUpload tests for its presence and
    // would otherwise answer busy from then on.
    if (--service_.partsInFlight_[uploadId_] == 0) service_.partsInFlight_.erase(uploadId_);
}

// Loads a session that can still be worked on, or throws. The callers here hold db_.lock(). An
// upload of another account gets the same answer as one that doesn't exist.
DevService::Upload DevService::requireOpenUpload(const std::string& accountId,
                                                 const std::string& uploadId) {
    auto s = db_.prepare(
        "SELECT content_id,node_id,parent_id,name_enc,name_tag,size,piece_size,wrapped_key,mtime,"
        "replace,state,expires_at FROM uploads WHERE id=? AND account_id=?");
    s.bind(uploadId).bind(accountId);
    if (!s.step()) throw notFound("That upload doesn't exist.");
    // Columns are read by their position in the SELECT, so a change to that list must be carried
    // through all the reads below.
    std::string state = s.text(10);
    if (state == "completed" || state == "aborted") throw notFound("That upload is over.");
    // Reached by rows already swept to 'expired' and by open ones whose time has run out but which
    // no sweep has seen yet. A session whose expires_at equals the present moment is over, just as
    // in sweepExpiredUploads.
    if (state != "open" || s.integer(11) <= nowMillis()) {
        throw ApiError(410, "expired", "That upload has expired.");
    }
    Upload u;
    u.id = uploadId;
    u.contentId = s.text(0);
    u.nodeId = s.optText(1);
    u.parentId = s.text(2);
    u.nameEnc = s.text(3);
    u.nameTag = s.text(4);
    u.size = s.integer(5);
    u.pieceSize = s.integer(6);
    u.wrappedKey = s.text(7);
    u.mtime = s.integer(8);
    u.replace = s.integer(9) != 0;
    return u;
}

// Errors are dropped on purpose of the error code: the callers have already given the row its
// final state, so files left behind must not turn a finished request into a failure.
void DevService::removeUploadFiles(const std::string& uploadId) {
    std::error_code ec;
    fs::remove_all(uploadDir(uploadId), ec);
}

// Runs at the start of startUpload, under the database lock taken there. Only open rows are
// touched; completed and aborted ones keep their state.
void DevService::sweepExpiredUploads(int64_t now) {
    // The ids are collected first, so that the SELECT is finished before the loop below updates
    // the same table.
    std::vector<std::string> expired;
    {
        auto s = db_.prepare("SELECT id FROM uploads WHERE state='open' AND expires_at<=?");
        s.bind(now);
        while (s.step()) expired.push_back(s.text(0));
    }
    for (const auto& id : expired) {
        db_.prepare("UPDATE uploads SET state='expired' WHERE id=?").bind(id).run();
        forgetParts(id);
        removeUploadFiles(id);
    }
}

// Opens a session and answers with its part layout. The target is checked here to refuse early,
// but nothing found now is relied on later: completeUpload checks folder, node and quota again.
nlohmann::json DevService::startUpload(const Caller& caller, const JsonBody& body) {
    std::string parentId = body.str("parentId");
    std::string nameEnc = checkSealed(body.str("nameEnc"), "nameEnc");
    std::string nameTag = checkSealed(body.str("nameTag"), "nameTag");
    int64_t size = body.i64("size");
    int64_t pieceSize = body.i64("pieceSize");
    std::string wrappedKey = checkSealed(body.str("wrappedKey"), "wrappedKey");
    int64_t mtime = body.i64("mtime");
    auto nodeId = body.optStr("nodeId");
    bool replace = body.optBool("replace").value_or(false);
    // A size of 0 is allowed; only negative sizes and those above the limit are refused.
    if (size < 0 || size > kMaxFileSize) throw badRequest("The member \"size\" is out of range.");
    if (pieceSize != kPieceSize) {
        throw badRequest("The member \"pieceSize\" must be " + std::to_string(kPieceSize) + ".");
    }

    int64_t now = nowMillis();
    auto lock = db_.lock();
    sweepExpiredUploads(now);
    requireLiveFolder(caller.accountId, parentId);
    // The bytes of a file about to be replaced are counted as free. With a quota of 100, 90 in
    // use, 30 of them in the old file and 35 to come, 90 - 30 + 35 = 95 still fits.
    int64_t replacedBytes = 0;
    if (nodeId) {
        Node n = requireNode(caller.accountId, *nodeId);
        if (n.purged) throw gone("That item was deleted.");
        if (!n.live()) throw notFound("That item is in the trash.");
        if (n.isFolder()) throw badRequest("A folder has no content to replace.");
        replacedBytes = n.encSize;
    }
    if (usedBytes(caller.accountId) - replacedBytes + encryptedSize(size) >
        quotaBytes(caller.accountId)) {
        throw quotaExceeded();
    }
    std::string uploadId = makeId();
    std::string contentId = makeId();
    // Made before the row is inserted: create_directories throws on failure, and then no session
    // exists without a directory. putPart writes into it without creating it.
    fs::create_directories(uploadDir(uploadId));
    db_.prepare(
           "INSERT INTO uploads(id,account_id,content_id,node_id,parent_id,name_enc,name_tag,"
           "size,piece_size,wrapped_key,mtime,replace,state,created_at,expires_at) "
           "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'open',?,?)")
        .bind(uploadId)
        .bind(caller.accountId)
        .bind(contentId)
        .bind(nodeId)
        .bind(parentId)
        .bind(nameEnc)
        .bind(nameTag)
        .bind(size)
        .bind(pieceSize)
        .bind(wrappedKey)
        .bind(mtime)
        .bind(replace)
        .bind(now)
        .bind(now + options_.uploadTtlMs)
        .run();
    return sessionJson(uploadId, contentId, size, nlohmann::json::array());
}

// Lets a client resume: the parts already stored are listed by number with their etags and sizes,
// so it can tell which ones are still to be sent.
nlohmann::json DevService::uploadStatus(const Caller& caller, const std::string& uploadId) {
    auto lock = db_.lock();
    Upload u = requireOpenUpload(caller.accountId, uploadId);
    auto s = db_.prepare("SELECT n,etag,size FROM upload_parts WHERE upload_id=? ORDER BY n");
    s.bind(uploadId);
    nlohmann::json parts = nlohmann::json::array();
    while (s.step()) {
        parts.push_back({{"n", s.integer(0)}, {"etag", s.text(1)}, {"size", s.integer(2)}});
    }
    return sessionJson(uploadId, u.contentId, u.size, parts);
}

// Works in three steps: look up the session and the expected size under the lock, receive the
// bytes into a temporary file without it, then take the lock again to check the session once more
// and put file and row in place.
nlohmann::json DevService::putPart(const Caller& caller, const std::string& uploadId,
                                   const std::string& partNumber,
                                   std::optional<int64_t> contentLength, const BodyReader& read) {
    auto n = parseDecimal(partNumber);
    int64_t expected = 0;
    {
        auto lock = db_.lock();
        Upload u = requireOpenUpload(caller.accountId, uploadId);
        // The session is looked up before the part number is judged, so an unknown upload is
        // reported as such even when the number is bad too.
        if (!n || *n < 1 || *n > partCount(u.size)) {
            throw badRequest("This upload has no part with that number.");
        }
        expected = expectedPartSize(u.size, *n);
    }
    // Refuses a wrong size before a byte is read. Without a declared length, the count in the
    // reader below does the same job.
    if (contentLength && *contentLength != expected) {
        throw sizeMismatch("Part " + std::to_string(*n) + " must be " + std::to_string(expected) +
                           " bytes.");
    }
    // Declared before the writer and the second lock, and so destroyed after them: completeUpload
    // keeps answering busy until this part is recorded or given up.
    PartInFlight inFlight(*this, uploadId);

    fs::path dir = uploadDir(uploadId);
    // The random ending keeps two simultaneous sends of the same part out of each other's file.
    // Whichever is renamed last becomes the part.
    PartWriter writer(dir / (".part-" + std::to_string(*n) + "-" + hex(randomBytes(8))));
    if (!writer.ok()) {
        auto lock = db_.lock();
        requireOpenUpload(caller.accountId, uploadId);  // answers 404/410 when it went away
        throw std::runtime_error("cannot write a part file");
    }
    int64_t received = 0;
    bool writeFailed = false;
    bool complete = read([&](const char* data, std::size_t len) {
        received += static_cast<int64_t>(len);
        // Counted before writing, so surplus bytes don't reach the disk. With 10 expected and two
        // blocks of 8, the second brings the count to 16 and is refused with 8 bytes written.
        if (received > expected) return false;
        if (!writer.write(data, len)) {
            writeFailed = true;
            return false;
        }
        return true;
    });
    // Asked before the size check, so that a disk failure is not blamed on the length of the
    // client's body.
    if (writeFailed) throw std::runtime_error("cannot write a part file");
    if (!complete || received != expected) {
        throw sizeMismatch("Part " + std::to_string(*n) + " must be " + std::to_string(expected) +
                           " bytes.");
    }
    std::string etag = writer.finish();

    auto lock = db_.lock();
    requireOpenUpload(caller.accountId, uploadId);  // it may have been aborted meanwhile
    std::error_code ec;
    // File and row change under the same lock, so that others holding it find them in step. The
    // rename also replaces an earlier file of this part.
    fs::rename(writer.path(), dir / std::to_string(*n), ec);
    if (ec) throw std::runtime_error("cannot store a part file: " + ec.message());
    // Comes only after the rename has worked; on an error above, the writer has not been told to
    // keep anything.
    writer.keep();
    db_.prepare(
           "INSERT OR REPLACE INTO upload_parts(upload_id,n,size,etag,direct) VALUES(?,?,?,?,0)")
        .bind(uploadId)
        .bind(*n)
        .bind(received)
        .bind(etag)
        .run();
    return {{"n", *n}, {"etag", etag}, {"size", received}};
}

// Marks the upload as completing, checks that the parts are whole, joins them in a temporary file
// and then creates or updates the node in one transaction. Both the session and the conditions for
// the node are read again in that transaction, since the join ran without the database lock.
nlohmann::json DevService::completeUpload(const Caller& caller, const std::string& uploadId,
                                          const JsonBody& body) {
    auto nameEnc = body.optStr("nameEnc");
    auto nameTag = body.optStr("nameTag");
    // The content the replaced file must still hold: checked in the same
    // transaction that makes the new version, so no other version slips in.
    auto baseContentId = body.optStr("baseContentId");
    if (nameEnc.has_value() != nameTag.has_value()) {
        throw badRequest("The members \"nameEnc\" and \"nameTag\" go together.");
    }
    if (nameEnc) checkSealed(*nameEnc, "nameEnc");
    if (nameTag) checkSealed(*nameTag, "nameTag");

    {
        std::lock_guard<std::mutex> g(busyMutex_);
        // Test and insert happen under one hold of the mutex. PartInFlight checks completing_
        // under the same mutex, so either a part gets in first or the completion does, not both.
        if (completing_.count(uploadId) || partsInFlight_.count(uploadId)) throw busy();
        completing_.insert(uploadId);
    }
    // Takes the mark back on every way out, exceptions included. It is set up only after the
    // insert: a call that was answered busy must not erase the mark of the one still running.
    struct Completing {
        DevService& s;
        const std::string& id;
        ~Completing() {
            std::lock_guard<std::mutex> g(s.busyMutex_);
            s.completing_.erase(id);
        }
    } completing{*this, uploadId};

    // Check the parts, then join them outside the lock (they may be large).
    Upload u;
    std::vector<StoredPart> parts;
    {
        auto lock = db_.lock();
        u = requireOpenUpload(caller.accountId, uploadId);
        parts = partsToAssemble(uploadId);
    }
    int64_t count = partCount(u.size);
    int64_t total = 0;
    // The parts must be exactly 1 to count, in order. With count 3 and stored parts 1, 2 and 4,
    // the number of parts is right, but the third holds 4 instead of 3 and the upload is refused.
    bool everyPart = static_cast<int64_t>(parts.size()) == count;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        everyPart = everyPart && parts[i].n == static_cast<int64_t>(i) + 1;
        total += parts[i].size;
    }
    int64_t encSize = encryptedSize(u.size);
    if (!everyPart || total != encSize) {
        throw sizeMismatch("The upload holds " + std::to_string(total) + " of " +
                           std::to_string(encSize) + " bytes.");
    }
    // Named after the content ID, which startUpload makes anew for each session, so joins of
    // different uploads don't write to the same file.
    fs::path tmp = options_.dataDir / "objects" / ("." + u.contentId + ".tmp");
    {
        PartWriter out(tmp);
        if (!out.ok()) throw std::runtime_error("cannot write an object file");
        std::vector<char> buf(1 << 20);
        int64_t written = 0;
        for (const auto& part : parts) {
            std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(part.path.c_str(), "rb"),
                                                     &std::fclose);
            // A row in upload_parts doesn't prove that its file is still there.
            if (!in) throw sizeMismatch("Part " + std::to_string(part.n) + " is missing.");
            std::size_t got = 0;
            while ((got = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) {
                if (!out.write(buf.data(), got)) throw std::runtime_error("cannot write an object");
                written += static_cast<int64_t>(got);
            }
        }
        // fread returns 0 at the end of a file and on a read error alike; comparing the total is
        // what notices a part that was cut short.
        if (written != encSize) throw sizeMismatch("The stored parts don't add up.");
        out.finish();
        out.keep();
    }
    // Covers the failures from here on, such as a name conflict or a full quota. After a
    // successful rename there is nothing left under this name, and the removal does nothing.
    struct RemoveTmp {
        fs::path p;
        ~RemoveTmp() {
            std::error_code ec;
            fs::remove(p, ec);
        }
    } removeTmp{tmp};

    // Carried out of the locked block, because the old object may only be deleted once the new
    // version is committed.
    std::optional<std::string> oldContent;
    nlohmann::json answer;
    {
        auto lock = db_.lock();
        Transaction tx(db_);
        // Read afresh because the session may have expired during the join. This also resets the
        // names to those given at the start, so names sent with the completion are applied after
        // it.
        u = requireOpenUpload(caller.accountId, uploadId);
        if (nameEnc) {
            u.nameEnc = *nameEnc;
            u.nameTag = *nameTag;
        }
        requireLiveFolder(caller.accountId, u.parentId);
        std::optional<Node> existing;
        if (u.nodeId) {
            existing = loadNode(caller.accountId, *u.nodeId);
            if (!existing || !existing->live()) throw notFound("The file to replace is gone.");
            if (baseContentId && existing->contentId != *baseContentId) {
                throw ApiError(412, "base_changed",
                               "The file changed since this upload began.");
            }
        }
        int64_t replacedBytes = existing ? existing->encSize : 0;
        if (usedBytes(caller.accountId) - replacedBytes + encSize > quotaBytes(caller.accountId)) {
            throw quotaExceeded();
        }
        int64_t now = nowMillis();
        // The file being replaced is left out of the search, otherwise a new version under an
        // unchanged name would conflict with itself.
        if (auto sibling = liveSibling(caller.accountId, u.parentId, u.nameTag,
                                       existing ? existing->id : std::string())) {
            if (!u.replace) {
                throw ApiError(409, "conflict", "An item with that name already exists.")
                    .withExistingId(sibling->id);
            }
            // With replace set, a different item of the same name goes to the trash as a whole;
            // its content is not overwritten. Only the node named by nodeId gets a new version.
            trashSubtree(caller.accountId, *sibling, now);
        }
        Node n;
        if (existing) {
            // Starting from the stored node keeps its ID, creation time and whatever else isn't
            // set below.
            n = *existing;
            oldContent = n.contentId;
            n.version += 1;
        } else {
            n.id = makeId();
            n.type = "file";
            n.ctime = now;
        }
        n.parentId = u.parentId;
        n.nameEnc = u.nameEnc;
        n.nameTag = u.nameTag;
        n.size = u.size;
        n.encSize = encSize;
        n.pieceSize = u.pieceSize;
        n.contentId = u.contentId;
        n.wrappedKey = u.wrappedKey;
        n.mtime = u.mtime;
        n.seq = nextSeq(caller.accountId);
        saveNode(caller.accountId, n);
        db_.prepare("UPDATE uploads SET state='completed' WHERE id=?").bind(uploadId).run();
        forgetParts(uploadId);
        std::error_code ec;
        // Done before the commit: if the object can't be put in place, the exception leaves
        // without committing, and no node points at content that isn't there.
        fs::rename(tmp, objectPath(u.contentId), ec);
        if (ec) throw std::runtime_error("cannot store an object: " + ec.message());
        tx.commit();
        answer = nodeJson(n);
    }
    // After the commit no version needs the old object for this node. The comparison keeps the
    // object just stored from being deleted.
    if (oldContent && *oldContent != u.contentId) removeObjects({*oldContent});
    removeUploadFiles(uploadId);
    return answer;
}

// Refused while the parts are being joined, but not while parts are arriving: putPart checks the
// session again before storing and then finds it over. An expired upload may still be aborted.
void DevService::abortUpload(const Caller& caller, const std::string& uploadId) {
    {
        std::lock_guard<std::mutex> g(busyMutex_);
        if (completing_.count(uploadId)) throw busy();
    }
    {
        auto lock = db_.lock();
        auto s = db_.prepare("SELECT state FROM uploads WHERE id=? AND account_id=?");
        s.bind(uploadId).bind(caller.accountId);
        if (!s.step()) throw notFound("That upload doesn't exist.");
        std::string state = s.text(0);
        if (state == "completed" || state == "aborted") throw notFound("That upload is over.");
        db_.prepare("UPDATE uploads SET state='aborted' WHERE id=?").bind(uploadId).run();
        forgetParts(uploadId);
    }
    removeUploadFiles(uploadId);
}

// ---- content ------------------------------------------------------------------

ContentObject DevService::content(const Caller& caller, const std::string& contentId) {
    // Access goes through the caller's nodes: the content must belong to one that is not purged.
    // Items in the trash count too, since deleted_at isn't looked at.
    auto lock = db_.lock();
    auto s =
        db_.prepare("SELECT 1 FROM nodes WHERE account_id=? AND content_id=? AND purged=0 LIMIT 1");
    s.bind(caller.accountId).bind(contentId);
    if (!s.step()) throw notFound("That content doesn't exist.");
    // The object as stored, like storage hands it out: never a promise of
    // bytes the file no longer holds.
    std::error_code ec;
    auto size = fs::file_size(objectPath(contentId), ec);
    if (ec) throw notFound("That content doesn't exist.");
    return ContentObject{objectPath(contentId), static_cast<int64_t>(size)};
}

// ---- shares -------------------------------------------------------------------

nlohmann::json DevService::createShare(const Caller& caller, const JsonBody& body) {
    std::string nodeId = body.str("nodeId");
    auto expiresAt = body.optI64("expiresAt");
    int64_t now = nowMillis();
    // The present moment counts as expired, as it does in sharePage.
    if (expiresAt && *expiresAt <= now) throw badRequest("The link would already have expired.");
    auto lock = db_.lock();
    Node n = requireNode(caller.accountId, nodeId);
    if (!n.live()) throw notFound("That item is not in your drive.");
    if (n.isFolder()) throw badRequest("Folders can't be shared with a link.");
    std::string id = makeId();
    db_.prepare("INSERT INTO shares(id,account_id,node_id,created_at,expires_at) VALUES(?,?,?,?,?)")
        .bind(id)
        .bind(caller.accountId)
        .bind(nodeId)
        .bind(now)
        .bind(expiresAt)
        .run();
    // The ID is the last piece of the public address, and baseURL_ must end in a slash for the two
    // to join properly. expiresAt is added only when the link has an end.
    nlohmann::json out = {
        {"id", id}, {"url", baseURL_ + "s/" + id}, {"nodeId", nodeId}, {"createdAt", now}};
    if (expiresAt) out["expiresAt"] = *expiresAt;
    out["downloads"] = 0;
    return out;
}

// Lists links that were not revoked and whose node is not purged. Expired links and links to files
// in the trash stay in the list, so they can still be seen and revoked. The rowid settles the
// order of links made in the same millisecond.
nlohmann::json DevService::shares(const Caller& caller) {
    auto lock = db_.lock();
    auto s = db_.prepare(
        "SELECT s.id,s.node_id,s.created_at,s.expires_at,s.downloads FROM shares s "
        "JOIN nodes n ON n.account_id=s.account_id AND n.id=s.node_id "
        "WHERE s.account_id=? AND s.revoked_at IS NULL AND n.purged=0 "
        "ORDER BY s.created_at, s.rowid");
    s.bind(caller.accountId);
    nlohmann::json list = nlohmann::json::array();
    while (s.step()) {
        nlohmann::json j = {{"id", s.text(0)},
                            {"url", baseURL_ + "s/" + s.text(0)},
                            {"nodeId", s.text(1)},
                            {"createdAt", s.integer(2)}};
        if (auto e = s.optInteger(3)) j["expiresAt"] = *e;
        j["downloads"] = s.integer(4);
        list.push_back(std::move(j));
    }
    return {{"shares", list}};
}

void DevService::revokeShare(const Caller& caller, const std::string& shareId) {
    auto lock = db_.lock();
    // The LEFT JOIN keeps a link whose node row is missing, so the answer is that it is already
    // off and not that it doesn't exist.
    auto s = db_.prepare(
        "SELECT s.revoked_at,n.purged FROM shares s LEFT JOIN nodes n "
        "ON n.account_id=s.account_id AND n.id=s.node_id WHERE s.id=? AND s.account_id=?");
    s.bind(shareId).bind(caller.accountId);
    if (!s.step()) throw notFound("That link doesn't exist.");
    // The node column is tested for NULL before its value is read. Expiry plays no part: an
    // expired link can still be revoked.
    if (!s.isNull(0) || s.isNull(1) || s.integer(1) != 0) throw gone("That link is already off.");
    db_.prepare("UPDATE shares SET revoked_at=? WHERE id=?").bind(nowMillis()).bind(shareId).run();
}

// Takes no caller: knowing the ID is enough to see this page. It is a fixed text that tells
// nothing about the file or its owner.
std::string DevService::sharePage(const std::string& shareId) {
    auto lock = db_.lock();
    auto s = db_.prepare(
        "SELECT s.revoked_at,s.expires_at,n.purged,n.deleted_at FROM shares s LEFT JOIN nodes n "
        "ON n.account_id=s.account_id AND n.id=s.node_id WHERE s.id=?");
    s.bind(shareId);
    if (!s.step()) throw notFound("That link doesn't exist.");
    // Over means revoked, expired, or pointing to a file that is missing, purged or in the trash.
    // Nothing is written here, so a link whose file gets its deleted_at cleared works again.
    bool over = !s.isNull(0) || (!s.isNull(1) && s.integer(1) <= nowMillis()) || s.isNull(2) ||
                s.integer(2) != 0 || !s.isNull(3);
    if (over) throw gone("That link is no longer active.");
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<title>Shared with Halcyra</title></head><body><h1>A file was shared with you</h1>"
           "<p>Open this link in Halcyra to download and decrypt it.</p></body></html>\n";
}

}  // namespace hcdev
