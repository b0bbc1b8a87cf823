/*
 * Wraps Linux system calls in a class without state and builds whole-file reading, touching and
 * atomic replacement on top of them. The upper layer calls only the virtual operations, so a
 * replacement file system sees each step of a replacement too. One atomic pointer selects the
 * current file system, and null there stands for the POSIX one. A replacement runs in a fixed
 * order: create a hidden temporary file, write it, then commit by syncing, closing, renaming and
 * syncing the folder. Until the rename succeeds, the temporary file's holder still counts the file
 * as its own and removes it on the way out.
 */
#include "Platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "Support/Random.h"

namespace hc {

namespace fs = std::filesystem;

// The base class is initialised first, so the message is built from operation and path before they
// are moved into the members.
FileError::FileError(std::string operation, fs::path path, int code)
    : Error(operation + " " + path.string() + ": " + std::strerror(code), errnoKind(code)),
      operation_(std::move(operation)),
      path_(std::move(path)),
      code_(code) {}

namespace {

// The default argument is evaluated anew at each call, so it picks up the errno of the call that
// just failed. Pass the code explicitly when another system call has run in between, as makeFolder
// does.
[[noreturn]] void fail(const char* operation, const fs::path& path, int code = errno) {
    throw FileError(operation, path, code);
}

// The path a descriptor was opened with is not kept; errors about a
// descriptor name it as /proc/self/fd/N, which is what a reader can follow.
fs::path fdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

FileType typeOf(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    if (S_ISLNK(mode)) return FileType::symlink;
    // Sockets, pipes and devices end up here.
    return FileType::other;
}

FileStat fromStat(const struct stat& st) {
    FileStat out;
    out.type = typeOf(st.st_mode);
    out.size = static_cast<std::int64_t>(st.st_size);
    out.blocks = static_cast<std::int64_t>(st.st_blocks);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    // Drops the file type bits, which typeOf has already turned into out.type: 0100644 becomes
    // 0644. The set-id and sticky bits stay.
    out.mode = st.st_mode & 07777;
    out.links = static_cast<std::uint32_t>(st.st_nlink);
    out.accessTime = st.st_atim;
    out.modificationTime = st.st_mtim;
    out.changeTime = st.st_ctim;
    return out;
}

// Each byte gives two digits, high half first, so 0xAF becomes "af" and 6 bytes make 12
// characters.
std::string randomHex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : randomBytes(bytes)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

class PosixFileSystem final : public FileSystem {
  public:
    UniqueFd open(const fs::path& path, int flags, mode_t mode) override {
        for (;;) {
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
            if (fd >= 0) return UniqueFd(fd);
            // A signal may interrupt an open that blocks, so EINTR goes round again and any other
            // error is thrown.
            if (errno != EINTR) fail("open", path);
        }
    }

    void close(UniqueFd fd) override {
        // Ownership is given up before the close, so the holder cannot close the same number a
        // second time. EINTR counts as closed: Linux has freed the descriptor by then, and a retry
        // could hit one that another thread has just opened.
        const int raw = fd.release();
        if (raw >= 0 && ::close(raw) != 0 && errno != EINTR) fail("close", fdPath(raw));
    }

