// Edits of the remote tree other than uploads.

#include <algorithm>
#include <cctype>
#include <utility>

#include "Engine/Engine.h"
#include "Support/UUID.h"

namespace hc {

namespace {

// Edits of folders and nodes share one path: the name is sealed for its parent, the API call is
// sent, and the server's answer is recorded in the local mirror through applyOne. The mirror
// supplies the current name and parent when the caller leaves them out, so rename and move need
// the node there first. Trash, purge and restore also sync afterwards, picking up whatever else
// the server changed. The AvoidingConflicts variants wrap the plain calls and try numbered names
// until one is free or the attempts run out.
std::string lowerCased(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isNameConflict(const APIError& error) {
    return error.isConflict();
}

}  // namespace

LocalNode Engine::createFolder(const std::string& parentId, const std::string& name,
                               const std::optional<std::string>& id, Clock::Date mtime) {
    // A caller's id is used exactly as given; only a generated one is lowercased.
    const std::string folderId = id ? *id : lowerCased(makeUUID());
    const SealedName sealed = seal(parentId, name);
    RemoteNode answer =
        api_->createFolder(folderId, parentId, sealed.nameEnc, sealed.nameTag, Clock::ms(mtime));
    return applyOne(answer);
}

LocalNode Engine::createFolderAvoidingConflicts(const std::string& parentId,
                                                const std::string& name) {
    // Counting starts at 1, which stands for the plain name, so "Report" is tried before "Report
    // 2". Each attempt passes no id and so gets a fresh one.
    for (int n = 1;; ++n) {
        try {
            return createFolder(parentId, numbered(name, n), std::nullopt,
                                std::chrono::system_clock::now());
        } catch (const APIError& error) {
            if (!isNameConflict(error) || n >= maxNameAttempts) throw;
        }
    }
}

LocalNode Engine::rename(const std::string& id, const std::string& newName) {
    std::optional<LocalNode> node = mirror_->node(id);
    if (!node) throw EngineError::notFound(id);
    // A name is sealed together with its parent, so the parent comes from the mirror; a node
    // without one is sealed against the root.
    const SealedName sealed =
        seal(node->parentId.value_or(std::string(DriveMirror::rootId)), newName);
    return applyOne(api_->updateNode(id, std::nullopt, sealed.nameEnc, sealed.nameTag));
}

LocalNode Engine::move(const std::string& id, const std::string& destination,
                       const std::optional<std::string>& newName, bool replace) {
    std::optional<LocalNode> node = mirror_->node(id);
    if (!node) throw EngineError::notFound(id);
    // Even an unchanged name is sealed again, because its tag depends on the parent it sits under.
    const SealedName sealed = seal(destination, newName.value_or(node->name));
    return applyOne(
        api_->updateNode(id, destination, sealed.nameEnc, sealed.nameTag, std::nullopt, replace));
}

LocalNode Engine::setModified(const std::string& id, Clock::Date mtime) {
    return applyOne(
        api_->updateNode(id, std::nullopt, std::nullopt, std::nullopt, Clock::ms(mtime)));
}

LocalNode Engine::trash(const std::string& id) {
    RemoteNode answer = api_->deleteNode(id);
    applyOne(answer);
    sync();
    // The row is read again because the sync may have changed it; if the mirror has none, the node
    // is built from the answer instead.
    if (std::optional<LocalNode> row = mirror_->node(id)) return std::move(*row);
    return std::move(applyForAccount({answer}, std::nullopt).front());
}

void Engine::purge(const std::string& id) {
    api_->purgeNode(id);
    sync();
}

void Engine::emptyTrash() {
    // A purge that throws ends the loop, leaving the later roots untouched and skipping the sync.
    for (const LocalNode& top : mirror_->trashRoots()) api_->purgeNode(top.id);
    sync();
}

LocalNode Engine::restore(const std::string& id, const std::optional<std::string>& parentId,
                          const std::optional<std::string>& name) {
    const std::string root(DriveMirror::rootId);
    std::optional<std::string> targetParent;
    std::optional<SealedName> sealed;
    if (parentId) {
        targetParent = parentId;
        if (name) sealed = seal(*parentId, *name);
    } else {
        std::optional<LocalNode> node = mirror_->node(id);
        bool parentGone = false;
        if (node && node->parentId) {
            std::optional<LocalNode> parent = mirror_->node(*node->parentId);
            // True only when the node itself is known, which is what makes reading node->name
            // below valid.
            parentGone = !parent || parent->deletedAt || parent->purged;
        }
        if (parentGone) {
            // Its folder is gone: back to the top, under its own name.
            targetParent = root;
            sealed = seal(root, name.value_or(node->name));
        } else if (name) {
            sealed = seal(node && node->parentId ? *node->parentId : root, *name);
        }
    }

    RemoteNode answer;
    try {
        answer = api_->restoreNode(id, targetParent,
                                   sealed ? std::optional(sealed->nameEnc) : std::nullopt,
                                   sealed ? std::optional(sealed->nameTag) : std::nullopt);
    } catch (const APIError& error) {
        // The retry passes the root as parent, so targetParent is then set and a second
        // "needs_name" is rethrown: the recursion goes one level deep at most.
        if (error.reason != "needs_name" || targetParent) throw;
        // The server knows its folder is gone even though this mirror didn't:
        // catch up, then restore to the top.
        sync();
        std::optional<std::string> retryName = name;
        if (!retryName) {
            if (std::optional<LocalNode> node = mirror_->node(id)) retryName = node->name;
        }
        return restore(id, root, retryName);
    }
    LocalNode applied = applyOne(answer);
    sync();
    if (std::optional<LocalNode> row = mirror_->node(id)) return std::move(*row);
    return applied;
}

LocalNode Engine::restoreAvoidingConflicts(const std::string& id,
                                           const std::optional<std::string>& parentId) {
    std::optional<LocalNode> node = mirror_->node(id);
    if (!node) throw EngineError::notFound(id);
    try {
        return restore(id, parentId, std::nullopt);
    } catch (const APIError& error) {
        if (!isNameConflict(error)) throw;
    }
    // Starts at 2 since the plain name has just failed. Numbers are added to the name read at the
    // start, giving "Report 3", not "Report 2 3".
    for (int n = 2;; ++n) {
        try {
            return restore(id, parentId, numbered(node->name, n));
        } catch (const APIError& error) {
            if (!isNameConflict(error) || n >= maxNameAttempts) throw;
        }
    }
}

}  // namespace hc
