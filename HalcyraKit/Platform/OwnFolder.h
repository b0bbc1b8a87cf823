#pragma once

// Whether a folder is a user's own: nobody else can change it or swap it for
// another one.
//
// The path is first resolved the way the kernel walks it: every symbolic
// link (also one met inside a link's target) is followed and every ".."
// is taken from the folder actually reached, not from the text. Each link
// met on the way must belong to root or to the user and lie in a folder
// that nobody else can rename entries of (see below): otherwise whoever
// could change or swap it chooses where the path leads. The resolved path
// has no link left, so nobody can re-point it later; callers work on it
// from then on, never on the path they were given.
//
// Then every folder of the resolved path is checked from "/": each belongs
// to root or to the user, and the folder itself to the user. A folder on the
// way that others may write to is accepted only with the sticky bit (as
// /tmp): there nobody but an entry's owner and root can rename or remove it,
// and the entry the way goes on through is the user's or root's by the rule
// above. Any other folder on the way that others may write to would let them
// move the user's folder aside and put one of their own in its place.
//
// "Others may write" counts the group only when the group has someone but
// the user and root in it: group root counts as root, and a user private
// group (the group database names no member but the user, and no other user
// has it as primary group; what umask 002 makes on systems that give every
// user a group of their own) lets nobody else in. A group the database
// doesn't know, or that the user isn't in, counts as others.
//
// The folder itself may not be open for others to write to with the sticky
// bit either: that is a folder shared on purpose (such as /tmp named by
// mistake) that must stay so. One with other loose bits passes; the caller
// makes it owner-only with closeOwnFolder before using it.
//
// Folders of the path that don't exist yet pass: whoever creates them
// creates them owner-only, and checks again once they exist (someone may
// have made one first).

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace hc {

struct OwnFolderCheck {
    // The folder the path leads to: absolute, with every link and ".."
    // resolved, and its missing folders at the end as named. The path as
    // given (made absolute) when it could not be resolved.
    std::filesystem::path real;
    // Why it isn't the user's own by the rule above, as a clause that names
    // the path at fault ("another user can write to /tmp/shared"); nullopt
    // when it is.
    std::optional<std::string> problem;
};

// Checks `folder` for `uid` by the rule above. Changes nothing; never throws.
OwnFolderCheck checkOwnFolder(const std::filesystem::path& folder, uid_t uid = geteuid());

// Takes the group and other permission bits from `real`, the resolved path
// of a folder that checkOwnFolder passed, just before it is used. Why that
// failed, in the form of checkOwnFolder's clauses (`real` is no longer a
// folder of `uid`'s, or can't be changed); nullopt when it is owner-only.
// Never throws.
std::optional<std::string> closeOwnFolder(const std::filesystem::path& real, uid_t uid = geteuid());

}  // namespace hc
