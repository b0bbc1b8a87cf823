// Direct transfers: signed storage URLs for upload parts and content, the
// storage side that serves them, and the reports of directly stored parts.
#include <algorithm>

#include "ApiError.h"
#include "PartFiles.h"
#include "Pieces.h"
#include "Service.h"
#include "Util.h"

namespace hcdev {

namespace fs = std::filesystem;

namespace {

// The most part numbers one request may name.
constexpr std::size_t kMaxPartsPerCall = kMaxParts;

// Used for every refusal of a storage URL, where the signature decides and there is no bearer
// token.
ApiError forbidden(const std::string& message) {
    return ApiError(403, "forbidden", message);
}

// Names the part, so the client can tell which one to send again. The reason is set as well as the
// code.
ApiError assembleFailed(int64_t n) {
    return ApiError(400, "assemble_failed",
                    "Part " + std::to_string(n) + " isn't in storage as reported.")
        .withReason("assemble_failed");
}

// The entity tag without a weak marker or quotes, as it is compared.
std::string bareTag(std::string tag) {
    // W/"abc" and "abc" both come out as abc, so a tag reported with its HTTP quoting equals the
    // bare one storePart records.
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
    // The length test keeps a lone quote character from being taken for a pair, which would make
    // size() - 2 wrap around.
    if (tag.size() > 1 && tag.front() == '"' && tag.back() == '"') {
        tag = tag.substr(1, tag.size() - 2);
    }
    return tag;
}

// This name is both the signed object and the URL path after "storage/", so the signing and
// checking sides must build it the same way.
std::string partObject(const std::string& uploadId, int64_t n) {
    return "parts/" + uploadId + "/" + std::to_string(n);
}

std::string contentObject(const std::string& contentId) {
    return "objects/" + contentId;
}

// Reads a list of part numbers within 1...count.
std::vector<int64_t> partNumbers(const nlohmann::json& list, int64_t count) {
    // Checked first, which also bounds the repeated linear search for duplicates below.
    if (list.size() > kMaxPartsPerCall) throw badRequest("Too many parts in one request.");
    std::vector<int64_t> out;
    for (const auto& v : list) {
        auto n = asInt64(v);
        if (!n) throw badRequest("The member \"parts\" must hold part numbers.");
        if (*n < 1 || *n > count) {
            throw badRequest("This upload has no part " + std::to_string(*n) + ".");
        }
        // Repeated numbers are dropped and the order of first mention is kept: [3, 1, 3] gives [3,
        // 1].
        if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
    }
    return out;
}

}  // namespace

void DevService::requireDirect() const {
    if (options_.noDirect) {
        throw ApiError(501, "not_implemented", "Direct storage transfers are not available.");
    }
}

// Computes the signature for both sides: partURLs and contentURL put it in a URL, and
// checkSignature recomputes it from the request. Changing the text or its order invalidates URLs
// already handed out.
std::string DevService::storageSignature(const std::string& method, const std::string& object,
                                         const std::optional<int64_t>& size,
                                         int64_t expires) const {
    // Line breaks keep the fields apart. A PUT of parts/u1/3 with size 100 and expiry 5000 signs
    // the four lines PUT, parts/u1/3, 100 and 5000. A GET has no size, so its third line stays
    // empty.
    std::string text = method + "\n" + object + "\n" + (size ? std::to_string(*size) : "") + "\n" +
                       std::to_string(expires);
    return base64url(hmacSha256(storageKey_, text));
}

// Rebuilds the signature from the method and object the caller expects plus the size and expiry in
// the query, so changing any of them makes the comparison fail. The method is signed too, so a URL
// for reading can't be used to store.
std::optional<int64_t> DevService::checkSignature(const std::string& method,
                                                  const std::string& object,
                                                  const SignedQuery& query, bool withSize) const {
    if (!query.expires || !query.sig || (withSize && !query.size)) {
        throw forbidden("This storage address carries no valid signature.");
    }
    auto expires = parseDecimal(*query.expires);
    std::optional<int64_t> size;
    if (withSize) {
        size = parseDecimal(*query.size);
        if (!size || *size < 0) throw forbidden("This storage address carries no valid signature.");
    }
    if (!expires ||
        !constantTimeEqual(*query.sig, storageSignature(method, object, size, *expires))) {
        throw forbidden("This storage address carries no valid signature.");
    }
    // Tested only after the signature matched, since until then the expiry is just a number from
    // the query. Only a genuine URL is therefore told that it has expired.
    if (*expires <= nowMillis()) throw forbidden("This storage address has expired.");
    return size;
}

// The prefix keeps directly stored parts apart from those sent through the service, which lie in
// the same folder under the bare part number.
fs::path DevService::directPartPath(const std::string& uploadId, int64_t n) const {
    return uploadDir(uploadId) / ("direct-" + std::to_string(n));
}

// Clears both the client's reports and storage's own records, so no old entity tag is left to
// match a later report. The files aren't touched here.
void DevService::forgetParts(const std::string& uploadId) {
    db_.prepare("DELETE FROM upload_parts WHERE upload_id=?").bind(uploadId).run();
    db_.prepare("DELETE FROM storage_parts WHERE upload_id=?").bind(uploadId).run();
}

std::vector<DevService::StoredPart> DevService::partsToAssemble(const std::string& uploadId) {
    // upload_parts holds what was recorded for the upload, storage_parts what storePart really
    // received. The left join keeps a reported part that storage never got; its storage columns
    // are then null and it fails below instead of silently dropping out.
    auto s = db_.prepare(
        "SELECT p.n,p.size,p.etag,p.direct,t.size,t.etag FROM upload_parts p "
        "LEFT JOIN storage_parts t ON t.upload_id=p.upload_id AND t.n=p.n "
        "WHERE p.upload_id=? ORDER BY p.n");
    s.bind(uploadId);
    std::vector<StoredPart> out;
    while (s.step()) {
        StoredPart part;
        part.n = s.integer(0);
        // Parts sent through the service have no storage record to compare, so their own size and
        // file name are used.
        if (s.integer(3) == 0) {
            part.size = s.integer(1);
            part.path = uploadDir(uploadId) / std::to_string(part.n);
        } else {
            // Storage must hold the part under the entity tag the client reported.
            if (s.isNull(4) || s.text(5) != s.text(2)) throw assembleFailed(part.n);
            // The size comes from storage's record rather than from the client's report.
            part.size = s.integer(4);
            part.path = directPartPath(uploadId, part.n);
            // The error_code overload answers false instead of throwing, so a part whose file
            // can't be checked also ends as assemble_failed.
            std::error_code ec;
            if (!fs::exists(part.path, ec)) throw assembleFailed(part.n);
        }
        out.push_back(std::move(part));
    }
    return out;
}

// Signs one PUT address for each requested part of an open upload. Nothing is stored: the URL
// itself carries all that storePart needs to check it.
nlohmann::json DevService::partURLs(const Caller& caller, const std::string& uploadId,
                                    const JsonBody& body) {
    requireDirect();
    const auto& list = body.array("parts");
    auto lock = db_.lock();
    Upload u = requireOpenUpload(caller.accountId, uploadId);
    auto numbers = partNumbers(list, partCount(u.size));
    // Computed once, so all the URLs of one answer run out together and a single expiresAt covers
    // them.
    int64_t expires = nowMillis() + options_.urlTtlMs;
    nlohmann::json urls = nlohmann::json::array();
    for (int64_t n : numbers) {
        // The size is signed into the URL, which lets storePart enforce it without working it out
        // again.
        int64_t size = expectedPartSize(u.size, n);
        std::string sig = storageSignature("PUT", partObject(uploadId, n), size, expires);
        urls.push_back({{"n", n},
                        {"url", baseURL_ + "storage/" + partObject(uploadId, n) +
                                    "?size=" + std::to_string(size) +
                                    "&expires=" + std::to_string(expires) + "&sig=" + sig},
                        {"size", size}});
    }
    return {{"urls", urls}, {"expiresAt", expires}};
}

// Takes the client's word for which parts it stored directly and under which tags. Storage isn't
// consulted here; partsToAssemble compares the tags later. All items share one transaction, so one
// bad item leaves none of the list recorded.
nlohmann::json DevService::recordParts(const Caller& caller, const std::string& uploadId,
                                       const JsonBody& body) {
    requireDirect();
    const auto& list = body.array("parts");
    if (list.size() > kMaxPartsPerCall) throw badRequest("Too many parts in one request.");
    auto lock = db_.lock();
    Transaction tx(db_);
    Upload u = requireOpenUpload(caller.accountId, uploadId);
    int64_t count = partCount(u.size);
    nlohmann::json recorded = nlohmann::json::array();
    for (const auto& item : list) {
        if (!item.is_object()) throw badRequest("Each reported part must be an object.");
        // Parsing each item again as a JsonBody gives its members the same type checks as a
        // request body.
        auto part = JsonBody::parse(item.dump());
        int64_t n = part.i64("n");
        std::string etag = bareTag(part.str("etag"));
        auto size = part.optI64("size");
        if (n < 1 || n > count) {
            throw badRequest("This upload has no part " + std::to_string(n) + ".");
        }
        if (etag.empty() || etag.size() > 256) {
            throw badRequest("The member \"etag\" must be an entity tag.");
        }
        int64_t expected = expectedPartSize(u.size, n);
        // The size is optional, but a given one must match. The expected size is what gets
        // recorded either way.
        if (size && *size != expected) {
            throw sizeMismatch("Part " + std::to_string(n) + " must be " +
                               std::to_string(expected) + " bytes.");
        }
        // The last 1 marks the part as direct, which sends partsToAssemble to the storage record.
        // A later report for the same part replaces the earlier one.
        db_.prepare(
               "INSERT OR REPLACE INTO upload_parts(upload_id,n,size,etag,direct) "
               "VALUES(?,?,?,?,1)")
            .bind(uploadId)
            .bind(n)
            .bind(expected)
            .bind(etag)
            .run();
        recorded.push_back({{"n", n}, {"etag", etag}, {"size", expected}});
    }
    tx.commit();
    return {{"parts", recorded}};
}

nlohmann::json DevService::contentURL(const Caller& caller, const std::string& contentId) {
    requireDirect();
    // Asked on behalf of the caller before anything is signed; if it throws, no URL is made.
    // storedObject later has only the signature to go by.
    ContentObject obj = content(caller, contentId);
    int64_t expires = nowMillis() + options_.urlTtlMs;
    std::string object = contentObject(contentId);
    std::string sig = storageSignature("GET", object, std::nullopt, expires);
    return {{"url", baseURL_ + "storage/" + object + "?expires=" + std::to_string(expires) +
                        "&sig=" + sig},
            {"expiresAt", expires},
            {"encSize", obj.size}};
}

// Receives one part under a signed URL: it checks the signature, streams the body to a temporary
// file, then renames that file into place and records its tag. The database lock isn't held while
// the body arrives, so the upload's state is checked both before and after.
std::string DevService::storePart(const std::string& uploadId, const std::string& partNumber,
                                  const SignedQuery& query, std::optional<int64_t> contentLength,
                                  const BodyReader& read) {
    auto n = parseDecimal(partNumber);
    if (!n) throw forbidden("This storage address carries no valid signature.");
    // Only the signature says what may be stored here; the path's ids are ours
    // once it matches.
    int64_t size = *checkSignature("PUT", partObject(uploadId, *n), query, true);
    // Refuses a wrong declared length before any of the body is read. Without a declared length,
    // the count below decides.
    if (contentLength && *contentLength != size) {
        throw forbidden("This part must be " + std::to_string(size) + " bytes.");
    }
    {
        auto lock = db_.lock();
        auto s = db_.prepare("SELECT state,expires_at FROM uploads WHERE id=?");
        s.bind(uploadId);
        if (!s.step() || s.text(0) != "open" || s.integer(1) <= nowMillis()) {
            throw notFound("That upload is over.");
        }
    }
    // Lives until the method returns, so the upload can't be completed while this part is being
    // written or renamed.
    PartInFlight inFlight(*this, uploadId);
    fs::path dir = uploadDir(uploadId);
    // The random suffix gives two simultaneous sends of the same part separate files, so their
    // bytes never mix.
    PartWriter writer(dir / (".direct-" + std::to_string(*n) + "-" + hex(randomBytes(8))));
    if (!writer.ok()) throw notFound("That upload is over.");
    int64_t received = 0;
    bool writeFailed = false;
    bool complete = read([&](const char* data, std::size_t len) {
        received += static_cast<int64_t>(len);
        // Stops at the first chunk that goes over. With a size of 5 and chunks of 3 bytes, the
        // second brings the count to 6 and isn't written.
        if (received > size) return false;
        if (!writer.write(data, len)) {
            // Remembered separately because read answers only a bool, and a failed write is a
            // server error rather than a wrong size.
            writeFailed = true;
            return false;
        }
        return true;
    });
    if (writeFailed) throw std::runtime_error("cannot write a part file");
    // A short body can be read without error, so the byte count is checked as well.
    if (!complete || received != size) {
        throw forbidden("This part must be " + std::to_string(size) + " bytes.");
    }
    std::string etag = writer.finish();

    auto lock = db_.lock();
    // The upload may have been aborted or finished while the body came in; the part is then
    // refused instead of being put into place.
    auto s = db_.prepare("SELECT state FROM uploads WHERE id=?");
    s.bind(uploadId);
    if (!s.step() || s.text(0) != "open") throw notFound("That upload is over.");
    std::error_code ec;
    // Only a complete file ever gets the final name, and it replaces an earlier copy of the same
    // part. The lock is still held, so the file and the record below change together for others
    // who take it.
    fs::rename(writer.path(), directPartPath(uploadId, *n), ec);
    if (ec) throw std::runtime_error("cannot store a part file: " + ec.message());
    // Called only once the rename has succeeded, when the file belongs to the upload and no longer
    // to the writer.
    writer.keep();
    db_.prepare("INSERT OR REPLACE INTO storage_parts(upload_id,n,size,etag) VALUES(?,?,?,?)")
        .bind(uploadId)
        .bind(*n)
        .bind(received)
        .bind(etag)
        .run();
    return etag;
}

ContentObject DevService::storedObject(const std::string& contentId, const SignedQuery& query) {
    // Comes before any file access, so without a valid URL nobody learns whether the content
    // exists. The signed size isn't needed for reading.
    checkSignature("GET", contentObject(contentId), query, false);
    std::error_code ec;
    // This overload reports failure through ec instead of throwing, so a missing object becomes a
    // 404.
    auto size = fs::file_size(objectPath(contentId), ec);
    if (ec) throw notFound("That content doesn't exist.");
    return ContentObject{objectPath(contentId), static_cast<int64_t>(size)};
}

}  // namespace hcdev
