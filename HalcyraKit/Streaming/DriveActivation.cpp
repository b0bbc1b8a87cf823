// The drive's life while the disk is mounted: activation, the background
// loop, polling the change feed, syncing when stale, and shutting down.

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "API/APIClient.h"
#include "Engine/Engine.h"
#include "Mirror/DriveMirror.h"
#include "Platform/FileSystem.h"
#include "Streaming/ChunkCache.h"
#include "Streaming/StreamingDrive.h"
#include "Support/Clock.h"
#include "Support/NameKey.h"

namespace hc {

namespace {

std::chrono::nanoseconds seconds(double value) {
    if (!(value > 0)) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(value));
}

// How long a file open for writing may go without a write before a pass
// snapshots it anyway.
constexpr double idleWriterSeconds = 60.0;

}  // namespace

void StreamingDrive::markSynced() {
    const auto now = clock_();
    std::lock_guard guard(lock_);
    lastSync_ = now;
}

std::optional<std::chrono::steady_clock::time_point> StreamingDrive::lastSync() const {
    std::lock_guard guard(lock_);
    return lastSync_;
}

void StreamingDrive::activate() {
    std::shared_ptr<DriveService> current = engine();
    // Without a root the disk has nothing to show, so the first sync must work.
    if (!mirror_->node(std::string(rootNodeId))) {
        current->sync();
    } else {
        try {
            current->sync();
        } catch (const std::exception& e) {
            log(std::string("sync at activation failed (the mirror is used as it is): ") +
                e.what());
        }
    }
    markSynced();
    refreshAccount();

    // The contents of local-only files of an earlier run: their items are gone.
    FileSystem& files = fileLayer();
    std::vector<DirectoryEntry> leftovers;
    try {
        leftovers = files.list(localDir_);
    } catch (const FileError&) {
    }
    for (const DirectoryEntry& entry : leftovers) {
        try {
            files.removeAll(localDir_ / entry.name);
        } catch (const FileError&) {
        }
    }

    // A data folder found full (another program, or the piece cache of the
    // application) first gets the room for the records back.
    makeRoom(dataFolderReserveBytes);
    addSyntheticFiles();
    // The staging copies that show files until their snapshots upload stay
    // as they are: showing them again takes no room.
    std::map<std::string, std::string> kept;
    recoverStaging(&kept);
    restorePending(kept);
    kickOutbox();
}

void StreamingDrive::addSyntheticFiles() {
    {
        std::lock_guard guard(lock_);
        if (auto root = overlay_.find(rootID); root != overlay_.end()) {
            if (auto entry = root->second.find(nameKey(neverIndexName));
                entry != root->second.end() && items_.count(entry->second))
                return;
        }
    }
    try {
        createFile(neverIndexName, rootID, /*asSystem=*/true);
    } catch (const std::exception& e) {
        log(std::string("couldn't add ") + std::string(neverIndexName) + ": " + e.what());
    }
}

void StreamingDrive::startBackground(double intervalSeconds) {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    if (background_.joinable()) {
        // Told to stop and joined by stop(): this call returns at once.
        background_.request_stop();
        replacedLoops_.push_back(std::move(background_));
    }
    backgroundPasses_ = 0;
    if (!backgroundThread_) return;  // passes run when asked (runBackgroundPass)
    background_ = std::jthread(backgroundLoop, weak_from_this(), intervalSeconds);
}

void StreamingDrive::setLoopTick(std::function<void()> tick, std::chrono::milliseconds interval) {
    std::lock_guard guard(tickMutex_);
    tick_ = std::move(tick);
    tickMs_ = tick_ ? std::max<int64_t>(interval.count(), 1) : 0;
}

void StreamingDrive::runBackgroundPass() {
    try {
        backgroundPass(backgroundPasses_ + 1);
    } catch (const std::exception& e) {
        log(std::string("background pass failed: ") + e.what());
    }
    backgroundPasses_ += 1;
}

StreamingDrive::TaskTicket::TaskTicket(std::shared_ptr<TaskCount> count)
    : count_(std::move(count)) {
    std::lock_guard guard(count_->mutex);
    count_->running += 1;
}

StreamingDrive::TaskTicket::~TaskTicket() {
    std::lock_guard guard(count_->mutex);
    count_->running -= 1;
    count_->ended.notify_all();
}

std::shared_ptr<StreamingDrive::TaskTicket> StreamingDrive::taskTicket() {
    std::lock_guard guard(lock_);
    if (stopped_) return nullptr;
    return std::make_shared<TaskTicket>(tasks_);
}

bool StreamingDrive::tasksRunning() const {
    std::lock_guard guard(tasks_->mutex);
    return tasks_->running > 0;
}

void StreamingDrive::stop() {
    std::vector<std::jthread> loops;
    {
        std::lock_guard guard(lock_);
        loops = std::move(replacedLoops_);
        replacedLoops_.clear();
        if (background_.joinable()) loops.push_back(std::move(background_));
    }
    // The loop's last pass may still hand snapshots to the outbox runner.
    for (std::jthread& loop : loops) {
        loop.request_stop();
        loop.join();
    }
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }
    taskStop_.request_stop();
    // Tasks still queued on a pool of the drive's own end here, cancelled: a
    // pool without workers would never start them.
    if (pool_) {
        while (pool_->runQueued(0)) {
        }
    }
    std::unique_lock wait(tasks_->mutex);
    tasks_->ended.wait(wait, [&] { return tasks_->running == 0; });
}

