/*
 * Answers the kernel's file requests from a StreamingDrive, turning item ids into inode numbers
 * and the drive's attributes into stat and statvfs records. Beside the drive it keeps, under one
 * mutex, what the kernel holds: lookup and open counts, the entries and attributes it was told,
 * and the content its cached pages belong to. A lookup or create adds one lookup, which forget()
 * takes back, and open() is matched by release(). staleViews() compares what was told with the
 * drive's state now; the store functions at the end keep a store of pages apart from opens and
 * changes of the same file. The mutex is let go before the drive is called.
 */
#include "HalcyraVolume.h"

#include <algorithm>
#include <cerrno>

#include "VolumeNames.h"

namespace hc {

namespace {

// Milliseconds since 1970 as a timespec. Seconds are rounded down so the
// nanoseconds stay within 0 ... 999,999,999 also before 1970, as the kernel
// requires.
timespec timeOf(int64_t ms) {
    int64_t seconds = ms / 1000;
    int64_t rest = ms % 1000;
    // Division rounds toward zero, so -1 ms gives 0 s and a rest of -1; this step makes it -1 s
    // and 999 ms, that is 999,000,000 ns.
    if (rest < 0) {
        seconds -= 1;
        rest += 1000;
    }
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>(rest * 1'000'000);
    return t;
}

// Cast as it is, -1 would become the largest uint64_t and show as an enormous size or free space.
uint64_t atLeastZero(int64_t value) {
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

}  // namespace

HalcyraVolume::HalcyraVolume(std::shared_ptr<StreamingDrive> drive, VolumeOwner owner,
                             size_t workers)
    : drive_(std::move(drive)), owner_(owner) {
    // finishWork() empties this optional again; from then on run() works on its caller's thread.
    workers_.emplace(workers);
}

HalcyraVolume::~HalcyraVolume() = default;

// Swaps two numbers: the drive's root id becomes rootInode, and an item whose own id equals
// rootInode takes the number the root left free. Other ids pass unchanged, so the mapping stays
// one to one and no two items share an inode.
uint64_t HalcyraVolume::inodeOf(ItemID id) {
    if (id == StreamingDrive::rootID) return rootInode;
    if (id == rootInode) return StreamingDrive::rootID;
    return id;
}

HalcyraVolume::ItemID HalcyraVolume::itemOf(uint64_t inode) {
    // The swap is its own inverse.
    return inodeOf(inode);
}

// Needs nothing but the attributes and the owner: the modes are fixed, a folder shows 2 links
// whatever it holds, and all three times are the modification time.
struct stat HalcyraVolume::statOf(const DriveAttributes& attributes) const {
    struct stat st {};
    st.st_ino = inodeOf(attributes.id);
    st.st_mode = attributes.isDirectory ? (S_IFDIR | 0700) : (S_IFREG | 0600);
    st.st_nlink = attributes.isDirectory ? 2 : 1;
    st.st_uid = owner_.uid;
    st.st_gid = owner_.gid;
    const uint64_t size = atLeastZero(attributes.size);
    st.st_size = static_cast<off_t>(size);
    // Rounds up to whole blocks, while st_blocks counts units of 512 bytes whatever st_blksize
    // says. Were a block 4096 bytes, a file of 1 byte would take 4096 and show 8 units; an empty
    // file shows 0.
    const uint64_t allocated = (size + blockSize - 1) / blockSize * blockSize;
    st.st_blocks = static_cast<blkcnt_t>(allocated / 512);
    st.st_blksize = ioSize;
    st.st_mtim = timeOf(attributes.mtime);
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
    return st;
}

struct statvfs HalcyraVolume::statistics() {
    const DriveStatistics totals = drive_->statistics();
    struct statvfs st {};
    st.f_bsize = blockSize;
    st.f_frsize = blockSize;
    st.f_blocks = atLeastZero(totals.totalBytes) / blockSize;
    st.f_bfree = atLeastZero(totals.availableBytes) / blockSize;
    st.f_bavail = st.f_bfree;
    // Total minus free, which is how used inodes are worked out, comes to the drive's file count.
    st.f_files = atLeastZero(totals.fileCount) + spareFiles;
    st.f_ffree = spareFiles;
    st.f_favail = spareFiles;
    st.f_namemax = maxNameLength;
    return st;
}

// Finds the name in the drive and counts one lookup, which the caller gives back through forget()
// if the kernel never took the reply. A name the drive lacks, or one found under a name that
// lookupAnswers() refuses, throws ENOENT and is noted as free for createOrOpen().
struct stat HalcyraVolume::lookup(uint64_t parent, std::string_view name) {
    const std::string text = repairedUTF8(name);
    std::optional<StreamingDrive::Found> found;
    try {
        found = drive_->lookup(text, itemOf(parent));
    } catch (const std::system_error& e) {
        // Any other failure leaves open whether the name exists, so it is not noted as free.
        if (e.code().value() == ENOENT) answeredFree(parent, text);
        throw;
    }
    if (!lookupAnswers(text, found->name)) {
        answeredFree(parent, text);
        throw posixError(ENOENT);
    }
    // Read before the count goes up: if this throws, the kernel gets an error and no lookup is
    // left over.
    const DriveAttributes attributes = drive_->shownAttributes(found->id);
    {
        std::lock_guard guard(mutex_);
        ++lookups_[attributes.id];
        answeredFree_.erase({parent, text});
    }
    // Records the name as the kernel sent it, not the repaired text: a notice has to bear the
    // bytes of the kernel's own entry to hit it.
    toldEntry(parent, name, attributes);
    return statOf(attributes);
}

// Keyed by folder inode and repaired text, as createOrOpen() erases it. Emptying the whole set at
// 1024 names bounds it; a name lost that way only makes createOrOpen() open the file it finds
// instead of making a new one beside it.
void HalcyraVolume::answeredFree(uint64_t parent, const std::string& name) {
    std::lock_guard guard(mutex_);
    // Only the kernel's create right after such a lookup asks: a few
    // hundred names hold every lookup a create can follow.
    if (answeredFree_.size() >= 1024) answeredFree_.clear();
    answeredFree_.insert({parent, name});
}

// Takes lookups back and, with the last one, drops what is kept for the item and lets the drive
// reclaim it. opens_ is left alone, since release() ends those counts.
void HalcyraVolume::forget(uint64_t inode, uint64_t count) {
    const ItemID id = itemOf(inode);
    bool reclaim = false;
    {
        std::lock_guard guard(mutex_);
        auto it = lookups_.find(id);
        if (it == lookups_.end()) return;
        // With 3 lookups held, a forget of 2 leaves 1; one of 3 or more drops the entry, so the
        // count cannot wrap below zero.
        if (it->second > count) {
            it->second -= count;
            return;
        }
        lookups_.erase(it);
        lastContent_.erase(id);
        changes_.erase(id);
        views_.erase(id);
        // The kernel reaches the root by its fixed number without a lookup, so a count of none
        // does not mean it is done with it.
        reclaim = id != StreamingDrive::rootID;
    }
    if (reclaim) drive_->reclaim(id);
}

uint64_t HalcyraVolume::lookupCount(uint64_t inode) const {
    std::lock_guard guard(mutex_);
    auto it = lookups_.find(itemOf(inode));
    return it == lookups_.end() ? 0 : it->second;
}

struct stat HalcyraVolume::attributes(uint64_t inode) {
    const DriveAttributes attributes = drive_->shownAttributes(itemOf(inode));
    // Makes staleViews() compare later changes with the size and time this reply shows.
    toldAttributes(attributes);
    return statOf(attributes);
}

// Opens the file in the drive, counts the open and answers whether the kernel may keep its cached
// pages. That is so only when the content id equals the one noted at the previous open; a first
// open, a changed id or a file without a snapshot gives false.
bool HalcyraVolume::open(uint64_t inode, bool read, bool write) {
    const ItemID id = itemOf(inode);
    drive_->open(id, read, write);
    // The content a remote file's reads are pinned to; none once the file
    // has a staging copy, whose bytes may change under any open.
    std::optional<std::string> content;
    // The drive has already opened the file, so a failure here must not fail the open: it counts
    // as no content and merely drops the cached pages.
    try {
        if (std::optional<PieceReader::Source> source = drive_->item(id)->snapshot())
            content = source->contentId;
    } catch (const std::exception&) {
    }
    std::lock_guard guard(mutex_);
    OpenCount& count = opens_[id];
    if (read) ++count.readers;
    if (write) ++count.writers;
    bool same = false;
    if (!content) {
        // Without a noted content storeTicket() and beginStore() refuse the file.
        lastContent_.erase(id);
    } else {
        // try_emplace leaves an id noted earlier in place, so the comparison still sees the old
        // one. With "a" noted, an open that finds "b" gives false and notes "b"; the next open
        // that finds "b" gives true.
        auto [it, added] = lastContent_.try_emplace(id, *content);
        same = !added && it->second == *content;
        it->second = *content;
    }
    // Pages stored for the file before now no longer hold.
    if (!same || write) ++changes_[id];
    return same;
}

// Counts one open down and tells the drive which kinds of access remain. The flags must be those
// given to open(). With two readers and one writer, releasing the writer closes with keepRead true
// and keepWrite false.
void HalcyraVolume::release(uint64_t inode, bool read, bool write) {
    const ItemID id = itemOf(inode);
    bool keepRead = false;
    bool keepWrite = false;
    {
        std::lock_guard guard(mutex_);
        auto it = opens_.find(id);
        if (it != opens_.end()) {
            if (read && it->second.readers > 0) --it->second.readers;
            if (write && it->second.writers > 0) --it->second.writers;
            keepRead = it->second.readers > 0;
            keepWrite = it->second.writers > 0;
            if (!keepRead && !keepWrite) opens_.erase(it);
        }
    }
    drive_->close(id, keepRead, keepWrite);
}

Bytes HalcyraVolume::read(uint64_t inode, int64_t offset, size_t size) {
    return drive_->read(itemOf(inode), offset, static_cast<int64_t>(size));
}

size_t HalcyraVolume::read(uint64_t inode, int64_t offset, std::span<uint8_t> into) {
    return drive_->read(itemOf(inode), offset, into);
}

// No value means that the caller has to read() into a buffer of its own. What is put into
// readAheadLater is the caller's to run, once it has replied.
std::optional<std::vector<PieceReader::Slice>> HalcyraVolume::readSlices(
    uint64_t inode, int64_t offset, size_t size, PieceReader::Deferred* readAheadLater) {
    return drive_->readSlices(itemOf(inode), offset, static_cast<int64_t>(size), readAheadLater);
}

// onOpen() calls this after its reply has gone out, when a failure can no longer be reported, so
// none may come out of it.
void HalcyraVolume::prepareRead(uint64_t inode) noexcept {
    drive_->prepareRead(itemOf(inode));
}

// Leaves changes_ alone: the open for writing has raised it already, and while that writer is
// counted no store gets a ticket or begins.
int64_t HalcyraVolume::write(uint64_t inode, int64_t offset, std::string_view data) {
    return drive_->write(itemOf(inode), offset, data);
}

struct stat HalcyraVolume::setAttributes(uint64_t inode, std::optional<int64_t> size,
                                         std::optional<Clock::Date> modified) {
    const ItemID id = itemOf(inode);
    {
        // Raised before the drive changes anything, so that a ticket taken for the old content
        // fails in beginStore().
        std::lock_guard guard(mutex_);
        ++changes_[id];
    }
    if (size) drive_->setSize(id, *size);
    // The time goes last, so that a resize in the same request cannot replace the time asked for.
    if (modified) drive_->setModified(id, *modified);
    const DriveAttributes attributes = drive_->shownAttributes(id);
    toldAttributes(attributes);
    return statOf(attributes);
}

void HalcyraVolume::fsync(uint64_t inode) {
    const ItemID id = itemOf(inode);
    if (id == StreamingDrive::rootID) {
        drive_->synchronize();
    } else {
        drive_->fsync(id);
    }
}

void HalcyraVolume::checkDirectory(uint64_t inode) {
    if (!drive_->attributes(itemOf(inode)).isDirectory) throw posixError(ENOTDIR);
}

std::vector<ListingEntry> HalcyraVolume::listing(uint64_t inode) {
    const ItemID id = itemOf(inode);
    // Catches up with the service when the last sync is more than 3 s old,
    // waiting for it at most 1.5 s, so that what another device made shows
    // in this listing; a longer sync carries on and the listing answers
    // from the mirror as it stands.
    drive_->syncIfStale(staleListingSeconds, listingWaitSeconds);
    const std::vector<DriveEntry> entries = drive_->entries(id);
    const DriveAttributes self = drive_->attributes(id);
    std::vector<ListingEntry> out;
    out.reserve(entries.size() + 2);
    // The dot entries take indexes 0 and 1, so the first child has index 2 and replyListing()
    // hands out 3 as the offset after it. The root is given as its own parent.
    out.push_back({".", inodeOf(id), true});
    out.push_back({"..", inodeOf(id == StreamingDrive::rootID ? id : self.parent), true});
    for (const DriveEntry& entry : entries)
        out.push_back({entry.name, inodeOf(entry.attributes.id), entry.attributes.isDirectory});
    return out;
}

Bytes HalcyraVolume::xattr(uint64_t inode, std::string_view name) {
    return drive_->xattr(repairedUTF8(name), itemOf(inode));
}

std::vector<std::string> HalcyraVolume::xattrNames(uint64_t inode) {
    return drive_->xattrNames(itemOf(inode));
}

// No value, together with XattrPolicy::remove, is how a removal is asked for; empty Bytes are a
// value of length zero. The name is repaired as in xattr(), so both reach the same attribute.
void HalcyraVolume::setXattr(uint64_t inode, std::string_view name, std::optional<Bytes> value,
                             StreamingDrive::XattrPolicy policy) {
    drive_->setXattr(repairedUTF8(name), std::move(value), itemOf(inode), policy);
}

// Applies the same test as lookup(), so that remove() and rename() cannot take as their source an
// item that lookup() answers with ENOENT.
std::optional<StreamingDrive::Found> HalcyraVolume::find(uint64_t parent, const std::string& name) {
    std::optional<StreamingDrive::Found> found = holderOf(parent, name);
    if (found && !lookupAnswers(name, found->name)) found.reset();
    return found;
}

// Finds whatever occupies the name in the drive, even an item that lookupAnswers() would refuse:
// as the target of a rename it is still in the way. Only ENOENT becomes an empty answer; other
// failures go on to the caller.
std::optional<StreamingDrive::Found> HalcyraVolume::holderOf(uint64_t parent,
                                                            const std::string& name) {
    try {
        return drive_->lookup(name, itemOf(parent));
    } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) throw;
    }
    return std::nullopt;
}

