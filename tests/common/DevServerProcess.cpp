/*
 * Starts the development service as a child process and learns its address from the first line it
 * prints. The constructor settles the data folder, builds the command line, starts the child and
 * blocks until that line comes, so baseURL() is usable once it returns. After that stop() ends the
 * service, called by the test or else by the destructor.
 */
#include "common/DevServerProcess.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>

namespace hctest {

DevServerProcess::DevServerProcess() : DevServerProcess(DevServerOptions{}) {}

DevServerProcess::DevServerProcess(DevServerOptions options) {
    if (options.dataDir.empty()) {
        ownData_ = std::make_unique<TempDir>();
        dataDir_ = ownData_->path() / "devserver";
    } else {
        dataDir_ = options.dataDir;
    }
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string program = buildPath("DevServer/halcyra-devserver").string();
    // The shell takes the program as $0 and the arguments added below as "$@". The log path comes
    // through the environment, so spaces or quotes in it need no escaping, and >> appends to an
    // existing log.
    if (!options.logFile.empty()) {
        // exec keeps the service itself as the child, so signals reach it directly.
        argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$HC_DEVSERVER_LOG\"", program};
        env.push_back("HC_DEVSERVER_LOG=" + options.logFile.string());
    } else {
        argv = {program};
    }
    // --exit-with-parent: a test program that dies never leaves a service behind.
    argv.insert(argv.end(),
                {"--listen", "127.0.0.1:0", "--data", dataDir_.string(), "--exit-with-parent"});
    if (options.dev) argv.push_back("--dev");
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());

    child_ = std::make_unique<ChildProcess>(argv, env);
    auto line = child_->readLine(std::chrono::seconds(20));
    if (!line || line->rfind("http://", 0) != 0) {
        throw std::runtime_error("the development service did not print its address" +
                                 (line ? ": " + *line : std::string()));
    }
    baseURL_ = *line;
}

// Only the first call sends a signal and waits up to 10 seconds. Later calls ask for the status
// without waiting, and the destructor then sends nothing.
std::optional<int> DevServerProcess::stop(int sig) {
    if (stopped_) return child_->wait(std::chrono::milliseconds(0));
    stopped_ = true;
    child_->signal(sig);
    return child_->wait(std::chrono::seconds(10));
}

DevServerProcess::~DevServerProcess() {
    if (!stopped_) stop(SIGTERM);
}

}  // namespace hctest
