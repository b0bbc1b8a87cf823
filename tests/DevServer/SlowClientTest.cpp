// Clients that are slow or send impossible lengths, over raw connections: the
// service answers them at once or cuts them off, and keeps answering others.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DevServerFixture.h"

namespace hctest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int portOf(const std::string& baseURL) {
    const auto colon = baseURL.rfind(':');
    return std::stoi(baseURL.substr(colon + 1));
}

// One TCP connection to the service, written and read by hand.
class RawConnection {
  public:
    explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // What the service sent until it closed the connection; nothing when the
    // connection is still open after `limit`.
    std::optional<std::string> readToEnd(std::chrono::milliseconds limit) {
        std::string got;
        const auto end = Clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_;
    bool connected_ = false;
};

// Sends one more header line on every connection every `every`, until stopped.
class Trickler {
  public:
    Trickler(std::vector<std::unique_ptr<RawConnection>>& connections,
             std::chrono::milliseconds every)
        : thread_([&connections, every, this] {
              for (int n = 0; !stop_; ++n) {
                  for (auto& c : connections) c->send("X-Slow-" + std::to_string(n) + ": 1\r\n");
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~Trickler() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const std::string kPlainRequest = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Long enough for any answer on a loaded machine, far below the minute a
// held connection used to wait.
constexpr auto kAnswerLimit = 10s;

class SlowClientTest : public DevServerTest {};

TEST_F(SlowClientTest, ImpossibleLengthsAreRefusedBeforeAnyBody) {
    struct Case {
        const char* length;
        const char* status;
    };
    const Case cases[] = {
        {"9223372036854775808", "413"},   // 2^63
        {"18446744073709551616", "413"},  // beyond 64 bits
        {"1000000000000", "413"},         // a count, but larger than any body taken
        {"-1", "400"},
        {"12abc", "400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Content-Length: ") + c.length);
        RawConnection conn(portOf(server.baseURL()));
        ASSERT_TRUE(conn.connected());
        ASSERT_TRUE(conn.send(std::string("POST /v1/auth/link HTTP/1.1\r\nHost: x\r\n") +
                              "Content-Type: application/json\r\nContent-Length: " + c.length +
                              "\r\n\r\n"));
        // No body follows, and the connection stays open from this side.
        const auto answer = conn.readToEnd(kAnswerLimit);
        ASSERT_TRUE(answer.has_value()) << "no answer while the client held the connection";
        EXPECT_EQ(answer->rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << *answer;
    }
    // A body of a length that is fine still goes through.
    EXPECT_EQ(signIn().get("v1/me").status, 200);
}

TEST_F(SlowClientTest, SlowHeadsDoNotKeepOthersWaiting) {
    // More slow connections than the service once had threads, each sending
    // a header line now and then and never ending its head.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawConnection>(portOf(server.baseURL())));
        ASSERT_TRUE(slow.back()->connected());
        ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: x\r\n"));
    }
    Trickler trickle(slow, 500ms);
    std::this_thread::sleep_for(300ms);

    RawConnection plain(portOf(server.baseURL()));
    ASSERT_TRUE(plain.connected());
    ASSERT_TRUE(plain.send(kPlainRequest));
    const auto answer = plain.readToEnd(kAnswerLimit);
    ASSERT_TRUE(answer.has_value()) << "no answer while slow clients held the service";
    EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
}

class ShortClientTimeoutTest : public DevServerTest {
  protected:
    ShortClientTimeoutTest() : DevServerTest(withArgs({"--client-timeout-ms", "1000"})) {}
};

TEST_F(ShortClientTimeoutTest, AHeadOrBodyThatTakesTooLongIsCutOff) {
    struct Case {
        const char* what;
        std::string start;  // sent first; then a line every 200 ms
    };
    const Case cases[] = {
        {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\n"},
        {"a body far below the least pace",
         "POST /v1/auth/link HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 100000\r\n\r\n{\"email\":\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<RawConnection>> conns;
        conns.push_back(std::make_unique<RawConnection>(portOf(server.baseURL())));
        ASSERT_TRUE(conns.back()->connected());
        ASSERT_TRUE(conns.back()->send(c.start));
        Trickler trickle(conns, 200ms);
        // The client keeps sending; the service ends the connection.
        EXPECT_TRUE(conns.back()->readToEnd(kAnswerLimit).has_value())
            << "the connection is still open";
    }
    // A request sent at once is answered as always.
    RawConnection plain(portOf(server.baseURL()));
    ASSERT_TRUE(plain.send(kPlainRequest));
    const auto answer = plain.readToEnd(kAnswerLimit);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
}

}  // namespace
}  // namespace hctest
