// halcyra-dev-signin: signs a data folder in to a development service, for
// development machines and the run command only.
//
//   halcyra-dev-signin [--keep-recovery-key SERVICE_DATA] [--upload-speed fast|gentle]
//                      <server URL> <e-mail> <data folder>
//
// It takes the application's own road: the e-mailed code (the development
// service hands it back as devCode, so nobody has to read a log), then the
// account's keys. The first device of an account creates them and prints the
// recovery key; a later sign-in (another data folder) unlocks with the
// recovery key kept by --keep-recovery-key. The token and the master key go
// to the Secret Service for this data folder, as the application stores them.
//
// --keep-recovery-key keeps the development account's recovery key in the
// Secret Service too, under the development service's data folder (where the
// account lives) and the e-mail address, so that a later run can unlock
// without anyone typing it. Never in a plain file.
//
// --upload-speed sets the folder's upload speed setting (the default is the
// gentle rate), for benchmarks that measure how long an upload takes.
//
// A data folder that is already signed in to the same server and account,
// unlocked, and whose token the service still accepts is left as it is. A
// data folder that isn't the user's own (one that another user owns or could
// swap, Storage/HCPaths.h) is refused before anything is read or sent.
//
//   halcyra-dev-signin --check-data-folder <data folder>
//
// only checks the folder by the same rule, changing nothing (a missing one
// passes when it would be made in folders of the user's own), and prints the
// folder it really is, every link and ".." resolved: the run command asks
// before it starts anything, and works in that folder from then on.
//
// Exit statuses: 0 signed in (or the folder passed the check), 64 bad
// arguments, 69 the service refused or gave no development code, 70 anything
// else failed, 73 the data folder isn't the user's own, 77 the account has
// keys and no usable recovery key was given.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "API/APIClient.h"
#include "API/APIError.h"
#include "Crypto/HCCrypto.h"
#include "Engine/AccountSetup.h"
#include "Platform/CredentialStore.h"
#include "Session/SessionStore.h"
#include "Session/SettingsStore.h"
#include "Storage/HCPaths.h"
#include "Support/Clock.h"

namespace fs = std::filesystem;

namespace {

constexpr int exitUsage = 64, exitService = 69, exitFailed = 70, exitNotOwnFolder = 73,
              exitNoKey = 77;

struct Arguments {
    std::string server;
    std::string email;
    fs::path dataFolder;
    std::optional<fs::path> keyPlace;
    std::optional<hc::DriveSettings::UploadSpeed> uploadSpeed;
};

// The keyring item of a development account's kept recovery key, stored
// under the development service's data folder.
std::string keptKeyKind(const std::string& email) {
    return "developmentRecoveryKey " + email;
}

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments a;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep-recovery-key" && i + 1 < argc) {
            a.keyPlace = fs::absolute(argv[++i]);
        } else if (arg == "--upload-speed" && i + 1 < argc) {
            const std::string speed = argv[++i];
            if (speed != "fast" && speed != "gentle") return std::nullopt;
            a.uploadSpeed = speed == "fast" ? hc::DriveSettings::UploadSpeed::fast
                                            : hc::DriveSettings::UploadSpeed::gentle;
        } else if (arg.starts_with("-")) {
            return std::nullopt;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3 || positional[1].empty() || positional[2].empty()) {
        return std::nullopt;
    }
    a.server = positional[0];
    a.email = positional[1];
    a.dataFolder = fs::absolute(positional[2]);
    return a;
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "Linux";
    return name;
}

// True when the stored session belongs to this server and address, is
// unlocked, and the service still takes its token.
bool alreadySignedIn(const Arguments& args) {
    std::optional<hc::StoredSession> stored = hc::SessionStore::loadChecked();
    if (!stored || stored->serverURL != args.server || stored->email != args.email ||
        !stored->isUnlocked()) {
        return false;
    }
    try {
        hc::APIClient(args.server, stored->token).me();
        return true;
    } catch (const hc::APIError& e) {
        if (e.isAuth()) return false;  // signed out or revoked: sign in again
        throw;
    }
}

