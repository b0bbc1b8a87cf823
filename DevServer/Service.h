#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Database.h"
#include "JsonBody.h"
#include "Options.h"

namespace hcdev {

// Who made a request: the account and device behind its bearer token.
struct Caller {
    std::string accountId;
    std::string deviceId;
};

// One node of an account's tree as the service stores it.
struct Node {
    std::string id;
    std::optional<std::string> parentId;
    std::string type;
    std::string nameEnc;
    std::string nameTag;
    int64_t size = 0;
    int64_t encSize = 0;
    int64_t pieceSize = 0;
    std::optional<std::string> contentId;
    std::optional<std::string> wrappedKey;
    int64_t version = 1;
    int64_t mtime = 0;
    int64_t ctime = 0;
    std::optional<int64_t> deletedAt;
    bool purged = false;
    int64_t seq = 0;

    bool isFolder() const { return type == "folder"; }
    bool live() const { return !purged && !deletedAt; }
};

// A stored content object, ready to be read.
struct ContentObject {
    std::filesystem::path path;
    int64_t size = 0;
};

// Receives the request body in chunks; answers false to stop reading.
using BodyChunk = std::function<bool(const char*, std::size_t)>;
// Feeds the whole body to the receiver; false when the body could not be read.
using BodyReader = std::function<bool(const BodyChunk&)>;

// The signature items of a storage URL's query, as they came (any may be missing).
struct SignedQuery {
    std::optional<std::string> size;
    std::optional<std::string> expires;
    std::optional<std::string> sig;
};

// What a sender says about one sealed item, as it came (any may be missing).
struct InboundItem {
    std::optional<std::string> size;
    std::optional<std::string> sealedKey;
    std::optional<std::string> sealedName;
    std::optional<std::string> ephemeralPublicKey;
};

// Everything the service knows and does, independent of HTTP. Every operation
// either answers or throws ApiError; the state lives in SQLite under the data
// folder and object bytes in files named by ids the service made.
class DevService {
  public:
    DevService(Options options, std::string baseURL);

    const Options& options() const { return options_; }
    const std::string& baseURL() const { return baseURL_; }

    // Sign-in and account.
    nlohmann::json startLink(const JsonBody& body);
    nlohmann::json linkStatus(const std::string& session);
    // The sign-in page of a link session; throws 404/410 when the link can't be used.
    std::string signInPage(const std::string& session);
    nlohmann::json authStart(const JsonBody& body);
    nlohmann::json authVerify(const JsonBody& body);
    Caller authenticate(const std::string& authorization);
    void signOut(const Caller& caller);
    nlohmann::json me(const Caller& caller);
    nlohmann::json devices(const Caller& caller);
    void removeDevice(const Caller& caller, const std::string& deviceId);
    nlohmann::json keys(const Caller& caller);
    nlohmann::json putKeys(const Caller& caller, const JsonBody& body);

    // Tree and change feed.
    nlohmann::json changes(const Caller& caller, const std::optional<std::string>& since,
                           const std::optional<std::string>& limit);
    nlohmann::json createFolder(const Caller& caller, const JsonBody& body);
    nlohmann::json updateNode(const Caller& caller, const std::string& id, const JsonBody& body);
    nlohmann::json trashNode(const Caller& caller, const std::string& id);
    void purgeNode(const Caller& caller, const std::string& id);
    nlohmann::json restoreNode(const Caller& caller, const std::string& id, const JsonBody& body);
    nlohmann::json trash(const Caller& caller);

    // Uploads through the service.
    nlohmann::json startUpload(const Caller& caller, const JsonBody& body);
    nlohmann::json uploadStatus(const Caller& caller, const std::string& uploadId);
    nlohmann::json putPart(const Caller& caller, const std::string& uploadId,
                           const std::string& partNumber, std::optional<int64_t> contentLength,
                           const BodyReader& read);
    nlohmann::json completeUpload(const Caller& caller, const std::string& uploadId,
                                  const JsonBody& body);
    void abortUpload(const Caller& caller, const std::string& uploadId);

    // Direct storage transfers through signed URLs.
    nlohmann::json partURLs(const Caller& caller, const std::string& uploadId,
                            const JsonBody& body);
    nlohmann::json recordParts(const Caller& caller, const std::string& uploadId,
                               const JsonBody& body);
    nlohmann::json contentURL(const Caller& caller, const std::string& contentId);
    // Storage side: no bearer token, the URL's own signature and expiry decide.
    // storePart answers the stored part's entity tag, unquoted.
    std::string storePart(const std::string& uploadId, const std::string& partNumber,
                          const SignedQuery& query, std::optional<int64_t> contentLength,
                          const BodyReader& read);
    ContentObject storedObject(const std::string& contentId, const SignedQuery& query);

    // File requests: the owner's side.
    nlohmann::json createRequest(const Caller& caller, const JsonBody& body);
    nlohmann::json requests(const Caller& caller);
    void revokeRequest(const Caller& caller, const std::string& requestId);
    nlohmann::json requestItems(const Caller& caller);
    void discardRequestItem(const Caller& caller, const std::string& itemId);
    nlohmann::json adoptRequestItem(const Caller& caller, const std::string& itemId,
                                    const JsonBody& body);
    // The sending side, public: anyone holding a live request's link. Both
    // answer 404 for an unknown request and 410 for a revoked or expired one.
    nlohmann::json inboundInfo(const std::string& requestId);
    nlohmann::json receiveItem(const std::string& requestId, const InboundItem& item,
                               std::optional<int64_t> contentLength, const BodyReader& read);
    std::string requestPage(const std::string& requestId);

