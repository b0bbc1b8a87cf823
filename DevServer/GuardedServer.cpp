/*
 * Each accepted connection becomes one job for the pool and stays on one thread until it ends.
 * That thread loops in process_and_close_socket: it waits for a request, resets the stream's
 * counters, lets the library read and answer through the stream, then decides whether to go on.
 * The stream charges the time spent waiting for the client against a budget and remembers when it
 * ran out. The logger, called on the same thread once an answer is written, reports back through a
 * thread-local flag.
 */
#include "GuardedServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hcdev {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set by the logger when the answer just written closes the connection.
thread_local bool tlCloseAfterAnswer = false;

// Threads are started as connections need them, up to a limit, and then kept.
class GrowingPool : public httplib::TaskQueue {
  public:
    // A limit of 0 is raised to 1, because a pool without threads would queue jobs and never run
    // them.
    explicit GrowingPool(std::size_t maxThreads)
        : maxThreads_(std::max<std::size_t>(1, maxThreads)) {}

    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // A woken worker counts as idle until it holds the lock again, but its job is still in the
        // queue as well, so the comparison stays right. With 2 idle threads, a third waiting job
        // starts a new thread; at the limit the job just waits its turn.
        if (jobs_.size() > idle_ && threads_.size() < maxThreads_) {
            threads_.emplace_back([this] { work(); });
        }
        changed_.notify_one();
    }

    // Jobs already queued are still run, since a worker leaves only when the queue is empty. The
    // lock is released before joining because the workers need it to finish.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The count changes only under the lock, so enqueue sees a figure that matches the
                // queue.
                ++idle_;
                changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                --idle_;
                // Waking with nothing queued can only mean that the pool is stopping.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The job runs without the lock; holding it would let only one connection be served at
            // a time.
            job();
        }
    }

    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Answers more than 0 when the socket is ready (a hang-up or socket error counts too), 0 when the
// time is up and less than 0 when poll fails.
int waitFor(int sock, short events, milliseconds wait) {
    pollfd p{sock, events, 0};
    // poll takes a negative time-out as "wait for ever", so the wait is kept between 0 and one
    // hour, which also fits an int.
    const auto ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 3600 * 1000));
    for (;;) {
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

void addressOf(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int r = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                       : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    // On failure `ip` and `port` keep the values the caller gave them.
    if (r != 0) return;
    std::array<char, NI_MAXHOST> host{};
    std::array<char, NI_MAXSERV> service{};
    // The numeric flags keep this from doing a name lookup, which could block the thread.
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host.data(), host.size(),
                      service.data(), service.size(), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host.data();
        port = std::atoi(service.data());
    }
}

// One client connection. Reads are buffered (the request head is read a byte
// at a time) and bounded: while the head comes in, by what is left of the
// client time-out; after it, by the body's pace.
class ClientStream : public httplib::Stream {
  public:
    ClientStream(int sock, const ClientLimits& limits, milliseconds readTimeout,
                 milliseconds writeTimeout)
        : sock_(sock), limits_(limits), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

    // A new request begins: its head is awaited.
    void beginRequest() {
        inHead_ = true;
        lineEmpty_ = false;
        waited_ = milliseconds(0);
        bodyBytes_ = 0;
    }
    // The client overran its time; the connection is to be closed.
    bool overran() const { return overran_; }
    // Waits up to `idle` for the next request (or the end of the connection),
    // giving up early once `stillListening` turns false.
    bool awaitRequest(milliseconds idle, const std::function<bool()>& stillListening) {
        // Bytes of the next request may have arrived together with the last one. The socket would
        // not report them again, so the buffer is checked first.
        if (pos_ < len_) return true;
        const auto end = Clock::now() + idle;
        while (stillListening()) {
            const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            // Short slices of at most 100 ms let a waiting thread notice soon that the server has
            // stopped, even with a long keep-alive time.
            const int r = waitFor(sock_, POLLIN, std::min(left, milliseconds(100)));
            if (r != 0) return r > 0;
        }
        return false;
    }

    bool is_readable() const override {
        return pos_ < len_ || waitFor(sock_, POLLIN, std::min(allowance(), readTimeout_)) > 0;
    }
    bool is_writable() const override { return waitFor(sock_, POLLOUT, writeTimeout_) > 0; }

