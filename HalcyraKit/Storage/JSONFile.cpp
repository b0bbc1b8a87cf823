#include "Storage/JSONFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "Support/Random.h"

namespace hc {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::string randomSuffix() {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : randomBytes(8)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Closes the descriptor and removes the temporary file unless released.
struct TemporaryFile {
    fs::path path;
    int fd = -1;
    bool keep = false;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!keep) ::unlink(path.c_str());
    }
};

}  // namespace

std::string JSONFile::encode(const nlohmann::json& value) {
    // nlohmann::json keeps object members in a sorted map, so dump() writes
    // them in ascending key order. Invalid UTF-8 in a string throws here.
    return value.dump(2) + "\n";
}

void JSONFile::writeValue(const nlohmann::json& value, const fs::path& to, bool privateFile) {
    replaceAtomically(encode(value), to, privateFile);
}

void JSONFile::replaceAtomically(const std::string& bytes, const fs::path& to, bool privateFile,
                                 const std::function<void(const fs::path&)>& onTemporaryCreated) {
    fs::path folder = to.parent_path();
    if (folder.empty()) folder = ".";
    const mode_t mode = privateFile ? 0600 : 0666;

    TemporaryFile temp;
    for (int attempt = 0;; ++attempt) {
        temp.path =
            folder / ("." + to.filename().string().substr(0, 200) + ".tmp-" + randomSuffix());
        temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (temp.fd >= 0) break;
        int err = errno;
        if (err != EEXIST || attempt >= 8) {
            temp.keep = true;  // nothing was created
            throwErrno("cannot create a temporary file", temp.path, err);
        }
    }
    // A umask can only take bits away; make sure a private file is exactly
    // owner read/write before its first byte.
    if (privateFile && ::fchmod(temp.fd, 0600) != 0) throwErrno("chmod", temp.path, errno);
    if (onTemporaryCreated) onTemporaryCreated(temp.path);

    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(temp.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write", temp.path, errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(temp.fd) != 0) throwErrno("fsync", temp.path, errno);
    int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) throwErrno("close", temp.path, errno);
    if (::rename(temp.path.c_str(), to.c_str()) != 0) throwErrno("rename", to, errno);
    temp.keep = true;

    // Make the rename itself durable; a failure here leaves a complete file.
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
}

std::optional<nlohmann::json> JSONFile::readValue(const fs::path& from) {
    int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    nlohmann::json value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace hc
