// Opening, reading and writing files of the drive.

#include <fcntl.h>

#include <cerrno>
#include <cmath>

#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FileSystem.h"
#include "Streaming/StreamingDrive.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

// The file layer's failure as the errno it carries.
std::system_error systemError(const FileError& e) {
    return posixError(e.code() > 0 ? e.code() : EIO);
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void StreamingDrive::open(ItemID id, bool read, bool write) {
    std::shared_ptr<Item> item = this->item(id);
    if (write && item->isDirectory) throw posixError(EISDIR);
    if (write && readOnly) throw posixError(EROFS);

    std::optional<PieceReader::Source> source;
    const Backing backing = item->backing();
    bool staged = false;
    {
        std::lock_guard guard(lock_);
        staged = item->hasStaging();
    }
    if (!item->isDirectory && backing.isRemote() && !staged) {
        std::optional<LocalNode> node = mirror_->node(backing.nodeId());
        if (!node || node->purged) throw posixError(ENOENT);
        source = PieceReader::Source::from(*node);
    }

    std::lock_guard guard(lock_);
    if (write) item->openWrite = true;
    if (read) item->openRead = true;
    // Writes start from the version the kernel was shown last, also when
    // the change feed brought a newer one since: that one is no base of
    // them, so their upload goes beside it rather than over it. Reads made
    // through the same open before its first write come from it too.
    if (source && write) source = startingVersion(*item).value_or(*source);
    if (source && !item->snapshot()) item->setSnapshot(source);
}

void StreamingDrive::close(ItemID id, bool keepRead, bool keepWrite) {
    std::shared_ptr<Item> item;
    try {
        item = this->item(id);
    } catch (const std::exception&) {
        return;
    }
    bool flush = false;
    {
        std::lock_guard guard(lock_);
        if (!keepWrite) {
            if (item->openWrite) {
                item->openWrite = false;
                flush = item->dirty;
            }
            if (!keepRead) {
                item->openRead = false;
                item->setSnapshot(std::nullopt);
            }
        }
    }
    if (flush) scheduleFlush(item);
    if (!keepRead && !keepWrite) dropStagingIfIdle(item);
}

namespace {

// One positioned read of a file into `into`; answers the bytes read.
size_t preadInto(FileSystem& files, const fs::path& file, int64_t offset,
                 std::span<uint8_t> into) {
    try {
        UniqueFd fd = files.open(file, O_RDONLY);
        return files.pread(fd.get(), into.data(), into.size(), offset);
    } catch (const FileError& e) {
        throw systemError(e);
    }
}

}  // namespace

Bytes StreamingDrive::pread(const fs::path& file, int64_t offset, int64_t length) {
    Bytes bytes(static_cast<size_t>(std::max<int64_t>(length, 0)));
    bytes.resize(preadInto(fileLayer(), file, offset, bytes));
    return bytes;
}

Bytes StreamingDrive::read(ItemID id, int64_t offset, int64_t length) {
    Bytes bytes(static_cast<size_t>(std::max<int64_t>(length, 0)));
    bytes.resize(read(id, offset, std::span<uint8_t>(bytes)));
    return bytes;
}

StreamingDrive::ReadSource StreamingDrive::readSource(const Item& item) {
    if (item.isDirectory) throw posixError(EISDIR);
    ReadSource from;
    {
        std::lock_guard guard(lock_);
        from.staging = item.staging();
        from.remote = item.snapshot();
    }
    if (from.staging) {
        from.remote.reset();
        return from;
    }
    const Backing backing = item.backing();
    if (!backing.isRemote()) return {};
    if (from.remote) return from;

    std::optional<LocalNode> node = mirror_->node(backing.nodeId());
    if (!node || node->purged) throw posixError(ENOENT);
    if (node->size > 0) from.remote = PieceReader::Source::from(*node);
    return from;
}

namespace {

// Runs a read of a version of the service. Content the service no longer
// has (another device's version replaced it) is a stale open, never a
// missing file: the pieces the piece cache holds were served already.
template <class Read>
auto readRemote(Read&& read) {
    try {
        return read();
    } catch (const std::exception& e) {
        if (StreamingDrive::errnoFor(e) == ENOENT) throw posixError(ESTALE);
        throw;
    }
}

}  // namespace

size_t StreamingDrive::read(ItemID id, int64_t offset, std::span<uint8_t> into) {
    std::shared_ptr<Item> item = this->item(id);
    const ReadSource from = readSource(*item);
    if (from.staging) return preadInto(fileLayer(), *from.staging, offset, into);
    if (!from.remote) return 0;
    const size_t served = readRemote([&] { return reader_->read(*from.remote, offset, into); });
    showedBytes(*item, *from.remote, offset, static_cast<int64_t>(into.size()),
                static_cast<int64_t>(served));
    return served;
}

std::optional<std::vector<PieceReader::Slice>> StreamingDrive::readSlices(
    ItemID id, int64_t offset, int64_t length, PieceReader::Deferred* readAheadLater) {
    std::shared_ptr<Item> item = this->item(id);
    const ReadSource from = readSource(*item);
    if (from.staging) return std::nullopt;
    if (!from.remote) return std::vector<PieceReader::Slice>{};
    std::vector<PieceReader::Slice> slices =
        readRemote([&] { return reader_->slices(*from.remote, offset, length, readAheadLater); });
    int64_t served = 0;
    for (const PieceReader::Slice& slice : slices) served += static_cast<int64_t>(slice.length);
    showedBytes(*item, *from.remote, offset, length, served);
    return slices;
}

void StreamingDrive::showedBytes(const Item& item, const PieceReader::Source& version,
                                 int64_t offset, int64_t asked, int64_t served) {
    std::lock_guard guard(lock_);
    if (item.hasStaging() || item.shown == version) return;
    const bool sameSize = !item.shown || item.shown->size == version.size;
    const bool endTaken =
        served < asked && offset + served == version.size && version.size < item.shown->size;
    if (sameSize || endTaken) item.shown = version;
}

void StreamingDrive::prepareRead(ItemID id) noexcept {
    try {
        const ReadSource from = readSource(*item(id));
        if (from.remote) reader_->prepare(*from.remote);
    } catch (const std::exception&) {
        // The read itself meets whatever failed here.
    }
}

int64_t StreamingDrive::write(ItemID id, int64_t offset, std::string_view data) {
    if (readOnly) throw posixError(EROFS);
    std::shared_ptr<Item> item = this->item(id);
    if (item->isDirectory) throw posixError(EISDIR);
    const bool local = item->backing().kind() == Backing::Kind::local;
    {
        std::lock_guard guard(lock_);
        if (item->removed() && !item->staging()) throw posixError(ENOENT);
    }
    int64_t growth = 0;
    int64_t sizeAfter = 0;
    {
        std::lock_guard guard(lock_);
        growth = offset + static_cast<int64_t>(data.size()) - item->size;
        sizeAfter = std::max(item->size, offset + static_cast<int64_t>(data.size()));
    }
    if (!local) checkCanGrow(std::max<int64_t>(growth, 0));
    // A local-only file is never snapshotted.
    checkRoomToStage(growth, local ? 0 : sizeAfter);
    ensureStaging(item, true);
    std::optional<fs::path> staging;
    {
        std::lock_guard guard(lock_);
        staging = item->staging();
    }
    if (!staging) throw posixError(EIO);

    FileSystem& files = fileLayer();
    try {
        UniqueFd fd = files.open(*staging, O_WRONLY);
        files.pwrite(fd.get(), data.data(), data.size(), offset);
        const auto n = static_cast<int64_t>(data.size());
        {
            std::lock_guard guard(lock_);
            item->size = std::max(item->size, offset + n);
            item->mtime = Clock::nowMs();
            item->lastWrite = nowSeconds();
            if (!local) item->dirty = true;
        }
        return n;
    } catch (const FileError& e) {
        throw systemError(e);
    }
}

void StreamingDrive::setSize(ItemID id, int64_t size) {
    if (readOnly) throw posixError(EROFS);
    std::shared_ptr<Item> item = this->item(id);
    if (item->isDirectory) return;
    if (size < 0) throw posixError(EINVAL);
    // Only a look: the truncation starts from the version the kernel was
    // shown, as an open does (ensureStaging).
    int64_t current = 0;
    try {
        current = attributes(*item).size;
    } catch (const std::exception&) {
    }
    bool staged = false;
    std::optional<PieceReader::Source> from;
    {
        std::lock_guard guard(lock_);
        staged = item->hasStaging();
        from = startingVersion(*item);
    }
    if (!staged && size == current) {
        // Nothing to change, unless the file holds a version the kernel
        // was not shown: the answer would hand it that version, which the
        // truncation never made.
        const Backing backing = item->backing();
        const std::optional<LocalNode> node =
            from && backing.isRemote() ? mirror_->node(backing.nodeId()) : std::nullopt;
        if (!node || node->contentId == from->contentId) return;
    }
    const bool local = item->backing().kind() == Backing::Kind::local;
    if (!local) checkCanGrow(std::max<int64_t>(size - current, 0));
    checkRoomToStage(size - current, local ? 0 : size);
    // Truncating to zero never downloads.
    ensureStaging(item, size != 0);
    std::optional<fs::path> staging;
    {
        std::lock_guard guard(lock_);
        staging = item->staging();
        // Changed from now on: a reader's close or an upload's end that
        // finds the file idle must not let the copy go under the truncation.
        if (staging && !local) item->dirty = true;
    }
    if (!staging) throw posixError(EIO);
    FileSystem& files = fileLayer();
    try {
        UniqueFd fd = files.open(*staging, O_WRONLY);
        files.truncate(fd.get(), size);
    } catch (const FileError& e) {
        throw systemError(e);
    }
    std::lock_guard guard(lock_);
    item->size = size;
    item->mtime = Clock::nowMs();
    item->lastWrite = nowSeconds();
    if (!local) item->dirty = true;
}

void StreamingDrive::setModified(ItemID id, Clock::Date date) {
    if (readOnly) throw posixError(EROFS);
    std::shared_ptr<Item> item = this->item(id);
    const int64_t t = Clock::ms(date);
    const Backing backing = item->backing();
    bool setLocally = false;
    bool waiting = false;
    // A snapshot an earlier start left, which the outbox runner uploads.
    const bool leftOver = snapshotWaiting(*item);
    {
        std::lock_guard guard(lock_);
        if (item->staging() || !backing.isRemote()) {
            item->mtime = t;
            // Not dirty: no snapshot is due to carry the time, so the one
            // whose upload is on its way hands it on when it ends.
            waiting = !item->dirty && (item->queuedUploads > 0 || leftOver);
            if (waiting) item->timeToSend = t;
            // Nothing on its way either: a remote file's node takes it now.
            setLocally = item->dirty || item->queuedUploads > 0 || leftOver || !backing.isRemote();
        }
    }
    if (setLocally) {
        // The staging manifest keeps the time for a restart (none is
        // written for a local-only file).
        saveStagingManifest(*item);
        // The snapshots on their way carry it too, should the drive stop
        // before they end.
        if (waiting) recordTime(*item, t);
        return;
    }
    if (backing.nodeId() == rootNodeId) return;
    std::optional<LocalNode> node = mirror_->node(backing.nodeId());
    if (node && std::llabs(node->mtime - t) <= 1000) return;
    // A metadata update is a step of the item's chain like any other change.
    ChainHold step(*this, item);
    engine()->setModified(backing.nodeId(), date);
}

void StreamingDrive::fsync(ItemID id) {
    std::shared_ptr<Item> item = this->item(id);
    std::optional<fs::path> staging;
    {
        std::lock_guard guard(lock_);
        staging = item->staging();
    }
    if (!staging) return;
    FileSystem& files = fileLayer();
    try {
        UniqueFd fd = files.open(*staging, O_WRONLY);
        files.fdatasync(fd.get());
    } catch (const FileError& e) {
        throw systemError(e);
    }
}

}  // namespace hc
