// The Halcyra tray application.
//
// `halcyra --version` prints the version and exits. `--snapshot <folder>` and
// `--app-selftest` pick the other modes; otherwise the tray application runs,
// or, when one already runs for this user, hands it this launch's URLs or
// files and exits.

#include <cstdio>
#include <cstring>

#include "Shell/AppMain.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("halcyra %s\n", HC_VERSION);
            return 0;
        }
    }
    return hc::app::runApplication(argc, argv);
}
