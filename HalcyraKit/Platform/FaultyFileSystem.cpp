/*
 * Wraps a real file system, makes chosen calls fail, and models what a power cut would leave on
 * disk. An operation takes the lock, lets check() throw an injected fault and only then acts, so a
 * fault leaves the disk alone, apart from a torn write. Before a name changes, track() notes its
 * durable state; fsync() and fdatasync() make contents durable, and syncFolder() makes names
 * durable. crash() puts the tracked names back to that state. The helpers check(), track() and
 * pathOf() take no lock and rely on the caller holding it.
 */
#include "Platform/FaultyFileSystem.h"

#include <fcntl.h>

#include <algorithm>

namespace hc {

namespace fs = std::filesystem;

namespace {

// Gives each name one key, which syncFolder() needs when it compares parent paths. "/tmp/a/"
// normalises with an empty last part, so its parent "/tmp/a" is taken; the root stays as it is.
fs::path normal(const fs::path& path) {
    fs::path out = fs::absolute(path).lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) {
        out = out.parent_path();
    }
    return out;
}

// A read-only open still counts as writing when it may create or empty the file.
bool writes(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

}  // namespace

FaultyFileSystem::FaultyFileSystem(FileSystem& real) : real_(real) {}

void FaultyFileSystem::inject(FileFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void FaultyFileSystem::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

int FaultyFileSystem::faultsHit() const {
    std::lock_guard lock(mutex_);
    return hits_;
}

// Tries the faults in the order they were injected. With skip 2 and times 1, the first two
// matching calls pass, the third fails, and later ones pass because times is 0; a negative times
// never runs out. A call skipped by one fault still goes on to the next.
void FaultyFileSystem::check(FileOp op, const fs::path& path, int* tornError) {
    const std::string where = path.string();
    for (FileFault& f : faults_) {
        if (f.op != op || f.times == 0) continue;
        if (!f.pathContains.empty() && where.find(f.pathContains) == std::string::npos) continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.times > 0) --f.times;
        ++hits_;
        // Only write() and pwrite() pass tornError; elsewhere a shortWrite fault throws like any
        // other. Both read 0 as no fault, so a short write needs a nonzero error.
        if (tornError && f.shortWrite) {
            *tornError = f.error;
            return;  // the caller writes half, then throws
        }
        throw FileError("injected", path, f.error);
    }
}

fs::path FaultyFileSystem::pathOf(int fd) const {
    auto it = openPaths_.find(fd);
    return it == openPaths_.end() ? fs::path("/proc/self/fd/" + std::to_string(fd)) : it->second;
}

// Must run before the real change, since a name seen for the first time is taken as durable in its
// present state. That record stays until syncFolder() or crash(). A missing name is stored too, so
// crash() can remove what appears under it later.
void FaultyFileSystem::track(const fs::path& path) {
    const fs::path name = normal(path);
    if (durableNames_.count(name)) return;
    DurableName durable;
    if (std::optional<FileStat> st = real_.stat(name, false)) {
        if (st->type == FileType::directory) {
            durable.kind = DurableName::Kind::folder;
        } else if (st->type == FileType::regular) {
            durable.kind = DurableName::Kind::file;
            durable.file = {st->device, st->inode};
            // A known inode keeps its older bytes: reading it now would count writes that were
            // never synced.
            if (!durableFiles_.count(durable.file)) {
                durableFiles_[durable.file] = {real_.readFile(name).value_or(""), st->mode};
            }
        } else {
            return;  // links and devices are not part of the model
        }
    }
    durableNames_[name] = durable;
}

// Records the folders and files of the whole tree, so that crash() can rebuild them. Links are not
// followed, so nothing outside the tree is visited.
void FaultyFileSystem::trackTree(const fs::path& path) {
    track(path);
    std::optional<FileStat> st = real_.stat(path, false);
    if (!st || st->type != FileType::directory) return;
    for (const DirectoryEntry& e : real_.list(path)) trackTree(path / e.name);
}

// Opening through /proc works for write-only and nameless files and has its own file position, so
// that of `fd` does not move.
std::string FaultyFileSystem::contentsOf(int fd) {
    return real_.readFile("/proc/self/fd/" + std::to_string(fd)).value_or("");
}

// Uses the real file system directly, so no injected fault fires here. Example: a new file is
// written without fsync(), renamed over an old one, and the folder is synced; after the crash the
// name holds an empty file, because the rename was durable and the bytes were not.
void FaultyFileSystem::crash() {
    std::lock_guard lock(mutex_);
    // Children sort after their parents: remove deepest first, recreate shallowest first.
    for (auto it = durableNames_.rbegin(); it != durableNames_.rend(); ++it) {
        const std::optional<FileStat> now = real_.stat(it->first, false);
        if (!now) continue;
        const bool keep =
            (it->second.kind == DurableName::Kind::folder && now->type == FileType::directory) ||
            (it->second.kind == DurableName::Kind::file && now->type == FileType::regular);
        if (!keep) real_.removeAll(it->first);
    }
    for (const auto& [name, durable] : durableNames_) {
        // A name inside a folder that did not survive goes with it.
        if (durable.kind == DurableName::Kind::absent || !real_.stat(name.parent_path())) continue;
        if (durable.kind == DurableName::Kind::folder) {
            real_.makeFolders(name);
        } else if (durable.kind == DurableName::Kind::file) {
            const DurableFile& file = durableFiles_[durable.file];
            // A fresh inode: descriptors still open on the old one see nothing of this.
            real_.remove(name);
            UniqueFd fd = real_.open(name, O_WRONLY | O_CREAT | O_EXCL, file.mode);
            real_.write(fd.get(), file.bytes);
            real_.close(std::move(fd));
            // The umask can narrow the mode given to open(), so it is set again in full.
            real_.chmod(name, file.mode);
        }
    }
    // What is on disk now is the new starting point. Faults and the hit count stay.
    durableNames_.clear();
    durableFiles_.clear();
    openPaths_.clear();
}

UniqueFd FaultyFileSystem::open(const fs::path& path, int flags, mode_t mode) {
    std::lock_guard lock(mutex_);
    check(FileOp::open, path);
    // O_TMPFILE includes the O_DIRECTORY bit, so all its bits must be compared. Such a file has no
    // name yet; `path` is its folder and is not tracked.
    const bool anonymous = (flags & O_TMPFILE) == O_TMPFILE;
    // Done before the real open, because O_TRUNC would empty the file before its old bytes were
    // noted.
    if (writes(flags) && !anonymous) track(path);
    UniqueFd fd = real_.open(path, flags, mode);
    if (writes(flags)) {
        const FileStat st = real_.stat(fd.get());
        const FileKey key{st.device, st.inode};
        // Known files were captured by track(); anything else is new and has no durable bytes.
        if (!durableFiles_.count(key)) durableFiles_[key] = {"", st.mode};
    }
    openPaths_[fd.get()] = path;
    return fd;
}

void FaultyFileSystem::close(UniqueFd fd) {
    std::lock_guard lock(mutex_);
    const fs::path path = pathOf(fd.get());
    // Dropped before the check, so that a failing close leaves no path behind for a number the
    // system may use again.
    openPaths_.erase(fd.get());
    check(FileOp::close, path);
    real_.close(std::move(fd));
}

std::size_t FaultyFileSystem::read(int fd, void* into, std::size_t count) {
    std::lock_guard lock(mutex_);
    check(FileOp::read, pathOf(fd));
    return real_.read(fd, into, count);
}

std::size_t FaultyFileSystem::pread(int fd, void* into, std::size_t count, std::int64_t offset) {
    std::lock_guard lock(mutex_);
    check(FileOp::read, pathOf(fd));
    return real_.pread(fd, into, count, offset);
}

// Writes the first half, rounded down, and then throws: of 5 bytes 2 arrive, of 1 none. The full
// write after it in the callers is therefore not reached.
void FaultyFileSystem::writeTorn(int fd, const void* bytes, std::size_t count,
                                 std::optional<std::int64_t> at, int error) {
    const std::size_t half = count / 2;
    if (at) {
        real_.pwrite(fd, bytes, half, *at);
    } else {
        real_.write(fd, bytes, half);
    }
    throw FileError("injected short write", pathOf(fd), error);
}

void FaultyFileSystem::write(int fd, const void* bytes, std::size_t count) {
    std::lock_guard lock(mutex_);
    int torn = 0;
    check(FileOp::write, pathOf(fd), &torn);
    if (torn != 0) writeTorn(fd, bytes, count, std::nullopt, torn);
    real_.write(fd, bytes, count);
}

void FaultyFileSystem::pwrite(int fd, const void* bytes, std::size_t count, std::int64_t offset) {
    std::lock_guard lock(mutex_);
    int torn = 0;
    check(FileOp::write, pathOf(fd), &torn);
    if (torn != 0) writeTorn(fd, bytes, count, offset, torn);
    real_.pwrite(fd, bytes, count, offset);
}

void FaultyFileSystem::fsync(int fd) {
    std::lock_guard lock(mutex_);
    check(FileOp::fsync, pathOf(fd));
    real_.fsync(fd);
    // Reached only when the sync succeeded. Bytes and mode are kept by inode, so they stay with
    // the file through renames; its name becomes durable separately, in syncFolder().
    const FileStat st = real_.stat(fd);
    durableFiles_[{st.device, st.inode}] = {contentsOf(fd), st.mode};
}

void FaultyFileSystem::fdatasync(int fd) {
    std::lock_guard lock(mutex_);
    check(FileOp::fsync, pathOf(fd));
    real_.fdatasync(fd);
    const FileStat st = real_.stat(fd);
    durableFiles_[{st.device, st.inode}] = {contentsOf(fd), st.mode};
}

void FaultyFileSystem::truncate(int fd, std::int64_t length) {
    std::lock_guard lock(mutex_);
    check(FileOp::truncate, pathOf(fd));
    real_.truncate(fd, length);
}

FileStat FaultyFileSystem::stat(int fd) {
    std::lock_guard lock(mutex_);
    check(FileOp::stat, pathOf(fd));
    return real_.stat(fd);
}

void FaultyFileSystem::link(int fd, const fs::path& to) {
    std::lock_guard lock(mutex_);
    check(FileOp::link, to);
    track(to);
    real_.link(fd, to);
}

void FaultyFileSystem::clone(int from, int to) {
    std::lock_guard lock(mutex_);
    check(FileOp::clone, pathOf(to));
    real_.clone(from, to);
}

std::optional<FileStat> FaultyFileSystem::stat(const fs::path& path, bool followLinks) {
    std::lock_guard lock(mutex_);
    check(FileOp::stat, path);
    return real_.stat(path, followLinks);
}

void FaultyFileSystem::rename(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mutex_);
    // Both paths go into one text, so a fault can match either the old or the new name.
    check(FileOp::rename, from.string() + "\n" + to.string());
    track(from);
    track(to);
    real_.rename(from, to);
}