// Makes the item, counts one lookup for it and returns its record. `modified` and `besideArrival`
// have an effect on files only. A failure of the drive to make it is passed on, and createOrOpen()
// relies on that to learn that a name is taken.
struct stat HalcyraVolume::create(uint64_t parent, std::string_view name, bool directory,
                                  std::optional<Clock::Date> modified, bool besideArrival) {
    const std::string text = repairedUTF8(name);
    const ItemID folder = itemOf(parent);
    const StreamingDrive::Found made = [&] {
        if (directory) return drive_->createDirectory(text, folder);
        if (besideArrival) return drive_->createFileBesideArrival(text, folder);
        return drive_->createFile(text, folder);
    }();
    if (modified && !directory) {
        // The time is a nicety: the file exists whatever becomes of it.
        try {
            drive_->setModified(made.id, *modified);
        } catch (const std::exception&) {
        }
    }
    const DriveAttributes attributes = drive_->shownAttributes(made.id);
    {
        std::lock_guard guard(mutex_);
        ++lookups_[attributes.id];
    }
    toldEntry(parent, name, attributes);
    return statOf(attributes);
}

// Creates first and looks only when the name is taken, so there is no gap between a look and the
// create. Each way out that succeeds has counted one lookup; opening the file is left to the
// caller.
struct stat HalcyraVolume::createOrOpen(uint64_t parent, std::string_view name, bool truncate) {
    try {
        return create(parent, name, false);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists) throw;
    }
    const std::string text = repairedUTF8(name);
    // Throws ENOENT if the item that blocked the create has gone since.
    const StreamingDrive::Found found = drive_->lookup(text, itemOf(parent));
    bool toldFree = false;
    {
        std::lock_guard guard(mutex_);
        // Asks for the note and uses it up in one step: the next create of this name opens the
        // file instead of making yet another.
        toldFree = answeredFree_.erase({parent, text}) > 0;
    }
    // The kernel creates a name its lookup just found free: a file of the
    // service holding this very name now came from another device since.
    // The file made here stays a new file.
    if (toldFree && found.name == text && drive_->nodeId(found.id))
        return create(parent, name, false, std::nullopt, /*besideArrival=*/true);
    if (drive_->attributes(found.id).isDirectory) throw posixError(EEXIST);
    // Comes before the attributes are read, so that the entry handed to the kernel shows the size
    // after truncation.
    if (truncate) drive_->setSize(found.id, 0);
    const DriveAttributes attributes = drive_->shownAttributes(found.id);
    {
        std::lock_guard guard(mutex_);
        ++lookups_[attributes.id];
    }
    toldEntry(parent, name, attributes);
    return statOf(attributes);
}