    std::size_t read(int fd, void* into, std::size_t count) override {
        auto* p = static_cast<char*>(into);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::read(fd, p + got, count - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("read", fdPath(fd));
            }
            // Zero means the end of the file, the one case in which fewer than count bytes are
            // returned.
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    std::size_t pread(int fd, void* into, std::size_t count, std::int64_t offset) override {
        auto* p = static_cast<char*>(into);
        std::size_t got = 0;
        while (got < count) {
            // The offset moves on with what has been read: with offset 100 and 30 bytes already
            // in, the next call reads at 130. The descriptor's own position is neither used nor
            // changed.
            const ssize_t n = ::pread(fd, p + got, count - got,
                                      static_cast<off_t>(offset) + static_cast<off_t>(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("read", fdPath(fd));
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    void write(int fd, const void* bytes, std::size_t count) override {
        const auto* p = static_cast<const char*>(bytes);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(fd, p + done, count - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("write", fdPath(fd));
            }
            // The kernel may take only part of the bytes; the loop goes on from the first one not
            // yet written.
            done += static_cast<std::size_t>(n);
        }
    }

    void pwrite(int fd, const void* bytes, std::size_t count, std::int64_t offset) override {
        const auto* p = static_cast<const char*>(bytes);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pwrite(fd, p + done, count - done,
                                       static_cast<off_t>(offset) + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("write", fdPath(fd));
            }
            done += static_cast<std::size_t>(n);
        }
    }

    void fsync(int fd) override {
        if (::fsync(fd) != 0) fail("fsync", fdPath(fd));
    }

    void fdatasync(int fd) override {
        if (::fdatasync(fd) != 0) fail("fdatasync", fdPath(fd));
    }

    void truncate(int fd, std::int64_t length) override {
        while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
            if (errno != EINTR) fail("truncate", fdPath(fd));
        }
    }

    FileStat stat(int fd) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) fail("stat", fdPath(fd));
        return fromStat(st);
    }

    void link(int fd, const fs::path& to) override {
        // linkat(AT_EMPTY_PATH) needs a capability; the /proc link does not.
        const fs::path from = fdPath(fd);
        // AT_SYMLINK_FOLLOW is needed because the /proc entry is itself a symlink; without it the
        // call would try to link that entry instead of the open file.
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            fail("link", to);
        }
    }

    void clone(int from, int to) override {
        // Old content longer than the source would otherwise remain past the end of the copy.
        truncate(to, 0);
        if (::ioctl(to, FICLONE, from) == 0) return;
        const FileStat source = stat(from);
        std::int64_t copied = 0;
        bool fallback = false;
        while (copied < source.size) {
            // Explicit offsets leave the positions of both descriptors alone, and each round
            // starts again from copied.
            loff_t in = copied;
            loff_t out = copied;
            const ssize_t n = ::copy_file_range(from, &in, to, &out,
                                                static_cast<std::size_t>(source.size - copied), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                // These errors mean that this pair of files or this kernel cannot do the copy in
                // this way, so plain reads and writes take over. Others, such as ENOSPC, would hit
                // those as well and are thrown.
                if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
                    fallback = true;
                    break;
                }
                fail("copy", fdPath(to));
            }
            if (n == 0) break;  // the source shrank
            copied += n;
        }
        if (!fallback) return;
        std::unique_ptr<char[]> buffer(new char[1 << 20]);
        for (;;) {
            // Starts at copied, so whatever copy_file_range managed before it gave up is not
            // copied again.
            const std::size_t n = pread(from, buffer.get(), 1 << 20, copied);
            if (n == 0) break;
            pwrite(to, buffer.get(), n, copied);
            copied += static_cast<std::int64_t>(n);
        }
    }

    std::optional<FileStat> stat(const fs::path& path, bool followLinks) override {
        struct stat st {};
        const int r = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (r != 0) {
            // ENOTDIR means that a parent in the path is not a folder, so nothing can exist at
            // this name either.
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            fail("stat", path);
        }
        return fromStat(st);
    }

