#include "FuseOperations.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <cstdio>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "HalcyraVolume.h"
#include "PageStore.h"
#include "Support/Clock.h"

namespace hc {

namespace {

HalcyraVolume& volumeOf(fuse_req_t req) {
    return *static_cast<VolumeSession*>(fuse_req_userdata(req))->volume;
}

PageStore* pagesOf(fuse_req_t req) {
    return static_cast<VolumeSession*>(fuse_req_userdata(req))->pages;
}

// Runs `body`; a failure becomes the error reply with the drive's errno.
template <class Body>
void answer(fuse_req_t req, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        fuse_reply_err(req, StreamingDrive::errnoFor(e));
    } catch (...) {
        fuse_reply_err(req, EIO);
    }
}

bool opensForReading(int flags) {
    const int mode = flags & O_ACCMODE;
    return mode == O_RDONLY || mode == O_RDWR;
}

bool opensForWriting(int flags) {
    const int mode = flags & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

// A directory handle: the listing taken at offset 0, served to later offsets.
struct DirectoryHandle {
    std::mutex mutex;
    std::vector<ListingEntry> listing;
    bool built = false;
};

void replyXattrBytes(fuse_req_t req, const char* data, size_t length, size_t size) {
    if (size == 0) {
        fuse_reply_xattr(req, length);
    } else if (length > size) {
        fuse_reply_err(req, ERANGE);
    } else {
        fuse_reply_buf(req, data, length);
    }
}

void onInit(void* userdata, fuse_conn_info* conn) {
    (void)userdata;
    conn->max_write = HalcyraVolume::ioSize;
    conn->max_readahead = HalcyraVolume::ioSize;
    for (unsigned wanted : {FUSE_CAP_AUTO_INVAL_DATA, FUSE_CAP_PARALLEL_DIROPS,
                            FUSE_CAP_ASYNC_READ, FUSE_CAP_READDIRPLUS})
        if (conn->capable & wanted) conn->want |= wanted;
    // Every listing carries its entries' attributes (each looked up, so each
    // child has its item); writes go straight through; truncation on open
    // arrives as its own size change; the disk is not exported over NFS.
    conn->want &= ~(FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE |
                    FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_EXPORT_SUPPORT);
}

// The kernel's entry for an item, trusted for the volume's time-outs.
fuse_entry_param entryOf(const struct stat& st) {
    fuse_entry_param entry{};
    entry.attr = st;
    entry.ino = st.st_ino;
    entry.attr_timeout = HalcyraVolume::attributeTimeout;
    entry.entry_timeout = HalcyraVolume::entryTimeout;
    return entry;
}

// Replies an item's entry, which counts one lookup; a reply the kernel never
// took (an interrupted request) holds no count.
void replyEntry(fuse_req_t req, HalcyraVolume& volume, const struct stat& st) {
    const fuse_entry_param entry = entryOf(st);
    if (fuse_reply_entry(req, &entry) != 0) volume.forget(entry.ino, 1);
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    answer(req, [&] {
        HalcyraVolume& volume = volumeOf(req);
        replyEntry(req, volume, volume.lookup(parent, name));
    });
}

void onForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    try {
        volumeOf(req).forget(ino, nlookup);
    } catch (...) {
    }
    fuse_reply_none(req);
}

void onForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) {
        try {
            volumeOf(req).forget(forgets[i].ino, forgets[i].nlookup);
        } catch (...) {
        }
    }
    fuse_reply_none(req);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    answer(req, [&] {
        const struct stat st = volumeOf(req).attributes(ino);
        fuse_reply_attr(req, &st, HalcyraVolume::attributeTimeout);
    });
}

void onStatfs(fuse_req_t req, fuse_ino_t) {
    answer(req, [&] {
        const struct statvfs st = volumeOf(req).statistics();
        fuse_reply_statfs(req, &st);
    });
}

void onReadlink(fuse_req_t req, fuse_ino_t) {
    fuse_reply_err(req, EINVAL);
}

