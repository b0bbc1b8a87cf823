// halcyrafs: serves a data folder's streaming drive as a mounted disk.
//
// Start-up, in this order, so that every failure exits with its own status
// and nothing mounted: arguments; the data folder is recognised; the data
// folder is made the process's before any thread starts; (without -f) the
// process forks into the background while it still has one thread, and the
// parent waits for the child's verdict; the drive is built and activated;
// the disk is mounted; the background loop starts; the session loop runs
// until the disk is unmounted (the kernel ends the connection, or the disk
// leaves this mount namespace's table while a copy elsewhere keeps the
// connection) or a stop signal arrives; the threads that write to the
// session are joined before it is unmounted; then the drive
// shuts down, the drive's threads and the process-wide pools' are joined,
// and the process exits 0.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DaemonLog.h"
#include "DaemonOptions.h"
#include "EntryNotifier.h"
#include "FuseOperations.h"
#include "HalcyraVolume.h"
#include "Mirror/DriveMirror.h"
#include "MountHelperInfo.h"
#include "OwnMount.h"
#include "PageStore.h"
#include "Platform/HCNotify.h"
#include "Storage/HCPaths.h"
#include "Streaming/ChunkCache.h"
#include "Streaming/StreamingDrive.h"
#include "Streaming/StreamingSettings.h"
#include "Support/Task.h"
#include "VolumeNames.h"

namespace {

using hc::DaemonExit;

// Reports a failure to the log and to standard error, as `status`.
int fail(DaemonExit status, const std::string& message, bool toLog = true) {
    if (toLog) hc::fsLog().error(message);
    std::fprintf(stderr, "halcyrafs: %s\n", message.c_str());
    return static_cast<int>(status);
}

// The background child's channel to its waiting parent: one status byte.
class Verdict {
  public:
    // Forks; the parent never returns from here, it exits with the child's
    // verdict (1 when the child dies before giving one).
    void detach() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        if (pid > 0) {
            close(fds[1]);
            unsigned char status = static_cast<unsigned char>(DaemonExit::mountFailed);
            ssize_t n;
            do {
                n = ::read(fds[0], &status, 1);
            } while (n < 0 && errno == EINTR);
            _exit(n == 1 ? status : static_cast<int>(DaemonExit::mountFailed));
        }
        close(fds[0]);
        fd_ = fds[1];
        setsid();
    }

    // Success: the standard streams are let go first, so whoever reads the
    // parent's output sees its end when the parent exits.
    void mounted() {
        if (fd_ < 0) return;
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            close(null);
        }
        send(DaemonExit::ok);
    }

    int failed(int status) {
        send(static_cast<DaemonExit>(status));
        return status;
    }

  private:
    void send(DaemonExit status) {
        if (fd_ < 0) return;
        const auto byte = static_cast<unsigned char>(status);
        ssize_t n;
        do {
            n = ::write(fd_, &byte, 1);
        } while (n < 0 && errno == EINTR);
        close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// fsname, subtype, the permission check by the kernel, and ro: nothing that
// lets other users in.
std::string mountOptions(const std::filesystem::path& dataFolder, bool readOnly) {
    char* opts = nullptr;
    fuse_opt_add_opt_escaped(&opts, ("fsname=" + dataFolder.string()).c_str());
    fuse_opt_add_opt(&opts, ("subtype=" + std::string(hc::StreamingPaths::fileSystemType)).c_str());
    fuse_opt_add_opt(&opts, "default_permissions");
    if (readOnly) fuse_opt_add_opt(&opts, "ro");
    std::string out = opts ? opts : "";
    std::free(opts);
    return out;
}

// Sequential reads arrive in requests as large as the mount's read-ahead,
// which the kernel caps at 128 KiB unless raised: a piece (1 MiB) per request
// when the daemon may (as root; the mount helper does it otherwise). The
// mount is taken from the mount table, never from the disk, which does not
// answer yet.
void raiseReadAhead(const hc::MountHelperInfo::Mount& mounted) {
    if (geteuid() == 0 && !hc::MountHelperInfo::raiseReadAhead(mounted))
        hc::fsLog().notice("could not raise the read-ahead of " + mounted.on);
}

// Closes the session's device without unmounting: its descriptor becomes the
// write end of a pipe whose reader is gone, which polls as an error, as the
// device of an ended connection does, so fuse_session_unmount closes it and
// unmounts nothing. The device's last descriptor closed, the kernel ends the
// connection: copies of the mount in other namespaces answer ENOTCONN, as
// after a lazy unmount. False when no pipe could be made: the device stays,
// and fuse_session_destroy closes it.
bool releaseDevice(fuse_session* session) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    close(ends[0]);
    const bool replaced = dup3(ends[1], fuse_session_fd(session), O_CLOEXEC) >= 0;
    close(ends[1]);
    return replaced;
}

