#pragma once

// The client of the service's REST interface ("v1/..." under a base URL).
//
// The core builds a request (makeRequest), sends it once (send) and, for the
// usual JSON call (json), encodes the body and decodes the answer strictly
// (API/JSONDecode.h). The endpoints are thin calls over it, grouped by area in
// APIClientAuth.cpp, APIClientTree.cpp and APIClientContent.cpp.
//
// Every call blocks its thread until the answer is in and honours the stop
// token current on that thread: a cancelled call throws
// TransportError(cancelled). Failures:
//  - status 400 and above: APIError built from the status and the error body;
//  - the six "can't reach the server" transport conditions (time-out
//    included): NetworkError::offline;
//  - every other transport failure: TransportError, unchanged;
//  - an answer that does not decode: DecodingError;
//  - a base address or an identifier that can't form a safe URL: AddressError,
//    before anything is sent.
// The client never retries, caches or logs, and is safe to use from many
// threads at once.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "API/APIError.h"
#include "API/JSONDecode.h"
#include "API/JSONValue.h"
#include "API/Records.h"
#include "Crypto/HCCrypto.h"
#include "Platform/HTTPSession.h"
#include "API/RequestRecords.h"
#include "Support/Base64URL.h"
#include "Support/Error.h"

namespace hc {

// A server address or an identifier that can't be made into a safe request.
// Thrown before anything is sent; never a transient failure.
class AddressError : public Error {
  public:
    enum class Reason {
        invalidAddress,     // the base address is no absolute http(s) URL
        insecureAddress,    // plain http to a server other than this computer
        invalidIdentifier,  // an identifier that is empty, "." or ".."
    };
    explicit AddressError(Reason reason);
    Reason reason() const { return reason_; }
    static const char* text(Reason reason);

  private:
    Reason reason_;
};

class APIClient {
  public:
    using Request = HTTPRequest;
    using Query = std::map<std::string, std::string>;
    using Headers = std::map<std::string, std::string>;

    // What send() answers: the body's bytes and the final HTTP answer.
    struct Response {
        Bytes data;
        HTTPResponse response;
    };

    // The answer type of calls whose answer is not read.
    struct Empty {};

    // The JSON object of an error answer; every member optional.
    struct ErrorBody {
        std::optional<std::string> error;
        std::optional<std::string> message;
        std::optional<std::string> existingId;
        std::optional<std::string> reason;

        // Absent as a whole when the bytes are empty, not JSON, not an object,
        // or one of the four members is neither a string nor null.
        static std::optional<ErrorBody> parse(std::span<const std::uint8_t> bytes);
    };

    // ---- answers of the sign-in, account and key calls ----
    struct LinkStart {
        std::string session;
        std::string url;
        int64_t expiresAt = 0;
    };
    struct LinkStatus {
        std::string status;
        std::optional<std::string> token;
        std::optional<Account> account;
        std::optional<Device> device;
        // "done" with token, account and device all present.
        bool isFinished() const { return status == "done" && token && account && device; }
    };
    struct AuthStart {
        std::string challengeId;
        std::optional<std::string> devCode;
    };
    struct AuthResult {
        std::string token;
        Account account;
        Device device;
    };
    struct Me {
        Account account;
        Device device;
    };

    // ---- answers of the tree calls ----
    // A record of a page that could not be read: its id ("" when it has
    // none that can be read) and the member at fault ("" when the record as
    // a whole is).
    struct SkippedRecord {
        std::string id;
        std::string member;
    };
    // One record that can't be read doesn't hold up the feed: it is left
    // out of `nodes` and listed in `skipped`, and the page still counts.
    struct Changes {
        std::vector<RemoteNode> nodes;
        int64_t cursor = 0;
        bool more = false;
        std::vector<SkippedRecord> skipped;
    };

    // ---- answers of the upload and content calls ----
    struct PartURL {
        int64_t n = 0;
        std::string url;
        int64_t size = 0;
    };
    struct PartURLs {
        std::vector<PartURL> urls;
        int64_t expiresAt = 0;
    };
    struct ContentURL {
        std::string url;
        int64_t expiresAt = 0;
        std::optional<int64_t> encSize;
    };

    // Time-outs (idle) of the requests this client builds.
    static constexpr std::chrono::milliseconds requestTimeout{60 * 1000};
    static constexpr std::chrono::milliseconds partUploadTimeout{600 * 1000};
    static constexpr std::chrono::milliseconds contentTimeout{300 * 1000};

