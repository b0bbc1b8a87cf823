// File requests: request links, and the received files waiting for adoption.

#include "API/APIClient.h"

namespace hc {

FileRequest APIClient::createRequest(const std::string& folderId,
                                     const std::optional<std::string>& title) const {
    AnyCodable::Map body{{"folderId", AnyCodable::s(folderId)}};
    // Only an absent title is left out; an empty one is sent as an empty string.
    if (title) body["title"] = AnyCodable::s(*title);
    return jsonAt<FileRequest>("POST", {"v1", "requests"}, {}, AnyEncodable(body));
}

// Unwraps the list record that jsonAt decodes, so callers get a plain vector.
std::vector<FileRequest> APIClient::requests() const {
    return jsonAt<FileRequestList>("GET", {"v1", "requests"}).requests;
}

void APIClient::revokeRequest(const std::string& requestId) const {
    jsonAt<Empty>("DELETE", {"v1", "requests", idSegment(requestId)});
}

std::vector<RequestItem> APIClient::requestItems() const {
    return jsonAt<RequestItemList>("GET", {"v1", "requests", "items"}).items;
}

// Can be repeated without harm: an item that is already gone counts as discarded. revokeRequest
// has no such exception and passes a 404 on to its caller.
void APIClient::discardRequestItem(const std::string& itemId) const {
    try {
        jsonAt<Empty>("DELETE", {"v1", "requests", "items", idSegment(itemId)});
    } catch (const APIError& e) {
        // The bare throw passes on the original exception, so status, code and reason reach the
        // caller intact.
        if (e.status != 404) throw;
    }
}

// Places a received item in the tree under parentId. The name fields and the wrapped key are all
// mandatory here, and the answer is decoded as the resulting node.
RemoteNode APIClient::adoptRequestItem(const std::string& itemId, const std::string& parentId,
                                       const std::string& nameEnc, const std::string& nameTag,
                                       const std::string& wrappedKey) const {
    AnyCodable::Map body{{"parentId", AnyCodable::s(parentId)},
                         {"nameEnc", AnyCodable::s(nameEnc)},
                         {"nameTag", AnyCodable::s(nameTag)},
                         {"wrappedKey", AnyCodable::s(wrappedKey)}};
    return jsonAt<RemoteNode>("POST", {"v1", "requests", "items", idSegment(itemId), "adopt"}, {},
                              AnyEncodable(body));
}

}  // namespace hc