// The reader's memory is bounded whatever is read: a window of 16 MiB of
// plaintext (the kernel's page cache keeps what was read, so the window only
// serves readers of the same piece at once and the page store), and
// read-ahead of 12 pieces fetched 4 at a time, so at most 3 fetches of 4 MiB
// of sealed bytes (each held twice while it is cut into pieces) run ahead of
// the reader.
void limitReaderMemory(hc::PieceReader& reader) {
    reader.setMemoryLimit(16 << 20);
    reader.setReadAheadPieces(12);
    reader.setPiecesPerRequest(4);
}

// Faults in, before mounting, the memory the disk's first read passes its
// piece through: a fresh megabyte costs milliseconds of page faults on some
// machines, which that read (often right after mounting) would wait for.
// The reader keeps two whole pieces' buffers; the heap keeps, free at its
// top, room for a fetch's body.
void warmReadMemory(hc::PieceReader& reader) {
    reader.warmBuffers(2);
    constexpr std::size_t bodyBytes = 4 << 20;
    if (void* room = std::malloc(bodyBytes)) {
        // Written through a volatile pointer, so that the writes stay.
        volatile auto* page = static_cast<volatile unsigned char*>(room);
        for (std::size_t at = 0; at < bodyBytes; at += 4096) page[at] = 0;
        std::free(room);
    }
}

// SIGTERM, SIGINT and SIGHUP end serving. They are blocked in every thread
// (set before the first one starts) and taken by a thread of their own, see
// StopWatcher. SIGUSR1 only interrupts the session loop's wait; SIGUSR2
// ends the watcher when serving ends otherwise.
constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int loopWakeSignal = SIGUSR1;
constexpr int watcherEndSignal = SIGUSR2;

void blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : stopSignals) sigaddset(&set, sig);
    sigaddset(&set, watcherEndSignal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction wake {};
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    sigaction(loopWakeSignal, &wake, nullptr);
    // A peer that closed its end of a pipe or socket is an error, not the end.
    std::signal(SIGPIPE, SIG_IGN);
}

// Ends serving on a stop signal, or when the disk leaves this mount
// namespace's table while a copy elsewhere keeps the kernel from telling the
// daemon (see OwnMount). The threads that send notices to the kernel
// (`beforeExit` stops them) may wait for a request only the loop answers, so
// they are joined while it still answers; then the loop is ended and its wait
// interrupted.
class StopWatcher {
  public:
    StopWatcher(fuse_session* session, std::optional<hc::OwnMount> own,
                std::function<void()> beforeExit)
        : session_(session),
          loopThread_(pthread_self()),
          own_(std::move(own)),
          beforeExit_(std::move(beforeExit)),
          thread_([this] { run(); }) {}
    ~StopWatcher() { finish(); }
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

    // Once the loop has returned: ends the watcher (its stop, when one
    // began, completes first) and joins it.
    void finish() {
        if (!thread_.joinable()) return;
        pthread_kill(thread_.native_handle(), watcherEndSignal);
        thread_.join();
    }

    // After finish(): whether serving ended because the disk left the table.
    // Nothing is left to unmount here then, and the mount point may already
    // hold another mount.
    bool diskGone() const { return diskGone_; }

