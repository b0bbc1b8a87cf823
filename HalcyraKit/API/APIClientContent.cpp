// Upload sessions, content reads and share links.

#include "API/APIClient.h"

namespace hc {

namespace {

using J = nlohmann::json;

// Envelope for an answer that wraps its array in an object, {"shares": [...]}, so that jsonAt can
// decode it like a record and shares() can hand out the bare list.
struct ShareList {
    std::vector<ShareRecord> shares;
};

// One malformed record fails the whole list; the DecodingError then carries the path of the bad
// element, such as "shares[2]" followed by the member at fault.
void from_json(const J& j, ShareList& v) {
    strict::requireObject(j);
    v.shares = strict::requireArray<ShareRecord>(j, "shares");
}

}  // namespace

// Stands in hc itself, not in the unnamed namespace, because argument-dependent lookup for a type
// nested in APIClient searches hc and ignores names that are only visible through an unnamed
// namespace.
void from_json(const J& j, APIClient::PartURL& v) {
    strict::requireObject(j);
    v.n = strict::requireInt64(j, "n");
    v.url = strict::requireString(j, "url");
    v.size = strict::requireInt64(j, "size");
}

// All or nothing: if the second entry lacks its size, the error names "urls[1].size" and no
// partial list reaches the caller.
void from_json(const J& j, APIClient::PartURLs& v) {
    strict::requireObject(j);
    v.urls = strict::requireArray<APIClient::PartURL>(j, "urls");
    v.expiresAt = strict::requireInt64(j, "expiresAt");
}

void from_json(const J& j, APIClient::ContentURL& v) {
    strict::requireObject(j);
    v.url = strict::requireString(j, "url");
    v.expiresAt = strict::requireInt64(j, "expiresAt");
    // Missing and null both read as nullopt, but a value of another type, a string for instance,
    // still throws.
    v.encSize = strict::optionalInt64(j, "encSize");
}

// ---- upload sessions ------------------------------------------------------------

UploadSession APIClient::startUpload(const std::optional<std::string>& nodeId,
                                     const std::string& parentId, const std::string& nameEnc,
                                     const std::string& nameTag, int64_t size,
                                     const std::string& wrappedKey, int64_t mtime,
                                     bool replace) const {
    AnyCodable::Map body{{"parentId", AnyCodable::s(parentId)},
                         {"nameEnc", AnyCodable::s(nameEnc)},
                         {"nameTag", AnyCodable::s(nameTag)},
                         {"size", AnyCodable::i(size)},
                         {"pieceSize", AnyCodable::i(HCCrypto::pieceSize)},
                         {"wrappedKey", AnyCodable::s(wrappedKey)},
                         {"mtime", AnyCodable::i(mtime)}};
    // Without a nodeId the member is left out of the body, not written as null.
    putIf(body, "nodeId", nodeId);
    // Sent only when true, so a false flag looks to the server like no flag at all.
    if (replace) body["replace"] = AnyCodable::b(true);
    return jsonAt<UploadSession>("POST", {"v1", "uploads"}, {}, AnyEncodable(body));
}

UploadSession APIClient::uploadStatus(const std::string& uploadId) const {
    return jsonAt<UploadSession>("GET", {"v1", "uploads", idSegment(uploadId)});
}

// The request holds only a view of data, so the buffer must stay alive and unchanged until the
// transfer has ended. uploadPart meets this by sending the request before it returns.
APIClient::Request APIClient::uploadPartRequest(const std::string& uploadId, int64_t n,
                                                std::span<const std::uint8_t> data) const {
    Request request = partRequest(uploadId, n, data.size());
    // The part is sent from the caller's buffer, which outlives the request.
    request.borrowedBody = data;
    return request;
}

APIClient::Request APIClient::uploadPartRequest(const std::string& uploadId, int64_t n,
                                                HTTPBodySource body) const {
    // body.size has to be read here, before the next line moves body into the request.
    Request request = partRequest(uploadId, n, body.size);
    request.bodySource = std::move(body);
    return request;
}

// Common base of both uploadPartRequest overloads. It sets address, headers and timeout but
// attaches no body, so size must equal the byte count of the body the caller adds afterwards: it
// goes out as Content-Length.
APIClient::Request APIClient::partRequest(const std::string& uploadId, int64_t n,
                                          std::uint64_t size) const {
    Request request = makeRequestAt(
        "PUT", {"v1", "uploads", idSegment(uploadId), "parts", std::to_string(n)}, {}, std::nullopt,
        std::nullopt,
        {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(size)}});
    request.timeout = partUploadTimeout;
    return request;
}

UploadPart APIClient::uploadPart(const std::string& uploadId, int64_t n,
                                 std::span<const std::uint8_t> data) const {
    // Sends a request that is already built, hence send and decodeAnswer in place of jsonAt, which
    // takes method and path.
    return decodeAnswer<UploadPart>(send(uploadPartRequest(uploadId, n, data)));
}

