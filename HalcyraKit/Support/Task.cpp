#include "Support/Task.h"

#include <algorithm>

namespace hc {

namespace {
thread_local std::stop_token tCurrentToken;
// The pool whose worker this thread is, or null; how deep this thread is in job bodies (a
// worker's own job is depth 1, a child it runs while waiting is deeper); and whether the
// worker's own job has already counted itself out of the pool's running jobs.
thread_local TaskPool* tWorkerPool = nullptr;
thread_local int tJobDepth = 0;
thread_local bool tJobReleased = false;
}  // namespace

std::stop_token currentStopToken() {
    return tCurrentToken;
}

StopTokenScope::StopTokenScope(std::stop_token token) : previous_(std::move(tCurrentToken)) {
    tCurrentToken = std::move(token);
}

StopTokenScope::~StopTokenScope() {
    tCurrentToken = std::move(previous_);
}

bool isCancelled() {
    return tCurrentToken.stop_requested();
}

void checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

bool sleepUnlessCancelled(std::chrono::nanoseconds duration) {
    std::stop_token token = currentStopToken();
    if (token.stop_requested()) return false;
    if (duration <= std::chrono::nanoseconds::zero()) return true;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // Nothing notifies cv except the stop request, so the wait ends at the deadline or on
    // cancellation; the predicate keeps it from ending on a spurious wake.
    cv.wait_for(lock, token, duration, [] { return false; });
    return !token.stop_requested();
}

void sleepFor(std::chrono::nanoseconds duration) {
    if (!sleepUnlessCancelled(duration)) throw CancellationError();
}

// --- Job and pool -------------------------------------------------------------------------------

bool detail::Job::tryRun() {
    if (taken_.exchange(true, std::memory_order_acq_rel)) return false;
    std::function<void()> body = std::move(body_);
    body_ = nullptr;
    struct Depth {
        Depth() { ++tJobDepth; }
        ~Depth() { --tJobDepth; }
    } depth;
    body();
    return true;
}

void TaskPool::jobEnding() {
    if (!tWorkerPool || tJobDepth != 1 || tJobReleased) return;
    tJobReleased = true;
    std::lock_guard lock(tWorkerPool->mutex_);
    --tWorkerPool->running_;
}

TaskPool::TaskPool(std::size_t threads) : limit_(std::max<std::size_t>(threads, 1)) {}

TaskPool::~TaskPool() {
    joinWorkers();
    // Without workers, what is still queued runs here.
    while (runQueued(0)) {
    }
}

std::unique_ptr<TaskPool> TaskPool::withoutWorkers() {
    return std::unique_ptr<TaskPool>(new TaskPool(NoWorkers{}));
}

void TaskPool::dropTaken() {
    std::erase_if(queue_, [](const std::shared_ptr<detail::Job>& job) { return job->taken(); });
}

std::size_t TaskPool::queued() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        queue_.begin(), queue_.end(), [](const auto& job) { return !job->taken(); }));
}

bool TaskPool::runQueued(std::size_t index) {
    std::shared_ptr<detail::Job> job;
    {
        std::lock_guard lock(mutex_);
        dropTaken();
        if (index >= queue_.size()) return false;
        job = std::move(queue_[index]);
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    job->tryRun();
    return true;
}

std::size_t TaskPool::liveThreads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void TaskPool::startWorker() {
    threads_.emplace_back();
    const Worker self = std::prev(threads_.end());
    try {
        // The worker takes the lock first, so it finds its own handle in place.
        *self = std::thread([this, self] { workerLoop(self); });
    } catch (...) {
        threads_.erase(self);
        throw;
    }
}

namespace {

// The pools made with TaskPool::processWide, in the order they were made.
struct ProcessPools {
    std::mutex mutex;
    std::vector<TaskPool*> pools;
};

ProcessPools& processPools() {
    // Never destroyed, like the pools it lists.
    static ProcessPools* pools = new ProcessPools;
    return *pools;
}

}  // namespace

TaskPool& TaskPool::shared() {
    static TaskPool& pool =
        processWide(std::clamp<std::size_t>(2 * std::max(1u, std::thread::hardware_concurrency()), 8, 64));
    return pool;
}

TaskPool& TaskPool::processWide(std::size_t threads) {
    auto* pool = new TaskPool(threads);
    ProcessPools& all = processPools();
    std::lock_guard lock(all.mutex);
    all.pools.push_back(pool);
    return *pool;
}

bool TaskPool::joinWorkers() {
    bool joined = false;
    for (;;) {
        std::list<std::thread> live;
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            if (threads_.empty() && ended_.empty()) {
                stopping_ = false;
                return joined;
            }
            // Workers leave once the queue is empty, and no worker adds or removes itself
            // while stopping is set; a job submitted meanwhile starts a worker that the
            // next round joins.
            stopping_ = true;
            live.swap(threads_);
            ended.swap(ended_);
        }
        wake_.notify_all();
        for (auto& t : live) t.join();
        for (auto& t : ended) t.join();
        joined = true;
    }
}

void TaskPools::stop() {
    std::vector<TaskPool*> pools;
    {
        ProcessPools& all = processPools();
        std::lock_guard lock(all.mutex);
        pools = all.pools;
    }
    // Work of one pool may post to another: rounds until one finds nothing to join.
    bool joined = true;
    while (joined) {
        joined = false;
        for (TaskPool* pool : pools) joined = pool->joinWorkers() || joined;
    }
}

void TaskPool::submit(std::shared_ptr<detail::Job> job) {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        // Every queued job has a waiting worker, or gets a new one while there is room.
        if (idle_ < queue_.size() && threads_.size() < limit_) startWorker();
        ended.swap(ended_);
    }
    wake_.notify_one();
    // Those have left their loop already: the joins are short.
    for (auto& t : ended) t.join();
}

void TaskPool::post(std::function<void()> work) {
    submit(std::make_shared<detail::Job>([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // Fire-and-forget work has nobody to report to.
        }
    }));
}

bool TaskPool::keepsUp() const {
    std::lock_guard lock(mutex_);
    // A worker that runs no job takes the next queued one, also one that has just finished
    // a job or has not started yet.
    // A job beyond the workers it has now starts one of its own.
    return running_ + queue_.size() <= limit_;
}

void TaskPool::workerLoop(Worker self) {
    tWorkerPool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken =
            wake_.wait_for(lock, idleTime, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) {
            if (stopping_) return;  // drained; the destructor joins this thread
            if (woken) continue;
            // Idle too long: this worker joins the one that ended before it, and is
            // joined by the next to end, the next submit or joinWorkers.
            std::vector<std::thread> before;
            before.swap(ended_);
            ended_.push_back(std::move(*self));
            threads_.erase(self);
            lock.unlock();
            for (auto& t : before) t.join();
            return;
        }
        std::shared_ptr<detail::Job> job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        tJobReleased = false;
        lock.unlock();
        job->tryRun();
        job.reset();
        lock.lock();
        if (!tJobReleased) --running_;
    }
}

}  // namespace hc