    // Never fails: a base address that can't be used is reported by the first
    // request built. Without a session the client builds its own.
    explicit APIClient(std::string baseURL, std::optional<std::string> token = std::nullopt,
                       std::shared_ptr<HTTPSession> session = nullptr);
    static std::shared_ptr<APIClient> make(std::string baseURL,
                                           std::optional<std::string> token = std::nullopt,
                                           std::shared_ptr<HTTPSession> session = nullptr);

    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    const std::string& baseURL() const { return baseURL_; }
    std::optional<std::string> token() const;
    void setToken(std::optional<std::string> token);
    const std::shared_ptr<HTTPSession>& session() const { return session_; }

    // ---- core ----

    // One request under the base URL. `path` is split at "/" into segments and
    // characters that may not stand in a path are percent-encoded; the query's
    // pairs are written sorted by name. Carries "Authorization: Bearer <token>"
    // when the client holds a token. Throws AddressError for an unusable base.
    Request makeRequest(const std::string& method, const std::string& path, const Query& query = {},
                        std::optional<Bytes> body = std::nullopt,
                        std::optional<std::string> contentType = std::nullopt,
                        const Headers& headers = {}) const;

    // Sends once; answers below 400 are returned, the rest thrown (see above).
    Response send(const Request& request) const;

    // One JSON call: `body` (when given) is sent as compact JSON with
    // "Content-Type: application/json"; the answer is decoded as T. For
    // T = Empty the answer's bytes are not looked at.
    template <class T>
    T json(const std::string& method, const std::string& path, const Query& query = {},
           const std::optional<AnyEncodable>& body = std::nullopt) const {
        return decodeAnswer<T>(sendJSON(method, splitPath(path), query, body));
    }

    // ---- sign-in, account and keys ----
    LinkStart startLink(const std::string& deviceName, const std::string& platform) const;
    LinkStatus linkStatus(const std::string& session) const;
    AuthStart authStart(const std::string& email) const;
    AuthResult authVerify(const std::string& challengeId, const std::string& code,
                          const std::string& deviceName, const std::string& platform) const;
    Me me() const;
    void signOut() const;
    std::vector<Device> devices() const;
    void revokeDevice(const std::string& deviceId) const;
    // None when the service answers 404 (the account has no keys yet).
    std::optional<KeysRecord> keys() const;
    KeysRecord putKeys(const KeysRecord& record) const;

    // The platform name sent at sign-in.
    static constexpr const char* platformName = "Linux";

    // ---- tree and change feed ----
    Changes changes(int64_t since, int64_t limit) const;
    RemoteNode createFolder(const std::optional<std::string>& id, const std::string& parentId,
                            const std::string& nameEnc, const std::string& nameTag,
                            int64_t mtime) const;
    RemoteNode updateNode(const std::string& id,
                          const std::optional<std::string>& parentId = std::nullopt,
                          const std::optional<std::string>& nameEnc = std::nullopt,
                          const std::optional<std::string>& nameTag = std::nullopt,
                          const std::optional<int64_t>& mtime = std::nullopt,
                          bool replace = false) const;
    RemoteNode deleteNode(const std::string& id) const;
    void purgeNode(const std::string& id) const;
    RemoteNode restoreNode(const std::string& id,
                           const std::optional<std::string>& parentId = std::nullopt,
                           const std::optional<std::string>& nameEnc = std::nullopt,
                           const std::optional<std::string>& nameTag = std::nullopt) const;
    std::vector<RemoteNode> trash() const;

    // ---- uploads, content and share links ----
    UploadSession startUpload(const std::optional<std::string>& nodeId, const std::string& parentId,
                              const std::string& nameEnc, const std::string& nameTag, int64_t size,
                              const std::string& wrappedKey, int64_t mtime,
                              bool replace = false) const;
    UploadSession uploadStatus(const std::string& uploadId) const;
    UploadPart uploadPart(const std::string& uploadId, int64_t n,
                          std::span<const std::uint8_t> data) const;
    PartURLs partURLs(const std::string& uploadId, const std::vector<int64_t>& parts) const;
    void recordParts(const std::string& uploadId, const std::vector<UploadPart>& parts) const;
    // `baseContentId`, when given, is the content the replaced node must still
    // hold: the service refuses the completion with 412 "base_changed" when
    // another version came first.
    RemoteNode completeUpload(const std::string& uploadId,
                              const std::optional<std::string>& nameEnc = std::nullopt,
                              const std::optional<std::string>& nameTag = std::nullopt,
                              const std::optional<std::string>& baseContentId = std::nullopt) const;
    void abortUpload(const std::string& uploadId) const;
    ContentURL contentURL(const std::string& contentId) const;
    // The sealed content, or the closed byte range of it. At most the asked
    // length plus one byte is kept: a longer answer (a server that ignored the
    // range) is cut there, so the caller sees that it is too long without the
    // client holding the whole object.
    // `storedLength`, when given, receives the whole object's length as a
    // ranged answer states it (Content-Range), or nothing.
    Bytes content(const std::string& contentId,
                  const std::optional<HCCrypto::ByteRange>& range = std::nullopt,
                  std::optional<int64_t>* storedLength = nullptr) const;
    ShareRecord createShare(const std::string& nodeId,
                            const std::optional<int64_t>& expiresAt = std::nullopt) const;
    std::vector<ShareRecord> shares() const;
    void revokeShare(const std::string& shareId) const;

