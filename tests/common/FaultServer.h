#pragma once

// A small HTTP/1.1 server on loopback for answers a real service doesn't give on
// its own: a given raw answer, a stall, a connection dropped mid-way. Each
// request is recorded; the handler picks the reply.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hctest {

struct RecordedRequest {
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int connection = 0;  // which connection carried it (counted from 1)

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const {
        auto q = target.find('?');
        return q == std::string::npos ? std::string() : target.substr(q + 1);
    }
    bool has(const std::string& name) const { return headers.count(name) != 0; }
};

struct FaultReply {
    enum class Kind { respond, stall, drop };
    Kind kind = Kind::respond;
    std::string raw;                        // the whole answer, written as it is (respond)
    std::chrono::milliseconds stallFor{0};  // how long to say nothing before closing (stall)
    bool close = false;                     // close the connection after the answer

    // An answer with the given status, body and fields; Content-Length is added.
    static FaultReply answer(int status, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& fields = {});
    static FaultReply json(int status, const std::string& body) {
        return answer(status, body, {{"Content-Type", "application/json"}});
    }
    // Headers are sent, then nothing: the body never comes.
    static FaultReply stall(std::chrono::milliseconds d) {
        FaultReply r;
        r.kind = Kind::stall;
        r.stallFor = d;
        return r;
    }
    // The connection is closed without a word.
    static FaultReply drop() {
        FaultReply r;
        r.kind = Kind::drop;
        return r;
    }
};

class FaultServer {
  public:
    using Handler = std::function<FaultReply(const RecordedRequest&)>;

    explicit FaultServer(Handler handler, const std::string& host = "127.0.0.1");
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    // "http://<host>:<port>/"
    std::string baseURL() const;
    const std::string& host() const { return host_; }
    int port() const { return port_; }

    std::vector<RecordedRequest> requests() const;
    // The most requests that were being handled at one time.
    int peakConcurrent() const { return peak_.load(); }
    int connections() const { return connections_.load(); }
    // Wakes every stalled reply at once.
    void releaseStalls();

  private:
    void acceptLoop();
    void serve(int fd, int connection);

    Handler handler_;
    std::string host_;
    int port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{0};
    std::atomic<int> peak_{0};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::vector<RecordedRequest> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace hctest
