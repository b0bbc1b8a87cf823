#pragma once

// The application's single state object. It lives on the main thread for the
// whole run, owns the mirror, the engine of the signed-in account and the
// timers, and is what every window reads and acts through. Engine and mirror
// work that takes long runs on the library's workers; results come back to
// the main thread before they touch the model. Every change of an observed
// property emits changed().

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "API/Records.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Mirror/LocalNode.h"
#include "Mirror/TransferRecord.h"
#include "Model/AppEvents.h"
#include "Model/DriveStreaming.h"
#include "Model/FileManager.h"
#include "Model/FreeUpScanner.h"
#include "Model/Probes.h"
#include "Model/TimeText.h"
#include "Platform/HCNotify.h"
#include "Platform/Log.h"
#include "Requests/RequestRecords.h"
#include "Session/SessionStore.h"
#include "Session/SettingsStore.h"

namespace hc::app {

class VolumeController;

// The periods of the six repeating timers, in the order start() schedules them.
struct AppModelPeriods {
    std::chrono::milliseconds poll{20000};          // change feed and received files
    std::chrono::milliseconds account{60000};       // quota and usage
    std::chrono::milliseconds disk{30000};          // start-up disk and power source
    std::chrono::milliseconds mount{15000};         // keep the drive mounted
    std::chrono::milliseconds maintenance{600000};  // piece cache, kept files, transfer rows
    std::chrono::milliseconds nudge{3600000};       // Free Up Space suggestion
};

// What the model works with besides the data folder. Empty members (but
// `volume`) get the real ones: the Linux probes, the D-Bus notification centre, the process's
// event hub, the system clock, zone and locale, and a mount that does nothing.
struct AppModelServices {
    std::shared_ptr<NetworkProbe> network;
    std::shared_ptr<PowerProbe> power;
    std::shared_ptr<DiskProbe> disk;
    std::shared_ptr<NotificationSender> notifications;
    std::shared_ptr<DriveStreaming> streaming;
    AppEvents* events = nullptr;
    AppModelPeriods periods;
    std::function<int64_t()> now;  // ms since 1970
    TimeTextOptions time;
    // Runs the mirror reads of a tree refresh off the main thread.
    std::function<void(std::function<void()>)> treeReader;
    // Free Up Space's scanner (nudge and window); one over the user's folders
    // when empty.
    std::shared_ptr<FreeUpScanner> scanner;
    // Where the login item's autostart file goes; $XDG_CONFIG_HOME/autostart
    // (~/.config/autostart) when empty.
    std::filesystem::path autostartFolder;
    // Reveals drive items in the file manager; the desktop's when empty.
    std::shared_ptr<FileManager> fileManager;
    // The drive's mount, which the views that show it reach through the
    // model. The model itself never calls it (it reaches the drive through
    // `streaming`); whoever builds a model for those views gives one.
    std::shared_ptr<VolumeController> volume;
};

class AppModel : public QObject {
    Q_OBJECT
  public:
    enum class Phase { launching, signedOut, needsKeys, locked, ready };
    enum class PanelState { uploading, synced, paused, offline, loading, empty, full };

    static constexpr const char* signedOutText =
        "This computer was signed out. Sign in again to keep using Halcyra.";
    static constexpr const char* filesReceivedTitle = "Files received";

    // Builds the model over the data folder's mirror; with `snapshot` an inert
    // one (no handlers, no network probe, no mount, no notifications) whose
    // properties the caller fills. Ends the process when the mirror can't be
    // opened.
    explicit AppModel(bool snapshot, AppModelServices services = {}, QObject* parent = nullptr);
    ~AppModel() override;