// Checks the kind against the call: unlink of a folder gives EISDIR, rmdir of a file ENOTDIR. The
// drive gets the name it found, not the kernel's spelling. The lookup counts stay until the kernel
// sends its forget.
void HalcyraVolume::remove(uint64_t parent, std::string_view name, bool directory) {
    const std::string text = repairedUTF8(name);
    const std::optional<StreamingDrive::Found> found = find(parent, text);
    if (!found) throw posixError(ENOENT);
    const bool isDirectory = drive_->attributes(found->id).isDirectory;
    if (isDirectory && !directory) throw posixError(EISDIR);
    if (!isDirectory && directory) throw posixError(ENOTDIR);
    drive_->remove(found->id, found->name, itemOf(parent));
}

void HalcyraVolume::rename(uint64_t parent, std::string_view name, uint64_t newParent,
                           std::string_view newName, RenameMode mode) {
    if (mode == RenameMode::exchange) throw posixError(EINVAL);
    const std::string from = repairedUTF8(name);
    const std::string to = repairedUTF8(newName);
    const std::optional<StreamingDrive::Found> source = find(parent, from);
    if (!source) throw posixError(ENOENT);
    std::optional<ItemID> over;
    // A target under another case or form is replaced as one of the same
    // name would be; the same item so named is a rename of its name.
    if (const std::optional<StreamingDrive::Found> target = holderOf(newParent, to)) {
        // If the drive finds one item under both "a.txt" and "A.txt", renaming one to the other
        // leaves `over` empty and passes even with noReplace.
        if (target->id != source->id) {
            if (mode == RenameMode::noReplace) throw posixError(EEXIST);
            const bool sourceIsFolder = drive_->attributes(source->id).isDirectory;
            const bool targetIsFolder = drive_->attributes(target->id).isDirectory;
            // As rename(2) has it, a folder replaces only a folder and a file only a file. Whether
            // the folder replaced is empty is not checked here.
            if (sourceIsFolder && !targetIsFolder) throw posixError(ENOTDIR);
            if (!sourceIsFolder && targetIsFolder) throw posixError(EISDIR);
            over = target->id;
        }
    }
    drive_->rename(source->id, itemOf(parent), source->name, to, itemOf(newParent), over);
    // The kernel moves its entry itself.
    std::lock_guard guard(mutex_);
    // Left with the old name, the view would differ from the renamed node, and staleViews() would
    // report an entry the kernel has already moved.
    if (auto view = views_.find(source->id); view != views_.end()) {
        std::erase(view->second.entries, EntryName{parent, std::string(name)});
        view->second.entries.push_back(EntryName{newParent, std::string(newName)});
    }
}