    // Content and shares.
    ContentObject content(const Caller& caller, const std::string& contentId);
    nlohmann::json createShare(const Caller& caller, const JsonBody& body);
    nlohmann::json shares(const Caller& caller);
    void revokeShare(const Caller& caller, const std::string& shareId);
    // The public page of a share link; throws 404/410 when it can't be used.
    std::string sharePage(const std::string& shareId);

  private:
    // An open upload session as stored.
    struct Upload {
        std::string id;
        std::string contentId;
        std::optional<std::string> nodeId;
        std::string parentId;
        std::string nameEnc;
        std::string nameTag;
        int64_t size = 0;
        int64_t pieceSize = 0;
        std::string wrappedKey;
        int64_t mtime = 0;
        bool replace = false;
    };

    // Marks a part of an upload as being written for its lifetime; throws 409
    // "busy" while the upload is being completed.
    class PartInFlight {
      public:
        PartInFlight(DevService& service, std::string uploadId);
        ~PartInFlight();
        PartInFlight(const PartInFlight&) = delete;
        PartInFlight& operator=(const PartInFlight&) = delete;

      private:
        DevService& service_;
        std::string uploadId_;
    };

    // Accounts and sessions (callers hold the database lock).
    std::string findOrCreateAccount(const std::string& email, int64_t now);
    nlohmann::json accountJson(const std::string& accountId);
    nlohmann::json deviceJson(const std::string& deviceId, bool current);
    std::pair<std::string, std::string> newDevice(const std::string& accountId,
                                                  const std::string& name,
                                                  const std::string& platform, int64_t now);
    int64_t usedBytes(const std::string& accountId);
    int64_t quotaBytes(const std::string& accountId);

    // Nodes (callers hold the database lock).
    std::optional<Node> loadNode(const std::string& accountId, const std::string& id);
    Node requireNode(const std::string& accountId, const std::string& id);
    Node requireLiveFolder(const std::string& accountId, const std::string& id);
    std::optional<Node> liveSibling(const std::string& accountId, const std::string& parentId,
                                    const std::string& nameTag, const std::string& except);
    std::vector<Node> children(const std::string& accountId, const std::string& parentId);
    int64_t nextSeq(const std::string& accountId);
    void saveNode(const std::string& accountId, const Node& node);
    void trashSubtree(const std::string& accountId, Node top, int64_t now);
    // Answers the content ids whose objects are no longer needed.
    std::vector<std::string> purgeSubtree(const std::string& accountId, Node top, int64_t now);
    bool isInside(const std::string& accountId, const std::string& folderId,
                  const std::string& ancestorId);

    // One recorded part, where its bytes lie.
    struct StoredPart {
        int64_t n = 0;
        int64_t size = 0;
        std::filesystem::path path;
    };

    // Uploads (callers hold the database lock).
    Upload requireOpenUpload(const std::string& accountId, const std::string& uploadId);
    // The recorded parts in order, each with its file: parts sent through the
    // service, and parts stored directly whose reported entity tag matches what
    // storage holds; any other reported part answers the "assemble_failed" reason.
    std::vector<StoredPart> partsToAssemble(const std::string& uploadId);
    void forgetParts(const std::string& uploadId);
    std::filesystem::path directPartPath(const std::string& uploadId, int64_t n) const;
    void sweepExpiredUploads(int64_t now);
    void removeUploadFiles(const std::string& uploadId);

    // File requests (callers hold the database lock).
    nlohmann::json requestJson(const Statement& row);
    // The owner and folder of a request that still takes files.
    std::pair<std::string, std::string> requireOpenRequest(const std::string& requestId,
                                                           int64_t now);

    std::filesystem::path objectPath(const std::string& contentId) const;
    std::filesystem::path uploadDir(const std::string& uploadId) const;
    void removeObjects(const std::vector<std::string>& contentIds);
    std::string codeMac(const std::string& challengeId, const std::string& code) const;

    // Signed storage URLs (ServiceDirect.cpp).
    std::string storageSignature(const std::string& method, const std::string& object,
                                 const std::optional<int64_t>& size, int64_t expires) const;
    // Throws 403 unless the query carries a live signature of this method and object;
    // answers the signed size, when the URL has one.
    std::optional<int64_t> checkSignature(const std::string& method, const std::string& object,
                                          const SignedQuery& query, bool withSize) const;
    void requireDirect() const;

    Options options_;
    std::string baseURL_;
    std::string serverKey_;
    // Signs storage URLs; kept apart from serverKey_ so that it can be given from outside.
    std::string storageKey_;
    Database db_;

    // Parts being written and uploads being completed, so that the two never overlap.
    std::mutex busyMutex_;
    std::map<std::string, int> partsInFlight_;
    std::set<std::string> completing_;
};

nlohmann::json nodeJson(const Node& n);

// Input checks shared by the endpoints; each throws a 400 naming the member.
// A sealed name, tag or key: base64url text of bounded length.
std::string checkSealed(const std::string& value, const char* member);
// An id a client chooses for a new folder.
std::string checkClientId(const std::string& id);
// A decimal integer (query items, path numbers); nullopt for anything else.
std::optional<int64_t> parseDecimal(const std::string& text);

}  // namespace hcdev