    // ---- observed properties ----
    Phase phase() const { return phase_; }
    const std::optional<StoredSession>& session() const { return session_; }
    const std::optional<Account>& account() const { return account_; }
    const DriveSettings& settings() const { return settings_; }
    const std::vector<TransferRecord>& transfers() const { return transfers_; }
    const std::vector<TransferRecord>& recentDone() const { return recentDone_; }
    bool online() const { return online_; }
    bool lowDataMode() const { return lowDataMode_; }
    bool onBattery() const { return onBattery_; }
    std::optional<bool> domainEnabled() const { return domainEnabled_; }
    const DiskInfo& disk() const { return disk_; }
    bool firstSyncDone() const { return firstSyncDone_; }
    int64_t fileCount() const { return fileCount_; }
    int64_t liveBytes() const { return liveBytes_; }
    const std::map<std::string, int64_t>& bytesByKind() const { return bytesByKind_; }
    const std::optional<std::string>& toast() const { return toast_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::vector<LocalNode>& searchResults() const { return searchResults_; }
    const std::vector<DriveShareLink>& shares() const { return shares_; }
    const std::vector<FileRequest>& requests() const { return requests_; }
    const std::vector<LocalNode>& trash() const { return trash_; }
    const std::vector<Device>& devices() const { return devices_; }
    bool dropTargeted() const { return dropTargeted_; }
    const std::optional<std::string>& pendingRecoveryKey() const { return pendingRecoveryKey_; }

    // Writers for onboarding, the views, the snapshot renderer and the self
    // test. Assigning the settings does not save them.
    void setPhase(Phase value);
    void setSession(std::optional<StoredSession> value);
    void setAccount(std::optional<Account> value);
    void setSettings(DriveSettings value);
    void setTransfers(std::vector<TransferRecord> value);
    void setRecentDone(std::vector<TransferRecord> value);
    void setOnline(bool value);
    void setLowDataMode(bool value);
    void setOnBattery(bool value);
    void setDomainEnabled(std::optional<bool> value);
    void setDisk(DiskInfo value);
    void setFirstSyncDone(bool value);
    void setFileCount(int64_t value);
    void setLiveBytes(int64_t value);
    void setBytesByKind(std::map<std::string, int64_t> value);
    void setLastError(std::optional<std::string> value);
    void setSearchResults(std::vector<LocalNode> value);
    void setShares(std::vector<DriveShareLink> value);
    void setRequests(std::vector<FileRequest> value);
    void setTrash(std::vector<LocalNode> value);
    void setDevices(std::vector<Device> value);
    void setDropTargeted(bool value);
    void setPendingRecoveryKey(std::optional<std::string> value);

    // ---- plain fields ----
    const std::shared_ptr<DriveMirror>& mirror() const { return mirror_; }
    const std::shared_ptr<Engine>& engine() const { return engine_; }
    DriveStreaming& streaming() const { return *streaming_; }
    // The streaming support in use (Drive/StreamingModel for the real
    // application); set before start().
    void setStreaming(std::shared_ptr<DriveStreaming> streaming);
    VolumeController& volume() const { return *volume_; }
    FileManager& fileManager() const { return *services_.fileManager; }
    AppEvents& events() const { return *events_; }
    bool snapshotMode() const { return snapshot_; }
    int64_t treeGeneration() const { return treeGeneration_; }
    const std::vector<QTimer*>& timers() const { return timers_; }

    // ---- construction and account phase ----
    void start();
    void reloadSession();

    // ---- timers, polling and refresh ----
    void kick();
    void pollRemote();
    void refreshAccount();
    void refreshTree();
    void refreshTreeNow();
    void refreshTransfers();
    void refreshDisk();
    void checkBattery();
    // The Free Up Space suggestion is worked out by the nudge; the hourly
    // timer calls this.
    void updateNudge(bool force);

    // ---- panel state, status line and pausing ----
    PanelState panelState() const;
    std::string statusLine() const;
    int64_t uploadRemaining() const;
    std::optional<std::string> uploadETA() const;
    std::string timeString(int64_t ms) const;
    // Pauses uploads for `seconds`, or with none until 09:00 tomorrow.
    void pause(std::optional<double> seconds);
    void resume();
    void applyAutoPause(bool force = false);

    // ---- notifications, toasts and received files ----
    void showToast(const std::string& text);
    void notify(const std::string& title, const std::string& body);
    void showToastFromExtension();
    void adoptRequestedFiles();
    // The toast and notification body for files received through requests;
    // a name in it is cleaned as a sender's (RequestCrypto::cleanSenderName).
    static std::string receivedMessage(const std::vector<std::string>& names);

    // ---- uploads from the application ----
    // Uploads each file or folder, one after another, into the drive folder
    // `into` (dropped and opened files go to DriveMirror::rootId). Not ready:
    // opens onboarding and uploads nothing. Returns at once; failures and the
    // summary come as toasts.
    void upload(const std::vector<std::filesystem::path>& urls, const std::string& into);
    // Uploads one item into `parentId`, blocking; callable from any thread.
    // Never-synced names are left out silently; symbolic links (never
    // followed) and special files are appended to `skipped`. A folder is made
    // anew (numbered when its name is taken) with all its entries, hidden ones
    // included. A name that displayName (Mirror/NameRepair.h) would change
    // fails with EINVAL. Answers the number of regular files uploaded; the
    // first failure is thrown. `storedName` gets the name the item got on the drive
    // ("photo 2.jpg" where "photo.jpg" was taken).
    static int64_t uploadItem(const std::filesystem::path& url, const std::string& parentId,
                              Engine& engine, std::vector<std::filesystem::path>& skipped,
                              std::string& storedName);

    // ---- Free Up Space nudge ----
    const std::optional<FreeUpSummary>& nudge() const { return nudge_; }
    void setNudge(std::optional<FreeUpSummary> value);
    const std::shared_ptr<FreeUpScanner>& scanner() const { return scanner_; }
    // Snoozes the nudge for 72 hours (saved) and withdraws it.
    void dismissNudge();
    static constexpr int64_t nudgeSnoozeMs = 259200000;

    // ---- settings data, request links, search, file manager, login item ----
    // Devices, request links and share links from the service, then a sync
    // and a tree refresh. Each list that can't be fetched stays as it was.
    void loadSettingsData();
    // A request link into `folderId`, or "Requested Files" when the mirror
    // doesn't know it; copied to the clipboard, announced by a toast.
    void makeRequestLink(std::optional<std::string> folderId);
    static constexpr int searchLimit = 8;
    void search(const std::string& query);
    // The mounted drive's root folder; none while not mounted.
    std::optional<std::filesystem::path> fileManagerRootURL() const;
    // Shows the drive (none or the root), opens a folder, or shows a file
    // selected in its folder; onboarding's turn-on step while not mounted.
    void openInFinder(const std::optional<LocalNode>& node);
    // Saves the setting and writes or removes the autostart file.
    void setOpenAtLogin(bool flag);
    std::filesystem::path autostartFile() const;

    // ---- devices ----
    // Signs another device out on the service, then loads the settings data
    // again; `done` gets the error's text when the service refused or could
    // not be reached, none otherwise. Without an engine it does nothing.
    void signOutDevice(const std::string& deviceId,
                       std::function<void(std::optional<std::string>)> done);
    // The locale and zone dates and times are shown in.
    const TimeTextOptions& timeOptions() const { return services_.time; }
    // The model's clock in ms since 1970: the injected one, else the
    // system's. Views that show the model's times read this one too.
    int64_t now() const;
    // Whether a poll of the change feed (and the sync it may start) is under
    // way; the timer starts no second one meanwhile.
    bool polling() const { return pollInFlight_; }

    // ---- sign-out ----
    // Tells the service that this computer signs out (a failure is ignored),
    // then signOutLocally() without a message; `done` runs after that.
    void signOut(std::function<void()> done = {});
    // Forgets the account on this computer without telling the server; with a
    // message, keeps it as lastError.
    void signOutLocally(std::optional<std::string> message);

    // ---- onboarding ----
    // A session with new account keys that the service holds but that could
    // not be saved here; onboarding saves it again. Kept only in memory.
    const std::optional<StoredSession>& unsavedKeysSession() const { return unsavedKeysSession_; }
    void setUnsavedKeysSession(std::optional<StoredSession> value);

  signals:
    // Any observed property changed.
    void changed();
    // A key query started by reloadSession() ended (whatever its outcome).
    void keyQueryFinished();
    // An upload() call has handled its last item (its toasts are posted).
    void uploadFinished();
    // A nudge scan's result has been applied.
    void nudgeScanned();
    // loadSettingsData() or makeRequestLink() has applied its results.
    void settingsDataLoaded();
    void requestLinkFinished();

  private:
    // Assigns and emits changed() when the value differs.
    template <class T>
    void assign(T& field, T value) {
        if (field == value) return;
        field = std::move(value);
        emit changed();
    }
    void schedule(std::chrono::milliseconds period, std::function<void()> action);
    void determineKeyPhase();
    void onSettingsPosted();
    void onNetworkPath(NetworkPath path);
    void saveSettings(const DriveSettings& value);
    void finishAccountRefresh();

    AppModelServices services_;
    const bool snapshot_;
    Logger log_{"app.halcyra", "app"};

    Phase phase_ = Phase::launching;
    std::optional<StoredSession> session_;
    std::optional<Account> account_;
    DriveSettings settings_;
    std::vector<TransferRecord> transfers_;
    std::vector<TransferRecord> recentDone_;
    bool online_ = true;
    bool lowDataMode_ = false;
    bool onBattery_ = false;
    std::optional<bool> domainEnabled_;
    DiskInfo disk_;
    bool firstSyncDone_ = false;
    int64_t fileCount_ = 0;
    int64_t liveBytes_ = 0;
    std::map<std::string, int64_t> bytesByKind_;
    std::optional<std::string> toast_;
    std::optional<std::string> lastError_;
    std::vector<LocalNode> searchResults_;
    std::vector<DriveShareLink> shares_;
    std::vector<FileRequest> requests_;
    std::vector<LocalNode> trash_;
    std::vector<Device> devices_;
    bool dropTargeted_ = false;
    std::optional<std::string> pendingRecoveryKey_;
    std::optional<FreeUpSummary> nudge_;
    std::shared_ptr<FreeUpScanner> scanner_;
    std::optional<StoredSession> unsavedKeysSession_;

    std::shared_ptr<DriveMirror> mirror_;
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<DriveStreaming> streaming_;
    std::shared_ptr<VolumeController> volume_;
    AppEvents* events_ = nullptr;
    std::vector<QTimer*> timers_;
    std::vector<ScopedObserver> observers_;
    int64_t treeGeneration_ = 0;
    // Set when the model goes: work of it still running on workers stops.
    std::stop_source stop_;
    // The session could not be read because the credential store failed.
    bool storeFailed_ = false;
    // One account refresh at a time; a request meanwhile runs once after it.
    bool accountInFlight_ = false;
    bool pollInFlight_ = false;
    bool accountAgain_ = false;
};

}  // namespace hc::app
