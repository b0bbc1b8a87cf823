#pragma once

// The logic of a file-provider host over the mirror and the sync engine: it
// answers items and listings from the mirror (syncing first where a fresh
// answer matters), hands out a change feed by anchor, fetches contents into
// the host's temporary folder, and carries out creation, modification,
// deletion and the custom item actions through the engine.
//
// The host creates one provider over the data folder's mirror, sets its hooks
// and calls the operations from any thread; every operation blocks. Errors:
// the engine's and the client's pass on unchanged; the provider's own
// refusals are ProviderError (ProviderTypes.h); an anchor the mirror can't
// continue from is AnchorError.
//
// Text for the user goes through the mirror: the provider stores it under
// the meta key "toast" and posts HCNotify::toast; the application shows it
// once and clears it.
//
// Locking: `engineMutex_` guards the engine cache only (held while the
// session is read and an engine is built, never across a network call);
// `hookMutex_` guards the hooks, which are copied out before they are called.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FileProviderSupport/ExcludedNames.h"
#include "FileProviderSupport/HCItem.h"
#include "FileProviderSupport/ProviderEngine.h"
#include "FileProviderSupport/ProviderTypes.h"
#include "Mirror/DriveMirror.h"

namespace hc {

// The quotation marks around a name in the provider's messages.
inline constexpr const char* openQuote = "\u201C";
inline constexpr const char* closeQuote = "\u201D";

class HCProvider {
  public:
    // Where the change feed continues from: the mirror's highest node seq,
    // and the epoch of the mirror that seq belongs to. Resetting the mirror
    // (a sign-out, another account) starts a new epoch, so an anchor of the
    // old one is expired rather than silently wrong.
    struct Anchor {
        std::string epoch;
        int64_t seq = 0;
        friend bool operator==(const Anchor&, const Anchor&) = default;
    };

    // An anchor the mirror can't continue from: newer than anything it
    // holds, or of another epoch. The host enumerates everything again.
    class AnchorError : public Error {
      public:
        enum class Kind { expired };
        AnchorError() : Error("The list of changes has to be read again.") {}
        Kind kind() const { return Kind::expired; }
    };

    struct ChangeSet {
        std::vector<HCItem> updated;          // new or changed, trashed ones included
        std::vector<ItemIdentifier> deleted;  // gone for good
        Anchor anchor;                        // ask from here next time
    };

    struct Page {
        std::vector<HCItem> items;
        bool hasMore = false;
    };

    using TemporaryDirectory = std::function<std::filesystem::path()>;
    using Signal = std::function<void()>;
    using NodeHook = std::function<void(const std::string& nodeId)>;
    using CopyText = std::function<void(const std::string& text)>;

    // The meta key of the anchor's epoch.
    static constexpr std::string_view epochMetaKey = "providerAnchorEpoch";
    // Finished uploads above this many bytes are announced.
    static constexpr int64_t largeUploadBytes = 200000000;

    // `temporaryDirectory` must give an existing, writable folder. Without
    // `engineFactory` the real engine is built.
    HCProvider(std::shared_ptr<DriveMirror> mirror, TemporaryDirectory temporaryDirectory,
               ProviderEngineFactory engineFactory = realProviderEngineFactory());

    HCProvider(const HCProvider&) = delete;
    HCProvider& operator=(const HCProvider&) = delete;

    const std::shared_ptr<DriveMirror>& mirror() const { return mirror_; }

    // ---- host hooks (no-ops until set) ----

    void setTemporaryDirectory(TemporaryDirectory hook);
    // Items changed on the provider's own initiative; the host asks for changes again.
    void setSignal(Signal hook);
    // A node newly kept on this computer; the host has its contents fetched.
    void setRequestDownload(NodeHook hook);
    // Never called by the provider; kept for the host's symmetry.
    void setEvict(NodeHook hook);
    // Puts a text on the clipboard.
    void setCopyText(CopyText hook);

    // Names never synced (see ExcludedNames.h).
    static bool isExcluded(std::string_view name) { return isExcludedName(name); }

    // ---- core (HCProvider.cpp) ----

    // The engine of the stored session, read again at every call and cached
    // under a digest of its token and master key, so a sign-in, a sign-out or
    // an unlock gives a new engine. No session: EngineError::signedOut() and
    // the cache is dropped; building errors (EngineError::locked()) pass on
    // and the cache keeps what it held.
    std::shared_ptr<ProviderEngine> engine();

    // The item of an identifier; syncs once when the mirror does not know the
    // node. The two node-less containers: ProviderError noSuchItem; a node
    // missing after the sync or purged: ProviderError::nonExistentItem.
    HCItem item(const ItemIdentifier& identifier);

    // A page of a container: the trash (tops of trashed subtrees, newest
    // first), the working set (live nodes but the root by id, then the
    // trash's tops), or a folder (its live children by name; for a trashed
    // folder the children trashed with it). The first page (offset 0) syncs.
    // Ends saturate: offset + limit past the largest int64 is the end.
    Page items(const ItemIdentifier& container, int64_t offset, int64_t limit);
    // The whole container.
    std::vector<HCItem> items(const ItemIdentifier& container);

