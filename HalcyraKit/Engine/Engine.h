#pragma once

// The sync engine: the one object through which a process reads and changes
// the remote drive. Each process builds its own engine from the stored
// session; front ends call its operations and never talk to the server about
// nodes directly.
// It is the streaming drive's DriveService (DriveService.h).
//
// Every operation blocks its thread (run it on a worker, see Support/Task.h)
// and honours the current task's cancellation through the REST client.
// Operations may run at the same time from several threads; only pulls of
// the change feed are ordered, per engine, by a first-come-first-served lock.
//
// The header is organised in sections, one per area of the engine: add new
// areas as sections of their own below the existing ones.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "API/APIClient.h"
#include "API/Records.h"
#include "Crypto/KeyRing.h"
#include "Engine/DriveService.h"
#include "Engine/EngineError.h"
#include "Engine/RateLimiter.h"
#include "Mirror/DriveMirror.h"
#include "Mirror/LocalNode.h"
#include "Platform/Log.h"
#include "Session/SessionStore.h"
#include "Support/AsyncLock.h"
#include "Support/Clock.h"

namespace hc {

class DirectTransport;
class DirectUpload;

// How much an engine does at once (Engine::Options). Read when a transfer starts.
struct EngineOptions {
    // Download batches in flight at once per call (at least 1).
    int downloadLanes = 6;
    // Upload parts in flight at once, and the sealed bytes they may hold
    // together: lanes x part size stays within it, with a floor of one lane.
    int64_t uploadLanes = 8;
    int64_t uploadMemoryBudget = 100663296;
};

// Plaintext bytes delivered so far, and the file's size.
struct UploadProgress {
    int64_t sent = 0;
    int64_t total = 0;
    friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// One upload for Engine::upload, with named fields: file, parentId and name are required.
struct UploadRequest {
    std::filesystem::path file;  // the local file
    std::string parentId;        // the folder it goes into
    std::string name;            // its name there (sealed for the server)
    // A new version of this file node instead of a new file.
    std::optional<std::string> replacing;
    // Asks the server to put a file of the same name aside.
    bool replaceByName = false;
    // A name conflict is answered with "name 2", "name 3", ... up to
    // maxNameAttempts names in all, counted once for the whole upload.
    bool autoRename = false;
    // The modification time to record; the file's own when absent.
    std::optional<Clock::Date> mtime;
    // The transfer row's id; derived from the file's key when absent.
    std::optional<std::string> transferId;
    // Asked after each part, and once more just before completing (after
    // nameAtEnd); true discards the upload and throws EngineError::cancelled().
    std::function<bool()> isCancelled;
    // Called from any thread.
    std::function<void(const UploadProgress&)> progress;
    // Asked once, just before the upload completes: the name to give the
    // file instead of `name`, in the same folder (it was renamed meanwhile);
    // none keeps the name the upload started with.
    std::function<std::optional<std::string>()> nameAtEnd;
    // Called once the upload is sure to ask the service to complete (after
    // nameAtEnd and the last isCancelled), before it asks: the content id
    // the node it makes or updates will hold. A caller learns by it which
    // node is its own before any copy of the tree can list that node.
    std::function<void(const std::string& contentId)> completing;
    // With `replacing`: the content the node must still hold when the upload
    // completes. Just before completing, the change feed is read and the
    // node's content compared with it; the completion then carries it for
    // the service to check in the same step that makes the version. Either
    // refusal discards the session and throws APIError 412 "base_changed"
    // (baseChangedCode), so that no other device's version is replaced unseen.
    std::optional<std::string> baseContentId;
};

// What Engine::download may be given besides the node and the destination.
struct DownloadOptions {
    // The transfer row's id; a fresh upper-case UUID when absent.
    std::optional<std::string> transferId;
    // Asked between batches; true stops the call with EngineError::cancelled().
    std::function<bool()> isCancelled;
    // Bytes written after each batch.
    std::function<void(int64_t done, int64_t total)> progress;
};

class Engine : public DriveService {
  public:
    using Options = EngineOptions;
    using UploadProgress = hc::UploadProgress;
    using UploadRequest = hc::UploadRequest;
    using DownloadOptions = hc::DownloadOptions;

    // =====================================================================
    // Construction and change-feed sync (EngineSync.cpp)
    // =====================================================================

    // Most nodes asked for in one page of the change feed.
    static constexpr int64_t pageLimit = 1000;
    // Most pages one sync() requests; the rest follows on the next call.
    static constexpr int64_t maxPagesPerSync = 10000;

