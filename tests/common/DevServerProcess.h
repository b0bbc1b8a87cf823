#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace hctest {

// How to start the development service for a test.
struct DevServerOptions {
    // Development mode (--dev): sign-in codes come back as devCode.
    bool dev = true;
    // Further command-line arguments, e.g. {"--quota", "1000"} or {"--test-mode"}.
    std::vector<std::string> extraArgs;
    // The data folder; empty gives the server a fresh temporary one of its own.
    std::filesystem::path dataDir;
    // When set, the service's log (its standard error) goes to this file.
    std::filesystem::path logFile;
};

// The development service running as a child process on 127.0.0.1 with a
// free port. The constructor waits for the line with the base URL; the
// destructor stops the service with SIGTERM.
class DevServerProcess {
  public:
    DevServerProcess();
    explicit DevServerProcess(DevServerOptions options);
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    // The base URL the service printed, e.g. "http://127.0.0.1:43121/".
    const std::string& baseURL() const { return baseURL_; }
    const std::filesystem::path& dataDir() const { return dataDir_; }
    int pid() const { return child_->pid(); }

    // Sends SIGTERM (or `sig`) and answers the exit status; nullopt when the
    // service did not stop within a few seconds.
    std::optional<int> stop(int sig = 15);

  private:
    std::unique_ptr<TempDir> ownData_;
    std::filesystem::path dataDir_;
    std::unique_ptr<ChildProcess> child_;
    std::string baseURL_;
    bool stopped_ = false;
};

}  // namespace hctest
