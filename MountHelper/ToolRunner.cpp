// MountHelperInfo::run: one tool run with a time limit (see MountHelperInfo.h).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "MountHelperInfo.h"

namespace hc {

namespace {

using Clock = std::chrono::steady_clock;

// How often a running tool is looked at; also the longest extra delay after
// it exits.
constexpr auto pollStep = std::chrono::milliseconds(50);
// How long a tool stopped at its limit has to go after SIGTERM before SIGKILL.
constexpr auto termGrace = std::chrono::seconds(5);

// Longer limits are cut to this (about a year), which keeps the deadline
// arithmetic in range.
constexpr double maxLimit = 3.0e7;

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string validUTF8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t length = 0;
        uint32_t lowest = 0;
        if (c < 0x80) {
            length = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            lowest = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            lowest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            lowest = 0x10000;
        }
        bool ok = length > 0 && i + length <= n;
        uint32_t code = length == 1 ? c : (c & (0xFF >> (length + 1)));
        for (size_t k = 1; ok && k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        if (ok && length > 1 &&
            (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
            ok = false;
        if (ok) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

std::string trimmed(const std::string& text) {
    constexpr const char* space = " \t\n\r\v\f";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Reads what the pipe holds now; false once it reached its end.
bool drain(int fd, std::string& into) {
    char buffer[16384];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

int32_t exitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return waitStatus;
}

// Ends a tool that overran its limit without making the caller wait: SIGTERM
// to its process group now, SIGKILL after a grace period, reaped on a thread
// of its own so no zombie is left behind.
void stopInBackground(pid_t pid) {
    kill(-pid, SIGTERM);
    std::thread([pid] {
        auto giveUp = Clock::now() + termGrace;
        while (Clock::now() < giveUp) {
            pid_t done = waitpid(pid, nullptr, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) return;
            std::this_thread::sleep_for(pollStep);
        }
        kill(-pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

std::vector<std::string> MountHelperInfo::fixedEnvironment() {
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
}

MountHelperInfo::RunResult MountHelperInfo::run(const std::string& tool,
                                                const std::vector<std::string>& args,
                                                double timeout,
                                                const std::vector<std::string>& environment) {
    std::vector<std::string> argvStrings;
    argvStrings.push_back(tool);
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environment;
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {-1, std::strerror(errno)};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // Nothing the helper holds (sockets of other callers, descriptors it
    // inherited without close-on-exec) reaches the tool.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return {-1, std::strerror(rc)};
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);

    auto limit = std::chrono::duration<double>(
        std::isfinite(timeout) && timeout > 0 ? std::min(timeout, maxLimit) : 0);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
    std::string output;
    bool pipeOpen = true;
    for (;;) {
        int waitStatus = 0;
        pid_t done = waitpid(pid, &waitStatus, WNOHANG);
        if (done == pid) {
            // Whatever it wrote before exiting is in the pipe; a daemon it left
            // behind may hold the pipe open, so read only what is there now.
            if (pipeOpen) drain(fds[0], output);
            close(fds[0]);
            return {exitStatus(waitStatus), trimmed(validUTF8(output))};
        }
        if (done < 0 && errno != EINTR) {
            close(fds[0]);
            return {-1, std::strerror(errno)};
        }
        auto now = Clock::now();
        if (now >= deadline) break;
        auto wait = std::min<Clock::duration>(pollStep, deadline - now);
        int waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        if (pipeOpen) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, waitMs) > 0) pipeOpen = drain(fds[0], output);
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
    close(fds[0]);
    stopInBackground(pid);
    return {-2, tool + " didn't finish in " +
                    std::to_string(static_cast<long long>(limit.count())) + " seconds"};
}

}  // namespace hc
