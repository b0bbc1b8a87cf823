#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "API/Records.h"
#include "Mirror/LocalNode.h"
#include "Mirror/TransferRecord.h"
#include "Storage/SQLiteDB.h"

namespace hc {

class KeyRing;

// One share link made on this machine; one row of the mirror's table shares,
// identified by `id`. `link` holds the file key in its fragment. Times are ms.
struct DriveShareLink {
    std::string id;
    std::string nodeId;
    std::string name;
    std::string link;
    int64_t createdAt = 0;
    std::optional<int64_t> expiresAt;  // absent: never expires

    friend bool operator==(const DriveShareLink&, const DriveShareLink&) = default;
};

// The local copy of the remote tree with decrypted names, and the bookkeeping
// of this machine (meta keys, transfers, pins, resumable uploads, share links),
// in one SQLite file ("drive.sqlite" in the data folder) that the application
// and the file-system daemon open at the same time.
//
// Usable from any thread. Only opening, apply/upsert and reset throw
// (SQLiteDB::DBError). Every other read answers its empty value on a database
// error and every other write drops its error; the *Checked readers are the
// way to tell an error from a true absence where a decision rests on it.
class DriveMirror {
  public:
    // The row that lets an interrupted upload resume its server session.
    struct PendingUpload {
        std::string localKey;  // the engine's key of the local file
        std::string uploadId;
        std::string contentId;
        std::string wrappedKey;             // base64url
        std::optional<std::string> nodeId;  // the node replaced, if any
        std::string parentId;
        std::string name;
        int64_t size = 0;
        int64_t createdAt = 0;

        friend bool operator==(const PendingUpload&, const PendingUpload&) = default;
    };

    static constexpr std::string_view rootId = "root";
    // The name every node without a parent (the root) carries.
    static constexpr std::string_view rootName = "Halcyra";

    // Opens (creating when missing, owner-only) the database at `path` and
    // creates any missing table. Throws SQLiteDB::DBError.
    explicit DriveMirror(const std::filesystem::path& path,
                         SQLiteDB::WhenNoRoom whenNoRoom = SQLiteDB::WhenNoRoom::fail);

    const std::shared_ptr<SQLiteDB>& db() const { return db_; }

    // Empties all six tables in one transaction (throws on failure), then
    // stores `accountId` under the meta key "accountId" when given.
    void reset(const std::optional<std::string>& accountId);

    // ---- writing the tree ----

    // Opens and repairs each node's name and stores the nodes in one
    // transaction, keeping for each id the row with the higher seq. Answers
    // one LocalNode per input, in order (also for inputs an existing newer row
    // kept out). Throws SQLiteDB::DBError; nothing of a failed page remains.
    std::vector<LocalNode> apply(const std::vector<RemoteNode>& nodes, const KeyRing& keys);

    // The row a remote node is stored as: its name opened with `keys` (the
    // root's fixed name; a stand-in when it can't be opened) and repaired.
    static LocalNode localNode(const RemoteNode& remote, const KeyRing& keys);

    // Stores one node unless the stored row has a higher seq. The name is
    // stored repaired. Throws SQLiteDB::DBError.
    void upsert(const LocalNode& node);

    // ---- reading the tree (empty answers on a database error) ----

    std::optional<LocalNode> node(std::string_view id) const;
    // The first live node with that content id.
    std::optional<LocalNode> nodeByContentId(std::string_view contentId) const;
    // Children that are not purged (nor trashed, unless asked), ordered by
    // name ignoring ASCII case.
    std::vector<LocalNode> children(std::string_view parentId, bool includeDeleted = false) const;
    // The first live child whose name equals `name` ignoring case and
    // normalisation (nameKey of Support/NameKey.h).
    std::optional<LocalNode> child(std::string_view parentId, std::string_view name) const;
    int64_t childCount(std::string_view parentId) const;
    // Every live node below the folder, the folder itself excluded; each node
    // at most once, so a cycle of parent ids ends.
    std::vector<LocalNode> descendants(std::string_view folderId) const;
    // Names from the root down joined with "/" (at most the 256 nearest the
    // node); "" for the root and for unknown ids.
    std::string path(std::string_view id) const;
    // Live nodes but the root whose name contains `query` (SQL LIKE: ASCII
    // case ignored, "_" any one character, "%" removed), newest mtime first.
    std::vector<LocalNode> search(std::string_view query, int64_t limit) const;
    // The tops of trashed subtrees, newest deletion first.
    std::vector<LocalNode> trashRoots() const;
    bool isTrashRoot(const LocalNode& node) const;
    std::vector<LocalNode> allLive() const;
    std::vector<LocalNode> allLive(int64_t limit, int64_t offset) const;
    int64_t liveCount() const;
    // Every row with a seq above `seq`, in seq order.
    std::vector<LocalNode> changed(int64_t since) const;
    int64_t maxSeq() const;
    int64_t fileCount() const;
    int64_t totalLiveBytes() const;
    // FileKind raw value -> summed size of the live files of that kind.
    std::map<std::string, int64_t> bytesByKind() const;

