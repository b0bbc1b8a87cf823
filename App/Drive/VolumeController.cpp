/*
 * Tracks one mount by asking the system and publishing what it finds: the mount table decides
 * whether the volume is mounted, while exit codes and helper replies at most supply the message
 * for a failure. mount() refreshes first, then starts the daemon and falls back to the helper;
 * unmount() runs the eject tools and looks at the table again. Both hold busy_ for their whole
 * run, so one excludes the other, and both release it before calling the caller's callback.
 * Blocking work runs on workers with copied values, and results are applied on the main thread.
 * The turn-on functions build on this: they work out what is missing, ask the user, and end in a
 * command, a mount or an explanation.
 */
#include "Drive/VolumeController.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "Drive/DaemonStart.h"
#include "Model/MainThread.h"
#include "MountHelperInfo.h"
#include "MountHelperProtocol.h"
#include "Platform/UserDefaults.h"
#include "Storage/HCPaths.h"
#include "Support/Clock.h"

#ifndef HC_HALCYRAFS_PATH
// The build can define another installed path; this one applies when it doesn't.
#define HC_HALCYRAFS_PATH "/usr/bin/halcyrafs"
#endif

namespace hc::app {

namespace {

namespace fs = std::filesystem;
namespace protocol = MountHelperProtocol;

constexpr const char* defaultMountPoint = "/Volumes/Halcyra";

// The regular-file test matters because a directory can carry the execute bit too. Links are
// followed, and a missing file answers false without throwing.
bool isExecutable(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

// The unit's answer to `systemctl is-enabled`, as the helper's status.
VolumeController::HelperStatus helperStatusOf(std::string_view output) {
    using S = VolumeController::HelperStatus;
    // Only the first line counts: "enabled\n" gives "enabled", and output without a line break is
    // taken whole.
    const std::string_view word = output.substr(0, output.find('\n'));
    for (const char* on :
         {"enabled", "enabled-runtime", "static", "indirect", "generated", "alias"}) {
        if (word == on) return S::enabled;
    }
    for (const char* off : {"disabled", "masked", "masked-runtime", "linked", "linked-runtime"}) {
        if (word == off) return S::requiresApproval;
    }
    // Empty output, an error text or a word not listed above all end here.
    return S::notFound;
}

}  // namespace

const char* VolumeController::rawValue(MountMethod method) {
    return method == MountMethod::fsClient ? "fsClient" : "helper";
}

// Nothing is looked up here: state() starts as unknown and extensionEnabled() as empty until a
// refresh() or mount() fills them in.
VolumeController::VolumeController(VolumeSystem system, QObject* parent)
    : QObject(parent), system_(std::move(system)) {}

VolumeController::~VolumeController() = default;

int64_t VolumeController::now() const {
    return system_.now ? system_.now() : Clock::nowMs();
}

std::string VolumeController::dataFolder() const {
    return (system_.dataFolder.empty() ? HCPaths::shared() : system_.dataFolder).string();
}

uint32_t VolumeController::uid() const {
    return system_.uid ? *system_.uid : static_cast<uint32_t>(getuid());
}

std::string VolumeController::mountPoint() const {
    std::optional<std::string> value = system_.mountPointDefault
                                           ? system_.mountPointDefault()
                                           : UserDefaults::string(UserDefaults::mountPointKey);
    if (!value || value->empty()) return defaultMountPoint;
    return expandedMountPoint(*value);
}

// Only "~" alone or "~/" at the start is expanded: with the home "/home/u/", "~/Halcyra" becomes
// "/home/u/Halcyra", because the home's trailing slash is dropped first. A value such as
// "~other/x" is returned unchanged.
std::string VolumeController::expandedMountPoint(const std::string& value) const {
    if (!value.empty() && value[0] == '~' && (value.size() == 1 || value[1] == '/')) {
        std::string home = (system_.home.empty() ? HCPaths::realHome() : system_.home).string();
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        return home + value.substr(1);
    }
    return value;
}

// Compares the text exactly, and reads the setting again at each call, so the answer can change
// between two steps when the user's mount point changes.
bool VolumeController::helperPathApplies() const {
    return method_ == MountMethod::helper && mountPoint() == defaultMountPoint;
}

std::string VolumeController::halcyrafsPath(const VolumeSystem& system) {
    if (!system.halcyrafs.empty()) return system.halcyrafs;
    // Beside the application, or in the build tree's daemon folder, before
    // the installed one: a build runs with its own daemon.
    if (QCoreApplication::instance()) {
        const fs::path appDir = QCoreApplication::applicationDirPath().toStdString();
        for (const fs::path& candidate :
             {appDir / "halcyrafs", appDir / ".." / "FSModule" / "halcyrafs"}) {
            // The canonical form removes the ".." of the build tree candidate.
            if (isExecutable(candidate.string())) return fs::weakly_canonical(candidate).string();
        }
    }
    // Returned without testing that it exists, so turnOnOffer() can name the place where the
    // daemon is missing.
    return HC_HALCYRAFS_PATH;
}

// The daemon must be executable and the device both readable and writable for this user. Both are
// quick file checks, which is why refresh() makes them directly on the main thread.
bool VolumeController::moduleEnabled(const VolumeSystem& system) {
    return isExecutable(halcyrafsPath(system)) &&
           access(system.fuseDevice.c_str(), R_OK | W_OK) == 0;
}

// This setter and the two below store the value before emitting, so a slot that reads the
// controller sees the new one. An equal value emits nothing, which keeps the regular refreshes
// from causing redraws.
void VolumeController::setState(State value) {
    if (state_ == value) return;
    state_ = std::move(value);
    emit changed();
}

void VolumeController::setExtensionEnabled(std::optional<bool> value) {
    if (extensionEnabled_ == value) return;
    extensionEnabled_ = value;
    emit changed();
}

void VolumeController::setHelperStatus(HelperStatus value) {
    if (helperStatus_ == value) return;
    helperStatus_ = value;
    emit changed();
}

// Reads the mount table anew at each call. A mount counts when it belongs to this data folder and
// user, wherever it is mounted; the path answered may therefore differ from mountPoint().
std::optional<std::string> VolumeController::ownMountPath() const {
    auto own = MountHelperInfo::ownMount(dataFolder(), uid(),
                                         system_.mountTable.empty()
                                             ? std::string(MountHelperInfo::mountTableSource)
                                             : system_.mountTable);
    if (!own) return std::nullopt;
    return own->on;
}

// The counters are updated before setState(), because its changed() signal may lead a listener
// straight to takeQuickRetry(). Clearing retryTaken_ grants each new failure one quick retry of
// its own.
void VolumeController::fail(const std::string& message) {
    lastFailure_ = now();
    failures_ += 1;
    retryTaken_ = false;
    setState(State::failed(message));
    log_.error("mount failed: " + message);
}

std::optional<double> VolumeController::takeQuickRetry() {
    if (!state_.isFailed() || failures_ > 3 || retryTaken_) return std::nullopt;
    retryTaken_ = true;
    // The first failure in a row gives 2 s, the second 5 s and the third 10 s; a fourth was turned
    // away above. The test for less than 1 keeps the index from going below zero.
    return failures_ < 1 ? 0.0 : backOff[failures_ - 1];
}

void VolumeController::refreshHelperStatus(std::function<void()> done) {
    // Copied into locals so that the worker doesn't touch the controller.
    const std::string systemctl = system_.systemctl;
    const std::vector<std::string> args{"is-enabled", system_.helperUnit};
    const double limit = system_.toolTimeout;
    runThenOnMain<MountHelperInfo::RunResult>(
        this, {}, [=] { return MountHelperInfo::run(systemctl, args, limit); },
        [this, done](const MountHelperInfo::RunResult& result) {
            // The exit status is left aside: systemctl is-enabled exits non-zero for a disabled
            // unit, which is an answer and not an error here.
            setHelperStatus(helperStatusOf(result.output));
            if (done) done();
        },
        [done](std::exception_ptr) {
            // When the run throws, the last known status stays, but the caller still continues.
            if (done) done();
        });
}

// `done` runs before this returns when no helper is involved, and later from the event loop when
// it is, so callers must be ready for both.
void VolumeController::refresh(std::function<void()> done) {
    setExtensionEnabled(moduleEnabled(system_));
    auto lookAtTable = [this, done] {
        // An eject under way settles the state itself; looking here could turn it back to mounted
        // while the tools still run.
        if (state_.kind != State::Kind::unmounting) {
            if (auto on = ownMountPath()) {
                // A mount found in the table wins over any other state, including a failure, so a
                // volume mounted from outside is noticed.
                setState(State::mounted(*on));
            } else if (state_.kind == State::Kind::mounted ||
                       state_.kind == State::Kind::mounting) {
                // Only a claim of being mounted or mounting is withdrawn. Failed and the two
                // "needs" states stay, so their reason remains on show.
                setState(State{});
            }
        }
        if (done) done();
    };
    // The helper's unit only matters on the helper path; elsewhere no
    // systemctl runs every 15 s.
    if (helperPathApplies()) {
        refreshHelperStatus(lookAtTable);
    } else {
        lookAtTable();
    }
}

void VolumeController::mount(bool force, std::function<void()> done) {
    // busy_ is released before `done` runs, so the callback can start another mount. The row of
    // failures ends only with a real mount.
    auto finish = [this, done] {
        busy_ = false;
        if (state_.isMounted()) failures_ = 0;
        if (done) done();
    };
    // A second call isn't queued: it ends at once, with `done` still called, and the caller has to
    // look at state().
    if (busy_ || state_.kind == State::Kind::unmounting) {
        if (done) done();
        return;
    }
    if (!force && state_.isFailed()) {
        // From the fourth failure on the wait stays at 30 s: after six failures min(6, 4) - 1
        // picks index 3. After two failures the wait is 5 s, so a call 4000 ms after the last one
        // is turned away.
        const double delay = failures_ < 1 ? 0.0 : backOff[std::min(failures_, 4) - 1];
        if (static_cast<double>(now() - lastFailure_) < delay * 1000) {
            if (done) done();
            return;
        }
    }
    // Set before the refresh, which may finish later, so that a mount() or unmount() arriving in
    // between sees the attempt.
    busy_ = true;
    refresh([this, finish] {
        if (state_.isMounted()) return finish();
        if (extensionEnabled_ == false) {
            // A missing switch is not counted as a failure, so no back-off delays the next attempt
            // once it is on.
            setState(State::of(State::Kind::needsExtension));
            return finish();
        }
        setState(State::of(State::Kind::mounting));
        mountWithHelper(finish);
    });
}

// `done` gets no text when the helper did what was asked and a message otherwise. An answer's own
// reply is passed on as it is; with no answer the message is built from the error, and an
// exception gives the fixed "not available" text.
void VolumeController::callHelper(int call, bool force,
                                  std::function<void(std::optional<std::string>)> done) {
    const std::string socket =
        system_.helperSocket.empty() ? std::string(protocol::socketPath) : system_.helperSocket;
    const protocol::Request request{static_cast<protocol::Call>(call), force};
    const auto limit = system_.helperTimeout;
    runThenOnMain<protocol::Answer>(
        this, {}, [=] { return protocol::call(socket, request, limit); },
        [done](protocol::Answer answer) {
            if (answer.answered) return done(answer.reply);
            done(std::string(helperNotAnswering) + answer.error + ").");
        },
        [done](std::exception_ptr) { done(std::string(helperNotAvailable)); });
}

// On the helper path the order is: unit enabled, folder prepared, the user's own start, and last
// the helper's mount. Each step runs in the callback of the one before, and each way out sets a
// state and calls `done` once, without which busy_ would stay set.
void VolumeController::mountWithHelper(std::function<void()> done) {
    const std::string point = mountPoint();
    auto start = [this, point, done] {
        // Holds copies of all it needs, because run() is called on a worker.
        DaemonStart start{halcyrafsPath(system_),
                          dataFolder(),
                          point,
                          system_.mountTable.empty()
                              ? std::string(MountHelperInfo::mountTableSource)
                              : system_.mountTable,
                          uid(),
                          system_.toolTimeout,
                          system_.mountPoll};
        runThenOnMain<MountHelperInfo::RunResult>(
            this, {}, [start] { return start.run(); },
            [this, done](MountHelperInfo::RunResult result) {
                log_.notice("halcyrafs as user exited " + std::to_string(result.status) + ": " +
                            result.output);
                // The table is asked before the exit status is considered, so a start that mounted
                // counts as a success whatever it printed.
                if (auto on = ownMountPath()) {
                    setState(State::mounted(*on));
                    return done();
                }
                // Elsewhere there is no fallback: the daemon's own words become the message, or
                // its exit status when it printed nothing.
                if (!helperPathApplies()) {
                    fail(!result.output.empty() ? result.output
                                                : "Linux didn't mount Halcyra (halcyrafs exited " +
                                                      std::to_string(result.status) + ").");
                    return done();
                }
                // The daemon's output is carried along, to serve as the message if the helper
                // reports no error and still no mount appears.
                callHelper(static_cast<int>(protocol::Call::mount), false,
                           [this, done, output = result.output](std::optional<std::string> reply) {
                               if (auto on = ownMountPath()) {
                                   setState(State::mounted(*on));
                               } else {
                                   fail(reply ? *reply : output);
                               }
                               done();
                           });
            },
            [this, done](std::exception_ptr) {
                fail("Linux didn't mount Halcyra (halcyrafs exited -1).");
                done();
            });
    };

    if (!helperPathApplies()) {
        std::error_code ignored;  // the daemon reports a folder it can't use
        fs::create_directories(point, ignored);
        return start();
    }
    // Read again although refresh() has just run, so the decision rests on the unit's state at
    // this moment.
    refreshHelperStatus([this, start, done] {
        if (helperStatus_ != HelperStatus::enabled) {
            setState(State::of(State::Kind::needsHelper));
            return done();
        }
        // The folder has to be ready before the daemon starts, as the user's own process mounts on
        // it. A refusal ends the attempt.
        callHelper(static_cast<int>(protocol::Call::prepareMountPoint), false,
                   [this, start, done](std::optional<std::string> reply) {
                       if (reply) {
                           fail(*reply);
                           return done();
                       }
                       start();
                   });
    });
}

// While a mount runs, this calls itself again every busyPoll (200 ms by default) and changes
// nothing until busy_ is free. Ejecting during a start could otherwise find nothing in the table
// and report success just before the volume appears.
void VolumeController::unmount(std::function<void(bool)> done) {
    if (busy_) {
        QTimer::singleShot(system_.busyPoll, this, [this, done] { unmount(done); });
        return;
    }
    busy_ = true;
    // Set before the tools run: this state makes mount() turn away callers and refresh() leave the
    // state alone.
    setState(State::of(State::Kind::unmounting));
    ejectAfterWait(std::move(done));
}

void VolumeController::ejectAfterWait(std::function<void(bool)> done) {
    // Decided once at the start from the last known unit status, so the helper is left out where
    // it plays no part in the mount.
    const bool helperCleans = helperPathApplies() && helperStatus_ == HelperStatus::enabled;
    auto finish = [this, done](bool ejected) {
        busy_ = false;
        if (done) done(ejected);
    };
    // Decides the result after the tools and the helper are done. A volume still listed is
    // reported as having open files, and through fail() it also starts the back-off, so an
    // unforced mount() waits.
    auto lookAgain = [this, finish] {
        if (ownMountPath()) {
            fail(filesOpenText);
            return finish(false);
        }
        setState(State{});
        finish(true);
    };
    auto helperThen = [this, helperCleans](std::function<void()> next) {
        if (!helperCleans) return next();
        // Its reply is never shown: the mount table decides.
        callHelper(static_cast<int>(protocol::Call::unmount), false,
                   [next](std::optional<std::string>) { next(); });
    };

    // With nothing mounted the eject still succeeds, and the helper is still called where it
    // applies.
    std::optional<std::string> on = ownMountPath();
    if (!on)
        return helperThen([this, finish] {
            setState(State{});
            finish(true);
        });
    const std::string fusermount = system_.fusermount, umount = system_.umount, point = *on;
    const double limit = system_.toolTimeout;
    runThenOnMain<int>(
        this, {},
        [=] {
            // umount runs only when fusermount fails. Each has its own time limit, so together
            // they can take twice toolTimeout. The status answered here is not used afterwards,
            // since lookAgain reads the table.
            auto first = MountHelperInfo::run(fusermount, {"-u", point}, limit);
            if (first.status == 0) return 0;
            return MountHelperInfo::run(umount, {point}, limit).status;
        },
        [helperThen, lookAgain](int) { helperThen(lookAgain); },
        [helperThen, lookAgain](std::exception_ptr) { helperThen(lookAgain); });
}

// Checks in order of dependence and answers the first thing missing: the daemon, the FUSE device,
// then the helper. An empty `why` means nothing is switched off, which openSettings() takes as a
// reason to mount.
VolumeController::TurnOn VolumeController::turnOnOffer() const {
    // pkexec is offered only where it is installed; without it the words
    // name the command an administrator runs.
    const bool pkexec = isExecutable(system_.pkexec);
    // `command` starts with the tool itself; pkexec is put in front, so index 0 of the result is
    // the program to run. Without pkexec the command goes into the words and the list stays empty.
    auto offer = [&](const QString& what, const QStringList& command) -> TurnOn {
        if (pkexec)
            return {what + QStringLiteral(" This turns it on:"),
                    QStringList{QString::fromStdString(system_.pkexec)} + command};
        return {what + QStringLiteral(" An administrator turns it on with: ") + command.join(' ')};
    };
    if (extensionEnabled_ == false || !moduleEnabled(system_)) {
        const std::string daemon = halcyrafsPath(system_);
        // No command is given, because installing needs a build folder this code doesn't know.
        if (!isExecutable(daemon)) {
            return {QStringLiteral("Halcyra's file system daemon (halcyrafs) isn't installed at ") +
                    QString::fromStdString(daemon) +
                    QStringLiteral(". An administrator installs it with: cmake --install <build "
                                   "folder>")};
        }
        const QString what = QStringLiteral("Halcyra needs the file system in user space (") +
                             QString::fromStdString(system_.fuseDevice) + QStringLiteral(").");
        std::error_code ec;
        // An absent device calls for loading the kernel module; one that exists but can't be used
        // calls for wider permissions.
        if (!fs::exists(system_.fuseDevice, ec)) return offer(what, {"/usr/sbin/modprobe", "fuse"});
        return offer(what, {"/usr/bin/chmod", "0666", QString::fromStdString(system_.fuseDevice)});
    }
    // The helper is no concern when the mount point lies elsewhere, so its status is not even
    // looked at there.
    if (!helperPathApplies() || helperStatus_ == HelperStatus::enabled) return {};
    const QString unit = QString::fromStdString(system_.helperUnit);
    const QString enable = QStringLiteral("systemctl enable --now ") + unit;
    if (helperStatus_ == HelperStatus::notFound) {
        // Only installing brings the unit: no command runs here.
        return {QStringLiteral("Halcyra's helper, which sets up /Volumes/Halcyra, isn't "
                               "installed (") +
                    unit +
                    QStringLiteral("). An administrator installs it with: cmake --install "
                                   "<build folder>, then: ") +
                    enable + QStringLiteral(". A folder in your home needs no helper."),
                {},
                true};
    }
    const QString what =
        QStringLiteral("Halcyra's helper sets up the disk in /Volumes. It's off (") + unit + ").";
    TurnOn on = offer(what, {QString::fromStdString(system_.systemctl), "enable", "--now", unit});
    // With no way to turn the helper on here, the home folder is the road.
    on.offerHome = on.command.isEmpty();
    // The words end in the bare command in this case, so the added sentence brings its own full
    // stop.
    if (on.offerHome) on.why += QStringLiteral(". A folder in your home needs no helper.");
    return on;
}

// Offers something only for a unit that is installed but off. One that isn't found is left to the
// changed() signal, so no box appears unasked.
void VolumeController::registerHelper() {
    if (!helperPathApplies()) return;
    refreshHelperStatus([this] {
        if (helperStatus_ == HelperStatus::requiresApproval) openSettings();
    });
}

// Takes one of three ways: mount when nothing is missing, run the command when there is one and
// the user agrees, or explain. Declining the command changes nothing and emits nothing.
void VolumeController::openSettings() {
    const TurnOn offer = turnOnOffer();
    if (offer.why.isEmpty()) return mountToTurnOn();
    if (!offer.command.isEmpty()) {
        const bool agreed = system_.askToRun ? system_.askToRun(offer.why, offer.command)
                                             : QMessageBox::question(
                                                   nullptr, QStringLiteral("Turn On Halcyra"),
                                                   offer.why + "\n\n" + offer.command.join(' ')) ==
                                                   QMessageBox::Yes;
        if (agreed) runTurnOn(offer);
        return;
    }
    explain(offer);
}

void VolumeController::mountToTurnOn() {
    // Nothing is switched off: turning on is mounting, now.
    if (state_.isMounted()) {
        log_.notice("nothing to turn on");
        return;
    }
    if (busy_) {
        // A mount or an eject under way ends first; then this one looks again.
        QTimer::singleShot(system_.busyPoll, this, [this] { mountToTurnOn(); });
        return;
    }
    // Forced, because the user asked for it and shouldn't have to wait out a back-off.
    mount(true, [this] {
        // Returning to openSettings() can't loop straight back here, since that needs an empty
        // `why`.
        if (state_.isMounted()) return;
        // The mount may have found a switch off after all: offer that.
        if (!turnOnOffer().why.isEmpty()) return openSettings();
        if (!state_.isFailed()) return;
        // Why it didn't mount; and where the mount point is not the home
        // folder's, that one, which the user can always mount on.
        QString why = QString::fromStdString(state_.text).trimmed();
        // Both sides have their "~" expanded, so a setting of "~/Halcyra" equals the home folder's
        // mount point and isn't offered again.
        const bool offerHome = mountPoint() != expandedMountPoint(homeMountPoint);
        if (offerHome) {
            if (!why.endsWith(QLatin1Char('.'))) why += QLatin1Char('.');
            why += QStringLiteral(" A folder in your home needs no helper.");
        }
        explain({why, {}, offerHome});
    });
}

// The signal goes out before any question, so a listener shows the reason even if the user then
// cancels.
void VolumeController::explain(const TurnOn& offer) {
    emit turnOnFailed(offer.why);
    if (!offer.offerHome) return;
    const QString home = QString::fromStdString(homeMountPoint);
    bool agreed = false;
    if (system_.askToUseHome) {
        agreed = system_.askToUseHome(offer.why, home);
    } else {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Turn On Halcyra"), offer.why);
        QPushButton* use = box.addButton(QStringLiteral("Use ") + home, QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
        box.exec();
        // Cancelling or closing the box leaves another button, or none, as the clicked one, so
        // neither counts as agreement.
        agreed = box.clickedButton() == use;
    }
    if (agreed) useHomeMountPoint();
}

// Saves the text with its "~", which mountPoint() expands at each read. The save comes before the
// mount because mount() reads the setting again and would otherwise use the old place.
void VolumeController::useHomeMountPoint() {
    if (system_.saveMountPoint) {
        system_.saveMountPoint(homeMountPoint);
    } else {
        UserDefaults::set(UserDefaults::mountPointKey, std::string(homeMountPoint));
    }
    log_.notice("mount point moved to " + mountPoint());
    emit changed();  // the helper path no longer applies
    mount(true);
}

// `offer.command` must not be empty: its first entry is the program and the rest its arguments.
// Callers test this before asking the user.
void VolumeController::runTurnOn(const TurnOn& offer) {
    std::vector<std::string> args;
    for (qsizetype i = 1; i < offer.command.size(); ++i)
        args.push_back(offer.command[i].toStdString());
    const std::string tool = offer.command[0].toStdString();
    // pkexec waits for the user to authenticate: allow as long as a helper call.
    const double limit = std::chrono::duration<double>(system_.helperTimeout).count();
    runThenOnMain<MountHelperInfo::RunResult>(
        this, {}, [=] { return MountHelperInfo::run(tool, args, limit); },
        [this](MountHelperInfo::RunResult result) {
            log_.notice("turning on exited " + std::to_string(result.status) + ": " +
                        result.output);
            // A refused or cancelled authentication also lands here, because pkexec then exits
            // non-zero.
            if (result.status != 0) {
                QString output = QString::fromStdString(result.output).trimmed();
                emit turnOnFailed(QStringLiteral("Turning on didn't work (exit ") +
                                  QString::number(result.status) + ")" +
                                  (output.isEmpty() ? QString() : ": " + output));
            }
            // Refreshes after success and failure alike, so the switches show what is really on.
            // This doesn't mount; the drive is picked up by a later mount() or another
            // openSettings().
            refresh();
        },
        [this](std::exception_ptr) {
            emit turnOnFailed(QStringLiteral("Turning on didn't work."));
            refresh();
        });
}

}  // namespace hc::app