    void rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) fail("rename", to);
    }

    bool remove(const fs::path& path) override {
        if (::unlink(path.c_str()) == 0) return true;
        if (errno == ENOENT) return false;
        // For a folder, unlink fails with EISDIR on Linux and with EPERM by POSIX. If rmdir fails
        // too, its errno is the one reported, for example ENOTEMPTY.
        if (errno == EISDIR || errno == EPERM) {
            if (::rmdir(path.c_str()) == 0) return true;
            if (errno == ENOENT) return false;
        }
        fail("remove", path);
    }

    std::uintmax_t removeAll(const fs::path& path) override {
        // The error_code overload keeps the library from throwing its own exception type, so
        // callers still see a FileError.
        std::error_code ec;
        const std::uintmax_t n = fs::remove_all(path, ec);
        if (ec) fail("remove", path, ec.value());
        return n;
    }

    bool makeFolder(const fs::path& path, mode_t mode) override {
        if (::mkdir(path.c_str(), mode) == 0) return true;
        // Saved because the stat below may overwrite errno.
        const int err = errno;
        if (err == EEXIST) {
            struct stat st {};
            // stat follows links, so a symlink to a folder counts as a folder. Anything else at
            // this name is reported as EEXIST.
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
        }
        fail("mkdir", path, err);
    }

    void makeFolders(const fs::path& path, mode_t mode) override {
        if (path.empty()) return;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return;
            fail("mkdir", path, ENOTDIR);
        }
        const fs::path parent = path.parent_path();
        // Recurses up to the nearest existing folder and creates on the way back: for a/b/c with
        // only a present, b is made first, then c. The comparison ends the climb at the root,
        // whose parent is itself.
        if (!parent.empty() && parent != path) makeFolders(parent, mode);
        // Another process may have made the folder since the check above; makeFolder answers false
        // then, which is fine here.
        makeFolder(path, mode);
    }

    std::vector<DirectoryEntry> list(const fs::path& folder) override {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
        if (!dir) fail("list", folder);
        std::vector<DirectoryEntry> out;
        for (;;) {
            // readdir returns null both at the end and on an error; only an errno cleared
            // beforehand tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) fail("list", folder);
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            DirectoryEntry e{std::string(name), FileType::other};
            switch (entry->d_type) {
                case DT_REG:
                    e.type = FileType::regular;
                    break;
                case DT_DIR:
                    e.type = FileType::directory;
                    break;
                case DT_LNK:
                    e.type = FileType::symlink;
                    break;
                // Some file systems do not fill in d_type, so the entry itself is asked, without
                // following a link. If that fails, for instance because the entry has just gone,
                // the type stays other.
                case DT_UNKNOWN: {
                    struct stat st {};
                    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) ==
                        0) {
                        e.type = typeOf(st.st_mode);
                    }
                    break;
                }
                default:
                    break;
            }
            out.push_back(std::move(e));
        }
        return out;
    }

    SpaceInfo space(const fs::path& path) override {
        struct statvfs st {};
        if (::statvfs(path.c_str(), &st) != 0) fail("statvfs", path);
        SpaceInfo out;
        // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes give 4,096,000.
        // Widening before the multiplication keeps it in 64 bits.
        out.available =
            static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
        out.total = static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
        return out;
    }

    void setTimes(const fs::path& path, std::optional<timespec> access,
                  std::optional<timespec> modification) override {
        timespec times[2];
        times[0] = access ? *access : timespec{0, UTIME_OMIT};
        times[1] = modification ? *modification : timespec{0, UTIME_OMIT};
        // Without this case both times would be omitted and nothing would change; touch relies on
        // it to set them to now.
        if (!access && !modification) times[0] = times[1] = timespec{0, UTIME_NOW};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("utimens", path);
    }

    void chmod(const fs::path& path, mode_t mode) override {
        if (::chmod(path.c_str(), mode) != 0) fail("chmod", path);
    }

    void syncFolder(const fs::path& folder) override {
        // O_DIRECTORY makes the call fail when the path is not a folder, rather than syncing some
        // file.
        UniqueFd fd = open(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY, 0);
        if (::fsync(fd.get()) != 0) fail("fsync", folder);
    }
};

std::atomic<FileSystem*> installed{nullptr};