void StreamingDrive::backgroundLoop(std::stop_token stop, std::weak_ptr<StreamingDrive> weak,
                                    double intervalSeconds) {
    if (stop.stop_requested()) return;
    // Named, so that it can be told apart in a process listing or debugger,
    // and run below the priority of the file operations beside it (on Linux
    // the nice value of one thread; a failure changes nothing).
    ::pthread_setname_np(::pthread_self(), loopThreadName.data());
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
    const std::chrono::nanoseconds pause = seconds(intervalSeconds);
    std::mutex mutex;
    std::condition_variable_any wake;
    for (int64_t pass = 1;; ++pass) {
        // Between passes, the pause in steps of the tick's interval, the tick
        // after each step.
        std::chrono::nanoseconds waited{0};
        while (!stop.stop_requested()) {
            std::chrono::nanoseconds step = pause - waited;
            if (const auto drive = weak.lock(); drive && drive->tickMs_.load() > 0)
                step = std::min<std::chrono::nanoseconds>(
                    step, std::chrono::milliseconds(drive->tickMs_.load()));
            {
                // Cut short by a stop request; the pass below still runs.
                std::unique_lock lock(mutex);
                wake.wait_for(lock, stop, step, [] { return false; });
            }
            waited += step;
            if (waited >= pause || stop.stop_requested()) break;
            const auto drive = weak.lock();
            if (!drive) return;
            std::lock_guard tick(drive->tickMutex_);
            if (drive->tick_) drive->tick_();
        }
        std::shared_ptr<StreamingDrive> drive = weak.lock();
        if (!drive) return;
        // The pass runs to its end even once a stop was asked for: a
        // shutdown's last pass hands dirty files to the outbox.
        StopTokenScope detached{std::stop_token{}};
        try {
            drive->backgroundPass(pass);
        } catch (const std::exception& e) {
            drive->log(std::string("background pass failed: ") + e.what());
        }
        drive->backgroundPasses_ += 1;
        if (stop.stop_requested()) return;
    }
}

void StreamingDrive::backgroundPass(int64_t pass) {
    pollRemote();
    if (pass % 3 == 0) refreshAccount();
    const double now = Clock::nowMs() / 1000.0;
    flushWhere([now](const Item& item) {
        return !item.openWrite || item.lastWrite < now - idleWriterSeconds;
    });
    makeRoom(dataFolderReserveBytes);
    writeWaitingRecords();
    kickOutbox();
    if (pass % 30 == 0) cache_->rescan();
}

void StreamingDrive::flushWhere(const std::function<bool(const Item&)>& pick) {
    std::vector<std::shared_ptr<Item>> chosen;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, item] : items_) {
            if (item->dirty && pick(*item)) chosen.push_back(item);
        }
    }
    for (const auto& item : chosen) scheduleFlush(item);
}

void StreamingDrive::pollRemote() {
    try {
        std::shared_ptr<DriveService> current = engine();
        const bool changes = current->hasRemoteChanges();
        // The service answers: uploads held back while it did not go now.
        serviceAnswered();
        if (!changes) return;
        current->sync();
    } catch (const std::exception& e) {
        log(std::string("poll failed: ") + e.what());
        return;
    }
    markSynced();
    onChange();
}

void StreamingDrive::shutdown(double timeoutSeconds, const std::function<void(size_t)>& waiting) {
    {
        std::lock_guard guard(lock_);
        if (background_.joinable()) background_.request_stop();
    }
    synchronize();
    if (waiting) {
        if (const size_t uploads = uploadsInFlight(); uploads > 0) waiting(uploads);
    }

    const auto deadline = std::chrono::steady_clock::now() + seconds(timeoutSeconds);
    // An upload's manifest goes before its node is adopted, so the tasks
    // themselves are waited for too: a rename carried to the service, or a
    // node trashed, after the upload completes is part of it.
    while (hasUploadsInFlight() || tasksRunning()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // A snapshot whose upload failed meanwhile is tried again at once
        // rather than left to the next mount.
        retryOutboxUnlessQueued();
        // Not cut short by a cancellation: the uploads decide when this ends.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(250), deadline - now));
    }
}

void StreamingDrive::syncIfStale(double maxAgeSeconds, double waitSeconds) {
    {
        std::lock_guard guard(lock_);
        if (lastSync_ && clock_() - *lastSync_ <= seconds(maxAgeSeconds)) return;
    }
    std::shared_ptr<DriveService> current;
    try {
        current = engine();
    } catch (const std::exception&) {
        return;
    }
    // Set before the sync starts, so listings arriving meanwhile go on at once.
    markSynced();

    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::shared_ptr<TaskTicket> ticket = taskTicket();
    if (!ticket) return;
    {
        // The sync belongs to the drive, not to the listing that started it:
        // when the wait runs out it carries on.
        StopTokenScope owned{taskStopToken()};
        taskPool().post([current, done, ticket, weak = weak_from_this()] {
            try {
                current->sync();
            } catch (const std::exception& e) {
                if (auto drive = weak.lock()) drive->log(std::string("sync failed: ") + e.what());
            }
            std::lock_guard guard(done->mutex);
            done->done = true;
            done->changed.notify_all();
        });
    }
    // A pool without workers runs the sync only when its owner says so:
    // there is nothing to wait for.
    if (taskPool().threadCount() == 0) return;
    std::unique_lock lock(done->mutex);
    done->changed.wait_for(lock, seconds(waitSeconds), [&] { return done->done; });
}

}  // namespace hc
