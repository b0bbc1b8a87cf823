/*
 * Answers an account's calls on its tree of folders and files: the change feed, new folders,
 * renames and moves, and the way through trash, restore and final deletion. Calls that write hold
 * the database lock and work inside a transaction, so an early return or an exception before the
 * commit leaves the tree as it was. A node that is changed gets a fresh seq before it is saved,
 * and the feed reads nodes by that number, which is how other clients notice the change. The small
 * parsing and checking functions also serve the request links.
 */
#include <cctype>
#include <charconv>

#include "ApiError.h"
#include "Service.h"
#include "Util.h"

namespace hcdev {

namespace {

constexpr int64_t kDefaultFeedLimit = 1000;
constexpr int64_t kMaxFeedLimit = 5000;

}  // namespace

// The whole text must be a number that fits 64 bits: "12x", " 12", "+12" and an empty text give
// nothing, and so does an overflow. A leading minus is accepted, so callers check the range
// themselves.
std::optional<int64_t> parseDecimal(const std::string& s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string checkSealed(const std::string& value, const char* member) {
    // The limit of 4096 applies to the encoded text, not to the decoded bytes. Only the encoding
    // is checked here, not whether the value can be opened.
    if (value.empty() || value.size() > 4096 || !fromBase64url(value)) {
        throw badRequest(std::string("The member \"") + member + "\" is not valid base64url.");
    }
    return value;
}

std::string checkClientId(const std::string& id) {
    bool ok = !id.empty() && id.size() <= 128;
    for (char c : id) {
        // The cast is needed because isalnum has undefined behaviour for negative values, which a
        // plain char may hold for bytes above 0x7f.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
            ok = false;
        }
    }
    // "." and ".." would name the folder itself or its parent as a path
    // segment: a client that normalises its URLs could never reach such a node.
    if (id.find_first_not_of('.') == std::string::npos) ok = false;
    if (!ok) throw badRequest("The member \"id\" is not a valid id.");
    return id;
}

// Pages through nodes by seq, trashed ones included, so clients also hear of deletions. The
// returned cursor is meant to come back as "since" in the next call.
nlohmann::json DevService::changes(const Caller& caller, const std::optional<std::string>& since,
                                   const std::optional<std::string>& limit) {
    int64_t from = 0;
    if (since) {
        auto v = parseDecimal(*since);
        if (!v) throw badRequest("The query item \"since\" must be a number.");
        from = *v;
    }
    int64_t count = kDefaultFeedLimit;
    if (limit) {
        auto v = parseDecimal(*limit);
        if (!v || *v < 1) throw badRequest("The query item \"limit\" must be a positive number.");
        // A limit above the maximum is lowered, not refused: 9000 becomes 5000.
        count = std::min(*v, kMaxFeedLimit);
    }
    auto lock = db_.lock();
    // One row more than the page holds is asked for, only to learn whether anything follows. With
    // since 4, a limit of 2 and nodes at 5, 7 and 9, the answer holds 5 and 7, the cursor is 7 and
    // "more" is true; the next call then starts at 9.
    auto s = db_.prepare("SELECT id FROM nodes WHERE account_id=? AND seq>? ORDER BY seq LIMIT ?");
    s.bind(caller.accountId).bind(from).bind(count + 1);
    nlohmann::json nodes = nlohmann::json::array();
    int64_t cursor = from;
    bool more = false;
    while (s.step()) {
        if (static_cast<int64_t>(nodes.size()) == count) {
            more = true;
            break;
        }
        auto n = loadNode(caller.accountId, s.text(0));
        if (!n) continue;
        cursor = n->seq;
        nodes.push_back(nodeJson(*n));
    }
    return {{"nodes", nodes}, {"cursor", cursor}, {"more", more}};
}

nlohmann::json DevService::createFolder(const Caller& caller, const JsonBody& body) {
    std::string parentId = body.str("parentId");
    std::string type = body.str("type");
    std::string nameEnc = checkSealed(body.str("nameEnc"), "nameEnc");
    std::string nameTag = checkSealed(body.str("nameTag"), "nameTag");
    int64_t mtime = body.i64("mtime");
    auto id = body.optStr("id");
    if (type != "folder") throw badRequest("Only folders are made this way.");
    if (id) checkClientId(*id);

    auto lock = db_.lock();
    Transaction tx(db_);
    requireLiveFolder(caller.accountId, parentId);
    // The id is looked up before the name, because a repeated request would otherwise find its own
    // folder as the sibling and end in a conflict.
    if (id) {
        if (auto existing = loadNode(caller.accountId, *id)) {
            // A repeated request for the same folder answers that folder.
            if (existing->live() && existing->isFolder() && existing->parentId == parentId &&
                existing->nameTag == nameTag) {
                // The stored folder is returned as it is, even if this request carries another
                // nameEnc or mtime.
                return nodeJson(*existing);
            }
            throw ApiError(409, "conflict", "That id is already in use.").withExistingId(*id);
        }
    }
    if (auto sibling = liveSibling(caller.accountId, parentId, nameTag, "")) {
        throw ApiError(409, "conflict", "An item with that name already exists.")
            .withExistingId(sibling->id);
    }
    int64_t now = nowMillis();
    Node n;
    n.id = id ? *id : makeId();
    n.parentId = parentId;
    n.type = "folder";
    n.nameEnc = nameEnc;
    n.nameTag = nameTag;
    n.mtime = mtime;
    n.ctime = now;
    n.seq = nextSeq(caller.accountId);
    saveNode(caller.accountId, n);
    tx.commit();
    return nodeJson(n);
}

nlohmann::json DevService::updateNode(const Caller& caller, const std::string& id,
                                      const JsonBody& body) {
    auto parentId = body.optStr("parentId");
    auto nameEnc = body.optStr("nameEnc");
    auto nameTag = body.optStr("nameTag");
    auto mtime = body.optI64("mtime");
    bool replace = body.optBool("replace").value_or(false);
    // Both describe the same name, and changing one alone would leave the tag used for finding
    // clashes out of step with the sealed name.
    if (nameEnc.has_value() != nameTag.has_value()) {
        throw badRequest("The members \"nameEnc\" and \"nameTag\" go together.");
    }
    if (nameEnc) checkSealed(*nameEnc, "nameEnc");
    if (nameTag) checkSealed(*nameTag, "nameTag");

    auto lock = db_.lock();
    Transaction tx(db_);
    Node n = requireNode(caller.accountId, id);
    if (n.purged) throw gone("That item was deleted.");
    bool placeChanged = false;
    bool changed = false;
    // The top folder is the node without a parent. It can't be moved or renamed, but its mtime may
    // still change.
    if ((parentId || nameEnc) && !n.parentId) throw badRequest("The top folder can't be moved.");
    if (parentId && parentId != n.parentId) {
        requireLiveFolder(caller.accountId, *parentId);
        // Moving a folder below itself would cut the branch off from the top folder and form a
        // loop.
        if (n.isFolder() && isInside(caller.accountId, *parentId, n.id)) {
            throw badRequest("A folder can't be moved into itself.");
        }
        n.parentId = parentId;
        placeChanged = changed = true;
    }
    if (nameEnc && (*nameEnc != n.nameEnc || *nameTag != n.nameTag)) {
        // Clashes are found by tag, so a new nameEnc with the same tag is saved without a search
        // for siblings.
        placeChanged = placeChanged || *nameTag != n.nameTag;
        n.nameEnc = *nameEnc;
        n.nameTag = *nameTag;
        changed = true;
    }
    if (mtime && *mtime != n.mtime) {
        n.mtime = *mtime;
        changed = true;
    }
    // With nothing changed, no new seq is taken, so the node doesn't show up in the feed again.
    if (!changed) return nodeJson(n);
    // A trashed node can be moved or renamed without this check, since it takes no name among live
    // siblings; restoreNode checks for a clash when it comes back.
    if (placeChanged && n.live()) {
        if (auto sibling = liveSibling(caller.accountId, *n.parentId, n.nameTag, n.id)) {
            if (!replace) {
                throw ApiError(409, "conflict", "An item with that name already exists.")
                    .withExistingId(sibling->id);
            }
            // The item that stood there goes to the trash, where it can be restored.
            trashSubtree(caller.accountId, *sibling, nowMillis());
        }
    }
    n.seq = nextSeq(caller.accountId);
    saveNode(caller.accountId, n);
    tx.commit();
    return nodeJson(n);
}

nlohmann::json DevService::trashNode(const Caller& caller, const std::string& id) {
    auto lock = db_.lock();
    Transaction tx(db_);
    Node n = requireNode(caller.accountId, id);
    if (n.purged) throw gone("That item was deleted.");
    if (!n.parentId) throw badRequest("The top folder can't be deleted.");
    // A node already in the trash keeps its deletion time, so repeating the call does no harm.
    if (n.live()) trashSubtree(caller.accountId, n, nowMillis());
    // Loaded again so that the answer shows the node as stored after the trashing.
    Node after = requireNode(caller.accountId, id);
    tx.commit();
    return nodeJson(after);
}

// Works on live nodes as well as trashed ones. Object files are removed only after the commit, so
// a failed transaction can't leave nodes whose content is gone.
void DevService::purgeNode(const Caller& caller, const std::string& id) {
    auto lock = db_.lock();
    std::vector<std::string> freed;
    {
        Transaction tx(db_);
        Node n = requireNode(caller.accountId, id);
        if (n.purged) throw gone("That item was deleted.");
        if (!n.parentId) throw badRequest("The top folder can't be deleted.");
        freed = purgeSubtree(caller.accountId, n, nowMillis());
        tx.commit();
    }
    removeObjects(freed);
}

nlohmann::json DevService::restoreNode(const Caller& caller, const std::string& id,
                                       const JsonBody& body) {
    auto parentId = body.optStr("parentId");
    auto nameEnc = body.optStr("nameEnc");
    auto nameTag = body.optStr("nameTag");
    if (nameEnc.has_value() != nameTag.has_value()) {
        throw badRequest("The members \"nameEnc\" and \"nameTag\" go together.");
    }
    if (nameEnc) checkSealed(*nameEnc, "nameEnc");
    if (nameTag) checkSealed(*nameTag, "nameTag");

    auto lock = db_.lock();
    Transaction tx(db_);
    Node n = requireNode(caller.accountId, id);
    if (n.purged) throw gone("That item was deleted.");
    // A live node is returned unchanged, and any new parent or name in the body is ignored.
    if (n.live()) return nodeJson(n);

    std::string target;
    if (parentId) {
        requireLiveFolder(caller.accountId, *parentId);
        if (n.isFolder() && isInside(caller.accountId, *parentId, n.id)) {
            throw badRequest("A folder can't be moved into itself.");
        }
        target = *parentId;
    } else {
        auto parent = n.parentId ? loadNode(caller.accountId, *n.parentId) : std::nullopt;
        // Without a new parent, the node can only go back to where it was. If that folder is
        // itself in the trash, the client has to name another one.
        if (!parent || !parent->live()) {
            throw ApiError(409, "needs_name", "The folder this item was in is gone.")
                .withReason("needs_name");
        }
        target = parent->id;
    }
    if (nameEnc) {
        n.nameEnc = *nameEnc;
        n.nameTag = *nameTag;
    }
    if (auto sibling = liveSibling(caller.accountId, target, n.nameTag, n.id)) {
        throw ApiError(409, "conflict", "An item with that name already exists.")
            .withExistingId(sibling->id);
    }
    // Everything that went to the trash together with the node comes back with it.
    int64_t deletedAt = *n.deletedAt;
    n.parentId = target;
    n.deletedAt.reset();
    n.seq = nextSeq(caller.accountId);
    saveNode(caller.accountId, n);
    std::vector<std::string> folders;
    if (n.isFolder()) folders.push_back(n.id);
    // Walks the subtree with its own stack instead of recursion. A subfolder with another deletion
    // time is passed over and never entered, so its contents stay as they are.
    while (!folders.empty()) {
        std::string folder = folders.back();
        folders.pop_back();
        for (auto& c : children(caller.accountId, folder)) {
            if (c.deletedAt != deletedAt) continue;
            c.deletedAt.reset();
            c.seq = nextSeq(caller.accountId);
            saveNode(caller.accountId, c);
            if (c.isFolder()) folders.push_back(c.id);
        }
    }
    tx.commit();
    return nodeJson(n);
}

nlohmann::json DevService::trash(const Caller& caller) {
    auto lock = db_.lock();
    // Newest deletions come first, with id settling ties between nodes trashed together. Purged
    // nodes are left out because they can't be restored.
    auto s = db_.prepare(
        "SELECT id FROM nodes WHERE account_id=? AND deleted_at IS NOT NULL AND purged=0 "
        "ORDER BY deleted_at DESC, id");
    s.bind(caller.accountId);
    nlohmann::json nodes = nlohmann::json::array();
    while (s.step()) {
        if (auto n = loadNode(caller.accountId, s.text(0))) nodes.push_back(nodeJson(*n));
    }
    return {{"nodes", nodes}};
}

}  // namespace hcdev