// An item can have several entries, one for each folder and spelling the kernel used, but one size
// and time. The search keeps repeated lookups of a name from growing the list.
void HalcyraVolume::toldEntry(uint64_t parent, std::string_view name,
                              const DriveAttributes& attributes) {
    std::lock_guard guard(mutex_);
    KernelView& view = views_[attributes.id];
    EntryName entry{parent, std::string(name)};
    if (std::find(view.entries.begin(), view.entries.end(), entry) == view.entries.end())
        view.entries.push_back(std::move(entry));
    view.size = attributes.size;
    view.mtime = attributes.mtime;
}

void HalcyraVolume::toldAttributes(const DriveAttributes& attributes) {
    std::lock_guard guard(mutex_);
    // Only updates: an item without a view, as after its last forget(), gets none from its
    // attributes alone.
    if (auto view = views_.find(attributes.id); view != views_.end()) {
        view->second.size = attributes.size;
        view->second.mtime = attributes.mtime;
    }
}

// Answers which entries and attributes the kernel should drop, looking only at items backed by a
// node in `changed`. It corrects the views as it goes, so a change is not reported twice and the
// caller has to send every notice it gets.
std::vector<HalcyraVolume::StaleView> HalcyraVolume::staleViews(
    const std::vector<LocalNode>& changed) {
    std::unordered_map<std::string, const LocalNode*> nodes;
    for (const LocalNode& node : changed) nodes[node.id] = &node;
    std::vector<std::pair<ItemID, KernelView>> told;
    {
        std::lock_guard guard(mutex_);
        // Works on a copy, so that lookups and opens need not wait while the drive is asked about
        // each item.
        told.assign(views_.begin(), views_.end());
    }
    std::vector<StaleView> stale;
    for (const auto& [id, view] : told) {
        const LocalNode* node = nullptr;
        try {
            const StreamingDrive::Backing backing = drive_->item(id)->backing();
            auto it = backing.isRemote() ? nodes.find(backing.nodeId()) : nodes.end();
            if (it == nodes.end()) continue;
            node = it->second;
        } catch (const std::exception&) {
            continue;  // reclaimed meanwhile
        }
        StaleView out{inodeOf(id)};
        for (const EntryName& entry : view.entries) {
            // Stays empty when the folder has no remote node or is gone; a node that does have a
            // parent id then differs from it, and the entry counts as moved.
            std::optional<std::string> folderNode;
            try {
                const StreamingDrive::Backing folder = drive_->item(itemOf(entry.parent))->backing();
                if (folder.isRemote()) folderNode = folder.nodeId();
            } catch (const std::exception&) {
            }
            // A name in another case or form than the node's counts as moved
            // too: the kernel then asks again, and the drive answers either way.
            if (node->purged || node->isDeleted() || node->name != entry.name ||
                node->parentId != folderNode)
                out.entries.push_back(entry);
        }
        std::optional<DriveAttributes> now;
        try {
            // Only a look: unless the notice below makes the kernel ask
            // again, what it was shown stays the base of its writes.
            now = drive_->attributes(id);
            out.attributes = now->size != view.size || now->mtime != view.mtime;
        } catch (const std::exception&) {
            // Attributes that can't be read count as changed: the kernel asks again and gets the
            // answer, or the error, itself.
            out.attributes = true;
        }
        if (out.entries.empty() && !out.attributes) continue;
        {
            // What the notice takes away is told no more; the kernel asks for
            // the new attributes, or they count as told.
            std::lock_guard guard(mutex_);
            // Searched for again, as a forget() may have erased the view while the mutex was free;
            // it must not come back.
            if (auto it = views_.find(id); it != views_.end()) {
                for (const EntryName& entry : out.entries) std::erase(it->second.entries, entry);
                if (now) {
                    it->second.size = now->size;
                    it->second.mtime = now->mtime;
                }
            }
        }
        stale.push_back(std::move(out));
    }
    return stale;
}

