#pragma once

// The mount helper daemon started as root on a temporary socket, pointed at
// a temporary system: a volumes root, a mount-table file, a passwd-format
// user database and tool scripts, all in one folder. Clients call it from
// child processes running under throw-away uids.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MountHelperProtocol.h"
#include "common/TestSupport.h"

namespace hctest {

struct TestUser {
    uint32_t uid;
    uint32_t gid;
    std::string name;
    std::string home;  // empty: no home folder in the user database

    std::string dataFolder() const { return home + "/.local/share/Halcyra"; }
};

// A child process running as one user, in two steps: the first runs at once,
// the second when the child is resumed (at the latest when this goes), and
// then the child ends. What it holds between the steps (descriptors, its
// working folder, connections) stays held. Children started later inherit
// the pipe that resumes this one: resume the last one first.
class UserChild {
  public:
    UserChild(int pid, int resume, int output, std::string first)
        : pid_(pid), resume_(resume), output_(output), first_(std::move(first)) {}
    ~UserChild() { resume(); }
    UserChild(const UserChild&) = delete;
    UserChild& operator=(const UserChild&) = delete;

    // What the first step answered.
    const std::string& first() const { return first_; }
    // Runs the second step and answers what it answered once the child ended.
    std::string resume();

  private:
    int pid_;
    int resume_;
    int output_;
    std::string first_;
};

// Starts a child process as `user` that runs `first`, and `second` when
// resumed; answers once `first` ended.
std::unique_ptr<UserChild> startAs(const TestUser& user, const std::function<std::string()>& first,
                                   const std::function<std::string()>& second);

class HelperFixture : public ::testing::Test {
  public:
    // In the helper's own environment; must never reach a tool it runs.
    static constexpr std::string_view helperEnvironmentMark = "HC_HELPER_OWN_ENVIRONMENT";

  protected:
    void SetUp() override;
    // Ends the helper and every tool it started that still runs.
    void TearDown() override;

    // Starts the helper; `options` replace the defaults of the same name.
    // With `launcher`, the helper is started through it (its arguments come
    // first) and gets no --socket option.
    void startHelper(const std::vector<std::pair<std::string, std::string>>& options = {},
                     const std::vector<std::string>& launcher = {});

    // One protocol call made by a process running as `user`.
    hc::MountHelperProtocol::Answer callAs(const TestUser& user,
                                           const hc::MountHelperProtocol::Request& request);
    // Ends the helper (and whatever call of it is still running).
    void stopHelper() { helper_.reset(); }

    // The reply of one call as `user`; a call that got no answer fails the test.
    std::optional<std::string> reply(const TestUser& user,
                                     const hc::MountHelperProtocol::Request& request);
    // Sends `bytes` as `user` (closing the sending side afterwards when
    // `halfClose`) and answers everything the helper wrote back before it
    // closed the connection; "<reset>" when the connection was reset.
    std::string rawAs(const TestUser& user, const std::string& bytes, bool halfClose);
    // Opens `count` connections as `user` and sends `bytes` on each; answers
    // once all are open and sent. They are held until the child is resumed.
    std::unique_ptr<UserChild> holdAs(const TestUser& user, int count, const std::string& bytes);

    // Adds `user` to the test's user database.
    void addUser(const TestUser& user);
    // Creates the user's data folder (owned by them) and home.
    void makeDataFolder(const TestUser& user);
    // Appends an entry to the mount-table file.
    void addMount(const std::string& on, const std::string& from, const std::string& type,
                  const std::string& superOptions);
    // Writes tools/<name> as a shell script that first records its run in
    // records/<name> (uid, gid, groups, arguments and environment).
    void tool(const std::string& name, const std::string& body);
    // The recorded runs of a tool; empty when it never ran.
    std::string record(const std::string& name) const;
    // A shell loop for a tool that waits until `file` exists; it also ends
    // when the test's folder is gone, so a tool never outlives its test.
    std::string waitForFile(const std::string& file) const;

    std::string base;  // canonical path of the test's folder
    std::string volumesRoot, mountPoint, mountTable, socket;
    TestUser ann{60101, 60101, "ann", ""};
    TestUser bob{60102, 60102, "bob", ""};
    TestUser stranger{60103, 60103, "stranger", ""};  // not in the user database
    TestUser homeless{60104, 60104, "homeless", ""};  // in it without a home folder
    TestUser root{0, 0, "root", "/root"};

  private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> helper_;
};

}  // namespace hctest
