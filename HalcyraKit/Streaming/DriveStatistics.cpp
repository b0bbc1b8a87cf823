// The volume's totals, the checks before a file grows (the quota, the data
// folder's room), and the one mapping from every error of the library to the
// errno the disk answers.

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "API/APIError.h"
#include "Crypto/HCCrypto.h"
#include "Engine/EngineError.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FileSystem.h"
#include "Streaming/StreamingDrive.h"
#include "Support/Error.h"

namespace hc {

namespace fs = std::filesystem;

DriveStatistics StreamingDrive::statistics() {
    std::optional<Account> account;
    std::optional<StatsCache> cached;
    {
        std::lock_guard guard(lock_);
        account = account_;
        cached = statsCache_;
    }
    const auto now = clock_();
    if (!cached || now - cached->at >= statisticsLifetime) {
        // Outside the lock: two callers that both find the cache stale both
        // ask the mirror, and the later store wins.
        StatsCache fresh{now, mirror_->fileCount(), mirror_->totalLiveBytes()};
        std::lock_guard guard(lock_);
        statsCache_ = fresh;
        cached = fresh;
    }

    DriveStatistics stats;
    stats.fileCount = cached->files;
    if (account) {
        stats.totalBytes = account->quotaBytes;
        stats.usedBytes = account->usedBytes;
        stats.availableBytes = account->freeBytes();
    } else {
        stats.totalBytes = totalWithoutAccount;
        stats.usedBytes = cached->bytes;
        Account figures;
        figures.quotaBytes = stats.totalBytes;
        figures.usedBytes = stats.usedBytes;
        stats.availableBytes = figures.freeBytes();
    }
    return stats;
}

void StreamingDrive::checkCanGrow(int64_t bytes) const {
    std::optional<Account> account;
    {
        std::lock_guard guard(lock_);
        account = account_;
    }
    if (!account || bytes < 1) return;
    // freeBytes() is 0 when the use exceeds the quota, and saturates instead of
    // overflowing.
    const int64_t free = account->freeBytes();
    // The account's use counts only what reached the service: bytes still
    // waiting here take their room first, or every file written while the
    // service refuses uploads would be acknowledged and then never fit.
    if (free >= bytes && free - bytes >= pendingBytes()) return;
    throw posixError(EDQUOT);
}

void StreamingDrive::checkRoomToStage(int64_t bytes, int64_t snapshotBytes) const {
    if (bytes < 1) return;
    const int64_t needed = bytes + std::max<int64_t>(snapshotBytes, 0) + dataFolderReserveBytes;
    if (!makeRoom(needed)) throw posixError(ENOSPC);
}

bool StreamingDrive::makeRoom(int64_t bytes) const {
    // The cache's folder lies in the data folder beside staging and the outbox.
    return cache_->makeRoom(bytes);
}

int64_t StreamingDrive::pendingBytes() const {
    // Files with a staging copy whose bytes may not be on the service yet.
    struct Waiting {
        int64_t size = 0;
        std::optional<std::string> nodeId;
        bool settled = false;  // nothing dirty, no upload queued
    };
    std::map<ItemID, Waiting> waiting;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, item] : items_) {
            if (item->isDirectory || item->removed() || !item->staging()) continue;
            const Backing backing = item->backing();
            if (backing.kind() == Backing::Kind::local) continue;
            waiting[id] = {item->size,
                           backing.isRemote() ? std::optional(backing.nodeId())
                                              : item->replaceNodeId(),
                           !item->dirty && item->queuedUploads < 1};
        }
    }

    // The outbox: a snapshot of a file above keeps it counted even once its
    // upload is no longer queued (a refused one waits for the next try); any
    // other snapshot counts by its own size.
    FileSystem& files = fileLayer();
    std::vector<DirectoryEntry> entries;
    try {
        entries = files.list(outboxDir_);
    } catch (const FileError&) {
    }
    std::set<ItemID> inOutbox;
    std::vector<std::pair<int64_t, std::optional<std::string>>> unowned;
    std::set<std::string> present;
    for (const DirectoryEntry& entry : entries) {
        const fs::path path = outboxDir_ / entry.name;
        if (entry.name.front() == '.' || path.extension() != ".json") continue;
        const std::string key = path.stem().string();
        present.insert(key);
        std::optional<OutboxSnapshot> seen;
        {
            std::lock_guard guard(lock_);
            if (auto it = outboxSeen_.find(key); it != outboxSeen_.end()) seen = it->second;
        }
        if (!seen) {
            std::optional<UploadManifest> m = UploadManifest::read(files, path);
            if (!m) continue;  // uploaded meanwhile, or unreadable
            seen = OutboxSnapshot{m->itemID, m->nodeId};
            std::lock_guard guard(lock_);
            outboxSeen_[key] = *seen;
        }
        if (seen->itemID && waiting.count(*seen->itemID)) {
            inOutbox.insert(*seen->itemID);
            continue;
        }
        std::optional<FileStat> data;
        try {
            data = files.stat(outboxDir_ / (key + ".data"));
        } catch (const FileError&) {
        }
        // A manifest without bytes: its staging copy, counted above, holds them.
        if (data) unowned.emplace_back(data->size, seen->nodeId);
    }
    {
        std::lock_guard guard(lock_);
        std::erase_if(outboxSeen_, [&](const auto& pair) { return !present.count(pair.first); });
    }

    // Each file counts what it adds to the node it replaces, in stored
    // (sealed) bytes as the account counts them.
    const auto growth = [this](int64_t size, const std::optional<std::string>& nodeId) {
        std::optional<LocalNode> node = nodeId ? mirror_->node(*nodeId) : std::nullopt;
        const int64_t replaced = node && !node->purged && !node->isFolder ? node->encSize : 0;
        return std::max<int64_t>(HCCrypto::encryptedSize(size) - replaced, 0);
    };
    int64_t total = 0;
    for (const auto& [id, file] : waiting) {
        if (file.settled && !inOutbox.count(id)) continue;
        total += growth(file.size, file.nodeId);
    }
    for (const auto& [size, nodeId] : unowned) total += growth(size, nodeId);
    return total;
}