// Runs the work on a worker, or on the calling thread once finishWork() was called, so that late
// requests are still answered. Work has to send its own error reply: an exception that leaves it
// here is dropped.
void HalcyraVolume::run(std::function<void()> work) {
    if (workers_) {
        workers_->post(std::move(work));
    } else {
        try {
            work();
        } catch (...) {
        }
    }
}

void HalcyraVolume::finishWork() {
    // run() tests workers_ without a lock, so no other thread may be in run() meanwhile.
    workers_.reset();
}

// Notes the content and the change count that a store is meant for, to be checked again by
// beginStore(). There is no ticket without a noted content or while a writer has the file open.
std::optional<HalcyraVolume::StoreTicket> HalcyraVolume::storeTicket(uint64_t inode) const {
    const ItemID id = itemOf(inode);
    std::lock_guard guard(mutex_);
    auto content = lastContent_.find(id);
    if (content == lastContent_.end()) return std::nullopt;
    if (auto open = opens_.find(id); open != opens_.end() && open->second.writers > 0)
        return std::nullopt;
    auto changes = changes_.find(id);
    return StoreTicket{content->second, changes == changes_.end() ? 0 : changes->second};
}

// Checks the ticket and marks the item as being stored under one hold of the mutex, so no open or
// change is counted in between. A ticket with change count 4 fails once setAttributes() has made
// it 5. storing_ has room for one item, so stores run one at a time, and each true answer needs an
// endStore().
bool HalcyraVolume::beginStore(uint64_t inode, const StoreTicket& ticket) {
    const ItemID id = itemOf(inode);
    std::lock_guard guard(mutex_);
    auto content = lastContent_.find(id);
    if (content == lastContent_.end() || content->second != ticket.content) return false;
    if (auto open = opens_.find(id); open != opens_.end() && open->second.writers > 0)
        return false;
    auto changes = changes_.find(id);
    if ((changes == changes_.end() ? 0 : changes->second) != ticket.changes) return false;
    storing_ = id;
    return true;
}

void HalcyraVolume::endStore() {
    std::vector<std::function<void()>> replies;
    {
        std::lock_guard guard(mutex_);
        storing_.reset();
        replies.swap(afterStoring_);
    }
    // Run without the mutex, because a reply may call release(), which takes it.
    for (auto& reply : replies) reply();
}

// Holds back a reply while its item is being stored. Checking and queueing under the mutex means
// that endStore() either finds the reply in the queue or has already cleared storing_, so none is
// left waiting. A queued reply runs later on the thread that calls endStore(), so it must own
// copies of the request's data.
void HalcyraVolume::afterStore(uint64_t inode, std::function<void()> reply) {
    {
        std::lock_guard guard(mutex_);
        if (storing_ == itemOf(inode)) {
            afterStoring_.push_back(std::move(reply));
            return;
        }
    }
    reply();
}

}  // namespace hc