    // Builds an engine bound to `session`, in this order:
    //  - the key ring of the session's master key; none usable throws
    //    EngineError::locked() before the mirror is touched;
    //  - `api`, or a new client for session.serverURL with session.token (a
    //    server address that can't be used surfaces as AddressError from the
    //    first call that reaches the network);
    //  - the upload limiter at the rate of "settings.json" as read now;
    //  - the account check: when the mirror's stored account id is absent or
    //    differs from session.accountId, the mirror is reset to this account
    //    (a reset failure throws). A database error while reading the stored
    //    id throws SQLiteDB::DBError and leaves the mirror as it was.
    Engine(StoredSession session, std::shared_ptr<DriveMirror> mirror,
           std::shared_ptr<APIClient> api = nullptr, Options options = {});

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The engine of the stored session (SessionStore::load()). No session:
    // EngineError::signedOut(); no master key: EngineError::locked(). Without
    // `mirror` it opens "drive.sqlite" in the data folder (errors thrown).
    static std::shared_ptr<Engine> current(std::shared_ptr<DriveMirror> mirror = nullptr);

    // Pulls the change feed into the mirror from the stored cursor, page by
    // page (at most pageLimit nodes, maxPagesPerSync pages), applying each
    // page and storing the cursor it reached in one transaction. Posts
    // HCNotify::tree when anything was applied and answers the number of
    // nodes applied. A page is applied only while the mirror still belongs
    // to this engine's account: after another process reset it (a sign-out,
    // a sign-in to another account) the pull stops with
    // EngineError::signedOut(), applying nothing more. Errors of the client
    // and of the mirror pass on; the pages applied before keep their cursor.
    // Pulls of one engine run one after another.
    int64_t sync() override;

    // A record of a page that can't be read (a node with a negative size, a
    // member of the wrong type) is skipped with one log line naming its id
    // and the member at fault; the rest of the page is applied and the
    // cursor moves on, so the node stays in the mirror as it was.
    //
    // Where the engine's log lines go; default the system log (subsystem
    // "app.halcyra.kit", category "sync").
    void setLog(LogSwitch::Sink log) { log_.set(std::move(log)); }

    // Whether the feed holds anything after the stored cursor (one request
    // for one record, which counts also when it can't be read and a pull
    // would skip it; nothing applied or stored; does not wait for a pull).
    bool hasRemoteChanges() override;

    // The account as v1/me answers it now.
    Account account() override;

    // The service's own record of the file `nodeId` while the mirror holds
    // it in `parentId` under `name` repaired for display (Mirror/
    // NameRepair.h): a new version sent under the record's sealed name and
    // tag keeps the node's name on the service. None when the mirror holds
    // the node elsewhere or under the name the service has, or when the
    // record can't be had. Read from the change feed at the node's own
    // place in it (one request; a pull first when the node changed since).
    std::optional<RemoteNode> recordOfRepairedName(const std::string& nodeId,
                                                   const std::string& parentId,
                                                   const std::string& name);

    // Records one node returned by an edit: applies it (under the same
    // account check as a page), posts HCNotify::tree and answers the row as
    // recorded. A failed apply posts nothing.
    LocalNode applyOne(const RemoteNode& node);

    // The n-th candidate of a free name (see numberedName in Support/Naming.h).
    static std::string numbered(const std::string& name, long long n);

    const StoredSession& session() const override { return session_; }
    const std::shared_ptr<APIClient>& api() const { return api_; }
    const std::shared_ptr<DriveMirror>& mirror() const { return mirror_; }
    const KeyRing& keys() const override { return keys_; }
    RateLimiter& limiter() { return limiter_; }
    Options options() const override;
    // Applies to transfers that start afterwards.
    void setOptions(const Options& options);

    // The transport for direct transfers: the process-wide one unless replaced.
    std::shared_ptr<DirectTransport> direct() const;
    void setDirect(std::shared_ptr<DirectTransport> transport);

    // =====================================================================
    // Tree operations (EngineTree.cpp)
    //
    // Each edit sends one request, records the server's answer with
    // applyOne() and answers the mirror's row. Names travel sealed with the
    // account's name key, tagged under the parent they are meant for.
    // =====================================================================

    // Most names tried by the conflict-avoiding variants (the last is "... 50").
    static constexpr int maxNameAttempts = 50;

