// halcyra-mount-helper: the privileged helper that prepares /Volumes/Halcyra
// for the calling user and mounts and ejects their drive there. Started as
// root by systemd's halcyra-mount-helper.socket, or with --socket PATH.
//
// The other options point the helper at another system (tests): the volumes
// root, the mount table, a passwd-format user database, the runtime-folder
// root and the tools it runs.

#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "HelperServer.h"
#include "MountHelperProtocol.h"

namespace {

void usage() {
    std::fprintf(
        stderr,
        "usage: halcyra-mount-helper [--socket PATH] [--volumes-root DIR]\n"
        "         [--mount-table FILE] [--passwd FILE] [--runtime-root DIR]\n"
        "         [--setpriv PATH] [--halcyrafs PATH] [--fusermount PATH] [--umount PATH]\n");
}

}  // namespace

int main(int argc, char** argv) {
    hc::HelperConfig config;
    config.halcyrafs = HC_HALCYRAFS_PATH;
    std::string socketPath;
    const std::pair<std::string_view, std::string*> options[] = {
        {"--socket", &socketPath},
        {"--volumes-root", &config.volumesRoot},
        {"--mount-table", &config.mountTable},
        {"--passwd", &config.passwdFile},
        {"--runtime-root", &config.runtimeRoot},
        {"--setpriv", &config.setpriv},
        {"--halcyrafs", &config.halcyrafs},
        {"--fusermount", &config.fusermount},
        {"--umount", &config.umount},
    };
    for (int i = 1; i < argc; i += 2) {
        std::string* target = nullptr;
        for (const auto& [name, field] : options)
            if (name == argv[i]) target = field;
        if (target == nullptr || i + 1 >= argc) {
            usage();
            return 2;
        }
        *target = argv[i + 1];
    }
    signal(SIGPIPE, SIG_IGN);

    int listener = -1;
    if (socketPath.empty()) {
        listener = hc::HelperServer::socketFromSystemd();
        if (listener < 0) {
            std::fprintf(stderr,
                         "halcyra-mount-helper: no socket from systemd; use --socket PATH\n");
            return 2;
        }
    } else {
        listener = hc::HelperServer::listenAt(socketPath);
        if (listener < 0) {
            std::fprintf(stderr, "halcyra-mount-helper: can't listen on %s: %s\n",
                         socketPath.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::string version(hc::MountHelperProtocol::version);
    hc::helperLog(LOG_NOTICE, "mount helper " + version + " listening");
    std::printf("mount helper %s listening\n", version.c_str());
    std::fflush(stdout);
    hc::HelperServer(std::move(config)).serve(listener);
}