  private:
    void run() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : stopSignals) sigaddset(&set, sig);
        sigaddset(&set, watcherEndSignal);
        const int signals = signalfd(-1, &set, SFD_CLOEXEC);
        if (signals < 0) {
            hc::fsLog().error(std::string("no stop signals: signalfd: ") + std::strerror(errno));
            return;
        }
        pollfd waits[2] = {{signals, POLLIN, 0}, {own_ ? own_->changes() : -1, POLLPRI, 0}};
        for (;;) {
            if (poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                hc::fsLog().error(std::string("stop watch: poll: ") + std::strerror(errno));
                break;
            }
            if (waits[0].revents & POLLIN) {
                signalfd_siginfo info{};
                if (::read(signals, &info, sizeof info) != sizeof info) continue;
                const int sig = static_cast<int>(info.ssi_signo);
                if (sig == watcherEndSignal) break;
                stop(std::string("stopping on ") + sigabbrev_np(sig));
                break;
            }
            if ((waits[1].revents & (POLLPRI | POLLERR)) && !own_->mounted()) {
                diskGone_ = true;
                stop("unmounted at " + own_->entry().on);
                break;
            }
        }
        close(signals);
    }

    void stop(const std::string& why) {
        hc::fsLog().notice(why);
        beforeExit_();
        fuse_session_exit(session_);
        pthread_kill(loopThread_, loopWakeSignal);
    }

    fuse_session* const session_;
    const pthread_t loopThread_;
    const std::optional<hc::OwnMount> own_;
    const std::function<void()> beforeExit_;
    bool diskGone_ = false;
    std::thread thread_;
};

// The handlers through which the application's streaming settings reach the
// running drive. They hold the drive weakly and are removed before it goes.
class SettingsObservers {
  public:
    explicit SettingsObservers(const std::shared_ptr<hc::StreamingDrive>& drive) {
        std::weak_ptr<hc::StreamingDrive> weak = drive;
        tokens_.push_back(hc::HCNotify::observe(hc::StreamingPaths::settingsChanged, [weak] {
            if (auto d = weak.lock())
                d->cache()->setLimitBytes(hc::StreamingSettingsStore::load().cacheLimitBytes());
        }));
        tokens_.push_back(hc::HCNotify::observe(hc::StreamingPaths::cacheChanged, [weak] {
            if (auto d = weak.lock()) d->cache()->rescan();
        }));
    }
    // Waits for a handler running on the notifier's thread.
    ~SettingsObservers() {
        for (hc::HCNotify::Token token : tokens_) hc::HCNotify::removeObserver(token);
    }
    SettingsObservers(const SettingsObservers&) = delete;
    SettingsObservers& operator=(const SettingsObservers&) = delete;

  private:
    std::vector<hc::HCNotify::Token> tokens_;
};

// Ends the drive's threads when serving ends, on every path: no thread of the
// drive, of its reader (read-ahead still fetching) or of the process-wide
// pools runs once serve returns, and the drive goes on this thread.
class DriveStopper {
  public:
    explicit DriveStopper(std::shared_ptr<hc::StreamingDrive>& drive) : drive_(drive) {}
    ~DriveStopper() {
        drive_->reader()->stopFetches();
        drive_->stop();
        hc::TaskPools::stop();
        drive_.reset();
    }
    DriveStopper(const DriveStopper&) = delete;
    DriveStopper& operator=(const DriveStopper&) = delete;

  private:
    std::shared_ptr<hc::StreamingDrive>& drive_;
};

