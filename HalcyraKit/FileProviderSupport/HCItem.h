#pragma once

// One node of the mirror as the host sees an item: an immutable snapshot of
// the node and of a few facts looked up once (kept on this computer, shared
// by a link, heading a trashed subtree, child count). Building never fails:
// a mirror query that fails counts as "no" (no pin, no link, 0 children, and
// a trashed node whose parent can't be read heads its subtree).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "FileProviderSupport/ProviderTypes.h"
#include "Mirror/DriveMirror.h"
#include "Mirror/LocalNode.h"

namespace hc {

// The identifiers of the custom item actions.
namespace HCActions {
inline constexpr std::string_view keep = "app.halcyra.action.keep";
inline constexpr std::string_view unkeep = "app.halcyra.action.unkeep";
inline constexpr std::string_view share = "app.halcyra.action.share";
inline constexpr std::string_view unshare = "app.halcyra.action.unshare";
inline constexpr std::string_view request = "app.halcyra.action.request";
}  // namespace HCActions

class HCItem {
  public:
    // The kept and shared sets of the mirror, read once for a page of items
    // (two queries instead of two per item).
    struct Context {
        std::set<std::string> pinned;  // every id of the pins table
        std::set<std::string> shared;  // nodes with a saved link that has not expired
        explicit Context(const DriveMirror& mirror);
    };

    // The three Bool entries a host reads beside the properties.
    struct UserInfo {
        bool pinned = false;
        bool shared = false;
        bool isFolder = false;
        friend bool operator==(const UserInfo&, const UserInfo&) = default;
    };

    // Without a context the pin and link are asked of the mirror for this item.
    HCItem(LocalNode node, const DriveMirror& mirror, const Context* context = nullptr);

    // Node id to identifier: "root" is the root container.
    static ItemIdentifier identifier(std::string_view nodeId);
    // Identifier to node id: the root container is "root"; the trash and
    // working-set containers have none.
    static std::optional<std::string> nodeId(std::string_view identifier);

    const LocalNode& node() const { return node_; }
    bool isTrashRoot() const { return isTrashRoot_; }
    bool pinnedFlag() const { return pinnedFlag_; }
    bool hasShareLink() const { return hasShareLink_; }

    ItemIdentifier itemIdentifier() const;
    // The root container for the root, the trash container for the head of a
    // trashed subtree, else the parent's identifier ("root" when none).
    ItemIdentifier parentItemIdentifier() const;
    // "Halcyra" for the root, else the node's name.
    std::string filename() const;
    std::string contentType() const;
    std::optional<int64_t> documentSize() const;
    std::optional<int64_t> childItemCount() const { return childCount_; }
    Clock::Date creationDate() const { return Clock::date(node_.ctime); }
    Clock::Date contentModificationDate() const { return Clock::date(node_.mtime); }
    ItemVersion itemVersion() const;
    int64_t capabilities() const;
    int64_t fileSystemFlags() const;
    int64_t contentPolicy() const;
    bool isUploaded() const { return true; }
    bool isUploading() const { return false; }
    UserInfo userInfo() const { return {pinnedFlag_, hasShareLink_, node_.isFolder}; }

  private:
    LocalNode node_;
    bool isTrashRoot_ = false;
    bool pinnedFlag_ = false;
    bool hasShareLink_ = false;
    std::optional<int64_t> childCount_;
};

}  // namespace hc
