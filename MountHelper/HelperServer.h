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

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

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

    explicit HelperServer(HelperConfig config) : config_(std::move(config)) {}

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
};

}  // namespace hc
