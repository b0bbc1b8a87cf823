#pragma once

// Tasks and cancellation.
//
// Asynchronous work in Halcyra is a blocking function that runs on a worker thread of a bounded
// pool. Each task carries a stop token; the token of the task running on a thread is "current"
// there, so code deep in a call chain can check it (checkCancellation) and waits, sleeps and
// transfers end early when it is set. Tokens form a tree: a task or group started while some
// token is current is cancelled together with it.
//
// Waiting on a task or a group never starves a bounded pool: a thread that waits for a child
// that has not started yet runs that child itself instead of blocking.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Support/Error.h"

namespace hc {

// ---------------------------------------------------------------------------------------------
// Cancellation

// The stop token of the task running on this thread; a token that never stops when none is.
std::stop_token currentStopToken();

// Makes `token` the current one on this thread until the scope ends, then restores the previous.
class StopTokenScope {
  public:
    explicit StopTokenScope(std::stop_token token);
    ~StopTokenScope();
    StopTokenScope(const StopTokenScope&) = delete;
    StopTokenScope& operator=(const StopTokenScope&) = delete;

  private:
    std::stop_token previous_;
};

// True when the current task was asked to stop.
bool isCancelled();

// Throws CancellationError when the current task was asked to stop.
void checkCancellation();

// Sleeps for `duration`; wakes at once when the current task is cancelled and then throws
// CancellationError (also when it was cancelled before the call).
void sleepFor(std::chrono::nanoseconds duration);

// Like sleepFor, but a cancellation only ends the sleep early: answers false when it did.
bool sleepUnlessCancelled(std::chrono::nanoseconds duration);

// The same for any duration type (e.g. seconds as a double).
template <class Rep, class Period>
void sleepFor(std::chrono::duration<Rep, Period> duration) {
    sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
}
template <class Rep, class Period>
bool sleepUnlessCancelled(std::chrono::duration<Rep, Period> duration) {
    return sleepUnlessCancelled(std::chrono::duration_cast<std::chrono::nanoseconds>(duration));
}

// Waits on `cv` (with `lock` held) until `pred` holds. Throws CancellationError when the current
// task is cancelled first. The waker must change the state under the same mutex and notify `cv`.
template <class Lock, class Pred>
void waitUntil(std::condition_variable_any& cv, Lock& lock, Pred pred) {
    std::stop_token token = currentStopToken();
    if (!cv.wait(lock, token, std::move(pred))) throw CancellationError();
}

// As waitUntil, giving up after `timeout`: answers whether `pred` holds.
template <class Lock, class Rep, class Period, class Pred>
bool waitFor(std::condition_variable_any& cv, Lock& lock,
             std::chrono::duration<Rep, Period> timeout, Pred pred) {
    std::stop_token token = currentStopToken();
    if (cv.wait_for(lock, token, timeout, std::move(pred))) return true;
    if (token.stop_requested()) throw CancellationError();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Pool

namespace detail {

// One unit of work that runs exactly once: either a pool worker or a waiting thread takes it.
class Job {
  public:
    explicit Job(std::function<void()> body) : body_(std::move(body)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Runs the body unless someone already took it; answers whether this call ran it.
    bool tryRun();
    bool taken() const { return taken_.load(std::memory_order_acquire); }

  private:
    std::atomic<bool> taken_{false};
    std::function<void()> body_;
};

}  // namespace detail

// Up to a fixed number of worker threads serving one first-in, first-out queue.
// A worker starts when a job arrives and no worker is free for it, and ends
// after idleTime without work: a pool that has nothing to do holds no thread.
class TaskPool {
  public:
    static constexpr std::chrono::seconds idleTime{5};

    explicit TaskPool(std::size_t threads);
    // Runs everything still queued, then joins the workers. Never destroy a pool from one of
    // its own tasks.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // The process-wide pool: twice the machine's cores (work here mostly waits on the network
    // and the disk), at least 8 and at most 64 threads. Its workers end with TaskPools::stop.
    static TaskPool& shared();
    // A pool for the whole process, never destroyed (work may be posted while static objects
    // are torn down); TaskPools::stop joins its workers with the shared pool's.
    static TaskPool& processWide(std::size_t threads);

    // Waits for the queued and running jobs, then joins every worker, also those that ended
    // idle. Jobs submitted meanwhile run too; later ones start new workers. Never call it from
    // one of the pool's own tasks. Answers whether there was a worker to join.
    bool joinWorkers();

    // The most workers it runs at once.
    std::size_t threadCount() const { return limit_; }
    // The workers it has now, running a job or waiting for one.
    std::size_t liveThreads() const;

    void submit(std::shared_ptr<detail::Job> job);
    // Runs `work` on the pool with no handle; an exception it throws is dropped.
    void post(std::function<void()> work);

    // Whether workers are free for everything queued now, so that a job just submitted
    // starts without anybody's help.
    bool keepsUp() const;
    // Called by a job whose result has just been handed over: when it is a worker's own job,
    // the worker counts as free from here on, although it has a few steps left before it
    // takes the next job. Without this a thread that waits for the result could see the pool
    // busy and take on work a worker is about to be free for.
    static void jobEnding();

    // A pool without workers: nothing runs until its owner calls runQueued, on the owner's
    // thread, in the order the owner chooses (a test's scheduler does). A thread that waits
    // for one of its tasks still runs it itself; the destructor runs what is left.
    static std::unique_ptr<TaskPool> withoutWorkers();
    // Jobs queued and not yet taken (a waiting thread may have taken some).
    std::size_t queued() const;
    // Takes the queued job at `index` (0 the oldest) and runs it on this thread; false when
    // there is none.
    bool runQueued(std::size_t index);

  private:
    struct NoWorkers {};
    explicit TaskPool(NoWorkers) : limit_(0) {}
    // Drops queued jobs that a waiting thread took already; the mutex is held.
    void dropTaken();
    using Worker = std::list<std::thread>::iterator;
    // Called with mutex_ held.
    void startWorker();
    void workerLoop(Worker self);

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<detail::Job>> queue_;
    std::size_t running_ = 0;  // workers running a job
    std::size_t idle_ = 0;     // workers waiting for a job
    bool stopping_ = false;
    std::list<std::thread> threads_;  // the workers it has
    // A worker that ended idle, still to be joined: the next one to end idle joins it, or
    // the next submit, joinWorkers or the destructor.
    std::vector<std::thread> ended_;
};

// The owner of the process-wide pools' threads (TaskPool::shared and every
// TaskPool::processWide pool). A program makes one at its start and stops it
// before what the pools' work uses goes (the drive, static objects at exit):
// stop() runs what is queued and joins every worker, so no pool thread runs
// once it returns. Work posted afterwards starts workers again, which the
// next stop() (or the destructor) joins.
class TaskPools {
  public:
    TaskPools() = default;
    ~TaskPools() { stop(); }
    TaskPools(const TaskPools&) = delete;
    TaskPools& operator=(const TaskPools&) = delete;

    static void stop();
};

namespace detail {

struct StopForward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
};

// A stop source that also stops when `parent` does, for as long as it stays linked.
class LinkedStopSource {
  public:
    explicit LinkedStopSource(const std::stop_token& parent) {
        if (parent.stop_possible()) link_.emplace(parent, StopForward{source_});
    }
    std::stop_token token() const { return source_.get_token(); }
    void requestStop() { source_.request_stop(); }
    bool stopRequested() const { return source_.stop_requested(); }
    // Ends the link to the parent (so a long-lived parent does not collect callbacks).
    void unlink() { link_.reset(); }

  private:
    std::stop_source source_;
    std::optional<std::stop_callback<StopForward>> link_;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>>;

template <class T>
struct Outcome {
    Stored<T> value{};
    std::exception_ptr error;
};

// Runs `fn` with `token` current. A body whose token is already stopped does not start; it ends
// with CancellationError. `fn` is taken by value so that it is destroyed before the caller
// reports completion.
template <class T, class F>
Outcome<T> invokeWithToken(const std::stop_token& token, F fn) {
    Outcome<T> out;
    StopTokenScope scope(token);
    if (token.stop_requested()) {
        out.error = std::make_exception_ptr(CancellationError());
        return out;
    }
    try {
        if constexpr (std::is_void_v<T>) {
            fn();
        } else {
            out.value.emplace(fn());
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Task

// A handle to one function running on a pool. Dropping the handle leaves the task running.
template <class T>
class Task {
  public:
    Task() = default;

    // Starts `fn` on `pool`. The task is cancelled with the token current at this call.
    template <class F>
    static Task spawn(F&& fn, TaskPool& pool = TaskPool::shared()) {
        auto state = std::make_shared<State>(currentStopToken());
        auto job = std::make_shared<detail::Job>(
            [state, body = std::decay_t<F>(std::forward<F>(fn))]() mutable {
                auto out = detail::invokeWithToken<T>(state->stop.token(), std::move(body));
                state->stop.unlink();
                {
                    std::lock_guard lock(state->mutex);
                    state->outcome = std::move(out);
                    state->done = true;
                }
                state->finished.notify_all();
            });
        state->job = job;
        pool.submit(std::move(job));
        Task task;
        task.state_ = std::move(state);
        return task;
    }

    bool valid() const { return state_ != nullptr; }

    // Asks the task to stop; it ends with CancellationError unless it finishes first.
    void cancel() {
        if (state_) state_->stop.requestStop();
    }
    std::stop_token stopToken() const { return state_->stop.token(); }

    bool isDone() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Waits for the task (running it on this thread when it has not started yet).
    void wait() const {
        if (auto job = state_->job.lock()) job->tryRun();
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->done; });
    }

    // Waits, then answers the task's result or rethrows its exception. Call once.
    T get() {
        wait();
        std::unique_lock lock(state_->mutex);
        if (state_->consumed) throw std::logic_error("Task result already taken");
        state_->consumed = true;
        if (state_->outcome.error) std::rethrow_exception(state_->outcome.error);
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return std::move(*state_->outcome.value);
        }
    }

  private:
    struct State {
        explicit State(const std::stop_token& parent) : stop(parent) {}
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool consumed = false;
        detail::Outcome<T> outcome;
        detail::LinkedStopSource stop;
        std::weak_ptr<detail::Job> job;
    };
    std::shared_ptr<State> state_;
};

// spawn(fn) starts `fn` on the shared pool and answers its Task.
template <class F>
auto spawn(F&& fn, TaskPool& pool = TaskPool::shared()) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    return Task<R>::spawn(std::forward<F>(fn), pool);
}

// ---------------------------------------------------------------------------------------------
// Task group

// Children spawned into a group run on a pool, at most `maxConcurrent` at once (0: only the
// pool's bound). next() hands their results back in the order they finish. The first child that
// fails cancels the group, so the siblings stop early; cancelling the group (or the token current
// when the group was made) cancels every child. A child that has not started when the group is
// cancelled does not run and ends with CancellationError. Destroying the group cancels it and
// waits for every child.
template <class T>
class TaskGroup {
  public:
    // next() answers an optional value, or a Boolean for groups of void children.
    using NextResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    explicit TaskGroup(std::size_t maxConcurrent = 0, TaskPool& pool = TaskPool::shared())
        : state_(std::make_shared<State>(currentStopToken(), maxConcurrent, pool)) {}

    ~TaskGroup() {
        cancel();
        std::unique_lock lock(state_->mutex);
        while (state_->outstanding > 0) helpOrWait(lock);
        state_->finishedQueue.clear();
    }

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    template <class F>
    void spawn(F&& fn) {
        auto state = state_;
        auto job = std::make_shared<detail::Job>(
            [state, body = std::decay_t<F>(std::forward<F>(fn))]() mutable {
                auto out = detail::invokeWithToken<T>(state->stop.token(), std::move(body));
                State::finish(state, std::move(out));
            });
        std::shared_ptr<detail::Job> now;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->outstanding;
            ++state_->unclaimed;
            while (!state_->submitted.empty() && state_->submitted.front()->taken()) {
                state_->submitted.pop_front();
            }
            if (state_->limit == 0 || state_->inFlight < state_->limit) {
                ++state_->inFlight;
                state_->submitted.push_back(job);
                now = std::move(job);
            } else {
                state_->backlog.push_back(std::move(job));
            }
        }
        if (now) state_->pool.submit(std::move(now));
    }

    // The next child to finish: its value (true for void), or its exception rethrown. Empty
    // (false) once every child has been handed back.
    NextResult next() {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (!state_->finishedQueue.empty()) {
                detail::Outcome<T> out = std::move(state_->finishedQueue.front());
                state_->finishedQueue.pop_front();
                --state_->unclaimed;
                lock.unlock();
                if (out.error) std::rethrow_exception(out.error);
                if constexpr (std::is_void_v<T>) {
                    return true;
                } else {
                    return std::move(out.value);
                }
            }
            if (state_->unclaimed == 0) return NextResult{};
            helpOrWait(lock);
        }
    }

    // Waits for every child; rethrows the first failure once all of them have ended.
    void waitAll() {
        std::exception_ptr first;
        for (;;) {
            try {
                if (!next()) break;
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
    }

    void cancel() { state_->stop.requestStop(); }
    bool isCancelled() const { return state_->stop.stopRequested(); }
    std::stop_token stopToken() const { return state_->stop.token(); }

    // Children spawned and not yet handed back by next().
    std::size_t pending() const {
        std::lock_guard lock(state_->mutex);
        return state_->unclaimed;
    }

  private:
    struct State {
        State(const std::stop_token& parent, std::size_t maxConcurrent, TaskPool& p)
            : stop(parent), limit(maxConcurrent), pool(p) {}

        static void finish(const std::shared_ptr<State>& st, detail::Outcome<T> out) {
            TaskPool::jobEnding();
            const bool failed = static_cast<bool>(out.error);
            std::shared_ptr<detail::Job> nextJob;
            {
                std::lock_guard lock(st->mutex);
                st->finishedQueue.push_back(std::move(out));
                --st->outstanding;
                --st->inFlight;
                if (!st->backlog.empty()) {
                    nextJob = std::move(st->backlog.front());
                    st->backlog.pop_front();
                    ++st->inFlight;
                    st->submitted.push_back(nextJob);
                }
            }
            if (failed) st->stop.requestStop();
            st->changed.notify_all();
            if (nextJob) st->pool.submit(std::move(nextJob));
        }

        std::mutex mutex;
        std::condition_variable changed;
        detail::LinkedStopSource stop;
        std::size_t limit;
        TaskPool& pool;
        std::size_t outstanding = 0;  // spawned, not finished
        std::size_t unclaimed = 0;    // spawned, not handed back by next()
        std::size_t inFlight = 0;     // handed to the pool, not finished
        std::deque<detail::Outcome<T>> finishedQueue;
        std::deque<std::shared_ptr<detail::Job>> backlog;    // waiting for a free slot
        std::deque<std::shared_ptr<detail::Job>> submitted;  // maybe not started yet
    };

    // Waits for a change, or runs one of this group's children that has not started yet on this
    // thread. The waiting thread must stay free to hand back results as they come, so it runs a
    // child itself only when the pool has no free worker for it (the pool is busy, maybe with
    // tasks that wait for this very group). Called with the lock held; returns with it held.
    void helpOrWait(std::unique_lock<std::mutex>& lock) {
        auto& submitted = state_->submitted;
        while (!submitted.empty() && submitted.front()->taken()) submitted.pop_front();
        if (submitted.empty()) {
            state_->changed.wait(lock);
            return;
        }
        if (state_->pool.keepsUp()) {
            // Looked at again after a while, in case the pool got busy meanwhile.
            state_->changed.wait_for(lock, std::chrono::milliseconds(20));
            return;
        }
        auto job = std::move(submitted.front());
        submitted.pop_front();
        lock.unlock();
        job->tryRun();
        job.reset();
        lock.lock();
    }

    std::shared_ptr<State> state_;
};

}  // namespace hc
