#include "Platform/HCNotify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/Log.h"
#include "Platform/NotifyFolder.h"

// Each notification name is a file in a private folder of the user (see
// NotifyFolder.h). Posting opens the file for writing and closes it again;
// every observing process watches the folder with inotify and turns each
// IN_CLOSE_WRITE into a delivery of that name.

namespace hc {

namespace fs = std::filesystem;
using notify_detail::fileNameFor;
using notify_detail::notifyFolder;

namespace {

const Logger& logger() {
    static const Logger* log = new Logger("app.halcyra.kit", "notify");
    return *log;
}

struct Entry {
    std::uint64_t id = 0;
    HCNotify::Handler handler;
    // Guarded by Center::mutex.
    bool removed = false;
    std::vector<std::thread::id> running;  // threads inside handler() now
};

using EntryList = std::vector<std::shared_ptr<Entry>>;

class Center {
  public:
    // Never destroyed, so observers held by other static objects can still be
    // removed while the process exits; the delivery thread itself is stopped
    // at exit (see start()).
    static Center& shared() {
        static Center* center = new Center();
        return *center;
    }

    HCNotify::Token observe(std::string_view name, HCNotify::Handler handler) {
        auto entry = std::make_shared<Entry>();
        entry->handler = std::move(handler);
        std::string file = fileNameFor(name);
        std::unique_lock lock(mutex_);
        // A delivery thread that is ending is joined before a new one starts.
        idle_.wait(lock, [&] { return !ending_; });
        startLocked();
        entry->id = nextId_++;
        byFile_[file].push_back(entry);
        byId_.emplace(entry->id, std::make_pair(std::move(file), entry));
        return HCNotify::Token{entry->id};
    }

    void remove(HCNotify::Token token) {
        std::unique_lock lock(mutex_);
        auto found = byId_.find(token.id);
        if (found == byId_.end()) return;
        auto [file, entry] = found->second;
        byId_.erase(found);
        auto list = byFile_.find(file);
        if (list != byFile_.end()) {
            std::erase(list->second, entry);
            if (list->second.empty()) byFile_.erase(list);
        }
        entry->removed = true;
        // Wait for calls on other threads; a call on this thread is the caller
        // itself (a handler removing itself) and must not be waited for.
        const auto self = std::this_thread::get_id();
        idle_.wait(lock, [&] {
            return std::all_of(entry->running.begin(), entry->running.end(),
                               [&](std::thread::id t) { return t == self; });
        });
        // Without observers the delivery thread has nothing to do: it ends
        // (the next observe() starts another), unless this is that thread.
        if (byId_.empty() && thread_.joinable() && thread_.get_id() != self) endThread(lock);
    }

    void setDispatcher(HCNotify::Dispatcher dispatcher) {
        std::lock_guard lock(mutex_);
        dispatcher_ = std::move(dispatcher);
    }

  private:
    Center() = default;

    // Sets up inotify and the delivery thread once. Called under mutex_.
    void startLocked() {
        if (started_) return;
        started_ = true;
        inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (inotifyFd_ < 0 || wakeFd_ < 0) {
            logger().error(std::string("cannot watch for notifications: ") + std::strerror(errno));
            return;
        }
        // Watch before returning to the observer, so a post that follows its
        // observe() is never missed.
        addWatch();
        thread_ = std::thread([this] { run(); });
        // Stop and join the thread at exit, before the objects handlers may
        // use are gone.
        static struct Stopper {
            ~Stopper() { Center::shared().stop(); }
        } stopper;
    }

