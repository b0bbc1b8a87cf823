#include "Storage/HCPaths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Platform/FileSystem.h"
#include "Platform/OwnFolder.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

std::mutex overrideMutex;
std::optional<fs::path> sharedOverride;

// Closes a data folder that existed before with looser bits to everybody but
// its owner, when it is the user's own (Platform/OwnFolder.h); any other is
// left as it is, for the refusal to name.
fs::path ownerOnly(const fs::path& folder) {
    const OwnFolderCheck own = checkOwnFolder(folder);
    if (!own.problem) closeOwnFolder(own.real);
    return folder;
}

std::string refusalOf(const fs::path& named, const std::string& problem) {
    return "Halcyra won't use " + named.string() + " as its data folder: " + problem + ".";
}

// check of `folder`, its refusal naming the folder as the user named it.
HCPaths::DataFolderCheck checked(const fs::path& folder, const fs::path& named) {
    OwnFolderCheck own = checkOwnFolder(folder);
    if (!own.problem) return {std::move(own.real), std::nullopt};
    return {std::move(own.real), refusalOf(named, *own.problem)};
}

}  // namespace

fs::path HCPaths::shared() {
    return ownerOnly(ensure(configured()));
}

fs::path HCPaths::configured() {
    {
        std::lock_guard lock(overrideMutex);
        if (sharedOverride) return *sharedOverride;
    }
    const char* env = std::getenv("HC_HOME");
    if (env != nullptr && *env != '\0') return fs::path(env);
    return realHome() / dataFolderBelowHome;
}

HCPaths::DataFolderCheck HCPaths::check(const fs::path& folder) {
    return checked(folder, folder);
}

HCPaths::DataFolderCheck HCPaths::claim(const fs::path& folder) {
    DataFolderCheck first = check(folder);
    if (first.refusal) return first;
    ensure(first.folder);
    // Now that it exists, by whoever made it.
    DataFolderCheck made = checked(first.folder, folder);
    if (made.refusal) return made;
    if (auto problem = closeOwnFolder(made.folder)) made.refusal = refusalOf(folder, *problem);
    return made;
}

fs::path HCPaths::database() {
    return shared() / "drive.sqlite";
}
fs::path HCPaths::sessionFile() {
    return shared() / "session.json";
}
fs::path HCPaths::settingsFile() {
    return shared() / "settings.json";
}
fs::path HCPaths::pendingKeysFile() {
    return shared() / "pending-keys.json";
}

fs::path HCPaths::realHome() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
            return fs::path(found->pw_dir);
        break;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
    return fs::path("/");
}

fs::path HCPaths::ensure(const fs::path& folder) {
    if (folder.empty()) return folder;
    // Walk up to the first existing ancestor, then create downwards so that
    // every folder made here gets 0700 whatever the umask.
    std::vector<fs::path> missing;
    fs::path p = folder.lexically_normal();
    if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();
    FileSystem& files = fileSystem();
    try {
        while (!p.empty() && !files.stat(p, /*followLinks=*/false)) {
            missing.push_back(p);
            fs::path parent = p.parent_path();
            if (parent == p) break;
            p = parent;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (files.makeFolder(*it, 0700)) {
                files.chmod(*it, 0700);
                // The new name is durable before anything is written inside.
                files.syncFolder(it->parent_path());
            }
        }
    } catch (const FileError&) {
        // Left to the first use of the folder, which reports it with its own path.
    }
    return folder;
}

void HCPaths::setSharedOverride(std::optional<fs::path> folder) {
    std::lock_guard lock(overrideMutex);
    sharedOverride = std::move(folder);
}

fs::path StreamingPaths::ensure(const fs::path& folder) {
    return HCPaths::ensure(folder);
}

fs::path StreamingPaths::staging(const fs::path& dataDir) {
    return ensure(ensure(dataDir / "fs") / "staging");
}

fs::path StreamingPaths::outbox(const fs::path& dataDir) {
    return ensure(ensure(dataDir / "fs") / "outbox");
}

fs::path StreamingPaths::cache(const fs::path& dataDir) {
    return ensure(ensure(dataDir / "fs") / "cache");
}

}  // namespace hc
