/*
 * Answers one request per Unix socket connection for the local user at the other end. The accept
 * loop takes the uid from the kernel, turns away uids without a known user or a free slot with a
 * fixed text, and starts a detached thread for each admitted connection. That thread reads one
 * line, decodes it, runs one service call and sends the encoded answer. Slots are taken in the
 * accept loop and given back by those threads, hence their mutex; the refusal log is used from the
 * accept loop alone and takes no lock.
 */
#include "HelperServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "MountHelperProtocol.h"

namespace hc {

namespace {

// The request line (without its newline), or none when it is too long or
// doesn't arrive in time. A client that closes its side after writing (or
// without writing) ends the request there.
std::optional<std::string> readRequest(int fd) {
    // One deadline covers the whole request: each poll gets just the time left, so a client that
    // sends a byte at a time can't stretch it.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(HelperServer::requestTimeoutMs);
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char buffer[1024];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return line;
        line.append(buffer, static_cast<size_t>(n));
        auto newline = line.find('\n');
        if (newline != std::string::npos) {
            // One recv can bring the newline together with bytes beyond the limit, so the length
            // is checked here as well. Bytes after the newline are ignored.
            if (newline > MountHelperProtocol::maxRequestBytes) return std::nullopt;
            return line.substr(0, newline);
        }
        if (line.size() > MountHelperProtocol::maxRequestBytes) return std::nullopt;
    }
}

// Repeats because send may take just part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE; on an error the rest of the answer is dropped.
void sendAll(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

int HelperServer::socketFromSystemd() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr) return -1;
    // The variables can be inherited from a parent process; they count only when they name this
    // one.
    if (std::strtol(pid, nullptr, 10) != static_cast<long>(getpid())) return -1;
    if (std::strtol(fds, nullptr, 10) < 1) return -1;
    // Cleared so that child processes don't inherit them; a second call therefore answers -1.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    constexpr int first = 3;  // SD_LISTEN_FDS_START
    // Tools the helper starts must not inherit the listening socket.
    fcntl(first, F_SETFD, FD_CLOEXEC);
    return first;
}

int HelperServer::listenAt(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null. An empty one is refused too, since Linux reads
    // a leading null byte as an abstract name rather than a file.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st {};
    // A socket file left by an earlier run would make bind fail. Anything else at the path, a
    // symbolic link included, stays, and bind then reports the error.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(fd, 64) != 0) {
        // Saved because close may overwrite the errno the caller is to see.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void HelperServer::serve(int listener) {
    // Never blocks the accepting thread: an answer this short fits the socket's buffer.
    const auto answerAndClose = [](int connection, const char* text) {
        const std::string answer = MountHelperProtocol::encodeAnswer(std::string(text));
        send(connection, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(connection);
    };
    for (;;) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // Errors such as running out of descriptors come back at once while the connection
            // still waits, so without the pause this loop would spin.
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
            close(connection);
            continue;
        }
        // Root is refused without a lookup.
        auto user = peer.uid == 0 ? std::nullopt : lookUpUser(config_, peer.uid);
        if (!user) {
            for (const auto& line : refusals_.refused(peer.uid)) helperLog(LOG_WARNING, line);
            answerAndClose(connection, refusedText);
            continue;
        }
        switch (slots_.admit(peer.uid)) {
            case HelperSlots::Admission::admitted:
                break;
            case HelperSlots::Admission::userFull:
                answerAndClose(connection, busyText);
                continue;
            case HelperSlots::Admission::helperFull:
                answerAndClose(connection, fullText);
                continue;
        }
        // The thread uses this object, which must outlive it. The connection is closed before its
        // slot is released, so the slot limits also bound the open descriptors.
        std::thread([this, connection, user = std::move(*user)] {
            handle(connection, user);
            close(connection);
            slots_.release(user.uid);
        }).detach();
    }
}

// A uid that already has a connection must leave reservedForNewUids slots free. With a maximum of
// 10 and 2 reserved, say, it is refused once 8 are in use, while a uid with none is admitted up to
// the tenth.
HelperSlots::Admission HelperSlots::admit(uint32_t uid) {
    std::lock_guard lock(mutex_);
    const auto found = perUid_.find(uid);
    const int mine = found == perUid_.end() ? 0 : found->second;
    if (mine >= maxPerUid) return Admission::userFull;
    const int room = mine == 0 ? maxConnections : maxConnections - reservedForNewUids;
    if (total_ >= room) return Admission::helperFull;
    ++perUid_[uid];
    ++total_;
    return Admission::admitted;
}

void HelperSlots::release(uint32_t uid) {
    std::lock_guard lock(mutex_);
    --total_;
    // Call once per admitted connection. Erasing at zero keeps the map to uids with open
    // connections.
    if (--perUid_[uid] <= 0) perUid_.erase(uid);
}

std::string RefusalLog::line(uint32_t uid, long sinceLastLine) {
    std::string text = "refused uid " + std::to_string(uid);
    if (sinceLastLine > 0)
        text += " " + std::to_string(sinceLastLine) + (sinceLastLine == 1 ? " time" : " times") +
                " since its last line";
    return text;
}

// With an interval of 60, say, refusals of one uid at 0, 10, 20 and 70 give a plain line at 0, two
// counted silently, and at 70 a line saying "3 times", which includes the present one.
std::vector<std::string> RefusalLog::refused(uint32_t uid) {
    const auto now = clock_();
    std::vector<std::string> lines;
    // Once an interval, every other uid whose interval has passed is written
    // out when it counted refusals since its line, and forgotten otherwise.
    if (now - swept_ >= interval_) {
        swept_ = now;
        for (auto it = uids_.begin(); it != uids_.end();) {
            auto& [other, state] = *it;
            // The present uid is left to the code below, which adds this refusal to its count.
            if (other == uid || now - state.lineAt < interval_) {
                ++it;
            } else if (state.counted > 0) {
                lines.push_back(line(other, state.counted));
                state = {now, 0};
                ++it;
            } else {
                it = uids_.erase(it);
            }
        }
    }
    auto [it, fresh] = uids_.try_emplace(uid);
    if (fresh || now - it->second.lineAt >= interval_) {
        lines.push_back(line(uid, fresh ? 0 : it->second.counted + 1));
        it->second = {now, 0};
    } else {
        ++it->second.counted;
    }
    return lines;
}

void HelperServer::handle(int connection, const HelperUser& user) {
    auto line = readRequest(connection);
    if (!line) {
        helperLog(LOG_WARNING, "dropped a request from uid " + std::to_string(user.uid) +
                                   " that was too long or too slow");
        return;
    }
    auto request = MountHelperProtocol::decodeRequest(*line);
    if (!request) {
        sendAll(connection, MountHelperProtocol::encodeAnswer(std::string(notUnderstoodText)));
        return;
    }
    // The user comes from the connection's uid; the request chooses just the call and its force
    // flag.
    HelperService service(config_, user, lease_);
    std::optional<std::string> reply;
    switch (request->call) {
        using Call = MountHelperProtocol::Call;
        case Call::version:
            reply = service.version();
            break;
        case Call::prepareMountPoint:
            reply = service.prepareMountPoint();
            break;
        case Call::mount:
            reply = service.mount();
            break;
        case Call::unmount:
            reply = service.unmount(request->force);
            break;
    }
    sendAll(connection, MountHelperProtocol::encodeAnswer(reply));
}

}  // namespace hc
