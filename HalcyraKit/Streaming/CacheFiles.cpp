/*
 * Turns the FileSystem layer's FileError into plain results: false, nullopt, an empty list, or
 * nothing at all. Other exceptions still pass through. New content is written whole under a
 * temporary name and renamed into place, so a reader finds either the old file or the new one.
 * Modification times travel as seconds in a double, which info reads and setModified writes back.
 * The functions share no state, so any locking is up to the caller.
 */
#include "Streaming/CacheFiles.h"

#include <fcntl.h>

#include <cmath>

namespace hc::CacheFiles {

namespace fs = std::filesystem;

bool makeFolders(FileSystem& files, const fs::path& folder) {
    try {
        files.makeFolders(folder, 0700);
        return true;
    } catch (const FileError&) {
        return false;
    }
}

bool exists(FileSystem& files, const fs::path& path) {
    try {
        return files.stat(path).has_value();
    } catch (const FileError&) {
        return false;
    }
}

std::optional<Info> info(FileSystem& files, const fs::path& path) {
    std::optional<FileStat> st;
    try {
        st = files.stat(path, false);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (!st) return std::nullopt;
    Info out;
    out.regular = st->type == FileType::regular;
    out.size = st->size;
    out.modified = static_cast<double>(st->modificationTime.tv_sec) +
                   static_cast<double>(st->modificationTime.tv_nsec) / 1e9;
    return out;
}

bool read(FileSystem& files, const fs::path& path, Bytes& into) {
    try {
        UniqueFd fd = files.open(path, O_RDONLY);
        // Asked of the open descriptor rather than the path, so a rename over the path in between
        // can't mix the size of one file with the bytes of another.
        const FileStat st = files.stat(fd.get());
        if (st.type != FileType::regular) return false;
        into.resize(static_cast<std::size_t>(st.size));
        // A file that changed length meanwhile is read as far as it goes.
        into.resize(files.read(fd.get(), into.data(), into.size()));
        return true;
    } catch (const FileError&) {
        return false;
    }
}

bool writeReplacing(FileSystem& files, const fs::path& path, const fs::path& temporary,
                    HCCrypto::ByteView bytes) {
    // Set only after O_EXCL has let this call make the file: when the name is taken, open fails
    // and that existing file must not be removed.
    bool created = false;
    try {
        UniqueFd fd = files.open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
        created = true;
        files.write(fd.get(), bytes.data(), bytes.size());
        // Closed before the rename, so a FileError from closing keeps the new file from replacing
        // the old.
        files.close(std::move(fd));
        files.rename(temporary, path);
        return true;
    } catch (const FileError&) {
        if (created) remove(files, temporary);
        return false;
    }
}

void setModified(FileSystem& files, const fs::path& path, double seconds) {
    // Rounding down keeps the nanoseconds from going negative: -1.25 gives -2 s and 750000000 ns.
    const double whole = std::floor(seconds);
    const timespec when{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
    try {
        files.setTimes(path, std::nullopt, when);
    } catch (const FileError&) {
        // The piece keeps an older time; it is only an eviction hint.
    }
}

void remove(FileSystem& files, const fs::path& path) {
    try {
        files.remove(path);
    } catch (const FileError&) {
        // Left on disk; callers drop it from the index all the same.
    }
}

std::optional<std::vector<std::string>> listIfFolder(FileSystem& files, const fs::path& folder) {
    try {
        std::vector<std::string> names;
        for (const DirectoryEntry& entry : files.list(folder)) names.push_back(entry.name);
        return names;
    } catch (const FileError&) {
        return std::nullopt;
    }
}

std::vector<std::string> list(FileSystem& files, const fs::path& folder) {
    return listIfFolder(files, folder).value_or(std::vector<std::string>{});
}

}  // namespace hc::CacheFiles
