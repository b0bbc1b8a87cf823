/*
 * Spawns the daemon with its standard output and error sent to an in-memory file, then polls until
 * one of three things ends the wait: the child exits, the mount table shows the user's volume, or
 * the deadline passes. The child is reaped in the loop if it exits there and by a detached thread
 * otherwise, so it doesn't linger as a zombie. The output's text is read only after an exit
 * without a mount.
 */
#include "Drive/DaemonStart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace hc::app {

namespace {

// What the daemon wrote to `fd` (an anonymous file), trimmed of white space.
std::string outputOf(int fd) {
    std::string text;
    char buffer[4096];
    // Reads with an offset of its own: the child's descriptors share this file's position, so
    // read() would start where the daemon last wrote. The size check comes before the append, so
    // the text reaches 65536 + 4096 = 69632 bytes at most.
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > 65536) break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    const char* blank = " \t\r\n";
    size_t first = text.find_first_not_of(blank);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    // The shell's convention: a daemon killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return raw;
}

}  // namespace

MountHelperInfo::RunResult DaemonStart::run() const {
    auto mounted = [this] {
        return MountHelperInfo::ownMount(dataFolder, uid, mountTable).has_value();
    };
    int out = memfd_create("halcyrafs-output", MFD_CLOEXEC);
    if (out < 0) return {-1, std::strerror(errno)};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves 1 and 2 without close-on-exec, so the daemon keeps those two while `out` itself
    // closes at exec.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: the daemon stays when the application quits, and
    // a terminal's signals don't reach it.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Blocked and ignored signals are inherited across a spawn; without this reset the daemon
    // could miss the SIGTERM sent at the deadline.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    std::vector<std::string> words{program, dataFolder, mountPoint};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        close(out);
        return {-1, std::strerror(error)};
    }

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout));
    for (;;) {
        int raw = 0;
        pid_t gone = waitpid(pid, &raw, WNOHANG);
        if (gone == pid) {
            // A daemon that forks into the background exits 0 once mounted.
            MountHelperInfo::RunResult result{statusOf(raw), {}};
            if (!mounted()) result.output = outputOf(out);
            close(out);
            return result;
        }
        if (mounted()) {
            close(out);
            // It serves the volume from now on; reap it whenever it ends.
            std::thread([pid] {
                int ignored = 0;
                while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return {0, {}};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The new session made the child leader of a process group numbered like its pid, so
            // -pid also reaches processes it started in that group.
            kill(-pid, SIGTERM);
            kill(pid, SIGTERM);
            std::thread([pid] {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                int raw = 0;
                // Only a child still running (0) gets SIGKILL: once reaped, its pid may belong to
                // another process.
                if (waitpid(pid, &raw, WNOHANG) == 0) {
                    kill(-pid, SIGKILL);
                    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
                    }
                }
            }).detach();
            close(out);
            return {-2, "halcyrafs didn't mount in " +
                            std::to_string(static_cast<long long>(timeout)) + " seconds"};
        }
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace hc::app
