#pragma once

// The mounted disk over one streaming drive, without the kernel's types: the
// FUSE operations (FuseOperations.cpp) translate requests into calls of this
// class and its answers (or the errno of what it throws) into replies. Every
// decision about names, items and error numbers stays in the drive.
//
// Inodes are drive item ids with the root swapped: the kernel's root inode 1
// is the drive's root 2, and inode 2 names nothing (the drive's 2 is never
// handed out under its own number).
//
// The kernel holds an inode for as long as its lookup count is above zero:
// every entry reply counts one, forget() takes counts away, and at zero the
// drive may reclaim the item (never the root).
//
// Reads and listings run on the volume's own worker pool and reply from
// there, so the kernel's session threads never wait for the network.
//
// The kernel trusts entries and attributes for a long time: the volume
// remembers what it told the kernel of each inode the kernel holds (the name
// it was handed under, its size and time), so that a change from the service
// that alters them can be sent to the kernel (staleViews, EntryNotifier).
// Changes made through the disk need no notice: the kernel makes them.
//
// Locks: mutex_ guards the lookup counts, the open counts, the content ids
// of the last opens, the change counts, what the kernel was told and the
// store that runs; it is never held while the drive is called or a reply is
// sent.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Streaming/StreamingDrive.h"
#include "Support/Task.h"

namespace hc {

// The user and group every item is reported to belong to.
struct VolumeOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

// One entry of a directory listing as the kernel gets it.
struct ListingEntry {
    std::string name;
    uint64_t inode = 0;
    bool isDirectory = false;

    friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

class HalcyraVolume {
  public:
    using ItemID = StreamingDrive::ItemID;

    static constexpr uint64_t rootInode = 1;
    // Entries and attributes are trusted this long by the kernel; a change
    // from the service that alters them reaches the kernel sooner, as a
    // notice (EntryNotifier).
    static constexpr double entryTimeout = 60.0;
    static constexpr double attributeTimeout = 60.0;
    static constexpr unsigned blockSize = 4096;
    // Preferred I/O size of a file, also the largest read and write.
    static constexpr unsigned ioSize = 1 << 20;
    static constexpr unsigned maxNameLength = 255;
    // Added to the drive's file count as the disk's file capacity.
    static constexpr uint64_t spareFiles = 1'000'000;
    // Threads of the worker pool that serves reads and listings.
    static constexpr size_t defaultWorkers = 16;
    // A listing first syncs the drive when its last sync is older than
    // this, and waits for that sync at most listingWaitSeconds.
    static constexpr double staleListingSeconds = 3.0;
    static constexpr double listingWaitSeconds = 1.5;

    HalcyraVolume(std::shared_ptr<StreamingDrive> drive, VolumeOwner owner,
                  size_t workers = defaultWorkers);
    // Runs what is still queued on the workers, then joins them.
    ~HalcyraVolume();
    HalcyraVolume(const HalcyraVolume&) = delete;
    HalcyraVolume& operator=(const HalcyraVolume&) = delete;

    StreamingDrive& drive() const { return *drive_; }
    const VolumeOwner& owner() const { return owner_; }

    static uint64_t inodeOf(ItemID id);
    static ItemID itemOf(uint64_t inode);

    // The item as stat(2) shows it: mode 0700 folders and 0600 files of the
    // owner, sizes and allocated blocks, times from the drive's milliseconds.
    struct stat statOf(const DriveAttributes& attributes) const;
    // The disk's totals: the drive's statistics in blocks of blockSize.
    struct statvfs statistics();

    // The child `name` (the kernel's bytes) of folder `parent`, counted as
    // one lookup. ENOENT unless the NFC forms of the asked and the stored name
    // are equal. This answer, attributes(), setAttributes() and the creates
    // are handed to the kernel: the version they describe becomes the one
    // its writes build on (StreamingDrive::shownAttributes). Every other
    // look at an item (a rename's or removal's type check) changes nothing.
    struct stat lookup(uint64_t parent, std::string_view name);
    // Takes `count` lookups away; at zero the drive reclaims the item.
    void forget(uint64_t inode, uint64_t count);
    // The lookup count the kernel holds on an inode.
    uint64_t lookupCount(uint64_t inode) const;