// A bare name such as "b.txt" has an empty parent, which stands for the current folder; "a/b.txt"
// gives "a".
fs::path folderOf(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

FileSystem& posixFileSystem() {
    // Never destroyed: file work may still run on pool threads during static teardown.
    static PosixFileSystem* real = new PosixFileSystem();
    return *real;
}

FileSystem& fileSystem() {
    FileSystem* current = installed.load(std::memory_order_acquire);
    return current ? *current : posixFileSystem();
}

// Keeps what was installed before, so scopes can nest as long as they end in reverse order.
ScopedFileSystem::ScopedFileSystem(FileSystem& replacement)
    : previous_(installed.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedFileSystem::~ScopedFileSystem() {
    installed.store(previous_, std::memory_order_release);
}

std::optional<std::string> FileSystem::readFile(const fs::path& path) {
    UniqueFd fd;
    try {
        fd = open(path, O_RDONLY);
    } catch (const FileError& e) {
        if (e.code() == ENOENT) return std::nullopt;
        throw;
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const std::size_t n = read(fd.get(), buffer, sizeof buffer);
        bytes.append(buffer, n);
        // read comes up short only at the end of the file, so a short block is the last. A file of
        // 40,000 bytes takes reads of 16384, 16384 and 7232; one of exactly 16384 needs a second
        // read that returns 0.
        if (n < sizeof buffer) break;
    }
    return bytes;
}

void FileSystem::touch(const fs::path& path) {
    // There is no O_TRUNC, so an existing file keeps its content.
    close(open(path, O_WRONLY | O_CREAT, 0666));
    setTimes(path, std::nullopt, std::nullopt);
}

void FileSystem::replaceAtomically(std::string_view bytes, const fs::path& to,
                                   const TemporaryFileOptions& options) {
    // If the write or the commit throws before the rename is done, the destructor of temp removes
    // the file.
    TemporaryFile temp(*this, to, options);
    write(temp.fd(), bytes);
    temp.commit();
}

TemporaryFile::TemporaryFile(FileSystem& fs, fs::path destination,
                             const TemporaryFileOptions& options)
    : fs_(fs), destination_(std::move(destination)) {
    const fs::path folder = folderOf(destination_);
    // Keep the name well under NAME_MAX whatever the destination's length.
    const std::string base = destination_.filename().string().substr(0, 200);
    const mode_t mode = options.privateFile ? 0600 : 0666;
    for (int attempt = 0;; ++attempt) {
        // The file must share the destination's folder, since a rename cannot cross file systems.
        // For "a/b.txt" and the default tag the path is "a/.b.txt.tmp-" and 12 hex digits.
        path_ = folder / ("." + base + "." + options.tag + "-" + randomHex(6));
        try {
            fd_ = fs_.open(path_, O_RDWR | O_CREAT | O_EXCL, mode);
            break;
        } catch (const FileError& e) {
            // Only a name already taken is worth another random one, and the ninth collision in a
            // row is thrown.
            if (e.code() != EEXIST || attempt >= 8) {
                committed_ = true;  // nothing of ours to remove
                throw;
            }
        }
    }
    try {
        // A umask can only take bits away; a private file is exactly owner
        // read/write before its first byte.
        if (options.privateFile) fs_.chmod(path_, 0600);
        if (options.onCreated) options.onCreated(path_);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the new file has to be removed
        // here.
        fd_.reset();
        committed_ = true;
        try {
            fs_.remove(path_);
        } catch (const FileError&) {
            // Reported below: the first failure is the one that matters.
        }
        throw;
    }
}

TemporaryFile::~TemporaryFile() {
    fd_.reset();
    if (committed_) return;
    try {
        fs_.remove(path_);
    } catch (const FileError&) {
        // The hidden file stays behind; nothing else was touched.
    }
}

void TemporaryFile::commit() {
    // The bytes must be on disk before the name points at them, or a crash could leave the new
    // name with incomplete content.
    fs_.fsync(fd_.get());
    // Closing before the rename lets an error that only close reports surface while the old file
    // is still in place.
    fs_.close(std::move(fd_));
    fs_.rename(path_, destination_);
    // Set before the folder sync, because the temporary name no longer exists. If that sync
    // throws, the new file is already visible at the destination, but the rename may not survive a
    // crash.
    committed_ = true;
    fs_.syncFolder(folderOf(destination_));
}

}  // namespace hc
