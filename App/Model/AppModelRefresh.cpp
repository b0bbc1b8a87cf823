// Syncing, polling and the refreshes that copy state from the server, the
// mirror and this computer into the model.

#include <QPointer>

#include "API/APIError.h"
#include "Model/AppModel.h"
#include "Model/MainThread.h"

namespace hc::app {

namespace {

// What a tree refresh reads from the mirror.
struct TreeTotals {
    int64_t fileCount = 0;
    int64_t liveBytes = 0;
    std::map<std::string, int64_t> bytesByKind;
    std::vector<DriveShareLink> shares;
    std::vector<LocalNode> trash;
};

bool isPending(TransferRecord::State state) {
    using S = TransferRecord::State;
    // A paused upload still counts as pending, so it stays in transfers_ and in the panel's count.
    return state == S::queued || state == S::active || state == S::waiting || state == S::paused;
}

}  // namespace

// Syncs on a worker, then handles the outcome on the main thread. The engine is captured so that
// the callbacks can tell whether it is still the current one.
void AppModel::kick() {
    if (!engine_ || phase_ != Phase::ready) return;
    std::shared_ptr<Engine> engine = engine_;
    runThenOnMain<int64_t>(
        this, stop_.get_token(), [engine] { return engine->sync(); },
        [this, engine](int64_t) {
            // A sync of an engine that has been replaced since says nothing
            // about the current account.
            if (engine_ == engine) setFirstSyncDone(true);
            refreshTree();
            refreshAccount();
        },
        [this, engine](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const APIError& e) {
                if (e.isAuth()) {
                    // Only the current engine's refusal signs out; a late one from a replaced
                    // engine would otherwise end the new account's session.
                    if (engine_ == engine) signOutLocally(std::string(signedOutText));
                } else {
                    log_.error(std::string("sync failed: ") + e.what());
                }
            } catch (const NetworkError& e) {
                log_.error(std::string("sync failed: ") + e.what());
                setOnline(false);
            } catch (const std::exception& e) {
                log_.error(std::string("sync failed: ") + e.what());
            }
            // Asked even after a failure: a good answer sets the model online again, and
            // pollRemote does nothing while it is offline.
            refreshAccount();
        });
}

void AppModel::pollRemote() {
    if (!engine_ || phase_ != Phase::ready || !online_ || pollInFlight_) return;
    // Set here before the work starts and cleared in both callbacks, so a poll that comes due
    // while one is running is dropped, not queued.
    pollInFlight_ = true;
    std::shared_ptr<Engine> engine = engine_;
    runThenOnMain<bool>(
        this, stop_.get_token(),
        [engine] {
            // Failures of the question or of the sync are dropped; the next
            // poll asks again.
            try {
                if (!engine->hasRemoteChanges()) return false;
            } catch (const std::exception&) {
                return false;
            }
            try {
                engine->sync();
            } catch (const std::exception&) {
            }
            // True even when the sync threw, so that whatever it had already written to the mirror
            // gets shown.
            return true;
        },
        [this](bool synced) {
            pollInFlight_ = false;
            if (synced) refreshTree();
            adoptRequestedFiles();
        },
        [this](std::exception_ptr) {
            pollInFlight_ = false;
            adoptRequestedFiles();
        });
}

void AppModel::refreshAccount() {
    if (!engine_ || phase_ != Phase::ready) return;
    // A burst of requests (transfer rows changing one after another) makes
    // one call, and one more after it for what changed meanwhile.
    if (accountInFlight_) {
        accountAgain_ = true;
        return;
    }
    accountInFlight_ = true;
    std::shared_ptr<Engine> engine = engine_;
    runThenOnMain<APIClient::Me>(
        this, stop_.get_token(), [engine] { return engine->api()->me(); },
        [this, engine](APIClient::Me me) {
            // Cleared before finishAccountRefresh, which may start the next request; with the flag
            // still set, that call would only note another repeat and send nothing.
            accountInFlight_ = false;
            if (engine_ == engine) {
                setAccount(me.account);
                setOnline(true);
            }
            finishAccountRefresh();
        },
        [this, engine](std::exception_ptr error) {
            accountInFlight_ = false;
            try {
                std::rethrow_exception(error);
            } catch (const APIError& e) {
                if (e.isAuth() && engine_ == engine) signOutLocally(std::string(signedOutText));
            } catch (const NetworkError&) {
                setOnline(false);
            } catch (const std::exception&) {
            }
            finishAccountRefresh();
        });
}

