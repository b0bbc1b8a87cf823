// Run by the daemon tests as another user inside that user's own keyring
// session: stores the signed-in session given in the environment into the
// data folder (and the user's Secret Service), then becomes halcyrafs.
//
//   fsmodule_serve_as_user <halcyrafs> <data folder> <mount point>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Session/SessionStore.h"
#include "Storage/HCPaths.h"
#include "common/DevSession.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <halcyrafs> <data folder> <mount point>\n", argv[0]);
        return 64;
    }
    setenv("HC_HOME", argv[2], 1);
    try {
        hc::StoredSession session = hctest::childSession();
        session.email = "user@example.invalid";
        session.deviceId = "device";
        session.deviceName = "Test device";
        hc::SessionStore::save(session);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "storing the session failed: %s\n", e.what());
        return 70;
    }
    execl(argv[1], argv[1], argv[2], argv[3], "-f", static_cast<char*>(nullptr));
    std::perror("exec halcyrafs");
    return 71;
}
