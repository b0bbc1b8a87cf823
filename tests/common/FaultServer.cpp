/*
 * Serves scripted HTTP answers from a listening socket, with one thread accepting and one more per
 * connection. A connection thread reads a request, records it, asks the handler for a reply and
 * carries that out, then goes on to the next request or closes. The mutex guards the recorded
 * requests, the open descriptors and the release flag; the counters are atomic. Shutdown runs in a
 * fixed order: wake the stalls, end the accepting thread, shut the open connections, then join
 * their threads.
 */
#include "common/FaultServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace hctest {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Strips blanks around a header value: " 12 " has its first other character at 1 and its last at
// 2, which gives "12".
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// send may take only part of the data, so it loops from the new offset. MSG_NOSIGNAL turns a
// client that has gone away into a false result instead of a SIGPIPE that would end the test
// program.
bool writeAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 409:
            return "Conflict";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        default:
            return "Status";
    }
}

}  // namespace

// Builds the raw text, so answer(200, "ok") ends in "Content-Length: 2", an empty line and "ok".
// The statuses 204 and 304 carry no body in HTTP, so for them both the length and the body are
// left out.
FaultReply FaultReply::answer(int status, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& fields) {
    FaultReply r;
    r.raw = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [k, v] : fields) r.raw += k + ": " + v + "\r\n";
    if (status != 204 && status != 304)
        r.raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r.raw += "\r\n";
    if (status != 204 && status != 304) r.raw += body;
    return r;
}

// The host must be a numeric IPv4 address, as inet_pton resolves no names. Port 0 makes the system
// choose one, which getsockname reads back. The accepting thread starts last, when the socket and
// port are ready.
FaultServer::FaultServer(Handler handler, const std::string& host)
    : handler_(std::move(handler)), host_(host) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("bad host " + host);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() {
    // Set before the wake-ups below, so that the accepting loop finds it true when it looks.
    stopping_ = true;
    releaseStalls();
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, because serve() takes it on its way out and would otherwise wait
    // forever. No thread can be added here, as the accepting thread has ended.
    for (auto& t : threads_) t.join();
    ::close(listenFd_);
}

std::string FaultServer::baseURL() const {
    return "http://" + host_ + ":" + std::to_string(port_) + "/";
}

std::vector<RecordedRequest> FaultServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The flag stays set, so a stall that begins later sends its headers and then ends at once.
void FaultServer::releaseStalls() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    wake_.notify_all();
}

void FaultServer::acceptLoop() {
    for (;;) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 100 ms limit makes the loop look at stopping_ regularly even when no client
        // connects.
        if (::poll(&p, 1, 100) < 0 || stopping_) break;
        if (!(p.revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) break;
            continue;
        }
        const int connection = ++connections_;
        // Held while the descriptor is listed and the thread started, so the new thread can't take
        // itself off the list in between.
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

void FaultServer::serve(int fd, int connection) {
    std::string buffer;
    char chunk[65536];
    auto readMore = [&]() -> bool {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    };
    for (;;) {
        size_t end;
        // A request head ends at the first empty line. Bytes read beyond it stay in the buffer as
        // the start of the body or of the next request.
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!readMore()) goto done;
        {
            RecordedRequest req;
            req.connection = connection;
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);
            size_t lineEnd = head.find("\r\n");
            std::string first = head.substr(0, lineEnd);
            // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6
            // characters from 4 on.
            auto s1 = first.find(' ');
            auto s2 = first.find(' ', s1 + 1);
            req.method = first.substr(0, s1);
            req.target = first.substr(s1 + 1, s2 - s1 - 1);
            size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
            while (pos < head.size()) {
                size_t e = head.find("\r\n", pos);
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(pos, e - pos);
                auto colon = line.find(':');
                if (colon != std::string::npos)
                    req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
                pos = e + 2;
            }
            size_t length = 0;
            if (req.has("content-length")) length = std::stoul(req.headers["content-length"]);
            while (buffer.size() < length)
                if (!readMore()) goto done;
            req.body = buffer.substr(0, length);
            buffer.erase(0, length);

            const int now = ++active_;
            int peak = peak_.load();
            // Raises the peak without a lock. A failed exchange reloads peak, so the loop ends
            // once another thread has stored a value at least as high as now.
            while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            // Called without the mutex, so the handler may use requests(), which already holds
            // this request. Connections call it at the same time, so state it shares needs its own
            // guard.
            FaultReply reply = handler_(req);
            bool keep = true;
            switch (reply.kind) {
                case FaultReply::Kind::respond:
                    keep = writeAll(fd, reply.raw) && !reply.close;
                    break;
                case FaultReply::Kind::stall: {
                    // Promises 10 bytes that never come, which leaves the client waiting for the
                    // body until the stall ends.
                    writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
                    std::unique_lock lock(mutex_);
                    wake_.wait_for(lock, reply.stallFor, [&] { return released_; });
                    keep = false;
                    break;
                }
                case FaultReply::Kind::drop:
                    keep = false;
                    break;
            }
            --active_;
            if (!keep) goto done;
        }
    }
done:
    ::shutdown(fd, SHUT_RDWR);
    // Held through the close, so the destructor can't shut down a descriptor number that has been
    // closed and given out again.
    std::lock_guard lock(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
}

}  // namespace hctest
