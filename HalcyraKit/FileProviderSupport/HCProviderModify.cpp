// Modifying an item: place and name, then contents or modification time,
// settling clashes with other devices in favour of keeping the user's work.

#include <cstdint>

#include "FileProviderSupport/HCProvider.h"
#include "Support/NameKey.h"
#include "Support/Naming.h"

namespace hc {

namespace {

// "S<suffix>.E", or "S<suffix>" when the name has no extension.
std::string withSuffix(const std::string& name, const std::string& suffix) {
    // The suffix goes before the extension so the copy keeps its file type: "report.txt" becomes
    // "report (recovered).txt", and "notes" becomes "notes (recovered)".
    const std::string extension = pathExtension(name);
    if (extension.empty()) return deletingPathExtension(name) + suffix;
    return deletingPathExtension(name) + suffix + "." + extension;
}

// The edit started from another version than the one the server holds.
bool conflicts(const std::optional<std::string>& base, const LocalNode& latest) {
    // Without a usable base version, or without a content id to compare it with, no clash can be
    // shown, and modify() uploads the contents as a new version.
    if (!base || !isValidUTF8(*base) || *base == "folder" || !latest.contentId) return false;
    return *latest.contentId != *base;
}

// |a - b| > 1000, without overflow (the unsigned difference is exact).
bool moreThanASecondApart(int64_t a, int64_t b) {
    const uint64_t difference = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                      : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    // Exactly one second still counts as equal: 5000 and 4000 give false, 5001 and 4000 give true.
    return difference > 1000;
}

}  // namespace

// The purged node's row still supplies the name and the folder for the copy. Both callers in
// modify() throw nonExistentItem afterwards, so the host drops the old item and learns of the copy
// through the signal.
void HCProvider::saveRecovered(const std::filesystem::path& contents, const LocalNode& node,
                               const ItemTemplate& item, ProviderProgress& progress,
                               ProviderEngine& engine) {
    std::string target = node.parentId.value_or(std::string(DriveMirror::rootId));
    // A folder that is itself trashed or purged can't take the copy, so it goes to the root.
    if (std::optional<LocalNode> folder = mirror_->node(target);
        folder && (folder->isDeleted() || folder->purged))
        target = std::string(DriveMirror::rootId);
    // The name may be numbered when taken, so the message below quotes the name the upload
    // returned.
    const LocalNode copy =
        uploadNew(engine, contents, target, withSuffix(node.name, " (recovered)"),
                  item.contentModificationDate, progress);
    showToast(std::string(openQuote) + node.name + closeQuote +
              " was deleted on another device, so your edits were saved as " + openQuote + copy.name +
              closeQuote + ".");
    signal();
}

// Works in order: look the node up, settle place and name, then contents or else the modification
// time. Each engine call's result replaces `current`, so later steps see the node as it now
// stands. New contents of a file end the method, because their upload carries the modification
// time with it.
HCItem HCProvider::modify(const ItemTemplate& item, uint64_t changedFields,
                          const std::optional<std::filesystem::path>& contents,
                          ProviderProgress& progress,
                          const std::optional<std::string>& baseContentVersion) {
    std::shared_ptr<ProviderEngine> eng = engine();
    const std::optional<std::string> id = HCItem::nodeId(item.itemIdentifier);
    if (!id) throw ProviderError(ProviderError::providerDomain, ProviderError::noSuchItem);
    std::optional<LocalNode> found = mirror_->node(*id);
    if (!found) {
        eng->sync();
        found = mirror_->node(*id);
    }
    if (!found) throw ProviderError::nonExistentItem(item.itemIdentifier);
    LocalNode current = std::move(*found);
    // The contents flag without a file to read counts as no new contents.
    const bool newContents = (changedFields & ItemField::contents) != 0 && contents.has_value();

    if (current.purged) {
        if (newContents && !current.isFolder)
            saveRecovered(*contents, current, item, progress, *eng);
        throw ProviderError::nonExistentItem(item.itemIdentifier);
    }

    // Place and name.
    const bool toTrash = item.parentItemIdentifier == ItemContainer::trash;
    if (changedFields & ItemField::parentItemIdentifier) {
        if (toTrash) {
            // A node already in the trash is left as it is.
            if (!current.isDeleted()) current = eng->trash(current.id);
        } else {
            const std::string target = parentNodeId(item.parentItemIdentifier);
            if (current.isDeleted()) {
                // The name is passed only when it differs from the node's own.
                current = eng->restore(current.id, target,
                                       item.filename != current.name
                                           ? std::optional<std::string>(item.filename)
                                           : std::nullopt);
            } else {
                // The move carries the new name too, so a change of both place and name needs no
                // separate rename; the branch below handles a name changed alone.
                current = eng->move(current.id, target, item.filename);
            }
        }
    } else if ((changedFields & ItemField::filename) && item.filename != current.name) {
        current = eng->rename(current.id, item.filename);
    }

    // Contents.
    if (newContents && !current.isFolder) {
        const int64_t size = providerFileSize(*contents);
        progress.setTotalUnitCount(size < 2 ? 1 : size);
        // The clash check needs the server's current state. Without this sync, an edit made on
        // another device since the last one would go unnoticed and be replaced.
        eng->sync();
        LocalNode latest = mirror_->node(current.id).value_or(current);
        if (latest.purged) {
            saveRecovered(*contents, latest, item, progress, *eng);
            throw ProviderError::nonExistentItem(item.itemIdentifier);
        }
        // A file the host itself places in the trash stays there while its contents are uploaded;
        // only one trashed elsewhere is brought back.
        if (latest.isDeleted() && !toTrash) {
            latest = eng->restoreAvoidingConflicts(latest.id);
            showToast(std::string(openQuote) + latest.name + closeQuote +
                      " was deleted on another device. Your edits brought it back.");
            signal();
        }
        const std::string parentId = latest.parentId.value_or(std::string(DriveMirror::rootId));
        // With base "a1" and latest "a1" the upload becomes the node's next version; with latest
        // "b2" the node is left untouched and the edits go beside it.
        if (!conflicts(baseContentVersion, latest)) {
            ProviderEngine::Upload up =
                uploadOf(*contents, parentId, latest.name, item.contentModificationDate, progress);
            // uploadOf() leaves this unset, which stands for a new file; setting it makes the
            // upload a version of the existing node.
            up.replacing = latest.id;
            LocalNode uploaded = eng->uploadVersion(up);
            notifyUploaded(uploaded);
            return HCItem(std::move(uploaded), *mirror_);
        }
        // On a device named Studio, "report.txt" gives "report (conflicted copy from Studio).txt".
        const std::string copyName =
            withSuffix(latest.name, " (conflicted copy from " + eng->session().deviceName + ")");
        const LocalNode copy =
            uploadNew(*eng, *contents, parentId, copyName, item.contentModificationDate, progress);
        showToast(std::string(openQuote) + latest.name + closeQuote +
                  " changed on another device, so your version was saved as " + openQuote + copy.name +
                  closeQuote + ".");
        signal();
        // The answer is the original node with the other device's contents, not the copy, so the
        // host's item keeps its identity. The signal lets the host find the copy among the
        // changes.
        return HCItem(std::move(latest), *mirror_);
    }

    // Modification time.
    if ((changedFields & ItemField::contentModificationDate) && item.contentModificationDate) {
        const int64_t ms = Clock::ms(*item.contentModificationDate);
        // Differences of up to a second cause no request: a stored 10000 ms and a new 10900 ms
        // leave the node unchanged.
        if (moreThanASecondApart(ms, current.mtime))
            current = eng->setModified(current.id, *item.contentModificationDate);
    }
    return HCItem(std::move(current), *mirror_);
}

}  // namespace hc