APIClient::PartURLs APIClient::partURLs(const std::string& uploadId,
                                        const std::vector<int64_t>& parts) const {
    // Built as nlohmann::json because AnyCodable holds only scalars and could not carry the array
    // of part numbers.
    nlohmann::json body = nlohmann::json::object();
    body["parts"] = parts;
    return jsonAt<PartURLs>("POST", {"v1", "uploads", idSegment(uploadId), "part-urls"}, {},
                            AnyEncodable(body));
}

void APIClient::recordParts(const std::string& uploadId,
                            const std::vector<UploadPart>& parts) const {
    // Starting from array() makes an empty parts list go out as [], where a default-constructed
    // value would be written as null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& part : parts) list.push_back(part);
    nlohmann::json body = nlohmann::json::object();
    body["parts"] = std::move(list);
    jsonAt<Empty>("POST", {"v1", "uploads", idSegment(uploadId), "parts"}, {}, AnyEncodable(body));
}

RemoteNode APIClient::completeUpload(const std::string& uploadId,
                                     const std::optional<std::string>& nameEnc,
                                     const std::optional<std::string>& nameTag,
                                     const std::optional<std::string>& baseContentId) const {
    // The optional members are sent only when given; with none of them the body is an empty
    // object.
    AnyCodable::Map body;
    putIf(body, "nameEnc", nameEnc);
    putIf(body, "nameTag", nameTag);
    putIf(body, "baseContentId", baseContentId);
    return jsonAt<RemoteNode>("POST", {"v1", "uploads", idSegment(uploadId), "complete"}, {},
                              AnyEncodable(body));
}

void APIClient::abortUpload(const std::string& uploadId) const {
    jsonAt<Empty>("DELETE", {"v1", "uploads", idSegment(uploadId)});
}

// ---- content ------------------------------------------------------------------

APIClient::ContentURL APIClient::contentURL(const std::string& contentId) const {
    return jsonAt<ContentURL>("GET", {"v1", "content", idSegment(contentId), "url"});
}

// Builds the request without sending it, for content() or a caller that runs the transfer itself.
// Without a range it asks for the whole content and sets no body limit here.
APIClient::Request APIClient::contentRequest(
    const std::string& contentId, const std::optional<HCCrypto::ByteRange>& range) const {
    Headers headers;
    if (range) {
        // Both ends are inclusive, as in HTTP: lo 100 and hi 199 give "bytes=100-199", which is
        // 100 bytes.
        headers["Range"] = "bytes=" + std::to_string(range->lo) + "-" + std::to_string(range->hi);
    }
    Request request = makeRequestAt("GET", {"v1", "content", idSegment(contentId)}, {},
                                    std::nullopt, std::nullopt, headers);
    request.timeout = contentTimeout;
    if (range) {
        // One byte beyond the range shows a too-long answer; the rest is never read.
        const int64_t length = range->hi >= range->lo ? range->hi - range->lo + 1 : 0;
        // For 100-199 the length is 100 and the limit 101, so an answer of exactly 100 bytes stays
        // below the limit and a longer one reaches it.
        request.maxBodyBytes = static_cast<std::size_t>(length) + 1;
    }
    return request;
}

// Returns the whole body in memory. storedLength may be null; otherwise it receives the total from
// Content-Range, or nullopt when that header is absent or unusable. If send throws, it keeps its
// old value.
Bytes APIClient::content(const std::string& contentId,
                         const std::optional<HCCrypto::ByteRange>& range,
                         std::optional<int64_t>* storedLength) const {
    Response answer = send(contentRequest(contentId, range));
    if (storedLength) *storedLength = contentRangeTotal(answer.response.headers);
    return std::move(answer.data);
}

std::optional<int64_t> contentRangeTotal(const HTTPHeaders& headers) {
    const std::optional<std::string> value = headers.get("Content-Range");
    if (!value) return std::nullopt;
    const std::size_t slash = value->rfind('/');
    // rfind with position 0 can match only at the start, so this is a prefix test; it is
    // case-sensitive.
    if (value->rfind("bytes ", 0) != 0 || slash == std::string::npos) return std::nullopt;
    const std::string digits = value->substr(slash + 1);
    // Eighteen digits reach at most 999999999999999999, which is below the int64_t maximum, so the
    // loop below cannot overflow. Longer numbers are refused, even those that would still fit.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t total = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        total = total * 10 + (c - '0');
    }
    return total;
}

// ---- share links ----------------------------------------------------------------

ShareRecord APIClient::createShare(const std::string& nodeId,
                                   const std::optional<int64_t>& expiresAt) const {
    AnyCodable::Map body{{"nodeId", AnyCodable::s(nodeId)}};
    // Without an expiry the member is omitted; an expiry of 0 is still sent, since only presence
    // is tested.
    if (expiresAt) body["expiresAt"] = AnyCodable::i(*expiresAt);
    return jsonAt<ShareRecord>("POST", {"v1", "shares"}, {}, AnyEncodable(body));
}

std::vector<ShareRecord> APIClient::shares() const {
    return jsonAt<ShareList>("GET", {"v1", "shares"}).shares;
}

void APIClient::revokeShare(const std::string& shareId) const {
    jsonAt<Empty>("DELETE", {"v1", "shares", idSegment(shareId)});
}

}  // namespace hc
