// Run by tests as another user inside that user's own keyring session:
// stores the signed-in session given in the environment (HC_CHILD_*) into
// the data folder and the user's Secret Service; given a daemon and a mount
// point, then becomes that daemon in the foreground.
//
//   fsmodule_session_tool <data folder> [<halcyrafs> <mount point>]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Session/SessionStore.h"
#include "common/DevSession.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s <data folder> [<halcyrafs> <mount point>]\n", argv[0]);
        return 64;
    }
    setenv("HC_HOME", argv[1], 1);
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
    if (argc == 2) return 0;
    execl(argv[2], argv[2], argv[1], argv[3], "-f", static_cast<char*>(nullptr));
    std::perror("exec halcyrafs");
    return 71;
}
