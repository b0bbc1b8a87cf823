/*
 * Appends entries to copies of the machine's user and group files and builds an argument prefix
 * that runs a program over them. Nothing is mounted until the caller adds its program and starts
 * the result. The object must still exist then, since its folder holds the files.
 */
#include "common/ThrowAwayUsers.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace hctest {

namespace fs = std::filesystem;

ThrowAwayUsers::ThrowAwayUsers() {
    for (const char* name : {"passwd", "group"}) {
        fs::copy_file(fs::path("/etc") / name, dir_ / name);
        ::chmod((dir_ / name).c_str(), 0644);
    }
}

void ThrowAwayUsers::append(const std::string& file, const std::string& line) {
    std::ofstream(dir_ / file, std::ios::app) << line << '\n';
}

void ThrowAwayUsers::addUser(const std::string& name, uid_t uid, gid_t gid) {
    append("passwd", name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                         "::/nonexistent:/usr/sbin/nologin");
}

void ThrowAwayUsers::addGroup(const std::string& name, gid_t gid,
                              const std::vector<std::string>& members) {
    std::string list;
    // Members a and b give "a,b"; no members leave the last field empty.
    for (const std::string& member : members) list += (list.empty() ? "" : ",") + member;
    append("group", name + ":x:" + std::to_string(gid) + ":" + list);
}

std::vector<std::string> ThrowAwayUsers::asUser(uid_t uid, gid_t gid,
                                                const std::vector<std::string>& environment) const {
    // The new namespace's mounts are private copies: the bind mounts reach
    // nobody else, and go with the program.
    const std::string bindAndRun =
        "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && "
        "exec \"$@\"";
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    // The second sh becomes $0, so the two files are $1 and $2, and shift 2 leaves the rest as
    // "$@".
    argv.insert(argv.end(), {"/bin/sh", "-c", bindAndRun, "sh", (dir_ / "passwd").string(),
                             (dir_ / "group").string()});
    // The ids change only after the mounts, which need privilege; env stands last so the
    // NAME=value entries and then the program can follow it.
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                             "--regid=" + std::to_string(gid), "--clear-groups", "/usr/bin/env"});
    argv.insert(argv.end(), environment.begin(), environment.end());
    return argv;
}

}  // namespace hctest
