#pragma once

// The mount helper's socket server: one thread per connection, one request
// per connection, read within a time limit. The caller is the uid the kernel
// reports for the connection; root and uids without a user-database entry
// are refused.
//
// Connections are counted per uid: one uid holds at most maxPerUid of them
// (idle ones and ones whose tools run alike), so no user can take the slots
// another needs; a connection beyond that, or beyond maxConnections in all,
// is answered busyText and closed at once.

#include <map>
#include <mutex>
#include <string>

#include "HelperService.h"

namespace hc {

class HelperServer {
  public:
    static constexpr int maxConnections = 64;
    static constexpr int maxPerUid = 4;
    static constexpr int requestTimeoutMs = 1000;
    static constexpr const char* refusedText = "Halcyra's helper doesn't act for this user.";
    static constexpr const char* busyText =
        "Halcyra's helper is busy with this user's other requests. Try again in a moment.";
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
    // Takes a slot for `uid`; false when it has none left.
    bool admit(uint32_t uid);
    void release(uint32_t uid);
    void handle(int connection, uint32_t uid);

    HelperConfig config_;
    MountPointLease lease_;
    std::mutex slotsMutex_;
    std::map<uint32_t, int> perUid_;
    int total_ = 0;
};

}  // namespace hc
