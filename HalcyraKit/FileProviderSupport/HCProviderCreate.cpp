// Creating a folder or a file from the host's template.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "FileProviderSupport/HCProvider.h"

namespace hc {

namespace {

// The file's own modification time; none when it can't be read.
std::optional<Clock::Date> fileModified(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return Clock::Date(std::chrono::duration_cast<Clock::Date::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The live file of exactly this name, size and modification time (to the
// ms) in the folder. Names that differ only in case or normalisation are
// different files here.
std::optional<LocalNode> sameFile(const DriveMirror& mirror, const std::string& parentId,
                                  const std::string& name, int64_t size,
                                  const std::optional<Clock::Date>& mtime) {
    if (!mtime || !mirror.child(parentId, name)) return std::nullopt;
    for (LocalNode& node : mirror.children(parentId)) {
        if (!node.isFolder && node.name == name && node.size == size &&
            node.mtime == Clock::ms(*mtime))
            return std::move(node);
    }
    return std::nullopt;
}

// Removes a temporary file when the creation ends, however it ends.
struct TemporaryFile {
    std::filesystem::path path;
    ~TemporaryFile() {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
};

}  // namespace

ProviderEngine::Upload HCProvider::uploadOf(const std::filesystem::path& contents,
                                            const std::string& parentId, const std::string& name,
                                            std::optional<Clock::Date> mtime,
                                            ProviderProgress& progress) {
    return {contents,
            parentId,
            name,
            std::nullopt,
            mtime,
            [&progress] { return progress.isCancelled(); },
            [&progress](int64_t sent) { progress.setCompletedUnitCount(sent); }};
}

LocalNode HCProvider::uploadNew(ProviderEngine& engine, const std::filesystem::path& contents,
                                const std::string& parentId, const std::string& name,
                                std::optional<Clock::Date> mtime, ProviderProgress& progress) {
    return engine.uploadAvoidingConflicts(uploadOf(contents, parentId, name, mtime, progress));
}

HCItem HCProvider::create(const ItemTemplate& item, uint64_t /*fields*/,
                          const std::optional<std::filesystem::path>& contents,
                          bool mayAlreadyExist, ProviderProgress& progress) {
    std::shared_ptr<ProviderEngine> eng = engine();
    const std::string& name = item.filename;
    if (isExcluded(name))
        throw ProviderError(ProviderError::providerDomain, ProviderError::excludedFromSync);
    const std::string parentId = parentNodeId(item.parentItemIdentifier);
    if (!mirror_->node(parentId)) eng->sync();

    const std::string type = item.contentType.value_or("");
    if (type == ContentType::folder) {
        if (mayAlreadyExist) {
            std::optional<LocalNode> existing = mirror_->child(parentId, name);
            if (existing && existing->isFolder) return HCItem(std::move(*existing), *mirror_);
        }
        return HCItem(eng->createFolderAvoidingConflicts(parentId, name), *mirror_);
    }
    if (type == ContentType::symbolicLink)
        throw ProviderError(ProviderError::providerDomain, ProviderError::excludedFromSync);

    TemporaryFile empty;
    std::filesystem::path source;
    if (contents) {
        source = *contents;
    } else {
        empty.path = newTemporaryFile();
        std::ofstream(empty.path, std::ios::binary | std::ios::trunc);
        source = empty.path;
    }
    const int64_t size = providerFileSize(source);
    const std::optional<Clock::Date> mtime =
        item.contentModificationDate ? item.contentModificationDate : fileModified(source);
    if (mayAlreadyExist) {
        // Only the very same file counts as already there: exact name, size
        // and modification time. Anything else is uploaded beside it.
        if (std::optional<LocalNode> same = sameFile(*mirror_, parentId, name, size, mtime))
            return HCItem(std::move(*same), *mirror_);
    }
    progress.setTotalUnitCount(size < 2 ? 1 : size);
    LocalNode uploaded = uploadNew(*eng, source, parentId, name, mtime, progress);
    notifyUploaded(uploaded);
    return HCItem(std::move(uploaded), *mirror_);
}

}  // namespace hc
