/*
 * Turns a mirror node into the properties a host asks for. The constructor does all the mirror
 * lookups, from a Context's sets when one is given, and the getters then work only on the stored
 * node and flags. The two static functions translate between node ids and host identifiers, and
 * the item's own and parent identifiers are built on them.
 */
#include "FileProviderSupport/HCItem.h"

#include <utility>

namespace hc {

HCItem::Context::Context(const DriveMirror& mirror)
    : pinned(mirror.pinnedIdSet()), shared(mirror.sharedNodeIds()) {}

// `node` is moved from at once, so the body must read `node_`. A folder gets a child count and its
// link flag stays false; a file gets the link flag and no count.
HCItem::HCItem(LocalNode node, const DriveMirror& mirror, const Context* context)
    : node_(std::move(node)) {
    isTrashRoot_ = mirror.isTrashRoot(node_);
    pinnedFlag_ = context ? context->pinned.contains(node_.id) : mirror.isPinned(node_.id);
    if (node_.isFolder) {
        childCount_ = mirror.childCount(node_.id);
    } else {
        hasShareLink_ = context ? context->shared.contains(node_.id)
                                : mirror.shareForNode(node_.id).has_value();
    }
}

ItemIdentifier HCItem::identifier(std::string_view nodeId) {
    if (nodeId == DriveMirror::rootId) return ItemIdentifier(ItemContainer::root);
    return ItemIdentifier(nodeId);
}

std::optional<std::string> HCItem::nodeId(std::string_view identifier) {
    if (identifier == ItemContainer::root) return std::string(DriveMirror::rootId);
    if (identifier == ItemContainer::trash || identifier == ItemContainer::workingSet)
        return std::nullopt;
    return std::string(identifier);
}

ItemIdentifier HCItem::itemIdentifier() const {
    return identifier(node_.id);
}

ItemIdentifier HCItem::parentItemIdentifier() const {
    // The order matters: the root is its own parent, and the head of a trashed subtree must show
    // the trash before its real parentId is looked at.
    if (node_.isRoot()) return ItemIdentifier(ItemContainer::root);
    if (isTrashRoot_) return ItemIdentifier(ItemContainer::trash);
    return identifier(node_.parentId.value_or(std::string(DriveMirror::rootId)));
}

std::string HCItem::filename() const {
    return node_.isRoot() ? std::string(DriveMirror::rootName) : node_.name;
}

std::string HCItem::contentType() const {
    return node_.isFolder ? std::string(ContentType::folder) : ContentType::forFilename(node_.name);
}

std::optional<int64_t> HCItem::documentSize() const {
    if (node_.isFolder) return std::nullopt;
    return node_.size;
}

ItemVersion HCItem::itemVersion() const {
    // The first string follows the content, the second the metadata. With seq 42, a pin and no
    // link the second is "42-1-0"; removing the pin gives "42-0-0", so the host sees a new version
    // even if seq stays the same.
    return {node_.contentId.value_or("folder"), std::to_string(node_.seq) + "-" +
                                                    (pinnedFlag_ ? "1" : "0") + "-" +
                                                    (hasShareLink_ ? "1" : "0")};
}

int64_t HCItem::capabilities() const {
    using namespace ItemCapability;
    if (node_.isRoot()) return reading | writing;
    return reading | writing | reparenting | renaming | trashing | deleting;
}

int64_t HCItem::fileSystemFlags() const {
    using namespace FileSystemFlag;
    return userReadable | userWritable | (node_.isFolder ? userExecutable : 0);
}

int64_t HCItem::contentPolicy() const {
    return pinnedFlag_ ? ContentPolicy::downloadEagerlyAndKeepDownloaded : ContentPolicy::inherited;
}

}  // namespace hc