    // Bytes come from the buffer while it has some; only an empty buffer leads to a wait on the
    // socket. Answers the count, 0 when the client has closed its side, or -1 on failure or when
    // time has run out.
    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) return 0;
        if (pos_ >= len_) {
            const milliseconds allowed = allowance();
            if (allowed.count() <= 0) {
                overran_ = true;
                return -1;
            }
            const auto start = Clock::now();
            const int r = waitFor(sock_, POLLIN, std::min(allowed, readTimeout_));
            // Only time spent in the wait is charged, so a slow handler does not use up the
            // client's budget.
            waited_ += std::chrono::duration_cast<milliseconds>(Clock::now() - start);
            if (r <= 0) {
                // The wait may also have ended on the shorter read time-out. The client counts as
                // having overrun only if its whole budget is gone.
                if (r == 0 && allowance().count() <= 0) overran_ = true;
                return -1;
            }
            // With the buffer empty, a large body read goes straight into the caller's memory and
            // saves a copy. The head must not take this path, as its end is found by scanning the
            // buffer.
            if (!inHead_ && size >= buffer_.size()) {
                const ssize_t n = receive(ptr, size);
                if (n > 0) bodyBytes_ += n;
                return n;
            }
            const ssize_t n = receive(buffer_.data(), buffer_.size());
            if (n <= 0) return n;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, len_ - pos_);
        if (inHead_) {
            // Hand out no byte past the blank line that ends the head.
            for (std::size_t i = 0; i < n; ++i) {
                const char c = buffer_[pos_ + i];
                // Skipping '\r' makes "\r\n\r\n" and "\n\n" both end the head: the first '\n'
                // marks the new line as empty, the second finds it still empty.
                if (c == '\r') continue;
                if (c != '\n') {
                    lineEmpty_ = false;
                } else if (lineEmpty_) {
                    inHead_ = false;
                    // The body starts with a fresh budget. Cutting `n` here leaves any body bytes
                    // in the buffer, so that the next read counts them as body.
                    waited_ = milliseconds(0);
                    n = i + 1;
                    break;
                } else {
                    lineEmpty_ = true;
                }
            }
        } else {
            bodyBytes_ += static_cast<int64_t>(n);
        }
        std::copy_n(buffer_.data() + pos_, n, ptr);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    // May send fewer bytes than asked and answers how many went out. MSG_NOSIGNAL turns a vanished
    // client into an error return instead of a SIGPIPE that would end the process.
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        addressOf(sock_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        addressOf(sock_, false, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    ssize_t receive(char* into, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(sock_, into, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    // How much longer this request may wait for the client.
    milliseconds allowance() const {
        // With a 10 s time-out and 64 KiB per second, a body of which 1 MiB has arrived has a
        // budget of 10000 + 16000 = 26000 ms, less the time already waited. A rate of 0 or less
        // adds nothing.
        milliseconds budget = limits_.clientTimeout;
        if (!inHead_ && limits_.minBodyRate > 0) {
            budget += milliseconds(bodyBytes_ * 1000 / limits_.minBodyRate);
        }
        return budget - waited_;
    }

    const int sock_;
    const ClientLimits limits_;
    const milliseconds readTimeout_;
    const milliseconds writeTimeout_;
    std::array<char, 16 * 1024> buffer_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool inHead_ = true;
    bool lineEmpty_ = false;
    milliseconds waited_{0};
    int64_t bodyBytes_ = 0;
    bool overran_ = false;
};

// The library keeps its time-outs as seconds and microseconds: 1 s and 500000 µs give 1500 ms.
milliseconds toMs(time_t sec, time_t usec) {
    return milliseconds(static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000);
}

}  // namespace

GuardedServer::GuardedServer(ClientLimits limits) : limits_(limits) {
    // The limit is copied into the factory, which the library calls when it starts listening; the
    // library then owns the pool.
    new_task_queue = [max = limits.maxThreads] { return new GrowingPool(max); };
    set_logger([](const httplib::Request&, const httplib::Response& res) {
        if (res.get_header_value("Connection") == "close") tlCloseAfterAnswer = true;
    });
}

void GuardedServer::widenBacklog(int connections) {
    // Listening again on a listening socket only changes its queue.
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, connections);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    ClientStream stream(sock, limits_, toMs(read_timeout_sec_, read_timeout_usec_),
                        toMs(write_timeout_sec_, write_timeout_usec_));
    // The library resets its listening socket when it is stopped, so this also tells idle
    // connections to end.
    const auto listening = [this] { return svr_sock_ != INVALID_SOCKET; };
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!listening() || !stream.awaitRequest(toMs(keep_alive_timeout_sec_, 0), listening)) {
            break;
        }
        bool closed = false;
        // The thread goes on to serve other requests and connections, so a flag left from an
        // earlier answer must be cleared first.
        tlCloseAfterAnswer = false;
        stream.beginRequest();
        // On the last permitted request the second argument is true, which makes the library
        // announce the close in its answer.
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!ok || closed || tlCloseAfterAnswer || stream.overran()) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace hcdev