void AppModel::finishAccountRefresh() {
    if (!accountAgain_) return;
    // Cleared first so that one repeat follows however many calls came in: three calls during a
    // request lead to one more request, not an endless chain.
    accountAgain_ = false;
    refreshAccount();
}

// Reads the mirror through treeReader or on a worker and posts the results back. Each call takes a
// new number and only the newest may write: if read 5 ends after read 6 was started, its totals
// are dropped.
void AppModel::refreshTree() {
    const int64_t generation = ++treeGeneration_;
    std::shared_ptr<DriveMirror> mirror = mirror_;
    QPointer<QObject> guard(this);
    auto read = [this, guard, mirror, generation] {
        auto totals = std::make_shared<TreeTotals>();
        try {
            totals->fileCount = mirror->fileCount();
            totals->liveBytes = mirror->totalLiveBytes();
            totals->bytesByKind = mirror->bytesByKind();
            totals->shares = mirror->shares();
            totals->trash = mirror->trashRoots();
        } catch (const std::exception&) {
            // A failed read posts nothing, so the earlier totals stay instead of a half-filled
            // set.
            return;
        }
        runOnMain(guard, [this, generation, totals] {
            // A newer refresh is on its way or done: its results win.
            if (treeGeneration_ != generation) return;
            setFileCount(totals->fileCount);
            setLiveBytes(totals->liveBytes);
            setBytesByKind(std::move(totals->bytesByKind));
            setShares(std::move(totals->shares));
            setTrash(std::move(totals->trash));
        });
    };
    if (services_.treeReader) {
        services_.treeReader(std::move(read));
    } else {
        runInBackground(std::move(read), stop_.get_token());
    }
}

void AppModel::refreshTreeNow() {
    // Raises the number so that a background read still under way can't overwrite these values. An
    // exception from the mirror reaches the caller here, unlike in refreshTree.
    ++treeGeneration_;
    setFileCount(mirror_->fileCount());
    setLiveBytes(mirror_->totalLiveBytes());
    setBytesByKind(mirror_->bytesByKind());
    setShares(mirror_->shares());
    setTrash(mirror_->trashRoots());
}

void AppModel::refreshTransfers() {
    std::vector<TransferRecord> pending;
    std::vector<TransferRecord> done;
    for (TransferRecord& row : mirror_->transfers(false, 40)) {
        // A pending row of another kind than upload lands in neither list, while finished rows of
        // any kind can fill the five places in done.
        if (row.kind == TransferRecord::Kind::upload && isPending(row.state)) {
            pending.push_back(row);
        } else if (row.state == TransferRecord::State::done && done.size() < 5) {
            done.push_back(std::move(row));
        }
    }
    setTransfers(std::move(pending));
    setRecentDone(std::move(done));
    if (transfers_.empty()) refreshAccount();
}

void AppModel::refreshDisk() {
    setDisk(services_.disk->current());
}

void AppModel::checkBattery() {
    const bool battery = services_.power->onBattery();
    if (battery == onBattery_) return;
    setOnBattery(battery);
    applyAutoPause();
}

void AppModel::onNetworkPath(NetworkPath path) {
    if (snapshot_) return;
    // Read before setOnline overwrites it: only the change from offline to online starts a sync,
    // not every report of a working network. setLowDataMode has to come before applyAutoPause,
    // which reads that flag.
    const bool wasOnline = online_;
    setOnline(path.online);
    setLowDataMode(path.constrained);
    applyAutoPause();
    if (online_ && !wasOnline) kick();
}

}  // namespace hc::app
