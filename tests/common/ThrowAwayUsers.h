#pragma once

// Throw-away users and groups that the programs a test runs find in the user
// and group databases. The test keeps a passwd and a group file of its own
// (the machine's entries and the test's), and a program started through
// asUser() runs as one of its users in a mount namespace of its own, where
// these two files stand over /etc/passwd and /etc/group: the machine's files
// are never changed, and no other process sees the test's entries.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace hctest {

class ThrowAwayUsers {
  public:
    ThrowAwayUsers();  // starts with the machine's entries

    // A user whose primary group is `gid`, without a home folder.
    void addUser(const std::string& name, uid_t uid, gid_t gid);
    // A group with `members` as its member list.
    void addGroup(const std::string& name, gid_t gid, const std::vector<std::string>& members = {});

    // The command line that runs what follows it as `uid`, with primary group
    // `gid` and no other, seeing the databases above, with `environment`
    // ("NAME=value") added to its environment.
    std::vector<std::string> asUser(uid_t uid, gid_t gid,
                                    const std::vector<std::string>& environment = {}) const;

  private:
    void append(const std::string& file, const std::string& line);

    TempDir dir_;
};

}  // namespace hctest
