#pragma once

// The HTTP server of the development service, kept answering while some
// clients are slow or hostile:
//  - a request head must arrive whole within `clientTimeout`;
//  - a body may take that long plus one second per `minBodyRate` bytes
//    received, counting only the time spent waiting for the client;
//  - connections are served by a pool that grows up to `maxThreads` threads,
//    so slow clients can't take every thread;
//  - connections wait in a long queue to be accepted instead of being
//    refused and tried again;
//  - a connection whose answer says "Connection: close" is closed after it.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hcdev {

struct ClientLimits {
    std::chrono::milliseconds clientTimeout{10000};
    int64_t minBodyRate = 64 * 1024;  // bytes per second
    std::size_t maxThreads = 512;
};

class GuardedServer : public httplib::Server {
  public:
    explicit GuardedServer(ClientLimits limits);

    // Lets `connections` wait to be accepted; call after binding.
    void widenBacklog(int connections);

  private:
    bool process_and_close_socket(socket_t sock) override;

    ClientLimits limits_;
};

}  // namespace hcdev
