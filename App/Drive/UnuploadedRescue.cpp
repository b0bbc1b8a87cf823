/*
 * Walks the outbox and then the staging folder, pairs each manifest with its content file, and
 * moves the content into the rescue folder under a name read from the manifest. The outbox goes
 * first because the names it yields decide which staged files are dropped as duplicates. A
 * manifest is deleted once its content has been moved, dropped or found missing; after a failed
 * move both files stay, so a later run can try again. The list of final paths that run() answers
 * is what message() turns into the notification text.
 */
#include "Drive/UnuploadedRescue.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "Engine/Engine.h"
#include "Mirror/NameRepair.h"

namespace hc::app {

namespace {

namespace fs = std::filesystem;

// replacesItem is true when the manifest has a text "nodeId"; a null or a number there counts as a
// new file.
struct Manifest {
    std::string name;
    bool replacesItem = false;
};

// The two keys the rescue needs; none when the file can't be read, isn't
// JSON or has no text "name".
std::optional<Manifest> readManifest(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
    // tests.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto name = j.find("name");
    if (name == j.end() || !name->is_string()) return std::nullopt;
    auto nodeId = j.find("nodeId");
    return Manifest{name->get<std::string>(), nodeId != j.end() && nodeId->is_string()};
}

// Doesn't follow symbolic links, so a dangling link counts as taken. So does a path whose status
// can't be read, since only "not found" means free.
bool taken(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// `name` in `folder`, numbered from 2 while taken; none when no free name
// fits a directory entry.
std::optional<fs::path> freeTarget(const fs::path& folder, const std::string& name) {
    if (!taken(folder / name)) return folder / name;
    for (long long n = 2; n < 100000; ++n) {
        std::string candidate = Engine::numbered(name, n);
        if (candidate.size() > maxNameBytes) return std::nullopt;
        if (!taken(folder / candidate)) return folder / candidate;
    }
    return std::nullopt;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

std::vector<fs::path> UnuploadedRescue::run() const {
    std::set<std::string> rescuedNames;
    std::vector<fs::path> moved;

    // Answers whether the content reached the rescue folder, and callers keep the manifest when it
    // didn't. The free name is picked beforehand because a rename would silently replace an
    // existing file.
    auto moveInto = [&](const fs::path& content, const std::string& name) -> bool {
        std::error_code ec;
        fs::create_directories(rescueFolder, ec);  // a failure shows in the move
        std::optional<fs::path> target = freeTarget(rescueFolder, name);
        if (!target) return false;
        fs::rename(content, *target, ec);
        if (ec == std::errc::cross_device_link) {
            // Downloads on another file system: copy, then drop the original.
            ec.clear();
            fs::copy_file(content, *target, fs::copy_options::none, ec);
            if (!ec) {
                removeQuietly(content);
            } else {
                // Clears away a partial copy; the original stays in place.
                removeQuietly(*target);
            }
        }
        if (ec) return false;
        moved.push_back(*target);
        return true;
    };

    for (const fs::path& folder : {outbox, staging}) {
        const bool isStaging = folder == staging;
        // The paths are gathered before the work starts, because the loop below removes files from
        // the folder being listed.
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            entries.push_back(it->path());
        }
        for (const fs::path& manifestFile : entries) {
            if (manifestFile.extension() != ".json") continue;
            fs::path content = manifestFile;
            content.replace_extension(".data");
            std::optional<Manifest> manifest = readManifest(manifestFile);
            if (!taken(content)) {
                removeQuietly(manifestFile);
                continue;
            }
            if (!manifest) {
                // The change itself is still worth keeping: under its file's
                // own name, so it never stays behind for another account.
                if (moveInto(content, content.filename().string())) removeQuietly(manifestFile);
                continue;
            }
            const std::string name = displayName(manifest->name);
            if (isStaging && (manifest->replacesItem || rescuedNames.count(name))) {
                removeQuietly(manifestFile);
                removeQuietly(content);
                continue;
            }
            // Outbox names are recorded without being checked, so two outbox pairs with one name
            // are both kept, the second numbered.
            rescuedNames.insert(name);
            if (moveInto(content, name)) removeQuietly(manifestFile);
        }
    }
    return moved;
}

std::string UnuploadedRescue::message(const std::vector<fs::path>& moved) {
    if (moved.size() == 1) {
        return "\u201c" + moved.front().filename().string() +
               "\u201d hadn't uploaded. It's in Downloads \u203a Halcyra (not uploaded).";
    }
    return std::to_string(moved.size()) +
           " files hadn't uploaded. They're in Downloads \u203a Halcyra (not uploaded).";
}

}  // namespace hc::app
