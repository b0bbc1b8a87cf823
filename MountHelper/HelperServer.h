#pragma once

// The mount helper's socket server: one thread per connection (at most
// maxConnections at a time; more are closed at once), one request per
// connection, read within a time limit. The caller is the uid the kernel
// reports for the connection; root and uids without a user-database entry
// are refused.

#include <string>

#include "HelperService.h"

namespace hc {

class HelperServer {
  public:
    static constexpr int maxConnections = 32;
    static constexpr int requestTimeoutMs = 10000;
    static constexpr const char* refusedText = "Halcyra's helper doesn't act for this user.";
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
    void handle(int connection) const;

    HelperConfig config_;
};

}  // namespace hc