bool FaultyFileSystem::remove(const fs::path& path) {
    std::lock_guard lock(mutex_);
    check(FileOp::remove, path);
    track(path);
    return real_.remove(path);
}

std::uintmax_t FaultyFileSystem::removeAll(const fs::path& path) {
    std::lock_guard lock(mutex_);
    check(FileOp::remove, path);
    trackTree(path);
    return real_.removeAll(path);
}

bool FaultyFileSystem::makeFolder(const fs::path& path, mode_t mode) {
    std::lock_guard lock(mutex_);
    check(FileOp::makeFolder, path);
    track(path);
    return real_.makeFolder(path, mode);
}

// Takes no lock, as makeFolder() does so for each level; each missing level is thus checked and
// tracked by itself. With only "a" present, "a/b/c" makes "a/b" and then "a/b/c".
void FaultyFileSystem::makeFolders(const fs::path& path, mode_t mode) {
    if (path.empty()) return;
    if (std::optional<FileStat> st = real_.stat(path)) {
        if (st->type == FileType::directory) return;
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) makeFolders(parent, mode);
    makeFolder(path, mode);
}

std::vector<DirectoryEntry> FaultyFileSystem::list(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    check(FileOp::list, folder);
    return real_.list(folder);
}

SpaceInfo FaultyFileSystem::space(const fs::path& path) {
    std::lock_guard lock(mutex_);
    check(FileOp::space, path);
    return real_.space(path);
}

