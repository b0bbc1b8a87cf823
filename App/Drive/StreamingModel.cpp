/*
 * Ties the model to the mounted volume, the piece cache and the engine. Checks and mounts first
 * pass through runPendingRescue, so a volume left from a sign-out is ejected and its files moved
 * out before the next mount; they end in followUp, which copies the mount state into the model and
 * may schedule another check. The marker file carries a pending rescue into later runs, while
 * signOutRunning_ covers only the present one. Slow work goes through runThenOnMain: one lambda
 * works on a worker, a second shows the result on the main thread.
 */
#include "Drive/StreamingModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QTimer>

#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "Drive/UnuploadedRescue.h"
#include "Drive/VolumeController.h"
#include "Engine/Engine.h"
#include "Model/AppModel.h"
#include "Model/MainThread.h"
#include "Platform/HCNotify.h"
#include "Storage/HCPaths.h"
#include "Streaming/ChunkCache.h"
#include "Streaming/PieceReader.h"
#include "Streaming/StreamingDrive.h"
#include "Streaming/StreamingSettings.h"
#include "Support/Clock.h"

namespace hc::app {

namespace fs = std::filesystem;

StreamingModel::StreamingModel(AppModel& model, StreamingOptions options)
    : model_(model), volume_(model.volume()), options_(std::move(options)) {}

StreamingModel::~StreamingModel() {
    stop_.request_stop();
}

std::shared_ptr<ChunkCache> StreamingModel::cache() {
    // One per data folder for the life of the process (the application has
    // one data folder; tests switch between several).
    static std::mutex lock;
    // Workers call this too, so the lock is held while the cache is created: two first callers for
    // one folder get the same object. The limit is read only at creation; later changes go through
    // setStreamingCacheLimit.
    static std::map<fs::path, std::shared_ptr<ChunkCache>> caches;
    const fs::path data = HCPaths::shared();
    std::lock_guard guard(lock);
    std::shared_ptr<ChunkCache>& cache = caches[data];
    if (!cache) {
        // cacheLimitBytes() clamps: a huge limit never overflows the count.
        cache = ChunkCache::create(StreamingPaths::cache(data),
                                   StreamingSettingsStore::load().cacheLimitBytes());
    }
    return cache;
}

// ---- mount state ----

void StreamingModel::streamingStart() {
    if (model_.snapshotMode()) return;
    // The cache is static and can outlive the model, so its callback holds the mirror weakly; once
    // the mirror is gone it reports no pinned ids.
    std::weak_ptr<DriveMirror> mirror = model_.mirror();
    cache()->setPinnedContentIds([mirror]() -> std::set<std::string> {
        if (auto m = mirror.lock()) return StreamingDrive::pinnedContentIds(*m);
        return {};
    });
    // Linux never had a file provider domain: nothing is left over to remove.
}

void StreamingModel::streamingApplyState() {
    const bool mounted = volume_.state().isMounted();
    // `old` can be empty, meaning no state has been stored yet. Going from empty to true is
    // silent, from false to true shows the toast, and an unchanged state returns early.
    const std::optional<bool> old = model_.domainEnabled();
    if (old == mounted) return;
    model_.setDomainEnabled(mounted);
    if (mounted && old == false) model_.showToast(mountedToast);
}

std::optional<fs::path> StreamingModel::mountedRoot() const {
    if (!volume_.state().isMounted()) return std::nullopt;
    return fs::path(volume_.state().text);
}

void StreamingModel::followUp() {
    streamingApplyState();
    emit checkFinished();
    std::optional<double> delay = volume_.takeQuickRetry();
    if (!delay) return;
    // A delay of 2 seconds fires after 2100 ms. The phase is tested when the timer fires, since
    // the user may have signed out meanwhile.
    QTimer::singleShot(static_cast<int>(*delay * 1000) + 100, this, [this] {
        if (model_.phase() == AppModel::Phase::ready && !model_.snapshotMode()) streamingCheck();
    });
}

// Refreshes the volume's state before deciding, so a drive that is already mounted is left alone;
// streamingMount goes straight to the mount.
void StreamingModel::streamingCheck() {
    runPendingRescue([this](bool clear) {
        if (!clear) return followUp();
        volume_.refresh([this] {
            if (volume_.state().isMounted()) return followUp();
            volume_.mount(false, [this] { followUp(); });
        });
    });
}

void StreamingModel::streamingMount() {
    runPendingRescue([this](bool clear) {
        if (!clear) return followUp();
        volume_.mount(true, [this] { followUp(); });
    });
}

void StreamingModel::streamingMaintain() {
    cache()->evictIfNeeded();
    refillKeptFiles();
}

// ---- sign-out and rescue ----

fs::path StreamingModel::rescueMarker() {
    return HCPaths::shared() / "rescue-pending";
}

bool StreamingModel::rescuePending() {
    std::error_code ec;
    return fs::exists(rescueMarker(), ec);
}

// Calls `done(true)` when mounting may go ahead, at once if no marker exists. When it has to eject
// first, it answers whether that worked; finishSignOut runs before the answer, so the rescue and
// the clearing of the cache are over by the time the caller mounts.
void StreamingModel::runPendingRescue(std::function<void(bool)> done) {
    if (!rescuePending()) return done(true);
    // The sign-out's own retries are still at it: no mount meanwhile.
    if (signOutRunning_) return done(false);
    // A volume still mounted belongs to the account that signed out: it goes,
    // and its left-over files with it, before anything mounts again.
    volume_.unmount([this, done](bool ejected) {
        streamingApplyState();
        if (ejected) finishSignOut();
        done(ejected);
    });
}

void StreamingModel::streamingSignOut() {
    {
        // The marker's existence is all that counts, so the file stays empty. It is written before
        // the eject starts: if the process ends midway, rescuePending() still answers true in the
        // next run.
        HCPaths::ensure(HCPaths::shared());
        std::ofstream marker(rescueMarker());
    }
    if (signOutRunning_) return;  // the running one ejects and rescues
    signOutRunning_ = true;
    volume_.unmount([this](bool ejected) {
        streamingApplyState();
        if (ejected) return finishSignOut();
        model_.showToast(ejectToast);
        retryEject(options_.ejectRetries);
    });
}

// Each round waits first, then ejects. With the defaults that is up to 120 rounds of 5 seconds,
// about ten minutes plus the ejects' own time. When the last one (left == 1) fails, the marker
// stays, and the next check or mount tries the eject again through runPendingRescue.
void StreamingModel::retryEject(int left) {
    QTimer::singleShot(options_.ejectRetryWait, this, [this, left] {
        if (model_.phase() != AppModel::Phase::signedOut) {
            // Signed in again: the rescue stays pending and runs before the
            // next mount.
            signOutRunning_ = false;
            emit signOutFinished();
            return;
        }
        volume_.unmount([this, left](bool ejected) {
            streamingApplyState();
            if (ejected) return finishSignOut();
            if (left > 1) return retryEject(left - 1);
            signOutRunning_ = false;
            emit signOutFinished();
        });
    });
}

// Reached only after a successful eject. The order matters: files are moved out before the cache
// is cleared, and the marker goes last, so an interruption at an earlier step leaves the rescue
// pending and it runs again.
void StreamingModel::finishSignOut() {
    rescueUnuploaded();
    cache()->clear(false);
    HCNotify::post(StreamingPaths::cacheChanged);
    std::error_code ignored;
    fs::remove(rescueMarker(), ignored);
    signOutRunning_ = false;
    emit signOutFinished();
}

std::vector<fs::path> StreamingModel::rescueUnuploaded() {
    // The folder from the options wins, then Qt's download location, then Downloads in the home
    // folder; the files go into a subfolder of it.
    fs::path downloads = options_.downloads;
    if (downloads.empty()) {
        downloads =
            QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
    }
    if (downloads.empty()) downloads = HCPaths::realHome() / "Downloads";
    const fs::path data = HCPaths::shared();
    UnuploadedRescue rescue{StreamingPaths::outbox(data), StreamingPaths::staging(data),
                            downloads / UnuploadedRescue::folderName};
    std::vector<fs::path> moved = rescue.run();
    if (moved.empty()) return moved;
    if (moved.size() == 1) {
        model_.fileManager().showItem(moved.front());
    } else {
        model_.fileManager().openFolder(rescue.rescueFolder);
    }
    model_.notify(UnuploadedRescue::notificationTitle, UnuploadedRescue::message(moved));
    return moved;
}

// ---- kept on this computer ----

void StreamingModel::keepOnMac(const LocalNode& node, bool keep) {
    // Unpinning only changes the mark in the mirror; no piece is removed here. Pinning without an
    // engine keeps the mark too, and refillKeptFiles can fetch the pieces at a later
    // streamingMaintain.
    model_.mirror()->setPinned(node.id, keep);
    emit model_.changed();
    if (!keep) {
        model_.showToast("\u201c" + node.name + "\u201d can be cleared from this computer again.");
        return;
    }
    if (std::shared_ptr<Engine> engine = model_.engine()) {
        fillKeptFiles({node}, engine, true);
    }
}

namespace {

struct FillResult {
    int64_t count = 0;
    std::optional<std::string> error;
};

// Flattens folders to their files, then fetches one file after another. The first failure ends the
// run, and the files after it are not tried.
FillResult fill(const std::vector<LocalNode>& nodes, const std::shared_ptr<Engine>& engine,
                const std::shared_ptr<DriveMirror>& mirror) {
    auto reader = PieceReader::create(StreamingModel::cache(), [engine] { return engine; });
    std::vector<LocalNode> files;
    for (const LocalNode& node : nodes) {
        if (!node.isFolder) {
            files.push_back(node);
            continue;
        }
        for (LocalNode& child : mirror->descendants(node.id)) {
            if (!child.isFolder) files.push_back(std::move(child));
        }
    }
    for (const LocalNode& file : files) {
        std::optional<PieceReader::Source> source = PieceReader::Source::from(file);
        // A file with no source or with all its pieces present is skipped before a row is made, so
        // a repeated refill writes no transfer rows for it.
        if (!source || reader->isFullyCached(*source)) continue;
        TransferRecord row;
        row.id = "keep-" + file.id;
        row.nodeId = file.id;
        row.name = file.name;
        row.kind = TransferRecord::Kind::download;
        row.total = file.size;
        row.state = TransferRecord::State::active;
        row.createdAt = Clock::nowMs();
        try {
            reader->prefetchAll(*source, [&](int64_t done) {
                row.done = done;
                row.updatedAt = Clock::nowMs();
                mirror->upsertTransfer(row, true);
            });
        } catch (const std::exception& e) {
            return {static_cast<int64_t>(files.size()), std::string(e.what())};
        }
        row.done = file.size;
        row.state = TransferRecord::State::done;
        row.updatedAt = Clock::nowMs();
        mirror->upsertTransfer(row, true);
    }
    return {static_cast<int64_t>(files.size()), std::nullopt};
}

}  // namespace

void StreamingModel::fillKeptFiles(std::vector<LocalNode> nodes, std::shared_ptr<Engine> engine,
                                   bool announce, std::function<void()> done) {
    std::shared_ptr<DriveMirror> mirror = model_.mirror();
    runThenOnMain<FillResult>(
        this, stop_.get_token(), [nodes, engine, mirror] { return fill(nodes, engine, mirror); },
        [this, nodes, announce, done](FillResult result) {
            if (result.error) {
                model_.showToast("Couldn't keep everything on this computer: " + *result.error);
            } else if (announce && !nodes.empty()) {
                // `count` comes from the flattened list, `nodes` from the request: one folder
                // holding 3 files gives "3 files are kept on this computer.", and only a single
                // plain file is named.
                if (nodes.size() == 1 && !nodes.front().isFolder) {
                    model_.showToast("\u201c" + nodes.front().name +
                                     "\u201d is kept on this computer.");
                } else {
                    model_.showToast(std::to_string(result.count) +
                                     " files are kept on this computer.");
                }
            }
            if (done) done();
        },
        failureToast("Couldn't keep everything on this computer: ", done));
}

void StreamingModel::refillKeptFiles() {
    std::shared_ptr<Engine> engine = model_.engine();
    if (!engine || model_.phase() != AppModel::Phase::ready) return;
    std::vector<LocalNode> kept;
    for (const std::string& id : model_.mirror()->pinnedIds()) {
        std::optional<LocalNode> node = model_.mirror()->node(id);
        if (node && !node->isDeleted() && !node->purged) kept.push_back(std::move(*node));
    }
    if (!kept.empty()) fillKeptFiles(std::move(kept), engine, false);
}

// ---- share links ----

std::function<void(std::exception_ptr)> StreamingModel::failureToast(std::string prefix,
                                                                     std::function<void()> then) {
    // Something thrown that isn't a std::exception has no text to show, so it goes to the log
    // instead of a toast. `then` runs in both cases, so callers waiting for `done` get it after a
    // failure as well.
    return [this, prefix = std::move(prefix), then = std::move(then)](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            model_.showToast(prefix + e.what());
        } catch (...) {
            log_.error(prefix + "(a failure without a description)");
        }
        if (then) then();
    };
}

