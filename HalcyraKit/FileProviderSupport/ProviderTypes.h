#pragma once

// The small vocabulary shared by the file-provider logic and its host:
// item identifiers, the values an item answers (capabilities, file-system
// flags, content policy, version), the fields of a change, the proposed item
// of a creation or modification, a progress object, content types and the
// provider's own refusals.
//
// Linux has no file-provider host, so these are our own types. The numbers
// are the values a host expects: it passes them through unchanged.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Clock.h"
#include "Support/Error.h"

namespace hc {

// An item's identifier: a node id, or one of the three containers. The
// containers' texts cannot be node ids of the service (those are "root" and
// UUIDs), so the mapping is one-to-one.
using ItemIdentifier = std::string;

namespace ItemContainer {
// The drive's root folder (node "root").
inline constexpr std::string_view root = "hc.container.root";
// Recently Deleted; it has no node.
inline constexpr std::string_view trash = "hc.container.trash";
// Every item the host should keep track of; it has no node.
inline constexpr std::string_view workingSet = "hc.container.workingSet";
}  // namespace ItemContainer

// What the host may do with an item.
namespace ItemCapability {
inline constexpr int64_t reading = 1;  // read a file, list a folder
inline constexpr int64_t writing = 2;  // write a file, add to a folder
inline constexpr int64_t reparenting = 4;
inline constexpr int64_t renaming = 8;
inline constexpr int64_t trashing = 16;
inline constexpr int64_t deleting = 32;
}  // namespace ItemCapability

// The permission bits an item shows.
namespace FileSystemFlag {
inline constexpr int64_t userExecutable = 1;
inline constexpr int64_t userReadable = 2;
inline constexpr int64_t userWritable = 4;
}  // namespace FileSystemFlag

// Whether the host keeps an item's contents downloaded.
namespace ContentPolicy {
inline constexpr int64_t inherited = 0;
inline constexpr int64_t downloadEagerlyAndKeepDownloaded = 3;
}  // namespace ContentPolicy

// The fields of a modification the provider acts on; every other bit of a
// changed-fields set is accepted and ignored.
namespace ItemField {
inline constexpr uint64_t contents = 1;
inline constexpr uint64_t filename = 2;
inline constexpr uint64_t parentItemIdentifier = 4;
inline constexpr uint64_t contentModificationDate = 128;
}  // namespace ItemField

// An item's version: the content version (the bytes of the node's content
// id, or "folder") and the metadata version (seq, pinned, shared).
struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;
    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// The host's proposal of an item to create, or an item's new state to apply.
// Optional members are those a host may leave unanswered.
struct ItemTemplate {
    ItemIdentifier itemIdentifier;  // read by modify only
    ItemIdentifier parentItemIdentifier;
    std::string filename;
    std::optional<std::string> contentType;  // a MIME type (ContentType)
    std::optional<Clock::Date> contentModificationDate;
};

// A transfer's progress, shared between the host and the provider: the host
// reads the counts and may cancel; the provider sets the counts and stops a
// transfer once cancelled. Usable from any thread.
class ProviderProgress {
  public:
    void setTotalUnitCount(int64_t n) { total_.store(n); }
    void setCompletedUnitCount(int64_t n) { completed_.store(n); }
    int64_t totalUnitCount() const { return total_.load(); }
    int64_t completedUnitCount() const { return completed_.load(); }
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

  private:
    std::atomic<int64_t> total_{0};
    std::atomic<int64_t> completed_{0};
    std::atomic<bool> cancelled_{false};
};

// Content types are MIME strings.
namespace ContentType {
inline constexpr std::string_view folder = "inode/directory";
inline constexpr std::string_view symbolicLink = "inode/symlink";
inline constexpr std::string_view data = "application/octet-stream";
// The type of a file by its name's extension (ASCII case ignored), from a
// small table of common types; `data` when there is no extension or it is
// not in the table.
std::string forFilename(const std::string& name);
}  // namespace ContentType

// The provider's own refusals. `domain` and `code` are what the host reports;
// `identifier` names the item a "no such item" is about (empty otherwise).
// what() is a short sentence for the user.
class ProviderError : public Error {
  public:
    // The file-provider domain and its codes.
    static constexpr std::string_view providerDomain = "app.halcyra.provider";
    static constexpr int64_t noSuchItem = -1005;
    static constexpr int64_t deletionRejected = -1006;
    static constexpr int64_t directoryNotEmpty = -1007;
    static constexpr int64_t cannotSynchronize = -2005;
    static constexpr int64_t excludedFromSync = -2010;
    // The general domain, for an action the provider does not offer.
    static constexpr std::string_view generalDomain = "app.halcyra.general";
    static constexpr int64_t featureUnsupported = 3328;

    ProviderError(std::string_view domain, int64_t code, std::string identifier = {});

    // The "no such item" error about `identifier` (code noSuchItem).
    static ProviderError nonExistentItem(const ItemIdentifier& identifier);

    std::string domain;
    int64_t code;
    std::string identifier;

  private:
    static std::string describe(std::string_view domain, int64_t code);
};

}  // namespace hc