hc::StoredSession signIn(const Arguments& args) {
    hc::APIClient api(args.server);
    hc::APIClient::AuthStart start = api.authStart(args.email);
    if (!start.devCode) {
        throw hc::APIError(0, "no_dev_code",
                           "The service handed out no sign-in code: is it a development service "
                           "(--dev)?");
    }
    const std::string device = hostName() + " (development)";
    hc::APIClient::AuthResult result =
        api.authVerify(start.challengeId, *start.devCode, device, "Linux");
    return hc::StoredSession{args.server,          result.token,      result.account.id,
                             result.account.email, result.device.id,  result.device.name,
                             std::nullopt,         hc::Clock::nowMs()};
}

void applySettings(const Arguments& args) {
    if (!args.uploadSpeed) return;
    hc::SettingsStore::update([&](hc::DriveSettings& s) { s.uploadSpeed = *args.uploadSpeed; });
}

int run(const Arguments& args) {
    applySettings(args);
    if (alreadySignedIn(args)) {
        std::printf("%s is already signed in to %s in %s\n", args.email.c_str(),
                    args.server.c_str(), args.dataFolder.c_str());
        return 0;
    }
    hc::StoredSession session = signIn(args);
    hc::SessionStore::save(session);
    const hc::APIClient api(args.server, session.token);

    if (!api.keys()) {
        hc::AccountSetup::NewKeys made = hc::AccountSetup::createKeys(session, api);
        hc::SessionStore::save(made.session);
        std::printf("Created the keys of %s. Development recovery key: %s\n", args.email.c_str(),
                    made.recoveryKey.c_str());
        if (args.keyPlace) {
            hc::CredentialStore::shared()->set(keptKeyKind(args.email), *args.keyPlace,
                                               made.recoveryKey);
            std::printf("Development recovery key kept in the keyring\n");
        }
    } else {
        std::optional<std::string> key;
        if (args.keyPlace)
            key = hc::CredentialStore::shared()->get(keptKeyKind(args.email), *args.keyPlace);
        if (!key) {
            std::fprintf(stderr,
                         "%s already has keys and the keyring keeps no recovery key of it\n",
                         args.email.c_str());
            return exitNoKey;
        }
        try {
            hc::SessionStore::save(hc::AccountSetup::unlock(session, *key, api));
        } catch (const hc::HCCrypto::CryptoError& e) {
            std::fprintf(stderr, "The kept recovery key doesn't open %s's keys: %s\n",
                         args.email.c_str(), e.what());
            return exitNoKey;
        }
        std::printf("Unlocked the keys of %s\n", args.email.c_str());
    }
    std::printf("%s is signed in to %s in %s\n", args.email.c_str(), args.server.c_str(),
                args.dataFolder.c_str());
    return 0;
}

}  // namespace

// The folder `folder` really is, claimed (HCPaths::claim) or only checked;
// nullopt, with the reason on standard error, when it isn't this user's own.
std::optional<fs::path> usableDataFolder(const fs::path& folder, bool claim) {
    const hc::HCPaths::DataFolderCheck data =
        claim ? hc::HCPaths::claim(folder) : hc::HCPaths::check(folder);
    if (data.refusal) {
        std::fprintf(stderr, "%s\n", data.refusal->c_str());
        return std::nullopt;
    }
    return data.folder;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--check-data-folder") {
        const std::optional<fs::path> folder = usableDataFolder(argv[2], false);
        if (!folder) return exitNotOwnFolder;
        std::printf("%s\n", folder->c_str());
        return 0;
    }
    std::optional<Arguments> args = parse(argc, argv);
    if (!args) {
        std::fprintf(stderr,
                     "usage: %s [--keep-recovery-key SERVICE_DATA] [--upload-speed fast|gentle] "
                     "<server URL> <e-mail> <data folder>\n"
                     "       %s --check-data-folder <data folder>\n",
                     argv[0], argv[0]);
        return exitUsage;
    }
    // Every store of the library finds the data folder through HC_HOME; set
    // it, to the folder really meant, before any thread starts.
    const std::optional<fs::path> folder = usableDataFolder(args->dataFolder, true);
    if (!folder) return exitNotOwnFolder;
    args->dataFolder = *folder;
    setenv("HC_HOME", args->dataFolder.c_str(), 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(*args);
    } catch (const hc::APIError& e) {
        std::fprintf(stderr, "The service refused: %s (%s)\n", e.what(), e.code.c_str());
        return exitService;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Signing in failed: %s\n", e.what());
        return exitFailed;
    }
}
