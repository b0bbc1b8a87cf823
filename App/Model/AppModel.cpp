// The model's state, construction, start-up and account phase.

#include "Model/AppModel.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "API/APIClient.h"
#include "API/APIError.h"
#include "Model/MainThread.h"
#include "Platform/CredentialStore.h"
#include "Storage/HCPaths.h"
#include "Support/Clock.h"

namespace hc::app {

// The services are completed first because the lines below read them, and the observers come last,
// once mirror_ exists for the refreshes they call. Settings and disk go straight into their
// fields, so construction itself emits no changed() for them.
AppModel::AppModel(bool snapshot, AppModelServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), snapshot_(snapshot) {
    if (!services_.network) services_.network = std::make_shared<SystemNetworkProbe>();
    if (!services_.power) services_.power = std::make_shared<SysfsPowerProbe>();
    if (!services_.disk) services_.disk = std::make_shared<StatvfsDiskProbe>();
    if (!services_.notifications) {
        services_.notifications = std::make_shared<DBusNotificationSender>();
    }
    streaming_ = services_.streaming ? services_.streaming : std::make_shared<DriveStreaming>();
    volume_ = services_.volume;
    events_ = services_.events ? services_.events : &AppEvents::shared();
    if (services_.scanner) {
        scanner_ = services_.scanner;
    } else {
        // The scanner measures "months unopened" on the model's clock; it
        // calls it from its scanning thread, so it holds its own copy.
        FreeUpScannerOptions scanning;
        if (services_.now) {
            scanning.now = [now = services_.now] {
                return FreeUpTime(std::chrono::milliseconds(now()));
            };
        }
        scanner_ = std::make_shared<FreeUpScanner>(std::move(scanning));
    }
    if (!services_.fileManager) services_.fileManager = std::make_shared<DBusFileManager>();

    settings_ = SettingsStore::load();
    disk_ = services_.disk->current();

    try {
        mirror_ = std::make_shared<DriveMirror>(HCPaths::database());
    } catch (const std::exception& e) {
        const std::string message = std::string("Halcyra can't open its database: ") + e.what();
        log_.fault(message);
        std::fprintf(stderr, "%s\n", message.c_str());
        std::exit(EXIT_FAILURE);
    }

    // A snapshot model ends here: its services are filled and its mirror is open, so accessors
    // that dereference them work, but it observes nothing and starts no probe.
    if (snapshot_) return;
    qRegisterMetaType<NetworkPath>();
    installMainThreadNotify();
    // Handlers run on the main thread and go away with the model.
    QPointer<AppModel> self(this);
    auto observe = [&](std::string_view name, void (AppModel::*handler)()) {
        // The handler is called through the QPointer, which turns null once the model is
        // destroyed, so a late notification does nothing.
        observers_.emplace_back(name, [self, handler] {
            if (self) (self.data()->*handler)();
        });
    };
    observe(HCNotify::transfers, &AppModel::refreshTransfers);
    observe(HCNotify::tree, &AppModel::refreshTree);
    observe(HCNotify::toast, &AppModel::showToastFromExtension);
    observe(HCNotify::session, &AppModel::reloadSession);
    observe(HCNotify::settings, &AppModel::onSettingsPosted);

    // Queued, so onNetworkPath() runs from the model's event loop and not inside the probe's own
    // emit. Connected before start(), so the first report isn't missed.
    connect(services_.network.get(), &NetworkProbe::changed, this, &AppModel::onNetworkPath,
            Qt::QueuedConnection);
    services_.network->start();
}

AppModel::~AppModel() {
    // Removing the observers first: no handler runs against a model being torn down.
    observers_.clear();
    // This only asks the workers holding a token to stop; it doesn't wait for them.
    stop_.request_stop();
}

void AppModel::setStreaming(std::shared_ptr<DriveStreaming> streaming) {
    // The timers read streaming_ at each tick and would follow a replacement, but streamingStart()
    // is called from start() alone, so one set later would miss that call.
    streaming_ = std::move(streaming);
}

int64_t AppModel::now() const {
    return services_.now ? services_.now() : Clock::nowMs();
}

// This setter and those below go through assign(), which compares first: setting Phase::ready on a
// ready model emits nothing. Each real change emits changed() at once, so between two setter calls
// a listener can see the first change without the second.
void AppModel::setPhase(Phase v) {
    assign(phase_, v);
}
void AppModel::setSession(std::optional<StoredSession> v) {
    assign(session_, std::move(v));
}
void AppModel::setAccount(std::optional<Account> v) {
    assign(account_, std::move(v));
}
void AppModel::setSettings(DriveSettings v) {
    assign(settings_, std::move(v));
}
void AppModel::setTransfers(std::vector<TransferRecord> v) {
    assign(transfers_, std::move(v));
}
void AppModel::setRecentDone(std::vector<TransferRecord> v) {
    assign(recentDone_, std::move(v));
}
void AppModel::setOnline(bool v) {
    assign(online_, v);
}
void AppModel::setLowDataMode(bool v) {
    assign(lowDataMode_, v);
}
void AppModel::setOnBattery(bool v) {
    assign(onBattery_, v);
}
void AppModel::setDomainEnabled(std::optional<bool> v) {
    assign(domainEnabled_, v);
}
void AppModel::setDisk(DiskInfo v) {
    assign(disk_, v);
}
void AppModel::setFirstSyncDone(bool v) {
    assign(firstSyncDone_, v);
}
void AppModel::setFileCount(int64_t v) {
    assign(fileCount_, v);
}
void AppModel::setLiveBytes(int64_t v) {
    assign(liveBytes_, v);
}
void AppModel::setBytesByKind(std::map<std::string, int64_t> v) {
    assign(bytesByKind_, std::move(v));
}
void AppModel::setLastError(std::optional<std::string> v) {
    assign(lastError_, std::move(v));
}
void AppModel::setSearchResults(std::vector<LocalNode> v) {
    assign(searchResults_, std::move(v));
}
void AppModel::setShares(std::vector<DriveShareLink> v) {
    assign(shares_, std::move(v));
}
void AppModel::setRequests(std::vector<FileRequest> v) {
    assign(requests_, std::move(v));
}
void AppModel::setTrash(std::vector<LocalNode> v) {
    assign(trash_, std::move(v));
}
void AppModel::setDevices(std::vector<Device> v) {
    assign(devices_, std::move(v));
}
void AppModel::setDropTargeted(bool v) {
    assign(dropTargeted_, v);
}
void AppModel::setPendingRecoveryKey(std::optional<std::string> v) {
    assign(pendingRecoveryKey_, std::move(v));
}

// The session is read before any timer exists, and the direct calls here cover start-up, since a
// timer first fires after a whole period. Call it once: a second call would add six more timers
// beside the first.
void AppModel::start() {
    reloadSession();
    mirror_->pruneTransfers();
    refreshTransfers();

    const AppModelPeriods& p = services_.periods;
    schedule(p.poll, [this] {
        // Phase::ready alone doesn't prove there is an engine: reloadSession() drops it and keeps
        // the phase when the credential store fails.
        if (engine_ && phase_ == Phase::ready && online_) pollRemote();
    });
    schedule(p.account, [this] {
        if (engine_ && phase_ == Phase::ready) refreshAccount();
    });
    schedule(p.disk, [this] {
        refreshDisk();
        checkBattery();
        // A credential store that failed (locked, not running) is tried again.
        if (storeFailed_) reloadSession();
    });
    schedule(p.mount, [this] {
        if (phase_ == Phase::ready && !snapshot_) streaming_->streamingCheck();
    });
    schedule(p.maintenance, [this] {
        if (phase_ == Phase::ready && !snapshot_) streaming_->streamingMaintain();
        mirror_->pruneTransfers();
        refreshTransfers();
    });
    schedule(p.nudge, [this] { updateNudge(false); });

    checkBattery();
    if (!snapshot_) streaming_->streamingStart();
}

void AppModel::schedule(std::chrono::milliseconds period, std::function<void()> action) {
    auto* timer = new QTimer(this);
    // A coarse timer may drift by about 5 %, so the 20,000 ms poll can come up to a second early
    // or late, which lets the system group wake-ups.
    timer->setTimerType(Qt::CoarseTimer);
    timer->setInterval(period);
    // The timer is the model's child: it stops with the model.
    connect(timer, &QTimer::timeout, this, std::move(action));
    timer->start();
    timers_.push_back(timer);
}

// Brings session, engine and phase in line with the credential store. No session gives signedOut,
// a session with a master key gives ready, and one without gives locked until the key query
// answers.
void AppModel::reloadSession() {
    std::optional<StoredSession> loaded;
    try {
        loaded = SessionStore::loadChecked();
        storeFailed_ = false;
    } catch (const CredentialStoreError& e) {
        // The sign-in may well be there: say why it can't be read rather than
        // looking signed out. The phase stays as it was until a read works.
        storeFailed_ = true;
        engine_.reset();
        setLastError(std::string(e.what()));
        return;
    }
    setSession(loaded);
    // The old engine goes even when the same session is read back; only the master key branch
    // below builds a new one.
    engine_.reset();

    if (!session_) {
        setPhase(Phase::signedOut);
        return;
    }
    if (session_->serverURL != SessionStore::defaultServer()) {
        log_.notice("discarding a session for another server: " + session_->serverURL);
        signOutLocally(std::nullopt);
        return;
    }
    if (session_->masterKey) {
        try {
            engine_ = std::make_shared<Engine>(*session_, mirror_);
        } catch (const std::exception& e) {
            setLastError(std::string(e.what()));
            // The session stays, but without an engine the model can't be ready. No key query
            // follows here, because the session already has its key.
            setPhase(Phase::locked);
            return;
        }
        setPhase(Phase::ready);
        if (!snapshot_) streaming_->streamingMount();
        kick();
        return;
    }
    // A provisional answer: the query changes it to needsKeys if the service holds no keys, and a
    // failure other than an authentication error leaves it locked.
    setPhase(Phase::locked);
    determineKeyPhase();
}

void AppModel::determineKeyPhase() {
    if (!session_ || session_->masterKey) return;
    // The worker gets its own copy, because session_ belongs to the main thread and may change
    // during the request.
    const StoredSession asked = *session_;
    runThenOnMain<std::optional<KeysRecord>>(
        this, stop_.get_token(),
        [asked] {
            auto api = APIClient::make(asked.serverURL, asked.token);
            return api->keys();
        },
        [this](std::optional<KeysRecord> keys) {
            // Tested again because the session may have gone, or gained its master key, while the
            // request ran; the phase is then left alone.
            if (session_ && !session_->masterKey) {
                setPhase(keys ? Phase::locked : Phase::needsKeys);
            }
            emit keyQueryFinished();
        },
        [this](std::exception_ptr error) {
            try {
                // Rethrowing brings back the error's type, so an authentication error can sign out
                // while others only become lastError.
                std::rethrow_exception(error);
            } catch (const APIError& e) {
                if (e.isAuth()) {
                    signOutLocally(std::nullopt);
                } else {
                    setLastError(e.errorDescription());
                }
            } catch (const std::exception& e) {
                setLastError(std::string(e.what()));
            }
            emit keyQueryFinished();
        });
}

// Takes over stored settings without saving them, so a posted change isn't written back.
void AppModel::onSettingsPosted() {
    DriveSettings stored = SettingsStore::load();
    if (stored != settings_) setSettings(std::move(stored));
}

void AppModel::saveSettings(const DriveSettings& value) {
    setSettings(value);
    SettingsStore::save(value);
}

void AppModel::signOutLocally(std::optional<std::string> message) {
    SessionStore::clear();
    try {
        // A mirror that can't be reset is logged and doesn't hold up the rest of the sign-out.
        mirror_->reset(std::nullopt);
    } catch (const std::exception& e) {
        log_.error(std::string("sign-out: cannot reset the mirror: ") + e.what());
    }
    if (!snapshot_) {
        // After this call has returned, so the eject sees the cleared state.
        std::shared_ptr<DriveStreaming> streaming = streaming_;
        // The lambda holds its own reference, so a later setStreaming() can't redirect the call or
        // free the object before it runs.
        runOnMain(this, [streaming] { streaming->streamingSignOut(); });
    }
    engine_.reset();
    setSession(std::nullopt);
    setAccount(std::nullopt);
    setFirstSyncDone(false);
    // Set after session and account are emptied, so a listener that sees signedOut finds neither.
    // Without a message, an earlier lastError stays.
    setPhase(Phase::signedOut);
    if (message) setLastError(std::move(message));
}

}  // namespace hc::app