void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    answer(req, [&] {
        HalcyraVolume& volume = volumeOf(req);
        const bool read = opensForReading(fi->flags);
        const bool write = opensForWriting(fi->flags);
        fi->keep_cache = volume.open(ino, read, write) ? 1 : 0;
        // An open that drops the kernel's pages is answered after a store of
        // them that runs now.
        volume.afterStore(ino, [req, ino, read, write, info = *fi, &volume] {
            // An open the kernel never took gets no release: end it here.
            if (fuse_reply_open(req, &info) != 0) {
                volume.release(ino, read, write);
            } else if (read) {
                // Once answered, so that the open does not wait for it.
                volume.prepareRead(ino);
            }
        });
    });
}

void onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    HalcyraVolume& volume = volumeOf(req);
    PageStore* pages = pagesOf(req);
    volume.run([req, ino, size, offset, &volume, pages] {
        answer(req, [&] {
            size_t length = 0;
            int replied = 0;
            // Set up once the kernel has its answer.
            PieceReader::Deferred readAhead;
            if (std::optional<std::vector<PieceReader::Slice>> slices =
                    volume.readSlices(ino, offset, size, &readAhead)) {
                // The reader's plaintext goes to the kernel as it is.
                std::vector<iovec> parts;
                for (const PieceReader::Slice& slice : *slices) {
                    parts.push_back(
                        iovec{const_cast<uint8_t*>(slice.piece->data() + slice.offset), slice.length});
                    length += slice.length;
                }
                replied = parts.empty() ? fuse_reply_buf(req, nullptr, 0)
                                        : fuse_reply_iov(req, parts.data(), static_cast<int>(parts.size()));
            } else {
                // A staging copy: each worker reads into the same buffer every
                // time, which touches no fresh memory and fills nothing with
                // zeros first.
                thread_local Bytes buffer;
                if (buffer.size() < size) buffer.resize(size);
                length = volume.read(ino, offset, std::span<uint8_t>(buffer.data(), size));
                replied = fuse_reply_buf(req, reinterpret_cast<const char*>(buffer.data()), length);
            }
            if (readAhead) readAhead();
            if (replied == 0 && pages != nullptr) pages->offer(ino, offset, length);
        });
    });
}

void onWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t offset,
             fuse_file_info*) {
    HalcyraVolume& volume = volumeOf(req);
    // The kernel's buffer lives only as long as this call.
    volume.run([req, ino, offset, &volume, data = std::string(buf, size)] {
        answer(req, [&] {
            const int64_t written = volume.write(ino, offset, data);
            fuse_reply_write(req, static_cast<size_t>(written));
        });
    });
}

// A timespec of setattr as a date; UTIME_NOW is the time of the request.
Clock::Date dateOf(const timespec& t) {
    return Clock::Date(std::chrono::duration_cast<Clock::Date::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

void onSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    std::optional<int64_t> size;
    if (toSet & FUSE_SET_ATTR_SIZE) size = static_cast<int64_t>(attr->st_size);
    std::optional<Clock::Date> modified;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) {
        modified = std::chrono::system_clock::now();
    } else if (toSet & FUSE_SET_ATTR_MTIME) {
        modified = dateOf(attr->st_mtim);
    }
    HalcyraVolume& volume = volumeOf(req);
    // A size change may download the file first; a time change may reach
    // the service.
    volume.run([req, ino, size, modified, &volume] {
        answer(req, [&] {
            const struct stat st = volume.setAttributes(ino, size, modified);
            volume.afterStore(ino, [req, st] {
                fuse_reply_attr(req, &st, HalcyraVolume::attributeTimeout);
            });
        });
    });
}

void onFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
    // Each close(2) of a descriptor; the file is snapshotted when its last
    // writer is released, not here.
    fuse_reply_err(req, 0);
}

void onFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    HalcyraVolume& volume = volumeOf(req);
    volume.run([req, ino, &volume] {
        answer(req, [&] {
            volume.fsync(ino);
            fuse_reply_err(req, 0);
        });
    });
}

void onRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    HalcyraVolume& volume = volumeOf(req);
    const bool read = opensForReading(fi->flags);
    const bool write = opensForWriting(fi->flags);
    // The end of the last writer snapshots a changed file, which may take a
    // while for a large one.
    volume.run([req, ino, read, write, &volume] {
        try {
            volume.release(ino, read, write);
        } catch (...) {
        }
        fuse_reply_err(req, 0);
    });
}

void onOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    answer(req, [&] {
        volumeOf(req).checkDirectory(ino);
        auto handle = std::make_unique<DirectoryHandle>();
        fi->fh = reinterpret_cast<uint64_t>(handle.get());
        if (fuse_reply_open(req, fi) == 0) handle.release();
    });
}

// One reply of a listing from `offset` on. With `plus` each entry carries
// its attributes and counts one lookup (the kernel takes every entry of the
// reply but "." and ".."), so `ls -l` needs no lookup of its own.
void replyListing(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                  bool plus) {
    HalcyraVolume& volume = volumeOf(req);
    auto* handle = reinterpret_cast<DirectoryHandle*>(fi->fh);
    volume.run([req, ino, size, offset, handle, plus, &volume] {
        answer(req, [&] {
            std::vector<char> buffer(size);
            size_t used = 0;
            std::vector<uint64_t> counted;
            {
                std::lock_guard guard(handle->mutex);
                // Offset 0 starts a new listing; later offsets read its snapshot.
                if (offset == 0 || !handle->built) {
                    handle->listing = volume.listing(ino);
                    handle->built = true;
                }
                const std::vector<ListingEntry>& listing = handle->listing;
                for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < listing.size();
                     ++i) {
                    const ListingEntry& item = listing[i];
                    char* at = buffer.data() + used;
                    const auto next = static_cast<off_t>(i + 1);
                    fuse_entry_param entry{};
                    entry.attr.st_ino = item.inode;
                    entry.attr.st_mode = item.isDirectory ? S_IFDIR : S_IFREG;
                    const bool dots = item.name == "." || item.name == "..";
                    // Without a buffer the call only answers the room the
                    // entry takes: an entry that does not fit is never
                    // looked up, so that what the kernel was shown of an
                    // item is only what a reply handed it.
                    const size_t needed =
                        plus ? fuse_add_direntry_plus(req, nullptr, 0, item.name.c_str(), &entry,
                                                      next)
                             : fuse_add_direntry(req, nullptr, 0, item.name.c_str(), &entry.attr,
                                                 next);
                    if (needed > size - used) break;
                    if (plus && !dots) {
                        try {
                            entry = entryOf(volume.lookup(ino, item.name));
                        } catch (const std::exception&) {
                            continue;  // gone since the listing was taken
                        }
                        counted.push_back(entry.ino);
                    }
                    if (plus) {
                        fuse_add_direntry_plus(req, at, size - used, item.name.c_str(), &entry,
                                               next);
                    } else {
                        fuse_add_direntry(req, at, size - used, item.name.c_str(), &entry.attr,
                                          next);
                    }
                    used += needed;
                }
            }
            // Replied only once the handle is let go: the reply lets the
            // kernel release the directory, which frees the handle. A reply
            // the kernel never took holds no lookups.
            if (fuse_reply_buf(req, buffer.data(), used) != 0)
                for (uint64_t child : counted) volume.forget(child, 1);
        });
    });
}

void onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    replyListing(req, ino, size, offset, fi, false);
}

void onReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                   fuse_file_info* fi) {
    replyListing(req, ino, size, offset, fi, true);
}

void onReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<DirectoryHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

void onGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    answer(req, [&] {
        const Bytes value = volumeOf(req).xattr(ino, name);
        replyXattrBytes(req, reinterpret_cast<const char*>(value.data()), value.size(), size);
    });
}

void onListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    answer(req, [&] {
        std::string names;
        for (const std::string& name : volumeOf(req).xattrNames(ino)) {
            names += name;
            names.push_back('\0');
        }
        replyXattrBytes(req, names.data(), names.size(), size);
    });
}

void onCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
    HalcyraVolume& volume = volumeOf(req);
    volume.run([req, parent, name = std::string(name), info = *fi, &volume]() mutable {
        answer(req, [&] {
            const struct stat st = (info.flags & O_EXCL)
                                       ? volume.create(parent, name, false)
                                       : volume.createOrOpen(parent, name, info.flags & O_TRUNC);
            const bool read = opensForReading(info.flags);
            const bool write = opensForWriting(info.flags);
            volume.open(st.st_ino, read, write);
            const fuse_entry_param entry = entryOf(st);
            info.keep_cache = 0;
            // A create the kernel never took gets neither a release nor a
            // forget: end both here.
            if (fuse_reply_create(req, &entry, &info) != 0) {
                volume.release(st.st_ino, read, write);
                volume.forget(st.st_ino, 1);
            }
        });
    });
}

void onMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    // Only plain files: the disk holds no devices, pipes or sockets.
    if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EOPNOTSUPP);
    HalcyraVolume& volume = volumeOf(req);
    volume.run([req, parent, name = std::string(name), &volume] {
        answer(req, [&] { replyEntry(req, volume, volume.create(parent, name, false)); });
    });
}

void onMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    HalcyraVolume& volume = volumeOf(req);
    // A folder is made on the service.
    volume.run([req, parent, name = std::string(name), &volume] {
        answer(req, [&] { replyEntry(req, volume, volume.create(parent, name, true)); });
    });
}

void removeChild(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
    HalcyraVolume& volume = volumeOf(req);
    volume.run([req, parent, name = std::string(name), directory, &volume] {
        answer(req, [&] {
            volume.remove(parent, name, directory);
            fuse_reply_err(req, 0);
        });
    });
}

void onUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeChild(req, parent, name, false);
}

void onRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeChild(req, parent, name, true);
}

void onRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) {
    using Mode = HalcyraVolume::RenameMode;
    const Mode mode = (flags & RENAME_EXCHANGE)    ? Mode::exchange
                      : (flags & RENAME_NOREPLACE) ? Mode::noReplace
                                                   : Mode::replace;
    HalcyraVolume& volume = volumeOf(req);
    volume.run([req, parent, name = std::string(name), newParent, newName = std::string(newName),
                mode, &volume] {
        answer(req, [&] {
            volume.rename(parent, name, newParent, newName, mode);
            fuse_reply_err(req, 0);
        });
    });
}

void onSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                int flags) {
    using Policy = StreamingDrive::XattrPolicy;
    const Policy policy = (flags & XATTR_CREATE)    ? Policy::create
                          : (flags & XATTR_REPLACE) ? Policy::replace
                                                    : Policy::always;
    answer(req, [&] {
        const auto* bytes = reinterpret_cast<const uint8_t*>(value);
        volumeOf(req).setXattr(ino, name, Bytes(bytes, bytes + size), policy);
        fuse_reply_err(req, 0);
    });
}

void onRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
    answer(req, [&] {
        volumeOf(req).setXattr(ino, name, std::nullopt, StreamingDrive::XattrPolicy::remove);
        fuse_reply_err(req, 0);
    });
}

void onSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    fuse_reply_err(req, EOPNOTSUPP);
}

void onLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    fuse_reply_err(req, EOPNOTSUPP);
}

}  // namespace

fuse_lowlevel_ops volumeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = onInit;
    ops.lookup = onLookup;
    ops.forget = onForget;
    ops.forget_multi = onForgetMulti;
    ops.getattr = onGetattr;
    ops.statfs = onStatfs;
    ops.readlink = onReadlink;
    ops.open = onOpen;
    ops.read = onRead;
    ops.write = onWrite;
    ops.setattr = onSetattr;
    ops.flush = onFlush;
    ops.fsync = onFsync;
    ops.release = onRelease;
    ops.opendir = onOpendir;
    ops.readdir = onReaddir;
    ops.readdirplus = onReaddirplus;
    ops.releasedir = onReleasedir;
    // fsync(2) of a folder too: `sync MOUNT` sends it for the root, which
    // snapshots every changed file. (A syncfs(2), `sync -f MOUNT`, reaches no
    // daemon of a /dev/fuse mount: the kernel passes it on to virtio-fs
    // servers only, and libfuse 3.14 has no request for it.)
    ops.fsyncdir = onFsync;
    ops.getxattr = onGetxattr;
    ops.listxattr = onListxattr;
    ops.create = onCreate;
    ops.mknod = onMknod;
    ops.mkdir = onMkdir;
    ops.unlink = onUnlink;
    ops.rmdir = onRmdir;
    ops.rename = onRename;
    ops.setxattr = onSetxattr;
    ops.removexattr = onRemovexattr;
    ops.symlink = onSymlink;
    ops.link = onLink;
    return ops;
}

}  // namespace hc