    struct stat attributes(uint64_t inode);

    // Opens a file; answers whether the kernel may keep the pages it cached:
    // only when the file's content id equals the one of its last open.
    bool open(uint64_t inode, bool read, bool write);
    // Ends one open; the drive learns which modes other opens still hold. The
    // end of the last writer of a changed file snapshots it for upload.
    void release(uint64_t inode, bool read, bool write);
    Bytes read(uint64_t inode, int64_t offset, size_t size);
    // The same into `into` (as many bytes as it holds); answers the bytes read.
    size_t read(uint64_t inode, int64_t offset, std::span<uint8_t> into);
    // The same range as the reader's slices of plaintext; none while the file
    // is read from a staging copy.
    std::optional<std::vector<PieceReader::Slice>> readSlices(
        uint64_t inode, int64_t offset, size_t size,
        PieceReader::Deferred* readAheadLater = nullptr);
    // A head start for the first read of a file just opened for reading
    // (StreamingDrive::prepareRead); never throws.
    void prepareRead(uint64_t inode) noexcept;
    // Answers the bytes written.
    int64_t write(uint64_t inode, int64_t offset, std::string_view data);
    // Applies a new size, then a new modification time (a failed size
    // change leaves the time alone; a failed time change keeps the size), and
    // answers the attributes after the change. Mode, owner and the other
    // times are not the disk's to change and are left as they are.
    struct stat setAttributes(uint64_t inode, std::optional<int64_t> size,
                              std::optional<Clock::Date> modified);
    // Makes what was written to the file durable on this computer. For the
    // root folder (a sync of the whole disk) every changed file is
    // snapshotted for upload; other folders hold nothing unsaved.
    void fsync(uint64_t inode);

    // ENOTDIR unless the inode is a folder.
    void checkDirectory(uint64_t inode);
    // The folder's listing as one snapshot: ".", "..", then the drive's
    // entries in the drive's order, from the mirror. A stale drive syncs
    // first, waited for at most listingWaitSeconds.
    std::vector<ListingEntry> listing(uint64_t inode);

    Bytes xattr(uint64_t inode, std::string_view name);
    std::vector<std::string> xattrNames(uint64_t inode);
    // Sets, replaces or (without a value) removes an attribute by the
    // drive's policy.
    void setXattr(uint64_t inode, std::string_view name, std::optional<Bytes> value,
                  StreamingDrive::XattrPolicy policy);

    // ---- the namespace: names are the kernel's bytes, looked up first ----
    // A new empty file or folder `name` in folder `parent`, counted as one
    // lookup; a new file takes `modified` when given, and with
    // `besideArrival` goes beside a node that took the name since the
    // kernel found it free (StreamingDrive::createFileBesideArrival).
    struct stat create(uint64_t parent, std::string_view name, bool directory,
                       std::optional<Clock::Date> modified = std::nullopt,
                       bool besideArrival = false);
    // A create(2) of a file without O_EXCL: a name the folder holds in
    // another case or normalisation is the file that holds it, opened as a
    // case-insensitive disk opens it (emptied when `truncate`); a folder
    // there stays EEXIST. A file of the service under this very name, when
    // the last lookup of the name found it free, came from another device
    // since: the new file goes beside it.
    struct stat createOrOpen(uint64_t parent, std::string_view name, bool truncate);
    // Removes the child `name` of `parent`: EISDIR for a folder when
    // `directory` is false, ENOTDIR for a file when it is true.
    void remove(uint64_t parent, std::string_view name, bool directory);
    // How a rename treats an existing target.
    enum class RenameMode { replace, noReplace, exchange };
    // Moves the child `name` of `parent` to `newName` in `newParent`. An
    // existing target is replaced (a folder only by a folder, a file only by
    // a file), EEXIST with noReplace; exchange is EINVAL.
    void rename(uint64_t parent, std::string_view name, uint64_t newParent,
                std::string_view newName, RenameMode mode);

