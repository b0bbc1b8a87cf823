// Usage:
//   hc_notify_helper post NAME...      posts each name and exits 0
//   hc_notify_helper observe NAME N    prints "ready", then "got NAME" for each
//                                      delivery; exits 0 after N deliveries,
//                                      2 when none comes for 10 seconds
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Platform/HCNotify.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "post") {
        for (int i = 2; i < argc; ++i) hc::HCNotify::post(argv[i]);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "observe") {
        const std::string name = argv[2];
        const int wanted = std::atoi(argv[3]);
        std::mutex mutex;
        std::condition_variable changed;
        int got = 0;
        hc::ScopedObserver observer(name, [&] {
            std::printf("got %s\n", name.c_str());
            std::fflush(stdout);
            std::lock_guard lock(mutex);
            ++got;
            changed.notify_all();
        });
        std::printf("ready\n");
        std::fflush(stdout);
        int status = 0;
        {
            std::unique_lock lock(mutex);
            while (got < wanted) {
                int before = got;
                if (!changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return got != before; })) {
                    status = 2;
                    break;
                }
            }
        }
        observer.reset();  // no handler may run once the locals are gone
        return status;
    }
    std::fprintf(stderr, "usage: hc_notify_helper post NAME... | observe NAME COUNT\n");
    return 64;
}
