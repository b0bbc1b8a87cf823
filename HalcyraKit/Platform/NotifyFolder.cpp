#include "Platform/NotifyFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "Platform/OwnFolder.h"

namespace hc::notify_detail {

namespace fs = std::filesystem;

namespace {

struct Choice {
    fs::path parent;
    std::string leaf;
};

// A base folder usable for private files: absolute, a real folder, owned by
// the effective user and closed to everybody else.
bool isUsableBase(const char* path) {
    if (path == nullptr || path[0] != '/') return false;
    struct stat st {};
    if (lstat(path, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

Choice choose() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (isUsableBase(runtime)) return {runtime, "halcyra-notify"};
    const std::string perUser = "/run/user/" + std::to_string(geteuid());
    if (isUsableBase(perUser.c_str())) return {perUser, "halcyra-notify"};
    return {"/tmp", "halcyra-notify-" + std::to_string(geteuid())};
}

}  // namespace

std::optional<fs::path> privateFolder(const fs::path& parent, const std::string& leaf) {
    int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return std::nullopt;
    if (::mkdirat(parentFd, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        ::close(parentFd);
        return std::nullopt;
    }
    // A symbolic link planted in place of the folder is refused, wherever it
    // leads.
    struct stat st {};
    const bool link = ::fstatat(parentFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                      S_ISLNK(st.st_mode);
    ::close(parentFd);
    if (link) return std::nullopt;
    const OwnFolderCheck own = checkOwnFolder(parent / leaf);
    if (own.problem || closeOwnFolder(own.real)) return std::nullopt;
    return own.real;
}

std::optional<fs::path> notifyFolder() {
    // Never destroyed: a thread may still post while static objects are torn
    // down at exit.
    static const Choice* const choice = new Choice(choose());
    return privateFolder(choice->parent, choice->leaf);
}

std::string fileNameFor(std::string_view name) {
    static const char hex[] = "0123456789ABCDEF";
    if (name.empty()) return "%";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || (c == '.' && i > 0);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.size() > 200) {
        // FNV-1a: the same in every process, unlike std::hash.
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : name) {
            h ^= c;
            h *= 1099511628211ull;
        }
        std::string digest;
        for (int shift = 60; shift >= 0; shift -= 4) digest += hex[(h >> shift) & 15];
        out = out.substr(0, 150) + "~" + digest;
    }
    return out;
}

}  // namespace hc::notify_detail