int serve(const hc::DaemonOptions& options, const std::filesystem::path& dataFolder,
          hc::VolumeOwner owner, Verdict& verdict) {
    std::shared_ptr<hc::StreamingDrive> drive;
    try {
        drive = hc::StreamingDrive::make(dataFolder);
    } catch (const std::exception& e) {
        return verdict.failed(
            fail(DaemonExit::driveFailed, "load failed: " + hc::loggableText(e.what())));
    }
    DriveStopper stopper(drive);
    drive->readOnly = options.readOnly;
    limitReaderMemory(*drive->reader());
    drive->setLog([](const std::string& line) { hc::fsLog().notice(hc::loggableText(line)); });
    SettingsObservers observers(drive);
    hc::fsLog().notice("volume " + hc::volumeIdentifier(dataFolder));
    hc::fsLog().notice("loaded " + dataFolder.string() + " for uid " + std::to_string(owner.uid));
    if (drive->mirror()->db()->heldAlone()) {
        hc::fsLog().notice(
            "the data folder's disk is full: the database is held by this process alone "
            "until it ends");
    }

    try {
        drive->activate();
    } catch (const std::exception& e) {
        return verdict.failed(
            fail(DaemonExit::activationFailed, "activate failed: " + hc::loggableText(e.what())));
    }

    warmReadMemory(*drive->reader());
    auto volume = std::make_unique<hc::HalcyraVolume>(drive, owner);
    hc::VolumeSession userdata{volume.get(), nullptr};
    const std::string opts = mountOptions(dataFolder, options.readOnly);
    std::vector<std::string> words = {"halcyrafs", "-o", opts};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    const fuse_lowlevel_ops ops = hc::volumeOperations();
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &userdata);
    fuse_opt_free_args(&args);
    if (session == nullptr)
        return verdict.failed(fail(DaemonExit::mountFailed, "mount failed: bad options"));
    auto pages = std::make_unique<hc::PageStore>(session, *volume);
    userdata.pages = pages.get();
    // The mount table names the mount point with its links resolved.
    std::error_code resolveFailed;
    std::filesystem::path tablePoint =
        std::filesystem::canonical(options.mountPoint, resolveFailed);
    if (resolveFailed) tablePoint = options.mountPoint;
    if (fuse_session_mount(session, options.mountPoint.c_str()) != 0) {
        pages.reset();
        fuse_session_destroy(session);
        return verdict.failed(
            fail(DaemonExit::mountFailed, "mount failed at " + options.mountPoint.string()));
    }
    hc::fsLog().notice("mount");
    std::optional<hc::OwnMount> own = hc::OwnMount::find(tablePoint.string());
    if (own) {
        raiseReadAhead(own->entry());
    } else {
        hc::fsLog().notice("not in the mount table at " + tablePoint.string() +
                           ": an unmount is heard only from the kernel");
    }
    auto notifier = std::make_unique<hc::EntryNotifier>(session, *volume);
    drive->setLoopTick([n = notifier.get()] { n->tick(); }, hc::EntryNotifier::checkInterval);
    // Every thread that writes to the session's descriptor stops before it is
    // closed (the number may be another file's by then).
    const auto stopNotices = [&] {
        drive->setLoopTick({}, {});
        notifier->stop();
        pages->stop();
    };
    StopWatcher stopWatcher(session, std::move(own), stopNotices);
    drive->startBackground(20.0);
    hc::fsLog().notice("volume active");
    verdict.mounted();

    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    // One idle worker waits for the next request; requests that come
    // together start more, which end once idle again (sequential reads run
    // as fast as with every worker kept).
    fuse_loop_cfg_set_idle_threads(config, 1);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    stopWatcher.finish();

    // Replies still queued on the workers go out before the session goes.
    volume->finishWork();
    // The loop ended on a signal or when the disk left the mount table (the
    // notices were stopped while it still answered), or because the kernel
    // ended the connection (a notice then fails at once): either way nothing
    // here waits for the kernel.
    stopNotices();
    // Unmounts unless the kernel did already (its descriptor then reports an
    // error; it is closed here). A disk gone from the table has nothing left
    // to unmount here, and its mount point may hold another mount by now: the
    // device is let go of instead, which ends the connection.
    if (!stopWatcher.diskGone() || releaseDevice(session)) fuse_session_unmount(session);
    notifier.reset();
    pages.reset();
    volume.reset();
    fuse_session_destroy(session);
    // Whoever stopped the disk hears what the wait is for, and what is left.
    constexpr double uploadWait = hc::shutdownUploadWaitSeconds;
    bool waited = false;
    drive->shutdown(uploadWait, [&](size_t uploads) {
        waited = true;
        std::fprintf(stderr, "halcyrafs: Waiting up to %.0f s for %zu upload%s\u2026\n", uploadWait,
                     uploads, uploads == 1 ? "" : "s");
    });
    if (waited) {
        const size_t left = drive->uploadsInFlight();
        if (left == 0) {
            std::fprintf(stderr, "halcyrafs: Uploads finished.\n");
        } else {
            std::fprintf(stderr, "halcyrafs: %zu upload%s left for the next mount.\n", left,
                         left == 1 ? "" : "s");
        }
    }
    drive->stop();
    hc::fsLog().notice("unmounted");
    return static_cast<int>(DaemonExit::ok);
}