    // The changes after `since`: syncs, then every row with a higher seq;
    // purged rows (the root never) as deletions, others as updates. An anchor
    // of another epoch or newer than the mirror throws AnchorError.
    ChangeSet changes(const Anchor& since);
    // Syncs when an engine can be had (its failure ignored); never throws.
    Anchor currentAnchor();

    // The folder a created or moved item goes into: the trash container is
    // refused (cannotSynchronize); the working set and the root are "root".
    static std::string parentNodeId(const ItemIdentifier& parent);

    // ---- contents (HCProviderFetch.cpp) ----

    // The whole decrypted file in a new file of the temporary folder, and
    // the item as looked up before. A failed or cancelled fetch leaves no
    // file behind.
    std::pair<std::filesystem::path, HCItem> fetchContents(const ItemIdentifier& identifier,
                                                           ProviderProgress& progress);

    struct PartialContents {
        std::filesystem::path url;
        HCItem item;
        int64_t offset = 0;  // the window the file holds
        int64_t length = 0;
    };
    // The aligned window (at least 1 MiB) around the range, at its own
    // offsets in a new file. A range at or past the end of the file answers
    // an empty file and (size, 0).
    PartialContents fetchPartialContents(const ItemIdentifier& identifier, int64_t offset,
                                         int64_t length, int64_t alignment);

    // ---- creating (HCProviderCreate.cpp) ----

    // A folder or a file from the template. Refuses names never synced and
    // symbolic links (excludedFromSync) and the trash as parent. With
    // `mayAlreadyExist` a live folder of that name, or a live file of the
    // exact name, size and modification time (to the ms), is answered
    // instead; otherwise the name is numbered when taken.
    HCItem create(const ItemTemplate& item, uint64_t fields,
                  const std::optional<std::filesystem::path>& contents, bool mayAlreadyExist,
                  ProviderProgress& progress);

    // ---- modifying (HCProviderModify.cpp) ----

    // Applies a move, trash, restore or rename, then new contents or a new
    // modification time. Contents that clash with another device's change
    // are kept beside it as a conflicted copy; a node trashed elsewhere is
    // brought back; one deleted for good elsewhere is saved as a recovered
    // copy and then reported as gone.
    HCItem modify(const ItemTemplate& item, uint64_t changedFields,
                  const std::optional<std::filesystem::path>& contents, ProviderProgress& progress,
                  const std::optional<std::string>& baseContentVersion);

    // ---- deleting (HCProviderDelete.cpp) ----

    // A live node goes to Recently Deleted; a trashed one is purged; one
    // already gone counts as deleted. Refuses the root and the containers
    // (cannotSynchronize), a file changed since `baseVersion`
    // (deletionRejected) and a non-empty folder unless `recursive`
    // (directoryNotEmpty).
    void remove(const ItemIdentifier& identifier, const std::optional<ItemVersion>& baseVersion,
                bool recursive);

    // ---- actions and toasts (HCProviderActions.cpp) ----

    // One of the HCActions on the items; any other action throws
    // ProviderError featureUnsupported.
    void perform(std::string_view action, const std::vector<ItemIdentifier>& identifiers);
    // Puts the text on the clipboard through the host's hook. The text is
    // not stored anywhere (a share link carries its file's key).
    void copyToClipboard(const std::string& text);
    // Announces a finished upload above largeUploadBytes unless the user
    // turned that off.
    void notifyUploaded(const LocalNode& node);
    // Stores a text for the application to show once, and posts.
    void showToast(const std::string& text);

  private:
    struct Hooks {
        TemporaryDirectory temporaryDirectory;
        Signal signal;
        NodeHook requestDownload;
        NodeHook evict;
        CopyText copyText;
    };
    Hooks hooks() const;
    template <class F>
    void setHook(F Hooks::*member, F hook);
    void signal();
    // A fresh path, named by a UUID, in the host's temporary folder.
    std::filesystem::path newTemporaryFile();

    // The mirror's current epoch, made on first use after a reset.
    std::string epoch() const;

    // Uploads `contents` as a new file in `parentId` under `name`, numbered
    // when taken; shares the progress wiring of every upload.
    LocalNode uploadNew(ProviderEngine& engine, const std::filesystem::path& contents,
                        const std::string& parentId, const std::string& name,
                        std::optional<Clock::Date> mtime, ProviderProgress& progress);
    static ProviderEngine::Upload uploadOf(const std::filesystem::path& contents,
                                           const std::string& parentId, const std::string& name,
                                           std::optional<Clock::Date> mtime,
                                           ProviderProgress& progress);
    // Uploads the edits of a node deleted for good elsewhere as "S (recovered).E".
    void saveRecovered(const std::filesystem::path& contents, const LocalNode& node,
                       const ItemTemplate& item, ProviderProgress& progress,
                       ProviderEngine& engine);
    void unshare(ProviderEngine& engine, const std::vector<std::string>& ids);

    std::shared_ptr<DriveMirror> mirror_;
    ProviderEngineFactory engineFactory_;

    std::mutex engineMutex_;
    std::shared_ptr<ProviderEngine> cachedEngine_;    // guarded by engineMutex_
    std::optional<std::string> cachedSessionDigest_;  // guarded by engineMutex_

    mutable std::mutex hookMutex_;
    Hooks hooks_;  // guarded by hookMutex_
};

// The size of a file from its attributes; 0 when they can't be read.
int64_t providerFileSize(const std::filesystem::path& file);

}  // namespace hc
