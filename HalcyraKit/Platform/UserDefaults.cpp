#include "Platform/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Platform/FileSystem.h"
#include "Storage/HCPaths.h"
#include "Storage/JSONFile.h"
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
    auto value = JSONFile::readValue(file);
    return value && value->is_object() ? *value : json::object();
}

[[noreturn]] void writeFailed(const fs::path& file, const std::string& reason, ErrorKind kind) {
    throw Error("Couldn't save the preferences file " + file.string() + ": " + reason, kind);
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
    HCPaths::ensure(path.parent_path());  // owner-only when created
    // Read, change and replace under a lock on the folder, so two processes
    // setting different keys don't lose each other's change.
    UniqueFd folder;
    try {
        folder = fileSystem().open(path.parent_path(), O_RDONLY | O_DIRECTORY);
    } catch (const FileError& e) {
        writeFailed(path, std::strerror(e.code()), e.errorKind());
    }
    while (::flock(folder.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    try {
        json j = readObject(path);
        if (value) {
            j[std::string(key)] = *value;
        } else {
            j.erase(std::string(key));
        }
        JSONFile::writeValue(j, path);
    } catch (const std::exception& e) {
        if (isCancellation(e)) throw;
        writeFailed(path, e.what(), errorKind(e));
    }
}

}  // namespace hc
