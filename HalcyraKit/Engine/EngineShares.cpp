// Share links: a file's key and name travel in the link's fragment, which a
// browser never sends, so the service can't read the file it serves.

#include <algorithm>

#include "Engine/Engine.h"
#include "Support/Base64URL.h"

namespace hc {

namespace {

std::string linkFor(const std::string& url, const std::string& encodedKey,
                    const std::string& name) {
    return url + "#k=" + encodedKey + "&n=" + base64URL(byteSpan(name));
}

bool carriesKey(const DriveShareLink& saved, const std::string& encodedKey) {
    return saved.link.find("#k=" + encodedKey + "&") != std::string::npos;
}

}  // namespace

DriveShareLink Engine::createShareLink(const std::string& nodeId,
                                       const std::optional<Clock::Date>& expiresAt) {
    const std::optional<LocalNode> node = mirror_->node(nodeId);
    if (!node) throw EngineError::notFound(nodeId);
    if (node->isFolder) throw EngineError::unsupported(folderShareText);
    const std::string encodedKey = base64URL(fileKey(*node).bytes());

    if (!expiresAt) {
        // Only a link that never expires answers a request without expiry.
        // Links of the node without expiry, newest first: the first that holds
        // the current key is the answer; each one before it that holds an old
        // key is turned off on the server before its row goes.
        for (const DriveShareLink& saved : mirror_->shares()) {
            if (saved.nodeId != nodeId || saved.expiresAt) continue;
            if (carriesKey(saved, encodedKey)) return saved;
            revokeShare(saved.id);
        }
    }

    const std::optional<int64_t> expiry =
        expiresAt ? std::optional<int64_t>(Clock::ms(*expiresAt)) : std::nullopt;
    const ShareRecord share = api_->createShare(nodeId, expiry);
    DriveShareLink link{share.id,        nodeId,
                        node->name,      linkFor(share.url, encodedKey, node->name),
                        share.createdAt, share.expiresAt};
    mirror_->saveShare(link);
    return link;
}

void Engine::revokeShare(const std::string& shareId) {
    try {
        api_->revokeShare(shareId);
    } catch (const APIError& error) {
        if (error.status != 404 && error.status != 410) throw;
    }
    mirror_->removeShare(shareId);
}

}  // namespace hc