    // A new folder; without `id` the engine makes one (a lower-case UUID).
    LocalNode createFolder(const std::string& parentId, const std::string& name,
                           const std::optional<std::string>& id = std::nullopt,
                           Clock::Date mtime = std::chrono::system_clock::now()) override;
    // createFolder under name, "name 2", ... "name 50" until one is free.
    LocalNode createFolderAvoidingConflicts(const std::string& parentId, const std::string& name);
    // A node the mirror does not hold throws EngineError::notFound before any request.
    LocalNode rename(const std::string& id, const std::string& newName);
    // Moves under `destination`, keeping the mirror's name unless `newName`.
    // With `replace` the server sends a node of that name there to the trash.
    LocalNode move(const std::string& id, const std::string& destination,
                   const std::optional<std::string>& newName = std::nullopt,
                   bool replace = false) override;
    LocalNode setModified(const std::string& id, Clock::Date mtime) override;
    // Moves to Recently Deleted, then pulls; answers the row with deletedAt set.
    LocalNode trash(const std::string& id) override;
    // Puts back from Recently Deleted, then pulls. Without `parentId` the
    // node goes back where it was, or to the top when that folder is gone.
    LocalNode restore(const std::string& id,
                      const std::optional<std::string>& parentId = std::nullopt,
                      const std::optional<std::string>& name = std::nullopt);
    // restore, then on a name conflict "name 2", ... "name 50".
    LocalNode restoreAvoidingConflicts(
        const std::string& id, const std::optional<std::string>& parentId = std::nullopt) override;
    // Deletes for good, then pulls.
    void purge(const std::string& id);
    // Purges each top of Recently Deleted (newest first), then pulls. The
    // first failure stops it.
    void emptyTrash();

    // =====================================================================
    // Paths (EnginePaths.cpp)
    //
    // A path is folder names separated by "/"; empty names are skipped, so
    // "", "/" and "//" name the root. Names match as DriveMirror::child does.
    // =====================================================================

    // The node at `path` in the mirror, file or folder; none on any miss.
    // Reads the mirror only.
    std::optional<LocalNode> nodeAtPath(std::string_view path) const;

    // The folder at `path`, creating each missing folder on the way. Syncs
    // first when the mirror has no root yet (NetworkError "still reading"
    // when there is none after that). A folder that another device made in
    // the meantime is found after the server's conflict and a sync. A file
    // standing where a folder is needed throws EngineError::unsupported with
    // a sentence naming it; it is never returned as the folder.
    LocalNode ensureFolder(std::string_view path);

    // The sentence of that error.
    static std::string fileInTheWayText(const std::string& name);

    // =====================================================================
    // Downloads and ranged reads (EngineDownload.cpp)
    //
    // A file's stored object is its sealed pieces one after the other. Both
    // downloads fetch batches of eight pieces, each with one ranged read,
    // over up to Options::downloadLanes parallel lanes, and open every piece with the
    // file's key; a piece that does not open fails the call.
    // =====================================================================

    // Pieces per ranged read.
    static constexpr int64_t downloadBatchPieces = 8;
    // Files at least this large get a transfer row while downloading.
    static constexpr int64_t downloadRowThreshold = 8388608;

    // Asked between batches; true stops the call with EngineError::cancelled().
    using IsCancelled = std::function<bool()>;
    // Bytes written so far and the file's size.
    using DownloadProgress = std::function<void(int64_t done, int64_t total)>;

    // A batch's first piece number and its plaintext; batches arrive in the
    // order they finish, not in piece order.
    using BatchSink = std::function<void(int64_t firstPiece, Bytes plaintext)>;

    // The file's 32-byte key, unwrapped with the account's wrap subkey. No
    // wrapped key, or one that is not base64url: EngineError::integrity("This
    // file has no key."); a key that does not open: the cipher's error.
    HCCrypto::SymmetricKey fileKey(const LocalNode& node) const;

    // Writes the whole file to `destination`. The bytes go to a hidden
    // temporary file beside it, which replaces the destination only once every
    // piece has opened and the file holds exactly `size` bytes; on any failure
    // the temporary file is removed and the destination is left untouched.
    // A folder throws EngineError::notAFile(). Files of
    // downloadRowThreshold bytes and more keep a transfer row (see
    // DownloadOptions): active while running, done with the last write,
    // failed with the error's text when the download fails.
    void download(const LocalNode& node, const std::filesystem::path& destination,
                  const DownloadOptions& options = {}) override;

    // Writes the window of the file around [offset, offset + max(length, 1))
    // into `into` at the window's own offsets: the window starts at offset
    // rounded down to the unit (alignment, at least 1 MiB) and ends at the
    // next unit boundary, cut at the file's end. An existing `into` keeps
    // every byte outside the window; one made by this call is removed again
    // when the call fails. Answers the window's (offset, length); a window
    // that starts at or after the end of the file writes nothing and answers
    // a length of zero. An empty file answers (0, 0) and leaves `into` empty.
    std::pair<int64_t, int64_t> downloadRange(const LocalNode& node, int64_t offset, int64_t length,
                                              int64_t alignment, const std::filesystem::path& into);

