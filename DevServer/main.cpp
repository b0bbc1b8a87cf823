// halcyra-devserver: the development service that stands in for the real
// service on loopback. It prints one line with its base URL once it accepts
// connections and stops cleanly on SIGTERM or SIGINT.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "GuardedServer.h"
#include "Options.h"
#include "Pieces.h"
#include "Routes.h"
#include "Service.h"
#include "TestControl.h"

int main(int argc, char** argv) {
    // The starter, read before anything else: the later it is read, the
    // likelier a starter that exits soon is gone already and the process
    // reparented, and then its end would never be noticed.
    const pid_t starter = getppid();
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(hcdev::kUsage, stdout);
            return 0;
        }
    }
    std::string error;
    auto options = hcdev::parseOptions(args, error);
    if (!options) {
        std::fprintf(stderr, "halcyra-devserver: %s\n%s", error.c_str(), hcdev::kUsage);
        return 2;
    }

    // Signals are taken by one thread with sigwait; every other thread has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    if (options->exitWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != starter) return 0;  // the starter is already gone
    }

    hcdev::ClientLimits limits;
    limits.clientTimeout = std::chrono::milliseconds(options->clientTimeoutMs);
    hcdev::GuardedServer server(limits);
    server.set_payload_max_length(hcdev::kMaxRequestBody);
    server.set_read_timeout(60, 0);
    server.set_write_timeout(60, 0);
    server.set_keep_alive_max_count(1000);
    // Small answers on a kept-alive connection must not wait for delayed ACKs.
    server.set_tcp_nodelay(true);

    int port = options->port;
    if (port == 0) {
        port = server.bind_to_any_port(options->host);
    } else if (!server.bind_to_port(options->host, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "halcyra-devserver: cannot listen on %s:%d\n", options->host.c_str(),
                     options->port);
        return 1;
    }
    server.widenBacklog(512);
    bool ipv6 = options->host.find(':') != std::string::npos;
    std::string baseURL = "http://" + (ipv6 ? "[" + options->host + "]" : options->host) + ":" +
                          std::to_string(port) + "/";

    std::unique_ptr<hcdev::DevService> service;
    try {
        service = std::make_unique<hcdev::DevService>(*options, baseURL);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "halcyra-devserver: cannot open %s: %s\n", options->dataDir.c_str(),
                     e.what());
        return 1;
    }
    std::unique_ptr<hcdev::TestControl> testControl;
    if (options->testMode) {
        testControl = std::make_unique<hcdev::TestControl>();
        std::fprintf(stderr, "halcyra-devserver: test mode: /test/ controls are on\n");
    }
    hcdev::installRoutes(server, *service, testControl.get());

    std::atomic<bool> listening{true};
    std::atomic<bool> stopRequested{false};
    std::thread signalThread([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        stopRequested = true;
        // Held requests go on, so that their workers end with the service.
        if (testControl) testControl->clearFaults();
        // stop() only takes effect once listening has begun; repeat until it ends.
        while (listening) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    if (options->host != "127.0.0.1" && options->host != "::1" && options->host != "localhost") {
        std::fprintf(stderr, "halcyra-devserver: warning: listening beyond loopback on %s\n",
                     options->host.c_str());
    }
    std::printf("%s\n", baseURL.c_str());
    std::fflush(stdout);

    server.listen_after_bind();
    listening = false;
    if (!stopRequested) pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    std::fprintf(stderr, "halcyra-devserver: stopped\n");
    return 0;
}