namespace {

int errnoForAPIError(const APIError& e) {
    if (e.isQuota()) return EDQUOT;
    if (e.isAuth()) return EACCES;
    if (e.status == 410) return ENOENT;
    if (e.status == 409) return EEXIST;
    if (e.status == 404) return ENOENT;
    if (e.code == "conflict") return EEXIST;
    if (e.status == 400 || e.status == 411 || e.status == 416) return EINVAL;
    if (e.status == 403) return EACCES;
    if (e.status == 413) return EFBIG;
    return EIO;
}

int errnoForEngineError(const EngineError& e) {
    switch (e.kind()) {
        case EngineError::Kind::notFound:
            return ENOENT;
        case EngineError::Kind::unsupported:
            return ENOTSUP;
        case EngineError::Kind::integrity:
            return EIO;
        case EngineError::Kind::signedOut:
        case EngineError::Kind::locked:
            return EACCES;
        case EngineError::Kind::notAFile:
            return EISDIR;
        case EngineError::Kind::cancelled:
            return ECANCELED;
        case EngineError::Kind::paused:
            return EAGAIN;
    }
    return EIO;
}

}  // namespace

int StreamingDrive::errnoFor(const std::exception& error) {
    // Errors that carry an errno answer it: the drive's own, std::filesystem's
    // and the file layer's.
    if (const auto* e = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code& code = e->code();
        if (code.category() == std::generic_category() || code.category() == std::system_category())
            return code.value() > 0 ? code.value() : EIO;
        return EIO;
    }
    if (const auto* e = dynamic_cast<const FileError*>(&error))
        return e->code() > 0 ? e->code() : EIO;
    // The engine's and the service's errors are answered more finely than
    // their kinds tell (a paused upload is EAGAIN, a body too large EFBIG).
    if (const auto* e = dynamic_cast<const EngineError*>(&error)) return errnoForEngineError(*e);
    if (const auto* e = dynamic_cast<const APIError*>(&error)) return errnoForAPIError(*e);
    // Everything else by its kind: a cancellation wherever it was noticed
    // (a task, a transfer), else EIO (the network, the cipher, the database,
    // the credential store, the unknown).
    return errorKind(error) == ErrorKind::cancelled ? ECANCELED : EIO;
}

int StreamingDrive::errnoFor(const std::exception_ptr& error) {
    if (!error) return EIO;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errnoFor(e);
    } catch (...) {
        return EIO;
    }
}

}  // namespace hc
