// Change feed and edits of the remote tree.

#include "API/APIClient.h"

namespace hc {

namespace {

using J = nlohmann::json;

// Envelope for {"nodes": [...]}, used by trash(). Unlike Changes below, it is read strictly: one
// bad record fails the whole answer.
struct NodeList {
    std::vector<RemoteNode> nodes;
};

void from_json(const J& j, NodeList& v) {
    strict::requireObject(j);
    v.nodes = strict::requireArray<RemoteNode>(j, "nodes");
}

}  // namespace

// Reads the feed tolerantly: a record that cannot be decoded goes to skipped, and the others are
// kept. Errors in the answer itself, such as a missing cursor, still throw, and v may then be
// partly filled.
void from_json(const J& j, APIClient::Changes& v) {
    strict::requireObject(j);
    const J& nodes = strict::requireMember(j, "nodes");
    // Checked by hand because requireArray would reject the whole list at the first bad record.
    if (!nodes.is_array()) throw DecodingError(DecodingError::Problem::wrongType, "nodes");
    v.nodes.clear();
    v.nodes.reserve(nodes.size());
    v.skipped.clear();
    for (const J& record : nodes) {
        try {
            // A fresh node for each record, so nothing carries over from the one before; it is
            // stored only once it has been read completely.
            RemoteNode node;
            from_json(record, node);
            v.nodes.push_back(std::move(node));
        } catch (const DecodingError& e) {
            // Stays empty when the record is not an object or its id is missing or not a string,
            // so a skipped entry need not have a usable id.
            std::string id;
            if (record.is_object()) {
                if (auto it = record.find("id"); it != record.end() && it->is_string())
                    id = it->template get<std::string>();
            }
            v.skipped.push_back({std::move(id), e.member()});
        }
    }
    // Taken from the answer and not derived from the nodes, so skipped records do not influence
    // it.
    v.cursor = strict::requireInt64(j, "cursor");
    v.more = strict::requireBool(j, "more");
}

APIClient::Changes APIClient::changes(int64_t since, int64_t limit) const {
    return jsonAt<Changes>("GET", {"v1", "changes"},
                           {{"since", std::to_string(since)}, {"limit", std::to_string(limit)}});
}

RemoteNode APIClient::createFolder(const std::optional<std::string>& id,
                                   const std::string& parentId, const std::string& nameEnc,
                                   const std::string& nameTag, int64_t mtime) const {
    AnyCodable::Map body{{"parentId", AnyCodable::s(parentId)},
                         {"type", AnyCodable::s("folder")},
                         {"nameEnc", AnyCodable::s(nameEnc)},
                         {"nameTag", AnyCodable::s(nameTag)},
                         {"mtime", AnyCodable::i(mtime)}};
    // An id is sent only when the caller supplies one.
    putIf(body, "id", id);
    return jsonAt<RemoteNode>("POST", {"v1", "nodes"}, {}, AnyEncodable(body));
}

RemoteNode APIClient::updateNode(const std::string& id, const std::optional<std::string>& parentId,
                                 const std::optional<std::string>& nameEnc,
                                 const std::optional<std::string>& nameTag,
                                 const std::optional<int64_t>& mtime, bool replace) const {
    // Holds just the members to change; an absent argument is not mentioned in the PATCH body.
    AnyCodable::Map body;
    putIf(body, "parentId", parentId);
    putIf(body, "nameEnc", nameEnc);
    putIf(body, "nameTag", nameTag);
    // putIf accepts only strings, so the integer is handled here. An mtime of 0 is sent.
    if (mtime) body["mtime"] = AnyCodable::i(*mtime);
    if (replace) body["replace"] = AnyCodable::b(true);
    return jsonAt<RemoteNode>("PATCH", {"v1", "nodes", idSegment(id)}, {}, AnyEncodable(body));
}

RemoteNode APIClient::deleteNode(const std::string& id) const {
    return jsonAt<RemoteNode>("DELETE", {"v1", "nodes", idSegment(id)});
}

// Same method and path as deleteNode; only the purge=1 query sets them apart. No node is decoded
// from the answer.
void APIClient::purgeNode(const std::string& id) const {
    jsonAt<Empty>("DELETE", {"v1", "nodes", idSegment(id)}, {{"purge", "1"}});
}

// The parent and name fields are optional overrides; with none given, an empty object is posted.
RemoteNode APIClient::restoreNode(const std::string& id, const std::optional<std::string>& parentId,
                                  const std::optional<std::string>& nameEnc,
                                  const std::optional<std::string>& nameTag) const {
    AnyCodable::Map body;
    putIf(body, "parentId", parentId);
    putIf(body, "nameEnc", nameEnc);
    putIf(body, "nameTag", nameTag);
    return jsonAt<RemoteNode>("POST", {"v1", "nodes", idSegment(id), "restore"}, {},
                              AnyEncodable(body));
}

std::vector<RemoteNode> APIClient::trash() const {
    return jsonAt<NodeList>("GET", {"v1", "trash"}).nodes;
}

}  // namespace hc
