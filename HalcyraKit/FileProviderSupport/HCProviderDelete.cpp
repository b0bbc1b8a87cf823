// Deleting an item: a live one goes to Recently Deleted, a trashed one is
// deleted for good, one already gone counts as deleted.

#include "API/APIError.h"
#include "FileProviderSupport/HCProvider.h"
#include "Support/NameKey.h"

namespace hc {

void HCProvider::remove(const ItemIdentifier& identifier,
                        const std::optional<ItemVersion>& baseVersion, bool recursive) {
    std::shared_ptr<ProviderEngine> eng = engine();
    const std::optional<std::string> id = HCItem::nodeId(identifier);
    if (!id || *id == DriveMirror::rootId)
        throw ProviderError(ProviderError::providerDomain, ProviderError::cannotSynchronize);
    eng->sync();
    const std::optional<LocalNode> node = mirror_->node(*id);
    if (!node || node->purged) return;
    try {
        if (node->isDeleted()) {
            eng->purge(node->id);
            return;
        }
        if (!node->isFolder && baseVersion) {
            const std::string& base = baseVersion->contentVersion;
            if (isValidUTF8(base) && base != "folder" && node->contentId &&
                *node->contentId != base)
                throw ProviderError(ProviderError::providerDomain, ProviderError::deletionRejected);
        }
        if (node->isFolder && !recursive && mirror_->childCount(node->id) > 0)
            throw ProviderError(ProviderError::providerDomain, ProviderError::directoryNotEmpty);
        eng->trash(node->id);
    } catch (const APIError& error) {
        // The node vanished meanwhile: deleted all the same.
        if (!error.isNotFound()) throw;
    }
}

}  // namespace hc