// Reads pass pieces of 1 MiB through buffers of a few MiB (a fetch's body,
// its pieces, their plaintext). Freed, they stay with the process for the
// next fetch rather than going back to the system and being faulted in and
// zeroed again: buffers up to 8 MiB come from the heap, and the heap keeps
// up to 32 MiB free at its top. One heap for every thread: a thread's first
// fetch then finds memory that others freed (or warmReadMemory prepared)
// instead of starting a heap of its own in fresh memory.
void keepReadBuffers() {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace

int main(int argc, char** argv) {
    keepReadBuffers();
    const std::vector<std::string> words(argv + 1, argv + argc);
    auto parsed = hc::parseDaemonArguments(words);
    if (auto* problem = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr,
                     "halcyrafs: %s\nusage: halcyrafs <data folder> <mount point> [-o ro] [-f]\n",
                     problem->c_str());
        return static_cast<int>(DaemonExit::usage);
    }
    hc::DaemonOptions options = std::get<hc::DaemonOptions>(parsed);
    // Taken as the kernel takes it (a ".." after a link leads where the link
    // went): HCPaths::claim below resolves it.
    std::error_code absoluteError;
    const std::filesystem::path givenFolder =
        std::filesystem::absolute(options.dataFolder, absoluteError);
    options.mountPoint = hc::standardizedPath(options.mountPoint);
    hc::fsLog().notice("Halcyra file system module loaded");

    switch (hc::probeDataFolder(givenFolder)) {
        case hc::DataFolderKind::missing:
            return fail(DaemonExit::noDataFolder, givenFolder.string() + " is not a folder");
        case hc::DataFolderKind::notRecognised:
            return fail(DaemonExit::notRecognised,
                        givenFolder.string() + " is not a Halcyra data folder");
        case hc::DataFolderKind::recognised:
            break;
    }

    // The kernel would also mount the disk's root folder over a file.
    std::error_code ec;
    if (!std::filesystem::is_directory(options.mountPoint, ec))
        return fail(DaemonExit::mountFailed,
                    options.mountPoint.string() + " is not a folder to mount on");
    // A second drive over one already mounted there would hide it and stack
    // up on every retry.
    for (const hc::MountHelperInfo::Mount& m : hc::MountHelperInfo::mounts()) {
        if (m.on == options.mountPoint.string() && hc::MountHelperInfo::isHalcyra(m))
            return fail(DaemonExit::mountFailed,
                        options.mountPoint.string() + " already has a Halcyra drive mounted on it");
    }

    // Items belong to the folder's owner, and the daemon runs as that user.
    hc::VolumeOwner owner{getuid(), getgid()};
    struct stat st {};
    if (stat(givenFolder.c_str(), &st) == 0) owner = {st.st_uid, st.st_gid};
    if (geteuid() == 0 && owner.uid != 0)
        return fail(DaemonExit::notOwnFolder,
                    "refusing to serve " + givenFolder.string() +
                        " as root: run halcyrafs as the user who owns it");
    // A folder that someone else could change or swap could hand the user's
    // token to a server of theirs at activation.
    hc::HCPaths::DataFolderCheck data = hc::HCPaths::claim(givenFolder);
    if (data.refusal) return fail(DaemonExit::notOwnFolder, *data.refusal);
    // From here on the folder really meant, with no link left on its way
    // that someone could re-point while the drive runs.
    const std::filesystem::path& dataFolder = data.folder;

    // Set while this is the only thread: every path the library opens from
    // here on lies in this folder.
    setenv("HC_HOME", dataFolder.c_str(), 1);

    Verdict verdict;
    if (!options.foreground) verdict.detach();
    blockStopSignals();
    // Joins what work the drive's end left on the pools, before static
    // objects go.
    hc::TaskPools pools;
    return serve(options, dataFolder, owner, verdict);
}
