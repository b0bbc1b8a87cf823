#include "OwnMount.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace hc {

std::optional<OwnMount> OwnMount::find(const std::string& mountPoint, const std::string& source) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<MountHelperInfo::Mount> own;
    for (MountHelperInfo::Mount& m : MountHelperInfo::mounts(source))
        if (m.on == mountPoint && m.type == MountHelperInfo::fuseType()) own = std::move(m);
    if (!own || own->device.empty()) {
        ::close(fd);
        return std::nullopt;
    }
    return OwnMount(fd, source, std::move(*own));
}

OwnMount::OwnMount(OwnMount&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      source_(std::move(other.source_)),
      entry_(std::move(other.entry_)) {}

OwnMount::~OwnMount() {
    if (fd_ >= 0) ::close(fd_);
}

bool OwnMount::mounted() const {
    // An unreadable table (it always holds the root) tells nothing. A table
    // read while it changes is read in pieces; the entry missing is read once
    // more before the disk counts as gone.
    for (int read = 0; read < 2; ++read) {
        const std::vector<MountHelperInfo::Mount> table = MountHelperInfo::mounts(source_);
        if (table.empty() || holds(table, entry_)) return true;
    }
    return false;
}

bool OwnMount::holds(const std::vector<MountHelperInfo::Mount>& table,
                     const MountHelperInfo::Mount& own) {
    for (const MountHelperInfo::Mount& m : table)
        if (m.device == own.device) return true;
    return false;
}

}  // namespace hc
