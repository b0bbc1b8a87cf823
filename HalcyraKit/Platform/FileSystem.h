#pragma once

// The file layer: every file operation of the library goes through one
// FileSystem, so tests can swap in FaultyFileSystem (Platform/FaultyFileSystem.h)
// and make a chosen call fail or the machine "crash".
//
// Contract of every implementation:
//  - Paths are used as given; nothing is normalised or resolved.
//  - A failure throws FileError with the errno, the operation and the path.
//    Its errorKind() follows errnoKind (ENOSPC → noSpace, EIO → io, …).
//  - read and pread fill the whole buffer unless the end of the file comes
//    first; write and pwrite write every byte or throw (EINTR and short
//    writes are continued, never returned).
//  - Data is durable only after fsync or fdatasync of the file, and a new
//    name (create, rename, remove) only after syncFolder of its folder.
//    replaceAtomically and TemporaryFile::commit do both, in that order.
//
// Library code reaches "the" file system through fileSystem(); classes that
// do file work take a FileSystem& where practical and default to it. Tests
// install another with ScopedFileSystem before the code under test starts.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UniqueFd.h"
#include "Support/Error.h"

namespace hc {

// A failed file operation. what() reads "<operation> <path>: <strerror>".
class FileError : public Error {
  public:
    FileError(std::string operation, std::filesystem::path path, int code);

    int code() const { return code_; }  // the errno value
    const std::string& operation() const { return operation_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::string operation_;
    std::filesystem::path path_;
    int code_;
};

enum class FileType { regular, directory, symlink, other };

struct FileStat {
    FileType type = FileType::other;
    std::int64_t size = 0;
    std::int64_t blocks = 0;  // 512-byte blocks allocated (st_blocks)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    mode_t mode = 0;  // permission bits only
    std::uint32_t links = 0;
    timespec accessTime{};
    timespec modificationTime{};
    timespec changeTime{};
};

struct DirectoryEntry {
    std::string name;  // never "." or ".."
    FileType type = FileType::other;
};

struct SpaceInfo {
    std::int64_t available = 0;  // bytes an unprivileged writer may still use (f_bavail × f_frsize)
    std::int64_t total = 0;      // f_blocks × f_frsize
};

// What replaceAtomically and TemporaryFile make.
struct TemporaryFileOptions {
    // Owner read/write only (0600) from the first byte; otherwise 0666 less the umask.
    bool privateFile = false;
    // Inserted in the temporary name: ".<name>.<tag>-<random>" beside the destination.
    std::string tag = "tmp";
    // Called with the temporary path right after it is created, before any byte is written.
    std::function<void(const std::filesystem::path&)> onCreated;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // --- descriptors
    // open(2) with O_CLOEXEC added. O_TMPFILE is passed through (path is then a folder).
    virtual UniqueFd open(const std::filesystem::path& path, int flags, mode_t mode = 0666) = 0;
    // Closes and reports what close(2) reports (a full disk shows here on some file systems).
    virtual void close(UniqueFd fd) = 0;
    virtual std::size_t read(int fd, void* into, std::size_t count) = 0;
    virtual std::size_t pread(int fd, void* into, std::size_t count, std::int64_t offset) = 0;
    virtual void write(int fd, const void* bytes, std::size_t count) = 0;
    virtual void pwrite(int fd, const void* bytes, std::size_t count, std::int64_t offset) = 0;
    virtual void fsync(int fd) = 0;
    virtual void fdatasync(int fd) = 0;
    virtual void truncate(int fd, std::int64_t length) = 0;
    virtual FileStat stat(int fd) = 0;
    // Gives an O_TMPFILE file the name `to` (which must not exist).
    virtual void link(int fd, const std::filesystem::path& to) = 0;
    // Copies all of `from` into `to` (both open; `to` is truncated first): a
    // reflink (FICLONE) where the file system shares blocks, else
    // copy_file_range, else read and write.
    virtual void clone(int from, int to) = 0;

    // --- names
    // stat(2), or lstat(2) when followLinks is false; nullopt when nothing is there.
    virtual std::optional<FileStat> stat(const std::filesystem::path& path,
                                         bool followLinks = true) = 0;
    virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Removes a file or an empty folder; answers false when nothing was there.
    virtual bool remove(const std::filesystem::path& path) = 0;
    // Removes a file or a folder with all it holds; answers the number of entries removed.
    virtual std::uintmax_t removeAll(const std::filesystem::path& path) = 0;
    // Creates one folder; answers false when a folder is already there.
    virtual bool makeFolder(const std::filesystem::path& path, mode_t mode = 0777) = 0;
    // Creates the folder and any missing parents (each with `mode`).
    virtual void makeFolders(const std::filesystem::path& path, mode_t mode = 0777) = 0;
    virtual std::vector<DirectoryEntry> list(const std::filesystem::path& folder) = 0;
    virtual SpaceInfo space(const std::filesystem::path& path) = 0;
    // Sets access and modification times; nullopt keeps one, {} = now for both (touch).
    virtual void setTimes(const std::filesystem::path& path, std::optional<timespec> access,
                          std::optional<timespec> modification) = 0;
    virtual void chmod(const std::filesystem::path& path, mode_t mode) = 0;
    // Makes the entries of `folder` (creates, renames, removes) durable.
    virtual void syncFolder(const std::filesystem::path& folder) = 0;

    // --- built on the calls above, the same for every implementation
    void write(int fd, std::string_view bytes) { write(fd, bytes.data(), bytes.size()); }
    // The whole file; nullopt when it does not exist.
    std::optional<std::string> readFile(const std::filesystem::path& path);
    // Sets both times to now, creating an empty file when none is there.
    void touch(const std::filesystem::path& path);
    // Writes `bytes` to `to` through a temporary file beside it: write, fsync,
    // rename, sync the folder. A reader (and a crash) sees the old file or the
    // new one, never a partial one. On failure the old file stays as it was
    // and the temporary file is removed.
    void replaceAtomically(std::string_view bytes, const std::filesystem::path& to,
                           const TemporaryFileOptions& options = {});
};

// The process's file system: the POSIX one unless a ScopedFileSystem is active.
FileSystem& fileSystem();
// The real one, whatever is installed.
FileSystem& posixFileSystem();

// Installs `replacement` as fileSystem() until the scope ends. Tests only:
// install before any thread that does file work starts, and keep it alive
// until those threads are done.
class ScopedFileSystem {
  public:
    explicit ScopedFileSystem(FileSystem& replacement);
    ~ScopedFileSystem();
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

  private:
    FileSystem* previous_;
};

// A new file beside `destination`, hidden (".<name>.<tag>-<random>"), made
// exclusively; removed when the holder goes away unless committed. The one
// way the library puts a whole new file in place.
class TemporaryFile {
  public:
    TemporaryFile(FileSystem& fs, std::filesystem::path destination,
                  const TemporaryFileOptions& options = {});
    explicit TemporaryFile(std::filesystem::path destination,
                           const TemporaryFileOptions& options = {})
        : TemporaryFile(fileSystem(), std::move(destination), options) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& destination() const { return destination_; }
    FileSystem& fileSystem() const { return fs_; }

    // fsync, close, rename over the destination, sync the folder. After a
    // failure before the rename the destination is untouched.
    void commit();

  private:
    FileSystem& fs_;
    std::filesystem::path destination_;
    std::filesystem::path path_;
    UniqueFd fd_;
    bool committed_ = false;
};

}  // namespace hc
