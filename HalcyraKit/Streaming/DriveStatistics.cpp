// The volume's totals, the quota check before a file grows, and the one
// mapping from every error of the library to the errno the disk answers.

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "API/APIError.h"
#include "Engine/EngineError.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FileSystem.h"
#include "Streaming/StreamingDrive.h"
#include "Support/Error.h"

namespace hc {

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
    if (account->freeBytes() >= bytes) return;
    throw posixError(EDQUOT);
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
