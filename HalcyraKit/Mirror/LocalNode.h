#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Support/Clock.h"

namespace hc {

// One node of the local mirror: the server's node with its name already opened
// (and repaired, see NameRepair.h). Identified by `id`; the drive's top folder
// has the id "root". Times are ms since 1970.
struct LocalNode {
    std::string id;
    std::optional<std::string> parentId;  // absent for the root
    bool isFolder = false;                // stored as type "folder" or "file"
    std::string name;
    std::string nameTag;
    int64_t size = 0;     // plaintext bytes
    int64_t encSize = 0;  // stored (sealed) bytes
    std::optional<std::string> contentId;
    std::optional<std::string> wrappedKey;
    int64_t version = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
    std::optional<int64_t> deletedAt;  // set while in Recently Deleted
    bool purged = false;               // deleted for good
    int64_t seq = 0;                   // change-feed sequence of this state

    bool isRoot() const { return id == "root"; }
    bool isDeleted() const { return deletedAt.has_value(); }
    Clock::Date created() const { return Clock::date(ctime); }
    Clock::Date modified() const { return Clock::date(mtime); }

    friend bool operator==(const LocalNode&, const LocalNode&) = default;
};

}  // namespace hc
