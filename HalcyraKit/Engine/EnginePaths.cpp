// Finding and making folders by a path of names.

#include <utility>
#include <vector>

#include "Engine/Engine.h"

namespace hc {

namespace {

// The non-empty names of a "/"-separated path.
std::vector<std::string> pathNames(std::string_view path) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) names.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

}  // namespace

std::string Engine::fileInTheWayText(const std::string& name) {
    return "There's a file named \"" + name + "\" where Halcyra needs a folder.";
}

std::optional<LocalNode> Engine::nodeAtPath(std::string_view path) const {
    std::optional<LocalNode> current = mirror_->node(DriveMirror::rootId);
    for (const std::string& name : pathNames(path)) {
        if (!current) return std::nullopt;
        current = mirror_->child(current->id, name);
    }
    return current;
}

LocalNode Engine::ensureFolder(std::string_view path) {
    std::optional<LocalNode> root = mirror_->node(DriveMirror::rootId);
    if (!root) {
        sync();
        root = mirror_->node(DriveMirror::rootId);
        if (!root) throw NetworkError::offline(NetworkError::stillReadingText);
    }
    LocalNode current = std::move(*root);
    for (const std::string& name : pathNames(path)) {
        std::optional<LocalNode> child = mirror_->child(current.id, name);
        if (child && child->isFolder) {
            current = std::move(*child);
            continue;
        }
        // No such child, or a file holds the name (which may have gone from
        // the server since the last sync): ask for the folder.
        try {
            current =
                createFolder(current.id, name, std::nullopt, std::chrono::system_clock::now());
            continue;
        } catch (const APIError& error) {
            if (!error.isConflict()) throw;
            sync();
            child = mirror_->child(current.id, name);
            if (!child) throw;
        }
        // The folder another device made meanwhile; a file is never taken for it.
        if (!child->isFolder) throw EngineError::unsupported(fileInTheWayText(child->name));
        current = std::move(*child);
    }
    return current;
}

}  // namespace hc