    void addWatch() {
        std::optional<fs::path> folder = notifyFolder();
        if (!folder) {
            if (!warnedFolder_) logger().error("no private folder for notifications");
            warnedFolder_ = true;
            return;
        }
        watch_ = inotify_add_watch(inotifyFd_, folder->c_str(),
                                   IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (watch_ < 0)
            logger().error(std::string("cannot watch the notification folder: ") +
                           std::strerror(errno));
    }

    // Stops and joins the delivery thread and lets its descriptors go; the
    // lock is let go meanwhile, so a handler that runs now can finish.
    void endThread(std::unique_lock<std::mutex>& lock) {
        ending_ = true;
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        std::thread thread = std::move(thread_);
        lock.unlock();
        thread.join();
        lock.lock();
        ::close(inotifyFd_);
        ::close(wakeFd_);
        inotifyFd_ = wakeFd_ = watch_ = -1;
        started_ = false;
        ending_ = false;
        idle_.notify_all();
    }

    void stop() {
        if (!thread_.joinable()) return;
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // exit() called from a handler
        else
            thread_.join();
    }

    void run() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            // While the folder is not watched (it was removed, or could not be
            // made), try again every second.
            int rc = ::poll(fds, 2, watch_ < 0 ? 1000 : -1);
            if (rc < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            if (watch_ < 0) addWatch();
            if (!(fds[0].revents & POLLIN)) continue;

            std::vector<std::string> files;
            bool everything = false;
            for (;;) {
                ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
                if (n <= 0) break;
                for (char* p = buffer; p < buffer + n;) {
                    auto* event = reinterpret_cast<inotify_event*>(p);
                    p += sizeof(inotify_event) + event->len;
                    if (event->mask & IN_Q_OVERFLOW) everything = true;
                    if (event->mask & IN_IGNORED && event->wd == watch_) watch_ = -1;
                    if ((event->mask & IN_CLOSE_WRITE) && event->len > 0) {
                        std::string file(event->name);
                        // Posts that arrive together are coalesced.
                        if (std::find(files.begin(), files.end(), file) == files.end())
                            files.push_back(std::move(file));
                    }
                }
            }
            if (everything) {
                // Events were lost: deliver every observed name once.
                std::lock_guard lock(mutex_);
                files.clear();
                for (const auto& [file, list] : byFile_) files.push_back(file);
            }
            if (watch_ < 0) addWatch();
            for (const auto& file : files) deliver(file);
        }
    }

    void deliver(const std::string& file) {
        EntryList entries;
        HCNotify::Dispatcher dispatcher;
        {
            std::lock_guard lock(mutex_);
            auto found = byFile_.find(file);
            if (found == byFile_.end()) return;
            entries = found->second;
            dispatcher = dispatcher_;
        }
        auto delivery = [this, entries = std::move(entries)] { runHandlers(entries); };
        if (!dispatcher) {
            delivery();
            return;
        }
        try {
            dispatcher(std::move(delivery));
        } catch (const std::exception& e) {
            logger().error(std::string("dispatcher failed: ") + e.what());
        } catch (...) {
            logger().error("dispatcher failed");
        }
    }

    void runHandlers(const EntryList& entries) {
        const auto self = std::this_thread::get_id();
        for (const auto& entry : entries) {
            {
                std::lock_guard lock(mutex_);
                if (entry->removed) continue;
                entry->running.push_back(self);
            }
            try {
                entry->handler();
            } catch (const std::exception& e) {
                logger().error(std::string("a notification handler threw: ") + e.what());
            } catch (...) {
                logger().error("a notification handler threw");
            }
            {
                std::lock_guard lock(mutex_);
                auto at = std::find(entry->running.begin(), entry->running.end(), self);
                if (at != entry->running.end()) entry->running.erase(at);
            }
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::unordered_map<std::string, EntryList> byFile_;
    std::unordered_map<std::uint64_t, std::pair<std::string, std::shared_ptr<Entry>>> byId_;
    std::uint64_t nextId_ = 1;
    HCNotify::Dispatcher dispatcher_;
    bool started_ = false;
    bool ending_ = false;  // endThread() joins the delivery thread

    // Set up under mutex_ before the thread starts, then used by the thread.
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    int watch_ = -1;
    bool warnedFolder_ = false;
    std::thread thread_;
};

}  // namespace

void HCNotify::post(std::string_view name) {
    if (name.empty()) return;
    std::optional<fs::path> folder = notifyFolder();
    if (!folder) {
        logger().error("no private folder for notifications; not posted");
        return;
    }
    const fs::path file = *folder / fileNameFor(name);
    // Opening for writing and closing is the whole signal (IN_CLOSE_WRITE).
    int fd = ::open(file.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        logger().error(std::string("cannot post a notification: ") + std::strerror(errno));
        return;
    }
    ::close(fd);
}

HCNotify::Token HCNotify::observe(std::string_view name, Handler handler) {
    return Center::shared().observe(name, std::move(handler));
}

void HCNotify::removeObserver(Token token) {
    if (token) Center::shared().remove(token);
}

void HCNotify::setDispatcher(Dispatcher dispatcher) {
    Center::shared().setDispatcher(std::move(dispatcher));
}

std::optional<fs::path> HCNotify::folder() {
    return notifyFolder();
}

}  // namespace hc
