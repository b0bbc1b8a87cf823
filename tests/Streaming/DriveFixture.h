#pragma once

// A streaming drive over a temporary data folder, signed in to a fresh account
// of the development service shared by the suite, with helpers that shape the
// remote tree through the service and pull it into the drive's mirror.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Streaming/StreamingDrive.h"
#include "common/DevServerProcess.h"
#include "common/TestSupport.h"

namespace drivetest {

// The top bit of a 64-bit item id.
inline constexpr uint64_t kTopBit = 0x8000'0000'0000'0000ull;

// A clock the test moves by hand.
class ManualClock {
  public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard guard(mutex_);
        return now_;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard guard(mutex_);
        now_ += by;
    }
    hc::StreamingDrive::SteadyClock function() {
        return [this] { return now(); };
    }

  private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// The errno carried by what `f` throws; 0 when it throws nothing.
int errnoOf(const std::function<void()>& f);

// Each test: its own data folder (also the process's shared data folder, so
// the drive reads this folder's "streaming.json"), no stored session.
class DataFolderTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A drive over the data folder with the test's clock.
    std::shared_ptr<hc::StreamingDrive> makeDrive(hc::StreamingDrive::Options options = {});

    hctest::TempDir data;
    ManualClock clock;
};

// The same with the development service: a fresh account whose session is
// stored in the data folder, and a drive built over it.
class SignedInDriveTest : public DataFolderTest {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // Starts the suite's service; a suite that needs other options (test
    // mode) calls it from a SetUpTestSuite of its own.
    static void startService(hctest::DevServerOptions options);
    static const std::string& baseURL();
    // The service's data folder: its database is edited there as a hostile
    // service would edit it.
    static const std::filesystem::path& serviceDataDir();

    void SetUp() override;
    // Ends the drive's tasks before the data folder goes.
    void TearDown() override;

    // Stores `session` in the data folder as a sign-in would.
    void storeSession(const hc::StoredSession& session);
    // Pulls the change feed into the drive's mirror.
    void sync();
    // Folders made straight through the service under `parentId`.
    std::vector<hc::RemoteNode> makeFolders(const std::string& parentId,
                                            const std::vector<std::string>& names);
    hc::RemoteNode makeFolder(const std::string& parentId, const std::string& name);
    // The engine the drive built from the stored session.
    hc::Engine& engine();
    // A file with `bytes` uploaded through the drive's engine.
    hc::LocalNode uploadFile(const std::string& parentId, const std::string& name,
                             const std::string& bytes);

    enginetest::TestAccount account;
    std::shared_ptr<hc::StreamingDrive> drive;

  private:
    static inline hctest::DevServerProcess* service_ = nullptr;
    int uploads_ = 0;
};

}  // namespace drivetest
