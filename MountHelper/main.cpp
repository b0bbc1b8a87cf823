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
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        std::string value = argv[++i];
        if (option == "--socket")
            socketPath = value;
        else if (option == "--volumes-root")
            config.volumesRoot = value;
        else if (option == "--mount-table")
            config.mountTable = value;
        else if (option == "--passwd")
            config.passwdFile = value;
        else if (option == "--runtime-root")
            config.runtimeRoot = value;
        else if (option == "--setpriv")
            config.setpriv = value;
        else if (option == "--halcyrafs")
            config.halcyrafs = value;
        else if (option == "--fusermount")
            config.fusermount = value;
        else if (option == "--umount")
            config.umount = value;
        else {
            usage();
            return 2;
        }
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