void FaultyFileSystem::setTimes(const fs::path& path, std::optional<timespec> access,
                                std::optional<timespec> modification) {
    std::lock_guard lock(mutex_);
    check(FileOp::setTimes, path);
    real_.setTimes(path, access, modification);
}

void FaultyFileSystem::chmod(const fs::path& path, mode_t mode) {
    std::lock_guard lock(mutex_);
    check(FileOp::chmod, path);
    // The recorded mode is not updated here; the next fsync() or fdatasync() of the file does
    // that.
    real_.chmod(path, mode);
}

void FaultyFileSystem::syncFolder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    check(FileOp::syncFolder, folder);
    real_.syncFolder(folder);
    const fs::path dir = normal(folder.empty() ? fs::path(".") : folder);
    for (auto& [name, durable] : durableNames_) {
        // Only tracked names directly in this folder are updated; deeper ones need a sync of their
        // own folder.
        if (name.parent_path() != dir) continue;
        durable = DurableName{};
        std::optional<FileStat> st = real_.stat(name, false);
        if (!st) continue;
        if (st->type == FileType::directory) {
            durable.kind = DurableName::Kind::folder;
        } else if (st->type == FileType::regular) {
            durable.kind = DurableName::Kind::file;
            durable.file = {st->device, st->inode};
            if (!durableFiles_.count(durable.file)) {
                durableFiles_[durable.file] = {real_.readFile(name).value_or(""), st->mode};
            }
        }
    }
}

}  // namespace hc
