#pragma once

// Helpers of the staging and outbox tests: a drive fixture that writes remote
// files and reads back what the service holds, and a file layer that a test
// switches for a while.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DriveFixture.h"
#include "ForwardingFileSystem.h"
#include "Platform/FileSystem.h"

namespace stagingtest {

// The file layer the drives of a staging test are built over: every call goes
// to the POSIX layer until a test puts another in for a while. The drive keeps
// this layer, and a call keeps the layer it went to, so a task still running
// after the test put its layer back never reaches a layer that is gone.
class SwitchedFileSystem : public ForwardingFileSystem {
  public:
    void use(std::shared_ptr<hc::FileSystem> layer) {
        std::lock_guard guard(mutex_);
        layer_ = std::move(layer);
    }

  protected:
    std::shared_ptr<hc::FileSystem> target() override {
        std::lock_guard guard(mutex_);
        return layer_ ? layer_ : ForwardingFileSystem::target();
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<hc::FileSystem> layer_;
};

// Puts `layer` under the drives of the test until the scope ends.
class UsingFiles {
  public:
    UsingFiles(SwitchedFileSystem& files, std::shared_ptr<hc::FileSystem> layer) : files_(files) {
        files_.use(std::move(layer));
    }
    ~UsingFiles() { files_.use(nullptr); }
    UsingFiles(const UsingFiles&) = delete;
    UsingFiles& operator=(const UsingFiles&) = delete;

  private:
    SwitchedFileSystem& files_;
};



// A signed-in drive with a remote file to write.
class StagingTest : public drivetest::SignedInDriveTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A file uploaded to the root and looked up in the drive: its item id.
    uint64_t remoteFile(const std::string& name, const std::string& bytes);
    // What the service holds now for the file of that name in the root.
    std::string remoteContent(const std::string& name);
    // The service's copy of the last edit of that file after a restart:
    // rescued bytes go beside the file, as "name (recovered)", when the file
    // still exists, so that copy when there is one, else the file itself.
    std::string lastEdit(const std::string& name);
    // Replaces the whole content of a drive file and closes it: one snapshot.
    void save(uint64_t id, const std::string& bytes);
    // The names in a folder ending with `extension`.
    static std::vector<std::string> namesIn(const std::filesystem::path& folder,
                                            const std::string& extension);
    // Removes and restores the stored session: without it uploads fail.
    void signOut();
    void signIn();
    // A drive over the same data folder, as after a restart.
    std::shared_ptr<hc::StreamingDrive> restart();
    // Recovery, the runner, and waiting for the outbox to drain.
    void recoverAndUpload(hc::StreamingDrive& target);

    // Whether the drive logged a line containing `text`.
    bool logged(const std::string& text);
    // Every line the drives of this test logged so far.
    std::vector<std::string> logLines();

    std::shared_ptr<hc::StreamingDrive> makeLoggingDrive();

    // The file layer of every drive the test makes.
    std::shared_ptr<SwitchedFileSystem> files = std::make_shared<SwitchedFileSystem>();

  private:
    hc::StoredSession stored_;
    std::shared_ptr<std::mutex> logMutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> logLines_ =
        std::make_shared<std::vector<std::string>>();
};

}  // namespace stagingtest
