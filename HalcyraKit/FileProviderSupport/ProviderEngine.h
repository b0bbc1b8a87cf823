#pragma once

// What the file-provider logic asks of the sync engine, and nothing more.
// The real engine stands behind it through one adapter (EngineAdapter.cpp);
// tests put a fake behind it only where a fault must be forced.
//
// Every operation blocks its thread, applies what the server answers to the
// mirror the engine was built over, and throws the engine's and the client's
// errors unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "API/Records.h"
#include "Mirror/DriveMirror.h"
#include "Mirror/LocalNode.h"
#include "Requests/RequestRecords.h"
#include "Session/SessionStore.h"
#include "Support/Clock.h"

namespace hc {

class ProviderEngine {
  public:
    // Asked between pieces and parts; true stops the transfer with
    // EngineError::cancelled().
    using IsCancelled = std::function<bool()>;
    // Bytes written or sent so far.
    using Progress = std::function<void(int64_t done)>;

    // One upload, its options named.
    struct Upload {
        std::filesystem::path fileURL;
        std::string parentId;
        std::string name;
        std::optional<std::string> replacing;  // the node of which this is a new version
        std::optional<Clock::Date> mtime;      // none: the file's own
        IsCancelled isCancelled;
        Progress progress;
    };

    virtual ~ProviderEngine() = default;

    // The session the engine was built for.
    virtual const StoredSession& session() const = 0;

    // Pulls the change feed into the mirror.
    virtual void sync() = 0;

    // The whole file into `destination`.
    virtual void download(const LocalNode& node, const std::filesystem::path& destination,
                          const IsCancelled& isCancelled, const Progress& progress) = 0;
    // The aligned window around [offset, offset + length) into `into`;
    // answers the window's (offset, length).
    virtual std::pair<int64_t, int64_t> downloadRange(const LocalNode& node, int64_t offset,
                                                      int64_t length, int64_t alignment,
                                                      const std::filesystem::path& into) = 0;

    // A folder named `name`, numbered when the name is taken.
    virtual LocalNode createFolderAvoidingConflicts(const std::string& parentId,
                                                    const std::string& name) = 0;
    // A new version of `upload.replacing` (no automatic renaming).
    virtual LocalNode uploadVersion(const Upload& upload) = 0;
    // A new file under the name, "name 2" ... "name 50" until one is free.
    virtual LocalNode uploadAvoidingConflicts(const Upload& upload) = 0;

    virtual LocalNode trash(const std::string& id) = 0;
    virtual LocalNode restore(const std::string& id, const std::optional<std::string>& parentId,
                              const std::optional<std::string>& name) = 0;
    // Back where it was (or the top), numbered when the name is taken there.
    virtual LocalNode restoreAvoidingConflicts(const std::string& id) = 0;
    virtual LocalNode move(const std::string& id, const std::string& destination,
                           const std::string& newName) = 0;
    virtual LocalNode rename(const std::string& id, const std::string& newName) = 0;
    virtual LocalNode setModified(const std::string& id, Clock::Date mtime) = 0;
    // Deletes a trashed node for good, then pulls.
    virtual void purge(const std::string& id) = 0;

    // The file's link (a saved one when still good), saved in the mirror.
    virtual DriveShareLink createShareLink(const std::string& nodeId) = 0;
    // The links the service holds for the account, wherever they were made.
    virtual std::vector<ShareRecord> remoteShares() = 0;
    // Turns a link off; one the service no longer has counts as turned off.
    virtual void revokeShare(const std::string& shareId) = 0;
    // A request link into the folder. No title is sent: the folder's name
    // is end-to-end encrypted and never goes to the service.
    virtual FileRequest createRequestLink(const std::string& folderId) = 0;
};

// Builds the engine of a session over a mirror; throws what building throws
// (EngineError::locked() without a master key).
using ProviderEngineFactory = std::function<std::shared_ptr<ProviderEngine>(
    const StoredSession& session, const std::shared_ptr<DriveMirror>& mirror)>;

// The factory of the real engine (EngineAdapter.cpp).
ProviderEngineFactory realProviderEngineFactory();

}  // namespace hc