    // Fetches pieces first ... last in batches over the lanes and hands each
    // batch's plaintext to `sink` on the calling thread, one at a time. The
    // first failure (of a read, a piece, or the sink) cancels the other
    // batches and is thrown.
    void fetchBatches(const std::string& contentId, int64_t size, int64_t first, int64_t last,
                      const HCCrypto::SymmetricKey& fileKey, const IsCancelled& isCancelled,
                      const BatchSink& sink);

    // One ranged read of pieces first ... last, opened and joined in order.
    // Transient failures are tried again (at most 4 attempts, waits of 0.5,
    // 1 and 2 s); an answer of another length than the range throws
    // EngineError::integrity(incompletePieceText) at once.
    Bytes fetchPieces(const std::string& contentId, int64_t size, int64_t first, int64_t last,
                      const HCCrypto::SymmetricKey& fileKey);

    // The same read without opening: the sealed pieces first ... last, one
    // byte string each. The caller passes 0 <= first <= last < piece count.
    std::vector<Bytes> fetchEncryptedPieces(const std::string& contentId, int64_t size,
                                            int64_t first, int64_t last) override;
    // Fetches the signed download address of the content into the direct
    // transport's cache when direct reads are allowed.
    void prepareFetch(const std::string& contentId) override;

    // The bytes of a closed range of the content's stored object, straight
    // from storage when direct reads are allowed and give them, otherwise
    // through the server. No retries; the caller checks the length.
    // `storedLength`, when given, receives the object's whole length as the
    // answer states it, or nothing.
    Bytes readContent(const std::string& contentId, const HCCrypto::ByteRange& range,
                      std::optional<int64_t>* storedLength = nullptr);

    static constexpr const char* noKeyText = "This file has no key.";
    static constexpr const char* incompletePieceText =
        "The server returned an incomplete piece. Halcyra will try again.";

    // =====================================================================
    // Share links and file requests (EngineShares.cpp, EngineSharesRequests.cpp)
    // =====================================================================

    // A link through which someone without an account downloads one file:
    // the share's URL, then "#k=" and the file key, then "&n=" and the UTF-8
    // name, both base64url without padding. The key and name stay in the
    // fragment and never reach the service. Without `expiresAt`, a saved link
    // of the node without expiry whose key is still the file's is answered as
    // it is; saved links of the node without expiry that carry an outdated key
    // are turned off on the server (revokeShare) and dropped first. With
    // `expiresAt`, a new share is always made. The new link is saved in the
    // mirror. Throws EngineError::notFound for an unknown node,
    // EngineError::unsupported for a folder, EngineError::integrity "This
    // file has no key." and the cipher's error for a key that doesn't unwrap,
    // and the client's errors.
    DriveShareLink createShareLink(const std::string& nodeId,
                                   const std::optional<Clock::Date>& expiresAt = std::nullopt);
    // Turns a link off on the server and drops its saved row; a share the
    // server no longer has (404, 410) counts as turned off. Any other failure
    // passes on and the row stays.
    void revokeShare(const std::string& shareId);

    static constexpr const char* folderShareText =
        "Folders can't be shared with a link yet. Share the files inside it.";
    static constexpr const char* noAccountKeysText = "This account has no keys yet.";
    static constexpr const char* mismatchedAccountKeysText =
        "This account's keys don't match each other, so received files can't be opened.";

    // A request link into `folderId`, as the service answers it. A title is
    // sent only when given: the folder's name never goes to the service.
    FileRequest createRequestLink(const std::string& folderId,
                                  const std::optional<std::string>& title = std::nullopt);

    // The account's key-agreement private key, fetched anew at every call.
    // No key record, or a private key that isn't base64url:
    // EngineError::integrity(noAccountKeysText); one that doesn't open: the
    // cipher's error; one that doesn't belong to the record's public key:
    // EngineError::integrity(mismatchedAccountKeysText).
    HCCrypto::P256PrivateKey accountPrivateKey();

    // Takes every received file waiting on the service into the drive and
    // answers the names it got, in order. Each item is opened with the
    // account's private key; items that are malformed or don't open are
    // discarded. The sender's name is cleaned (RequestCrypto::cleanSenderName)
    // and tried as "name", "name 2" ... "name 50" (within 255 bytes) in the
    // request's folder when that is a live folder, else the top folder. An
    // item whose adoption fails for another reason than a taken name is
    // skipped and logged. Fails, passing the error on, when listing fails,
    // the private key can't be had, a file key can't be wrapped, or the 50th
    // name is taken too. Posts HCNotify::tree when something was adopted.
    std::vector<std::string> adoptRequestItems();

