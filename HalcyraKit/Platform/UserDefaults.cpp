#include "Platform/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Support/Error.h"

namespace hc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Relative values are ignored, as the base-directory convention asks.
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return fs::path(home) / ".config";
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] != '\0')
        return fs::path(pw->pw_dir) / ".config";
    return fs::temp_directory_path() / ".config";
}

// The file's object, or an empty object when it is missing or not an object.
json readObject(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    json j = json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
    return j.is_object() ? j : json::object();
}

// Creates each missing folder of `dir` owner-only.
void makeFolders(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

[[noreturn]] void writeFailed(const fs::path& file, int err) {
    throw Error("Couldn't save the settings file " + file.string() + ": " + std::strerror(err));
}

void writeAtomically(const fs::path& file, const std::string& bytes) {
    std::string tmp = file.string() + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) writeFailed(file, errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            writeFailed(file, err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        writeFailed(file, err);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        writeFailed(file, err);
    }
}

}  // namespace

fs::path UserDefaults::file() {
    return configHome() / "Halcyra" / "defaults.json";
}

std::optional<std::string> UserDefaults::string(std::string_view key) {
    json j = readObject(file());
    auto it = j.find(std::string(key));
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void UserDefaults::set(std::string_view key, const std::optional<std::string>& value) {
    static std::mutex inProcess;
    std::lock_guard guard(inProcess);

    fs::path path = file();
    makeFolders(path.parent_path());
    // Read, change and replace under a lock on the folder, so two processes
    // setting different keys don't lose each other's change.
    int dirfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) writeFailed(path, errno);
    while (::flock(dirfd, LOCK_EX) != 0 && errno == EINTR) {
    }
    try {
        json j = readObject(path);
        if (value) {
            j[std::string(key)] = *value;
        } else {
            j.erase(std::string(key));
        }
        writeAtomically(path, j.dump(2) + "\n");
    } catch (...) {
        ::close(dirfd);
        throw;
    }
    ::close(dirfd);
}

}  // namespace hc
