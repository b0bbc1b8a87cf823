// The custom item actions (keep, stop keeping, share, turn the link off,
// request files) and the provider's messages to the user.

#include "FileProviderSupport/HCProvider.h"
#include "Platform/HCNotify.h"
#include "Session/SettingsStore.h"

namespace hc {

// The engine is fetched before the action is looked at, so without a session even the pin-only
// actions throw. Identifiers that have no node id are dropped here, which means a list can end up
// empty; share and request then return quietly.
void HCProvider::perform(std::string_view action, const std::vector<ItemIdentifier>& identifiers) {
    std::shared_ptr<ProviderEngine> eng = engine();
    std::vector<std::string> ids;
    for (const ItemIdentifier& identifier : identifiers)
        if (std::optional<std::string> id = HCItem::nodeId(identifier)) ids.push_back(*id);

    if (action == HCActions::keep) {
        // Each pin is stored before the host is asked to fetch that node, and the single signal
        // follows once all pins are set.
        for (const std::string& id : ids) {
            mirror_->setPinned(id, true);
            if (NodeHook hook = hooks().requestDownload) hook(id);
        }
        signal();
    } else if (action == HCActions::unkeep) {
        for (const std::string& id : ids) mirror_->setPinned(id, false);
        signal();
    } else if (action == HCActions::share) {
        if (ids.empty()) return;
        // Only the first item gets a link, however many were passed.
        const DriveShareLink link = eng->createShareLink(ids.front());
        copyToClipboard(link.link);
        // The message names the file but leaves the link out, because toasts are stored in the
        // mirror and the link carries the key.
        showToast(std::string("Link copied. Anyone with it can download ") + openQuote + link.name +
                  closeQuote + ".");
        signal();
    } else if (action == HCActions::unshare) {
        unshare(*eng, ids);
    } else if (action == HCActions::request) {
        if (ids.empty()) return;
        const std::optional<LocalNode> folder = mirror_->node(ids.front());
        // A node that is unknown to the mirror or is a file ends the action without a message.
        if (!folder || !folder->isFolder) return;
        const FileRequest request = eng->createRequestLink(folder->id);
        copyToClipboard(request.url);
        showToast(std::string("Request link copied. Files people send land in ") + openQuote +
                  folder->name + closeQuote + ".");
    } else {
        throw ProviderError(ProviderError::generalDomain, ProviderError::featureUnsupported);
    }
}

void HCProvider::unshare(ProviderEngine& engine, const std::vector<std::string>& ids) {
    bool turnedOff = false;
    // Unset means the service hasn't been asked yet, which differs from an empty answer. For nodes
    // A (link saved here), B and C, the list is requested once, at B, and reused for C.
    std::optional<std::vector<ShareRecord>> remote;  // listed once, when first needed
    for (const std::string& id : ids) {
        if (std::optional<DriveShareLink> saved = mirror_->shareForNode(id)) {
            engine.revokeShare(saved->id);
            turnedOff = true;
            continue;
        }
        // A link made elsewhere (another computer, the web) is not saved
        // here: look the node's links up on the service.
        if (!remote) remote = engine.remoteShares();
        // The loop doesn't stop at the first match, since a node can have several links.
        for (const ShareRecord& share : *remote) {
            if (share.nodeId != id) continue;
            engine.revokeShare(share.id);
            turnedOff = true;
        }
    }
    showToast(turnedOff ? "Link turned off." : "No share link to turn off.");
    signal();
}

void HCProvider::copyToClipboard(const std::string& text) {
    if (CopyText hook = hooks().copyText) hook(text);
}

void HCProvider::notifyUploaded(const LocalNode& node) {
    // A file of exactly 200000000 bytes stays silent; one byte more is announced.
    if (!SettingsStore::load().notifyOnUploadDone || node.size <= largeUploadBytes) return;
    // The name is stored before the post, so whoever reacts to the notification finds it.
    mirror_->setMeta("lastUploadDone", node.name);
    HCNotify::post(HCNotify::toast);
}

}  // namespace hc
