// Pulling the change feed into the mirror, and recording single nodes.

#include <algorithm>
#include <exception>
#include <utility>

#include "Engine/Engine.h"
#include "Platform/HCNotify.h"
#include "Platform/Log.h"

namespace hc {

std::vector<LocalNode> Engine::applyForAccount(const std::vector<RemoteNode>& nodes,
                                               std::optional<int64_t> cursor) {
    // Names are opened before the write lock is taken, so the other process
    // waits only for the statements themselves.
    std::vector<LocalNode> result;
    result.reserve(nodes.size());
    for (const RemoteNode& remote : nodes) result.push_back(DriveMirror::localNode(remote, keys_));

    // Nothing new (an idle pull): the account is checked, but no write
    // transaction is opened, so an idle drive leaves its mirror's file alone.
    if (result.empty() && (!cursor || *cursor == mirror_->cursor())) {
        if (mirror_->storedAccountIdChecked() != session_.accountId) throw EngineError::signedOut();
        return result;
    }

    // The account check and the writes share one transaction: another
    // process's reset either happened before it (and is seen here) or waits
    // for it to commit (and then empties what it wrote).
    mirror_->db()->transaction([&] {
        if (mirror_->storedAccountIdChecked() != session_.accountId) throw EngineError::signedOut();
        for (const LocalNode& node : result) mirror_->upsert(node);
        // The cursor moves only with its page: a failed write undoes both.
        if (cursor) mirror_->setCursorChecked(*cursor);
    });
    return result;
}

int64_t Engine::sync() {
    AsyncLock::Guard guard(syncLock_);
    int64_t cursor = mirror_->cursor();
    int64_t total = 0;
    for (int64_t pages = 0; pages < maxPagesPerSync;) {
        APIClient::Changes page = api_->changes(cursor, pageLimit);
        ++pages;
        // A page never takes the cursor back.
        cursor = std::max(cursor, page.cursor);
        for (const APIClient::SkippedRecord& skipped : page.skipped) {
            log_.write("skipped a record of the change feed: node " +
                       (skipped.id.empty() ? std::string("without a readable id")
                                           : loggableId(skipped.id)) +
                       ", member " +
                       (skipped.member.empty() ? std::string("(whole record)")
                                               : loggableId(skipped.member)));
        }
        applyForAccount(page.nodes, cursor);
        total += static_cast<int64_t>(page.nodes.size());
        if (!page.more) break;
    }
    if (total > 0) HCNotify::post(HCNotify::tree);
    return total;
}

bool Engine::hasRemoteChanges() {
    // A record that can't be read is news too: a sync skips it and moves the
    // cursor past it to what follows, which one record would never show.
    const APIClient::Changes page = api_->changes(mirror_->cursor(), 1);
    return !page.nodes.empty() || !page.skipped.empty();
}

std::optional<RemoteNode> Engine::recordOfRepairedName(const std::string& nodeId,
                                                       const std::string& parentId,
                                                       const std::string& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<LocalNode> node = mirror_->node(nodeId);
        if (!node || node->isFolder || node->parentId != parentId || node->name != name ||
            node->nameTag == keys_.tag(parentId, name))
            return std::nullopt;
        // Every change of a node takes the account's next sequence number:
        // the record after the one before the node's is the node's own,
        // unless the node changed since the mirror learnt it.
        const APIClient::Changes page = api_->changes(std::max<int64_t>(node->seq - 1, 0), 1);
        if (page.nodes.size() == 1 && page.nodes.front().id == nodeId &&
            page.nodes.front().nameTag == node->nameTag)
            return page.nodes.front();
        if (attempt == 0) sync();
    }
    return std::nullopt;
}

Account Engine::account() {
    return api_->me().account;
}

LocalNode Engine::applyOne(const RemoteNode& node) {
    LocalNode row = std::move(applyForAccount({node}, std::nullopt).front());
    HCNotify::post(HCNotify::tree);
    return row;
}

}  // namespace hc