    // ---- file requests (APIClientRequests.cpp) ----
    // A request link into a folder; "title" goes along only when given (an
    // empty title is sent as an empty string).
    FileRequest createRequest(const std::string& folderId,
                              const std::optional<std::string>& title = std::nullopt) const;
    std::vector<FileRequest> requests() const;
    void revokeRequest(const std::string& requestId) const;
    // Received files waiting for adoption.
    std::vector<RequestItem> requestItems() const;
    // An item the service no longer has (404) counts as discarded.
    void discardRequestItem(const std::string& itemId) const;
    // Turns a received item into a file node of the owner's tree.
    RemoteNode adoptRequestItem(const std::string& itemId, const std::string& parentId,
                                const std::string& nameEnc, const std::string& nameTag,
                                const std::string& wrappedKey) const;
    // ---- end of file requests ----

    // The requests of the two raw calls, as they are sent. The part request
    // borrows `data`: it must outlive the request.
    Request uploadPartRequest(const std::string& uploadId, int64_t n,
                              std::span<const std::uint8_t> data) const;
    // The part request with a body made while it is sent.
    Request uploadPartRequest(const std::string& uploadId, int64_t n, HTTPBodySource body) const;
    Request contentRequest(const std::string& contentId,
                           const std::optional<HCCrypto::ByteRange>& range) const;

    // An identifier from the service as one path segment, percent-encoded.
    // Empty, "." and ".." throw AddressError(invalidIdentifier).
    static std::string idSegment(std::string_view id);

  private:
    // Path segments here are already percent-encoded.
    using Segments = std::vector<std::string>;

    static Segments splitPath(const std::string& path);
    Request makeRequestAt(const std::string& method, const Segments& segments, const Query& query,
                          std::optional<Bytes> body, std::optional<std::string> contentType,
                          const Headers& headers) const;
    Response sendJSON(const std::string& method, const Segments& segments, const Query& query,
                      const std::optional<AnyEncodable>& body) const;
    // The PUT of part n with its fields and time-out, without the body.
    Request partRequest(const std::string& uploadId, int64_t n, std::uint64_t size) const;

    template <class T>
    T jsonAt(const std::string& method, const Segments& segments, const Query& query = {},
             const std::optional<AnyEncodable>& body = std::nullopt) const {
        return decodeAnswer<T>(sendJSON(method, segments, query, body));
    }

    template <class T>
    static T decodeAnswer(const Response& response) {
        if constexpr (std::is_same_v<T, Empty>) {
            return Empty{};
        } else {
            const auto& d = response.data;
            return strict::decode<T>(
                std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
        }
    }

    std::string baseURL_;
    std::optional<std::string> origin_;      // scheme://host[:port] of a usable base
    std::string basePath_;                   // its path without the trailing "/"
    std::optional<AddressError> baseError_;  // why the base is not usable
    std::shared_ptr<HTTPSession> session_;
    mutable std::mutex tokenMutex_;
    std::optional<std::string> token_;
};

// Strict decoding of the answer records (members as the field names).
void from_json(const nlohmann::json& j, APIClient::LinkStart& v);
void from_json(const nlohmann::json& j, APIClient::LinkStatus& v);
void from_json(const nlohmann::json& j, APIClient::AuthStart& v);
void from_json(const nlohmann::json& j, APIClient::AuthResult& v);
void from_json(const nlohmann::json& j, APIClient::Me& v);
void from_json(const nlohmann::json& j, APIClient::Changes& v);
void from_json(const nlohmann::json& j, APIClient::PartURL& v);
void from_json(const nlohmann::json& j, APIClient::PartURLs& v);
void from_json(const nlohmann::json& j, APIClient::ContentURL& v);

// The complete length of the object from a ranged answer's
// "Content-Range: bytes a-b/N"; nothing when absent, unknown ("*") or not of
// that form.
std::optional<int64_t> contentRangeTotal(const HTTPHeaders& headers);

}  // namespace hc
