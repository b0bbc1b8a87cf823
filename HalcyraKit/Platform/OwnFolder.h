#pragma once

// Whether a folder is a user's own: nobody else can change it or swap it for
// another one.
//
// That holds when the folder is owned by the user, and every folder on the
// way to it from "/" and every symbolic link on that way (the folder itself
// may be reached through one) belongs to root or to the user. A folder on the
// way that others may write to is accepted only with the sticky bit (as
// /tmp): there nobody but an entry's owner and root can rename or remove it,
// and the entry the way goes on through is the user's or root's by the rule
// above. Any other folder on the way that others may write to would let them
// move the user's folder aside and put one of their own in its place.
//
// The folder itself may not be open for others to write to either. One with
// looser bits is made owner-only (the user made it so, e.g. under a loose
// umask); one with the sticky bit is refused instead, since it is a folder
// shared on purpose (such as /tmp named by mistake) that must stay so.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace hc {

// Why `folder` isn't `uid`'s own by the rule above, as a clause that names
// the path at fault ("another user can write to /tmp/shared"); nullopt when
// it is. A folder that is `uid`'s own loses its group and other permission
// bits. Never throws.
std::optional<std::string> ownFolderProblem(const std::filesystem::path& folder,
                                            uid_t uid = geteuid());

}  // namespace hc
