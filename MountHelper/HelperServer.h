#pragma once

// The mount helper's socket server: one thread per connection, one request
// per connection, read within a time limit. The caller is the uid the kernel
// reports for the connection; root and uids without a user-database entry
// are refused as soon as they connect, before they take a slot: one user
// may hold many uids without an entry (the subordinate uids of user
// namespaces), and those must not crowd out anyone.
//
// Connections are counted per uid (HelperSlots): one uid holds at most
// maxPerUid of them (idle ones and ones whose tools run alike), so no user
// can take the slots another needs, and reservedForNewUids of the
// maxConnections slots are kept for uids that hold none yet. A connection
// beyond a uid's share is answered busyText, one beyond what the helper takes
// fullText, and closed at once.
//
// Refusals are logged through RefusalLog: one line per uid per interval,
// which counts the refusals it stands for, however often that uid
// reconnects.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HelperService.h"

namespace hc {

// The helper's connection slots.
class HelperSlots {
  public:
    static constexpr int maxConnections = 64;
    static constexpr int maxPerUid = 4;
    // Slots that only a uid holding none may take: however many uids fill
    // the rest, one more user still gets in.
    static constexpr int reservedForNewUids = 16;

    enum class Admission { admitted, userFull, helperFull };

    // Takes a slot for `uid` when it may have one.
    Admission admit(uint32_t uid);
    void release(uint32_t uid);

  private:
    std::mutex mutex_;
    std::map<uint32_t, int> perUid_;
    int total_ = 0;
};

// Which refusals of uids get a log line. A uid's first refusal is logged at
// once; the ones that follow within `interval` are only counted, and the
// next line of that uid (at its first refusal after the interval, or at the
// first refusal of any uid once its interval has passed) says how many it
// stands for. Lines of one uid are thus at least `interval` apart, and a uid
// that is refused no more is forgotten. Used by the accepting thread alone.
class RefusalLog {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    RefusalLog(std::chrono::seconds interval, Clock clock)
        : interval_(interval), clock_(std::move(clock)) {}

    // The lines to log now that `uid` was refused: none, or its own line,
    // and the lines of uids whose counted refusals are due.
    std::vector<std::string> refused(uint32_t uid);

  private:
    struct Uid {
        std::chrono::steady_clock::time_point lineAt;  // of its last line
        long counted = 0;                              // refusals since then
    };
    // The line of a refusal of `uid`; one that follows an earlier line of it
    // says how many refusals there were since (this one included).
    static std::string line(uint32_t uid, long sinceLastLine);

    std::chrono::seconds interval_;
    Clock clock_;
    std::map<uint32_t, Uid> uids_;
    std::chrono::steady_clock::time_point swept_{};
};

class HelperServer {
  public:
    static constexpr int requestTimeoutMs = 1000;
    static constexpr const char* refusedText = "Halcyra's helper doesn't act for this user.";
    static constexpr const char* busyText =
        "Halcyra's helper is busy with this user's other requests. Try again in a moment.";
    static constexpr const char* fullText =
        "Halcyra's helper is busy with other requests. Try again in a moment.";
    static constexpr const char* notUnderstoodText =
        "Halcyra's helper didn't understand the request.";

    explicit HelperServer(HelperConfig config)
        : config_(std::move(config)), refusals_(config_.refusalLogInterval, config_.clock) {}

    // The socket systemd passed (LISTEN_FDS), or -1 when there is none.
    static int socketFromSystemd();
    // A new listening socket at `path` (a stale one is replaced) that any
    // local user may connect to; -1 with errno on failure.
    static int listenAt(const std::string& path);

    // Serves connections on `listener` for good.
    [[noreturn]] void serve(int listener);

  private:
    void handle(int connection, const HelperUser& user);

    HelperConfig config_;
    MountPointLease lease_;
    HelperSlots slots_;
    RefusalLog refusals_;
};

}  // namespace hc