    // ---- what the kernel was told, and what no longer holds ----
    // A folder and a name in it.
    struct EntryName {
        uint64_t parent = 0;
        std::string name;
        friend bool operator==(const EntryName&, const EntryName&) = default;
    };
    // The kernel's entries of an inode that no longer name it (it moved, was
    // renamed or deleted), and whether its size or time changed, so that its
    // attributes and cached pages no longer hold.
    struct StaleView {
        uint64_t inode = 0;
        std::vector<EntryName> entries;
        bool attributes = false;
    };
    // What no longer holds of the inodes the kernel holds whose items are
    // backed by one of `changed` (nodes of the mirror as they are now). The
    // new size and time count as told from here on.
    std::vector<StaleView> staleViews(const std::vector<LocalNode>& changed);

    // Runs `work` on the worker pool; what it throws is dropped, so it must
    // reply itself. Once the workers are finished, on the caller.
    void run(std::function<void()> work);
    // Runs what is still queued on the workers, then joins them (at the end
    // of the session loop, before the connection ends).
    void finishWork();

    // ---- storing a file's pages in the kernel's cache (PageStore) ----
    // What a store relies on: the content id of the file's last open and the
    // count of the file's changes (opens that drop the kernel's pages or
    // write, size and time changes) when the read was answered.
    struct StoreTicket {
        std::string content;
        uint64_t changes = 0;
        friend bool operator==(const StoreTicket&, const StoreTicket&) = default;
    };
    // A ticket while the file has no writer and its last open pinned remote
    // content; else none.
    std::optional<StoreTicket> storeTicket(uint64_t inode) const;
    // Starts a store of the file's pages: false when the ticket no longer
    // holds. Until endStore(), the replies handed to afterStore() for the file
    // wait, so the kernel drops or changes none of its pages meanwhile.
    bool beginStore(uint64_t inode, const StoreTicket& ticket);
    // Ends the store begun last; runs the replies that waited for it.
    void endStore();
    // Runs `reply` now, or right after the store of the file's pages that
    // runs now. Called after the change the reply announces.
    void afterStore(uint64_t inode, std::function<void()> reply);

  private:
    // The child `name` of `parent` when its stored name matches in NFC.
    std::optional<StreamingDrive::Found> find(uint64_t parent, const std::string& name);
    // The child `name` of `parent` in any case and normalisation: the disk
    // holds one name per name key, so this is the item a new name takes over.
    std::optional<StreamingDrive::Found> holderOf(uint64_t parent, const std::string& name);

    struct OpenCount {
        int readers = 0;
        int writers = 0;
    };
    // What the kernel was last told of an item: the entries it may hold it
    // under (an entry under a new name leaves the old one in place), its size
    // and modification time (the drive's).
    struct KernelView {
        std::vector<EntryName> entries;
        int64_t size = 0;
        int64_t mtime = 0;
    };
    // Called after an entry of the item was replied or is about to be.
    void toldEntry(uint64_t parent, std::string_view name, const DriveAttributes& attributes);
    // Called with the attributes a reply hands the kernel.
    void toldAttributes(const DriveAttributes& attributes);
    // Called when a lookup answers that folder `parent` holds no `name`.
    void answeredFree(uint64_t parent, const std::string& name);

    const std::shared_ptr<StreamingDrive> drive_;
    const VolumeOwner owner_;

    mutable std::mutex mutex_;
    std::unordered_map<ItemID, uint64_t> lookups_;
    std::unordered_map<ItemID, OpenCount> opens_;
    std::unordered_map<ItemID, std::string> lastContent_;
    std::unordered_map<ItemID, uint64_t> changes_;
    std::unordered_map<ItemID, KernelView> views_;
    // (folder inode, name) pairs the last lookup of which found nothing:
    // the kernel creates a file only after such an answer.
    std::set<std::pair<uint64_t, std::string>> answeredFree_;
    // The file whose pages are being stored, and the replies waiting for it.
    std::optional<ItemID> storing_;
    std::vector<std::function<void()>> afterStoring_;

    // Last member: joined first, while the state above still exists.
    std::optional<TaskPool> workers_;
};

}  // namespace hc