void StreamingModel::copyShareLink(const LocalNode& node, std::function<void()> done) {
    std::shared_ptr<Engine> engine = model_.engine();
    if (!engine) return;
    const std::string id = node.id;
    runThenOnMain<DriveShareLink>(
        this, stop_.get_token(), [engine, id] { return engine->createShareLink(id, std::nullopt); },
        [this, done](DriveShareLink link) {
            QGuiApplication::clipboard()->clear();
            QGuiApplication::clipboard()->setText(QString::fromStdString(link.link));
            model_.showToast("Link copied. Anyone with it can download \u201c" + link.name +
                             "\u201d.");
            model_.refreshTree();
            if (done) done();
        },
        failureToast("", done));
}

void StreamingModel::turnOffShareLink(const LocalNode& node, std::function<void()> done) {
    std::shared_ptr<Engine> engine = model_.engine();
    if (!engine) return;
    // Revoking takes the link's own id, not the node's, so the link is looked up in the mirror
    // first. Without an engine or a listed link this returns and `done` is not called.
    std::optional<DriveShareLink> link = model_.mirror()->shareForNode(node.id);
    if (!link) return;
    const std::string id = link->id;
    runThenOnMain<bool>(
        this, stop_.get_token(),
        [engine, id] {
            engine->revokeShare(id);
            return true;
        },
        [this, done](bool) {
            model_.showToast("Link turned off.");
            model_.refreshTree();
            if (done) done();
        },
        // The engine counts a link the service no longer has (404, 410) as
        // off; any other failure leaves it on, and listed.
        failureToast("Couldn't turn off the link: ", [this, done] {
            model_.refreshTree();
            if (done) done();
        }));
}

// ---- the piece cache ----

void StreamingModel::setStreamingCacheLimit(double gigabytes) {
    StreamingSettingsStore::update(
        [gigabytes](StreamingSettings& s) { s.cacheLimitGB = gigabytes; });
    // Read back from the store instead of converting `gigabytes` here, so the cache gets the same
    // clamped limit that cache() uses when it creates one.
    cache()->setLimitBytes(StreamingSettingsStore::load().cacheLimitBytes());
    emit model_.changed();
}

// Needs nothing from the model: the cache is found through the static cache(), and the callbacks
// don't capture `this`. If the clearing throws, `freed` is not called.
void StreamingModel::clearStreamingCache(std::function<void(int64_t)> freed) {
    runThenOnMain<int64_t>(
        this, {},
        [] {
            int64_t bytes = cache()->clear(true);
            HCNotify::post(StreamingPaths::cacheChanged);
            return bytes;
        },
        [freed](int64_t bytes) {
            if (freed) freed(bytes);
        },
        [](std::exception_ptr) {});
}

}  // namespace hc::app
