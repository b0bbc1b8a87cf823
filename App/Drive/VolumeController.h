#pragma once

// The application's one view of the drive's mount: whether it is mounted and
// where, why it is not, and how to mount or eject it. Lives on the main
// thread; tool runs and helper calls happen on workers and their results come
// back to the main thread before they touch the controller. Every change of
// state(), extensionEnabled() or helperStatus() emits changed().
//
// Mounting starts `halcyrafs <data folder> <mount point>` as the user and
// waits until the mount table shows the user's own volume or the daemon
// exits. The privileged mount helper is used only for the mount point
// "/Volumes/Halcyra" (the helper path): it prepares that folder for the user
// and, when the user's own start did not mount, mounts as the user itself.
// With an HCMountPoint elsewhere the application creates the folder and needs
// no helper. Ejecting is `fusermount3 -u`, then `umount`; never lazy.

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Log.h"

namespace hc::app {

// Where the controller finds the system. Empty members get the real ones;
// tests point them at a fake mount table, fake tools and a fake helper.
struct VolumeSystem {
    // The mount table; /proc/self/mountinfo when empty.
    std::string mountTable;
    // The data folder that is mounted; HCPaths::shared() when empty.
    std::filesystem::path dataFolder;
    // The user whose volume counts as own; the process's real uid when none.
    std::optional<uint32_t> uid;
    // The file-system daemon; the installed halcyrafs when empty.
    std::string halcyrafs;
    std::string fuseDevice = "/dev/fuse";
    std::string fusermount = "/usr/bin/fusermount3";
    std::string umount = "/usr/bin/umount";
    std::string systemctl = "/usr/bin/systemctl";
    std::string pkexec = "/usr/bin/pkexec";
    // The helper's socket; MountHelperProtocol::socketPath when empty.
    std::string helperSocket;
    // The helper's systemd unit, whose state is helperStatus().
    std::string helperUnit = "halcyra-mount-helper.socket";
    // Every tool run stops after this many seconds.
    double toolTimeout = 90;
    // Every helper call gives up after this long (above three tool runs).
    std::chrono::milliseconds helperTimeout{300000};
    // How often a running mount looks at the mount table and the daemon.
    std::chrono::milliseconds mountPoll{100};
    // How often an eject looks whether a running mount has finished.
    std::chrono::milliseconds busyPoll{200};
    // Now in ms since 1970; the system clock when empty.
    std::function<int64_t()> now;
    // The HCMountPoint default; the user defaults file when empty.
    std::function<std::optional<std::string>()> mountPointDefault;
    // Where a mount point's leading ~ points; the user's home when empty.
    std::filesystem::path home;
    // Shows `command` (what it does in `why`) and answers whether the user
    // wants it run; a question box when empty.
    std::function<bool(const QString& why, const QStringList& command)> askToRun;
    // Shows why the helper can't be turned on here (`why`) and answers
    // whether the user wants to mount at `folder` instead; a question box
    // when empty.
    std::function<bool(const QString& why, const QString& folder)> askToUseHome;
    // Saves the HCMountPoint default; the user defaults file when empty.
    std::function<void(const std::string&)> saveMountPoint;
};

class VolumeController : public QObject {
    Q_OBJECT
  public:
    // The mount state. Two values are equal when their kinds are equal and,
    // for mounted and failed, their texts too.
    struct State {
        enum class Kind {
            unknown,
            mounted,
            failed,
            needsExtension,
            needsHelper,
            mounting,
            unmounting
        };
        Kind kind = Kind::unknown;
        std::string text;  // mounted: the mount point; failed: the message shown

        static State mounted(std::string path) { return {Kind::mounted, std::move(path)}; }
        static State failed(std::string message) { return {Kind::failed, std::move(message)}; }
        static State of(Kind kind) { return {kind, {}}; }
        bool isMounted() const { return kind == Kind::mounted; }
        bool isFailed() const { return kind == Kind::failed; }
        bool operator==(const State&) const = default;
    };

    // How the drive is mounted. Linux has no system mount client: always
    // the helper method (the user's own start, the helper when needed).
    enum class MountMethod { fsClient, helper };
    static const char* rawValue(MountMethod method);

    // The state of the helper's systemd unit.
    enum class HelperStatus { notRegistered, enabled, requiresApproval, notFound };

    // The back-off after failures, in seconds.
    static constexpr double backOff[4] = {2, 5, 10, 30};

    static constexpr const char* helperNotAnswering = "Halcyra's helper isn't answering (";
    static constexpr const char* helperNotAvailable = "Halcyra's helper isn't available.";
    static constexpr const char* filesOpenText =
        "Halcyra couldn't be ejected because files on it are open. Quit the apps using them and "
        "try again.";
    // The mount point in the home folder, which needs no helper.
    static constexpr const char* homeMountPoint = "~/Halcyra";

