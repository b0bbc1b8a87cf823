#pragma once

// The service held in memory that the drive's simulation runs over: a node
// tree with content ids and versions, a trash, the refusals the real service
// gives (a name taken, a folder gone, a version whose base is no longer the
// node's content) and a change feed that the drive's mirror pulls through
// the mirror's own writing code, as the engine's sync does. Contents are
// kept as plain bytes per content id and sealed piece by piece with a file
// key of their own when the drive's reader fetches them.
//
// Another device's changes are made straight on the tree (remote*): the
// drive learns of them from the change feed, like of any other device's.
//
// Every call is safe from any thread (the drive's reader fetches on its own
// pool). Times are logical: each change ticks the service's clock by one
// second from a fixed start, so that a seed replays to the same rows.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Crypto/KeyRing.h"
#include "Engine/DriveService.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Session/SessionStore.h"

namespace simtest {

class SimulationService final : public hc::DriveService {
  public:
    // Binds the service to `mirror`, which is reset to the service's account
    // when it belongs to another (as an engine does). The tree starts with
    // the root alone.
    explicit SimulationService(std::shared_ptr<hc::DriveMirror> mirror);

    // Another mirror (a drive built anew over another data folder) pulls
    // from the same tree.
    void bind(std::shared_ptr<hc::DriveMirror> mirror);

    // ---- DriveService ----
    const hc::StoredSession& session() const override { return session_; }
    const hc::KeyRing& keys() const override { return keys_; }
    hc::EngineOptions options() const override { return {}; }
    int64_t sync() override;
    bool hasRemoteChanges() override;
    hc::Account account() override;
    hc::LocalNode createFolder(const std::string& parentId, const std::string& name,
                               const std::optional<std::string>& id,
                               hc::Clock::Date mtime) override;
    hc::LocalNode move(const std::string& id, const std::string& destination,
                       const std::optional<std::string>& newName, bool replace) override;
    hc::LocalNode setModified(const std::string& id, hc::Clock::Date mtime) override;
    hc::LocalNode trash(const std::string& id) override;
    hc::LocalNode restoreAvoidingConflicts(const std::string& id,
                                           const std::optional<std::string>& parentId) override;
    using DriveService::download;
    void download(const hc::LocalNode& node, const std::filesystem::path& destination,
                  const hc::DownloadOptions& options) override;
    std::vector<hc::Bytes> fetchEncryptedPieces(const std::string& contentId, int64_t size,
                                                int64_t first, int64_t last) override;
    hc::LocalNode upload(const hc::UploadRequest& request) override;

    // ---- another device ----
    hc::LocalNode remoteCreateFile(const std::string& parentId, const std::string& name,
                                   const std::string& bytes);
    // A new version of a file.
    hc::LocalNode remoteWrite(const std::string& id, const std::string& bytes);
    hc::LocalNode remoteMove(const std::string& id, const std::string& parentId,
                             const std::string& name);
    void remoteTrash(const std::string& id);

    // ---- the tree as the service holds it ----
    std::optional<hc::LocalNode> node(const std::string& id) const;
    // Live children, by name key.
    std::vector<hc::LocalNode> liveChildren(const std::string& parentId) const;
    // The plain bytes of a content (shared, never changed); none once no
    // version holds it.
    std::shared_ptr<const std::string> contents(const std::string& contentId) const;

    // Told the name of each call of the drive before the call acts; a
    // scheduler may run other work of the drive there.
    std::function<void(std::string_view call)> onCall;

  private:
    struct Content {
        std::shared_ptr<const std::string> bytes;
        hc::HCCrypto::SymmetricKey key;
    };

    void called(std::string_view call);
    // A new seq and tick of the clock.
    int64_t tick();
    std::string newId(std::string_view prefix);
    // A content id for an upload about to complete, taken under the lock.
    std::string newContentId();
    hc::LocalNode& live(const std::string& id);
    hc::LocalNode& liveFolder(const std::string& id);
    // The live child of `parentId` whose name key equals that of `name`,
    // other than `except`.
    std::optional<std::string> sibling(const std::string& parentId, const std::string& name,
                                       const std::string& except) const;
    void save(hc::LocalNode& node);
    void trashSubtree(const std::string& id);
    hc::LocalNode restore(const std::string& id, const std::optional<std::string>& parentId,
                          const std::optional<std::string>& name);
    // Keeps `bytes` under `contentId` (one reserved by newContentId), else a new id.
    std::string store(std::string bytes, std::optional<std::string> contentId = std::nullopt);
    // Gives the file node new content (a new content id, key and size) and
    // saves it; the content it held goes when no node holds it any more.
    hc::LocalNode putContent(hc::LocalNode node, std::string bytes, int64_t mtime,
                             std::optional<std::string> reserved = std::nullopt);
    void dropContent(const std::optional<std::string>& contentId);
    bool isInside(const std::string& folder, const std::string& id) const;
    // Records rows in the mirror (and the cursor, when given) in one
    // transaction, while the mirror belongs to the service's account.
    void apply(const std::vector<hc::LocalNode>& rows, std::optional<int64_t> cursor);
    hc::LocalNode applyOne(const hc::LocalNode& row);

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<hc::DriveMirror> mirror_;
    hc::StoredSession session_;
    hc::KeyRing keys_;
    std::map<std::string, hc::LocalNode> nodes_;
    std::map<std::string, Content> contents_;
    int64_t seq_ = 0;
    int64_t ids_ = 0;
};

}  // namespace simtest
