#pragma once

// A FileSystem for tests that fails where it is told to and can simulate a
// crash of the machine. Every call goes to the real (POSIX) file system; on
// the side it keeps, for every name and file it touched, the state that a
// crash would leave:
//  - a file's bytes as of its last fsync/fdatasync (a new file: empty; a file
//    that existed before it was first touched: its bytes then);
//  - a name's target as of the last syncFolder of its folder (a create,
//    rename or remove not followed by one is undone by a crash).
// crash() puts every touched name back to that state, dropping everything
// not yet synced, then treats the result as durable. Names never touched
// are left alone. Descriptors opened before a crash must not be used after it.

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"

namespace hc {

enum class FileOp {
    open,
    close,
    read,   // read and pread
    write,  // write and pwrite
    fsync,  // fsync and fdatasync
    truncate,
    link,
    clone,
    stat,
    rename,
    remove,  // remove and removeAll
    makeFolder,
    list,
    space,
    setTimes,
    chmod,
    syncFolder,
};

struct FileFault {
    FileFault(FileOp op, int error = EIO, std::string pathContains = {}, int skip = 0,
              int times = 1, bool shortWrite = false)
        : op(op),
          error(error),
          pathContains(std::move(pathContains)),
          skip(skip),
          times(times),
          shortWrite(shortWrite) {}

    FileOp op;
    int error = EIO;
    // Only calls on a path containing this text (for descriptor calls: the
    // path the descriptor was opened with); empty matches every call.
    std::string pathContains;
    // Let this many matching calls through first.
    int skip = 0;
    // Then fail this many; -1 fails every later matching call.
    int times = 1;
    // For write: write the first half of the bytes, then fail with `error`
    // (a torn write, as a disk that fills up mid-write leaves).
    bool shortWrite = false;
};

class FaultyFileSystem final : public FileSystem {
  public:
    explicit FaultyFileSystem(FileSystem& real = posixFileSystem());

    void inject(FileFault fault);
    void clearFaults();
    // How many calls an injected fault has failed so far.
    int faultsHit() const;

    // Drops everything not synced (see above). Faults stay as injected.
    void crash();

    UniqueFd open(const std::filesystem::path& path, int flags, mode_t mode = 0666) override;
    void close(UniqueFd fd) override;
    std::size_t read(int fd, void* into, std::size_t count) override;
    std::size_t pread(int fd, void* into, std::size_t count, std::int64_t offset) override;
    void write(int fd, const void* bytes, std::size_t count) override;
    void pwrite(int fd, const void* bytes, std::size_t count, std::int64_t offset) override;
    void fsync(int fd) override;
    void fdatasync(int fd) override;
    void truncate(int fd, std::int64_t length) override;
    FileStat stat(int fd) override;
    void link(int fd, const std::filesystem::path& to) override;
    void clone(int from, int to) override;
    std::optional<FileStat> stat(const std::filesystem::path& path,
                                 bool followLinks = true) override;
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    bool remove(const std::filesystem::path& path) override;
    std::uintmax_t removeAll(const std::filesystem::path& path) override;
    bool makeFolder(const std::filesystem::path& path, mode_t mode = 0777) override;
    void makeFolders(const std::filesystem::path& path, mode_t mode = 0777) override;
    std::vector<DirectoryEntry> list(const std::filesystem::path& folder) override;
    SpaceInfo space(const std::filesystem::path& path) override;
    void setTimes(const std::filesystem::path& path, std::optional<timespec> access,
                  std::optional<timespec> modification) override;
    void chmod(const std::filesystem::path& path, mode_t mode) override;
    void syncFolder(const std::filesystem::path& folder) override;

    using FileSystem::write;

  private:
    using FileKey = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
    struct DurableFile {
        std::string bytes;
        mode_t mode = 0600;
    };
    // What a crash leaves at a name: nothing, a folder, or a file's durable bytes.
    struct DurableName {
        enum class Kind { absent, folder, file } kind = Kind::absent;
        FileKey file{};
    };

    // Throws the injected error when a fault matches. Caller holds mutex_.
    void check(FileOp op, const std::filesystem::path& path, int* tornError = nullptr);
    std::filesystem::path pathOf(int fd) const;
    // Records the crash state of `path` (and all below it) unless already known.
    void track(const std::filesystem::path& path);
    void trackTree(const std::filesystem::path& path);
    std::string contentsOf(int fd);
    void writeTorn(int fd, const void* bytes, std::size_t count, std::optional<std::int64_t> at,
                   int error);

    FileSystem& real_;
    mutable std::mutex mutex_;  // guards every member below
    std::vector<FileFault> faults_;
    int hits_ = 0;
    std::map<int, std::filesystem::path> openPaths_;
    std::map<FileKey, DurableFile> durableFiles_;
    std::map<std::filesystem::path, DurableName> durableNames_;
};

}  // namespace hc
