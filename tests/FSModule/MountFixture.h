#pragma once

// The real halcyrafs mounted through /dev/fuse at a temporary mount point,
// over a temporary data folder signed in to the development service. The
// service, the account and the remote files are made once per suite; each
// Mount is one daemon with its own mount point, always unmounted when the
// object goes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "EngineTestSupport.h"
#include "common/DevServerProcess.h"
#include "common/TestSupport.h"

namespace fstest {

namespace fs = std::filesystem;

// Deterministic bytes that differ at every offset of a piece, so a piece or
// offset mixed up shows.
std::string patternBytes(size_t size, uint32_t seed);

// The seeds a seeded run plays: HC_RANDOM_SEED=n replays seed n alone, else
// `defaults`.
std::vector<uint32_t> seedsToPlay(std::vector<uint32_t> defaults);

// open(2) with `flags` (mode 0644), write(2) until all of `bytes` is
// written, close(2): 0 when every call succeeded (the close acknowledged the
// bytes), else the errno of the first that failed. The descriptor is closed
// in every case.
int writeWhole(const fs::path& file, int flags, const std::string& bytes);

// The halcyrafs of the build tree.
fs::path daemonPath();

// Why the daemon tests can't run here, or none.
std::optional<std::string> missingFuse();

// The mount table's entry at `where`, or none.
struct MountEntry {
    std::string from;
    std::string type;
};
std::optional<MountEntry> mountAt(const fs::path& where);

// Runs a program to its end: its exit status and standard output.
struct RunResult {
    int status = -1;
    std::string output;
};
RunResult runProgram(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// One daemon over `dataFolder`, run in the foreground as a child process.
class Mount {
  public:
    Mount(fs::path dataFolder, std::vector<std::string> extraArgs = {});
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    const fs::path& point() const { return point_.path(); }
    fs::path operator/(const std::string& name) const { return point_.path() / name; }
    int pid() const { return daemon_->pid(); }

    // Waits until the mount shows in the table; false when the daemon exits
    // first or 30 s pass.
    bool waitMounted();
    // fusermount3 -u, then the daemon's exit status (none when it is still
    // running after its own wait for uploads and a margin; where its threads
    // wait is then reported).
    std::optional<int> unmount();
    // Ends the daemon with SIGKILL, leaving its dead mount to the destructor.
    void kill();
    // Sends `signal`, then the daemon's exit status, as unmount().
    std::optional<int> stop(int signal);

  private:
    // The daemon's exit status once it ends, waited for until `deadline`.
    std::optional<int> endOfDaemon(std::chrono::steady_clock::time_point deadline);

    hctest::TempDir point_;
    std::unique_ptr<hctest::ChildProcess> daemon_;
    bool unmounted_ = false;
};

// A test of the real daemon: skipped where FUSE cannot mount here, failed
// when the daemon was not built.
class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override;
};

// The development service, a fresh account and a data folder of the
// daemon's signed in to it, with files uploaded through an engine of a
// second data folder.
class MountedDriveSuite : public DaemonTest {
  public:
    // The engine and mirror of the second data folder that made the suite's
    // files: how tests read what the service holds.
    static std::shared_ptr<hc::Engine> uploaderEngine();
    static std::shared_ptr<hc::DriveMirror> uploaderMirror();

  protected:
    static void SetUpTestSuite();
    // The same over a service started with `options` (e.g. in test mode).
    static void SetUpTestSuite(hctest::DevServerOptions options);
    static void TearDownTestSuite();

    static const std::string& baseURL();
    // A data folder signed in to the suite's account as its own device.
    static void signIn(const fs::path& dataFolder);
    // Uploads `bytes` as `name` under `parentId` through the second data folder.
    static hc::LocalNode upload(const std::string& parentId, const std::string& name,
                                const std::string& bytes);

    struct Shared;
    static inline Shared* shared_ = nullptr;
};

struct MountedDriveSuite::Shared {
    explicit Shared(hctest::DevServerOptions options) : service(std::move(options)) {}

    hctest::DevServerProcess service;
    enginetest::TestAccount account;
    std::unique_ptr<enginetest::Drive> uploader;
    hctest::TempDir data;
    std::unique_ptr<Mount> mount;
    // What the suite's tests put on the service (made by the first that needs it).
    struct RemoteFile {
        std::string name;
        std::string bytes;
        int64_t mtime = 0;  // ms since 1970
    };
    std::vector<RemoteFile> files;
    std::vector<std::string> manyNames;
    int uploads = 0;
};

inline std::shared_ptr<hc::Engine> MountedDriveSuite::uploaderEngine() {
    return shared_->uploader->engine;
}

inline std::shared_ptr<hc::DriveMirror> MountedDriveSuite::uploaderMirror() {
    return shared_->uploader->mirror;
}

}  // namespace fstest