    // What "Turn On…" can do here: a command to run as root through pkexec,
    // or, when none can run, the words for an administrator and (when the
    // helper is what is missing) the home folder's mount point instead.
    struct TurnOn {
        QString why;          // what is missing and what turns it on; empty: nothing
        QStringList command;  // pkexec and its arguments; empty: nothing runs here
        bool offerHome = false;
    };

    explicit VolumeController(VolumeSystem system = {}, QObject* parent = nullptr);
    ~VolumeController() override;

    // ---- observed ----
    const State& state() const { return state_; }
    std::optional<bool> extensionEnabled() const { return extensionEnabled_; }
    HelperStatus helperStatus() const { return helperStatus_; }

    // ---- plain ----
    MountMethod method() const { return method_; }
    bool busy() const { return busy_; }
    int failures() const { return failures_; }
    int64_t lastFailure() const { return lastFailure_; }  // ms since 1970; 0 before any
    bool retryTaken() const { return retryTaken_; }
    // HCMountPoint when set and not empty (a leading ~ is the home folder),
    // else "/Volumes/Halcyra". Read anew at every call.
    std::string mountPoint() const;
    // Whether the mount point needs the helper: only "/Volumes/Halcyra",
    // the one folder the helper prepares. The card, the turn-on screen's
    // text and the mount itself all ask this.
    bool helperPathApplies() const;
    const VolumeSystem& system() const { return system_; }

    // ---- operations (main thread) ----
    // Mounts unless mounted, busy, ejecting or (without force) still in
    // back-off; `done` runs on the main thread when the attempt is over.
    void mount(bool force, std::function<void()> done = {});
    // Re-reads the extension's state, the helper's and the mount table.
    void refresh(std::function<void()> done = {});
    // The delay in seconds of the one quick retry allowed after the latest
    // failure; none when it was taken or after the third failure in a row.
    std::optional<double> takeQuickRetry();
    // Ejects; `done` gets true when no own volume is left. Waits for a
    // running mount first.
    void unmount(std::function<void(bool)> done = {});
    // Publishes the helper unit's state on the helper path; when the unit is
    // installed but not enabled, offers what turns it on (openSettings).
    void registerHelper();
    // Offers what turnOnOffer() says: runs its command through pkexec when
    // the user agrees, or moves the mount point to the home folder when the
    // helper is missing and the user agrees. What can't be done here, and a
    // command that failed, come out as turnOnFailed(). With nothing to
    // switch on it mounts at once (after a mount or eject under way); a
    // mount that fails comes out as turnOnFailed() with its message, and
    // where the mount point is not the home folder's, that one is offered
    // as with a missing helper.
    void openSettings();
    // What openSettings() would offer for the state last refreshed.
    TurnOn turnOnOffer() const;

    // Whether halcyrafs is installed and /dev/fuse usable, for `system`.
    static bool moduleEnabled(const VolumeSystem& system);
    // The installed halcyrafs for `system` (its own path when set).
    static std::string halcyrafsPath(const VolumeSystem& system);

  signals:
    // state(), extensionEnabled() or helperStatus() changed.
    void changed();
    // Turning on didn't happen: what an administrator does, or why the
    // command failed.
    void turnOnFailed(const QString& message);

  private:
    void setState(State value);
    void setExtensionEnabled(std::optional<bool> value);
    void setHelperStatus(HelperStatus value);
    void fail(const std::string& message);
    int64_t now() const;
    std::string dataFolder() const;
    uint32_t uid() const;
    std::optional<std::string> ownMountPath() const;
    void refreshHelperStatus(std::function<void()> done);
    void mountWithHelper(std::function<void()> done);
    void finishMount(std::function<void()> done);
    void callHelper(int call, bool force, std::function<void(std::optional<std::string>)> done);
    void ejectAfterWait(std::function<void(bool)> done);
    void runTurnOn(const TurnOn& offer);
    void mountToTurnOn();
    // Says what can't be done here (turnOnFailed) and, when the offer says
    // so, asks whether to mount at the home folder instead.
    void explain(const TurnOn& offer);
    void useHomeMountPoint();
    // `value` with a leading ~ made the home folder.
    std::string expandedMountPoint(const std::string& value) const;

    VolumeSystem system_;
    Logger log_{"app.halcyra", "volume"};
    State state_;
    std::optional<bool> extensionEnabled_;
    HelperStatus helperStatus_ = HelperStatus::notRegistered;
    MountMethod method_ = MountMethod::helper;
    bool busy_ = false;
    int64_t lastFailure_ = 0;
    int failures_ = 0;
    bool retryTaken_ = false;
};

}  // namespace hc::app
