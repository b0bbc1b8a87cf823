#pragma once

// What the streaming drive needs of the service side, and nothing more: the
// change feed that fills the drive's mirror, the tree edits it makes, the
// transfers of file contents and the keys that open them.
//
// The Engine is the implementation every process uses; a test gives the
// drive another one (StreamingDriveOptions::service) to run the drive over a
// service held in memory. Each call behaves as the Engine's function of the
// same name documents (Engine.h): the edits record their answer in the
// mirror and answer its row, the errors are the Engine's (APIError for the
// service's refusals, EngineError for the rest), and a conflict is an
// APIError whose isConflict() holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "API/Records.h"
#include "Mirror/LocalNode.h"
#include "Support/Base64URL.h"
#include "Support/Clock.h"

namespace hc {

class KeyRing;
struct DownloadOptions;
struct EngineOptions;
struct StoredSession;
struct UploadRequest;

class DriveService {
  public:
    virtual ~DriveService() = default;

    // The session the service side was built from (its device name names
    // conflicted copies) and the account's keys (they open file keys).
    virtual const StoredSession& session() const = 0;
    virtual const KeyRing& keys() const = 0;
    // How much a transfer does at once.
    virtual EngineOptions options() const = 0;

    // ---- the change feed ----
    // Pulls the change feed into the mirror; answers the nodes applied.
    virtual int64_t sync() = 0;
    // Whether the feed holds anything after the mirror's cursor.
    virtual bool hasRemoteChanges() = 0;
    // The signed-in account as the service reports it now (quota and use).
    virtual Account account() = 0;

    // ---- tree edits ----
    virtual LocalNode createFolder(const std::string& parentId, const std::string& name,
                                   const std::optional<std::string>& id = std::nullopt,
                                   Clock::Date mtime = std::chrono::system_clock::now()) = 0;
    virtual LocalNode move(const std::string& id, const std::string& destination,
                           const std::optional<std::string>& newName = std::nullopt,
                           bool replace = false) = 0;
    virtual LocalNode setModified(const std::string& id, Clock::Date mtime) = 0;
    virtual LocalNode trash(const std::string& id) = 0;
    virtual LocalNode restoreAvoidingConflicts(
        const std::string& id, const std::optional<std::string>& parentId = std::nullopt) = 0;

    // ---- contents ----
    virtual void download(const LocalNode& node, const std::filesystem::path& destination,
                          const DownloadOptions& options) = 0;
    void download(const LocalNode& node, const std::filesystem::path& destination);
    // The sealed pieces first ... last of a content, one byte string each.
    virtual std::vector<Bytes> fetchEncryptedPieces(const std::string& contentId, int64_t size,
                                                    int64_t first, int64_t last) = 0;
    // Asks ahead for what a fetch of the content will need first (its
    // download address), so that a fetch soon after waits less. Blocks; a
    // failure is dropped (the fetch meets it again). By default nothing.
    virtual void prepareFetch(const std::string& contentId) { (void)contentId; }
    virtual LocalNode upload(const UploadRequest& request) = 0;
};

}  // namespace hc
