#include "Platform/OwnFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace hc {

namespace fs = std::filesystem;

namespace {

bool trusted(uid_t owner, uid_t uid) {
    return owner == 0 || owner == uid;
}

bool othersMayWrite(mode_t mode) {
    return (mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string cannotCheck(const fs::path& path, int error) {
    return "can't check " + path.string() + ": " + std::strerror(error);
}

// Follows `path` (absolute) from "/", one entry at a time, checking every
// folder and link on the way; `real` becomes the folder without links that
// it leads to. Whether others may write to that last folder is left to the
// caller.
std::optional<std::string> walk(const fs::path& path, uid_t uid, fs::path& real) {
    fs::path at = "/";
    struct stat st {};
    if (::lstat("/", &st) != 0) return cannotCheck(at, errno);
    if (!trusted(st.st_uid, uid)) return "/ belongs to another user";
    std::optional<std::string> openToOthers;  // the folder just passed, when others may write to it
    if (othersMayWrite(st.st_mode) && (st.st_mode & S_ISVTX) == 0)
        openToOthers = "another user can write to /";
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (openToOthers) return openToOthers;
        if (part == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / part;
        if (::lstat(next.c_str(), &st) != 0) return cannotCheck(next, errno);
        if (!trusted(st.st_uid, uid)) {
            if (S_ISLNK(st.st_mode)) return next.string() + " is a link that another user owns";
            return next.string() + " belongs to another user";
        }
        if (S_ISLNK(st.st_mode)) {
            // Nobody else can change the link; where it leads must hold by
            // the same rule.
            std::error_code ec;
            const fs::path target = fs::canonical(next, ec);
            if (ec) return cannotCheck(next, ec.value());
            if (auto problem = walk(target, uid, at)) return problem;
            if (::lstat(at.c_str(), &st) != 0) return cannotCheck(at, errno);
        } else {
            at = next;
        }
        if (!S_ISDIR(st.st_mode)) return at.string() + " isn't a folder";
        if (othersMayWrite(st.st_mode) && (st.st_mode & S_ISVTX) == 0)
            openToOthers = "another user can write to " + at.string();
    }
    real = at;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ownFolderProblem(const fs::path& folder, uid_t uid) {
    std::error_code ec;
    fs::path path = fs::absolute(folder, ec);
    if (ec) return cannotCheck(folder, ec.value());
    path = path.lexically_normal();
    fs::path real;
    if (auto problem = walk(path, uid, real)) return problem;
    const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR) return real.string() + " isn't a folder";
        return cannotCheck(real, errno);
    }
    struct stat st {};
    std::optional<std::string> problem;
    if (::fstat(fd, &st) != 0)
        problem = cannotCheck(real, errno);
    else if (st.st_uid != uid)
        problem = real.string() + " belongs to another user";
    else if (othersMayWrite(st.st_mode) && (st.st_mode & S_ISVTX) != 0)
        problem = "another user can write to " + real.string();
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
        problem = "can't make " + real.string() + " owner-only: " + std::strerror(errno);
    ::close(fd);
    return problem;
}

}  // namespace hc