    // =====================================================================
    // Uploads (EngineUpload*.cpp)
    //
    // One local file becomes a new file node or a new version of one. The
    // server's upload session is remembered in the mirror's uploads table, so
    // a later call for the same unchanged file (in either process) resumes
    // it and sends only the parts the server lacks. Parts are read, sealed
    // and sent in parallel lanes, straight to storage when the transport
    // allows, else through the server; a transfer row tells the front ends
    // how far it got.
    // =====================================================================

    // Both may be called from any thread.
    using CancelTest = std::function<bool()>;
    using ProgressHandler = std::function<void(const UploadProgress&)>;

    // The sentence of a short read or a file that changed under the upload.
    static constexpr const char* fileChangedText =
        "The file changed while it was uploading. Halcyra will try again.";
    // The sentence of a size mismatch reported at completion.
    static constexpr const char* notIntactText =
        "The upload didn't arrive intact. Halcyra will send it again.";
    // The error code and sentence of an upload refused because the node it
    // replaces no longer holds the request's baseContentId.
    static constexpr const char* baseChangedCode = "base_changed";
    static constexpr const char* baseChangedText =
        "The file changed on another device while this version was uploading.";
    // Whether `error` is that refusal.
    static bool isBaseChanged(const std::exception& error);
    // The sentence of a server session whose parts don't fit the file.
    static constexpr const char* sessionMismatchText =
        "The server offered an upload that doesn't fit this file. Halcyra will start it again.";

    // Uploads request.file as the request says. A name conflict when the
    // session starts or when it completes takes the next number when
    // autoRename is set, and fails with the conflict otherwise. Answers the
    // mirror's row of the resulting node. Errors: the file's (FileError), the
    // client's (APIError, NetworkError), EngineError (integrity, cancelled),
    // the mirror's and the cipher's.
    LocalNode upload(const UploadRequest& request) override;

    // upload() as a new file (replacing and replaceByName are ignored) with
    // autoRename: under name, "name 2", ... "name 50" until the server takes
    // one; any failure but a name conflict passes on at once.
    LocalNode uploadAvoidingConflicts(UploadRequest request);

    // The sessions an upload() of this engine sends or completes right now.
    // A new session of the same target and name never aborts one of them as
    // stale: it belongs to another file that held the name (one renamed
    // since, say), not to an earlier attempt of this one.
    void markSessionRunning(const std::string& uploadId, bool running);
    bool sessionRunning(const std::string& uploadId) const;

  private:
    // Reads the sealed bytes of pieces first ... last with retries and checks
    // their length.
    Bytes fetchSealedRange(const std::string& contentId, int64_t size, int64_t first, int64_t last);

  private:
    // Applies `nodes` and stores `cursor` (when given) in one transaction,
    // only while the mirror's stored account id is this engine's; otherwise
    // throws EngineError::signedOut() with nothing written. Does not post.
    // Every write of remote nodes into the mirror goes through here.
    std::vector<LocalNode> applyForAccount(const std::vector<RemoteNode>& nodes,
                                           std::optional<int64_t> cursor);

    // The sealed name and its tag under `parent`.
    struct SealedName {
        std::string nameEnc;
        std::string nameTag;
    };
    SealedName seal(const std::string& parent, const std::string& name) const;

    // The ring comes first: a locked session fails before anything else is set up.
    KeyRing keys_;
    StoredSession session_;
    std::shared_ptr<DriveMirror> mirror_;
    std::shared_ptr<APIClient> api_;
    RateLimiter limiter_;

    // Locks, in the order they may be taken: syncLock_, then directMutex_.
    //  - syncLock_ guards no data: it lets one pull of the change feed run at
    //    a time, first come first served, and is held across that pull's
    //    network calls (it is an AsyncLock, never a mutex).
    //  - directMutex_ guards direct_ and options_; it is held for a copy,
    //    never across a call out.
    mutable std::mutex directMutex_;
    std::shared_ptr<DirectTransport> direct_;  // guarded by directMutex_
    Options options_;                          // guarded by directMutex_
    // Guards runningSessions_ only; held for a lookup, never across a call out.
    mutable std::mutex sessionsMutex_;
    std::multiset<std::string> runningSessions_;
    LogSwitch log_{"app.halcyra.kit", "sync"};
    AsyncLock syncLock_;
};

}  // namespace hc
