#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace hctest {

// The system's text for an error number, in the locale the test runs in, as
// the code under test shows it to the user.
inline std::string systemText(int errnum) {
    return std::generic_category().message(errnum);
}

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object and restores
// the previous value afterwards. Only for use before threads are started.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A child process with its standard output on a pipe.
class ChildProcess {
  public:
    // Starts `argv[0]` (a path) with `argv`; `env` entries ("NAME=value") are
    // added to (or replace those of) this process's environment.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~ChildProcess();  // SIGKILL and reap when still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // Reads one line of the child's standard output (without the newline);
    // nullopt on end of file or when `timeout` passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Everything the child writes until it closes its output (or `timeout`).
    std::string readAll(std::chrono::milliseconds timeout);
    void signal(int sig);
    // Waits for the child to exit and answers its exit status (or 128 + signal);
    // nullopt when it is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    int pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

// Polls `done` until it holds, for `limit` at most (then looks once more):
// how a test waits for what another thread or process does.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// The permission bits (07777) of `p` itself, not of a link's target; 0 when
// it cannot be read.
unsigned modeOf(const std::filesystem::path& p);

// The path of this test program (for tests that re-run themselves as a child
// process with --gtest_filter and an environment switch of their own).
std::string selfExecutable();

// Where the build put a program of this project, e.g. buildPath("DevServer/halcyra-devserver").
std::filesystem::path buildPath(const std::string& relative);

// Reads a whole file; empty when it can't be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace hctest
