/*
 * Converts requests and answers to and from single JSON lines, and carries out a client's call
 * over a Unix stream socket. call encodes the request, sends it, collects bytes until a newline or
 * the end of the stream, and checks the JSON itself; encodeAnswer and decodeRequest are the
 * opposite side of the same exchange. The call names live in one table used for both directions.
 * Failures are returned as values: nullopt from decodeRequest, an Answer with its error text from
 * call.
 */
#include "MountHelperProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace hc::MountHelperProtocol {

namespace {

using json = nlohmann::json;

// encodeRequest looks up the name by call and decodeRequest the call by name. A Call without an
// entry here would be encoded with no "call" member, which decodeRequest rejects.
constexpr std::pair<Call, std::string_view> callNames[] = {
    {Call::version, "version"},
    {Call::prepareMountPoint, "prepareMountPoint"},
    {Call::mount, "mount"},
    {Call::unmount, "unmount"},
};

// The longest answer a client reads; a reply is a short message.
constexpr size_t maxAnswerBytes = 1 << 20;

// Owns the descriptor, so each early return in call closes it. Copying is deleted because two
// owners would close the same number twice; -1 from a failed socket() is held but not closed.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

Answer failed(std::string why) {
    Answer a;
    a.error = std::move(why);
    return a;
}

}  // namespace

std::string encodeRequest(const Request& request) {
    json j;
    for (const auto& [call, name] : callNames)
        if (call == request.call) j["call"] = name;
    if (request.call == Call::unmount) j["force"] = request.force;
    // dump without indentation escapes line breaks inside strings, so the newline added here is
    // the only one and can mark the end of the message.
    return j.dump() + "\n";
}

std::string encodeAnswer(const std::optional<std::string>& reply) {
    json j;
    j["reply"] = reply ? json(*reply) : json(nullptr);
    // Replies can carry a tool's output: never fail on bytes that aren't UTF-8.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<Request> decodeRequest(std::string_view line) {
    // With exceptions switched off, malformed text yields a discarded value instead of a throw.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto callMember = j.find("call");
    if (callMember == j.end() || !callMember->is_string()) return std::nullopt;
    const std::string& name = callMember->get_ref<const std::string&>();
    for (const auto& [call, callName] : callNames) {
        if (name != callName) continue;
        Request request{call, false};
        if (call == Call::unmount) {
            auto force = j.find("force");
            // An unmount must state force as a boolean: {"call":"unmount"} alone is refused rather
            // than taken as false. For the other calls the member isn't looked at.
            if (force == j.end() || !force->is_boolean()) return std::nullopt;
            request.force = force->get<bool>();
        }
        return request;
    }
    return std::nullopt;
}

Answer call(const std::string& path, const Request& request, std::chrono::milliseconds timeout) {
    // Set before connecting, so time spent on connecting and sending shortens the wait for the
    // answer.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which the copy below includes; hence >= and not
    // >.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return failed(std::strerror(ENAMETOOLONG));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Socket s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return failed(std::strerror(errno));
    if (connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return failed(std::strerror(errno));

    std::string line = encodeRequest(request);
    for (size_t sent = 0; sent < line.size();) {
        // send may take only part of the line, so the loop goes on from what was sent.
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
        // process.
        ssize_t n = send(s.fd(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A busy helper answers and hangs up before reading: its answer is
        // still there to read.
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
        if (n <= 0) return failed(std::strerror(errno));
        sent += static_cast<size_t>(n);
    }

    std::string answer;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew on each pass, so interruptions and small pieces of
        // answer don't extend the limit. Less than a whole millisecond rounds down to 0 and counts
        // as expired.
        if (left.count() <= 0) return failed(std::strerror(ETIMEDOUT));
        pollfd p{s.fd(), POLLIN, 0};
        // poll takes an int, so longer waits are cut to 1 << 30 ms, about 12 days. A wait that
        // ends with nothing ready returns to the deadline check above.
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return failed(std::strerror(errno));
        if (ready == 0) continue;
        char buffer[4096];
        ssize_t n = recv(s.fd(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(std::strerror(errno));
        if (n == 0) break;
        answer.append(buffer, static_cast<size_t>(n));
        if (answer.find('\n') != std::string::npos || answer.size() > maxAnswerBytes) break;
    }
    // If the stream ended without a newline, find gives npos and the whole text is parsed, so a
    // complete object is accepted without its line end. Anything after the first newline is
    // ignored.
    json j = json::parse(answer.substr(0, answer.find('\n')), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("reply") ||
        !(j["reply"].is_null() || j["reply"].is_string()))
        return failed(answer.empty() ? "the helper closed the connection without answering"
                                     : "the helper's answer isn't understood");
    Answer a;
    a.answered = true;
    // A null reply leaves reply empty while answered is true, which is how success differs from a
    // failed call.
    if (j["reply"].is_string()) a.reply = j["reply"].get<std::string>();
    return a;
}

}  // namespace hc::MountHelperProtocol