    // ---- readers that tell an error from absence (throw SQLiteDB::DBError) ----

    std::optional<LocalNode> nodeChecked(std::string_view id) const;
    std::optional<std::string> metaChecked(std::string_view key) const;
    // The account the mirror belongs to (meta "accountId").
    std::optional<std::string> storedAccountIdChecked() const;
    // The same, nothing on a database error.
    std::optional<std::string> storedAccountId() const;

    // ---- meta keys ----

    std::optional<std::string> meta(std::string_view key) const;
    // No value deletes the key.
    void setMeta(std::string_view key, const std::optional<std::string>& value);
    // The change-feed cursor: 0 when absent, unreadable or out of range.
    int64_t cursor() const;
    // Best effort: a database error is logged and dropped.
    void setCursor(int64_t cursor);
    // The same, throwing the database error: for the cursor written in one
    // transaction with the nodes of its page, which must fail together.
    void setCursorChecked(int64_t cursor);

    // ---- transfers ----

    // Inserts, or replaces every column but kind and created_at. Posts
    // HCNotify::transfers when asked, even when the write failed.
    void upsertTransfer(const TransferRecord& record, bool notify);
    // Up to `limit` records, active ones first, then by newest update; only
    // queued, active, waiting and paused ones when `activeOnly`.
    std::vector<TransferRecord> transfers(bool activeOnly, int64_t limit) const;
    // Deletes finished rows older than 24 h and marks rows that stayed
    // active, queued or waiting for 10 min as failed ("Interrupted").
    void pruneTransfers();
    // Deletes done and failed rows; always posts HCNotify::transfers.
    void clearFinishedTransfers();

    // ---- pins ----

    bool isPinned(std::string_view id) const;
    void setPinned(std::string_view id, bool pinned);
    // Newest pin first.
    std::vector<std::string> pinnedIds() const;
    std::set<std::string> pinnedIdSet() const;
    // Whether the node or one of its (at most 256) nearest ancestors is pinned.
    bool isEffectivelyPinned(std::string_view id) const;

    // ---- pending uploads ----

    std::optional<PendingUpload> pendingUpload(std::string_view localKey) const;
    // Rows whose local key starts with `prefix` (plain text comparison).
    std::vector<PendingUpload> pendingUploads(std::string_view localKeyPrefix) const;
    void savePendingUpload(const PendingUpload& upload);
    void removePendingUpload(std::string_view localKey);

    // ---- share links ----

    // Every stored link, newest first, expired ones included.
    std::vector<DriveShareLink> shares() const;
    // The newest link of the node that has not expired.
    std::optional<DriveShareLink> shareForNode(std::string_view nodeId) const;
    std::set<std::string> sharedNodeIds() const;
    void saveShare(const DriveShareLink& link);
    void removeShare(std::string_view id);

    // ---- statements of other components ----

    // "SELECT" and the node columns, then `tail` (e.g. " FROM nodes WHERE
    // ..."), each row read as every node row is; `keep` keeps the prepared
    // statement for the next call (see SQLiteDB::queryKept). Throws
    // SQLiteDB::DBError.
    std::vector<LocalNode> queryNodes(std::string_view tail,
                                      const std::vector<SQLiteDB::Value>& params,
                                      bool keep = false) const;

  private:
    std::shared_ptr<SQLiteDB> db_;
};

}  // namespace hc
