#pragma once

// Helpers of the staging and outbox tests: a drive fixture that writes remote
// files and reads back what the service holds, and a file system that passes
// every call to another one except those a test overrides.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DriveFixture.h"
#include "Platform/FileSystem.h"

namespace stagingtest {

// Every call goes to `inner` unless a subclass overrides it.
class ForwardingFileSystem : public hc::FileSystem {
  public:
    explicit ForwardingFileSystem(hc::FileSystem& inner = hc::posixFileSystem()) : inner_(inner) {}

    hc::UniqueFd open(const std::filesystem::path& path, int flags, mode_t mode) override {
        return target()->open(path, flags, mode);
    }
    void close(hc::UniqueFd fd) override { target()->close(std::move(fd)); }
    std::size_t read(int fd, void* into, std::size_t count) override {
        return target()->read(fd, into, count);
    }
    std::size_t pread(int fd, void* into, std::size_t count, std::int64_t offset) override {
        return target()->pread(fd, into, count, offset);
    }
    void write(int fd, const void* bytes, std::size_t count) override {
        target()->write(fd, bytes, count);
    }
    void pwrite(int fd, const void* bytes, std::size_t count, std::int64_t offset) override {
        target()->pwrite(fd, bytes, count, offset);
    }
    void fsync(int fd) override { target()->fsync(fd); }
    void fdatasync(int fd) override { target()->fdatasync(fd); }
    void truncate(int fd, std::int64_t length) override { target()->truncate(fd, length); }
    hc::FileStat stat(int fd) override { return target()->stat(fd); }
    void link(int fd, const std::filesystem::path& to) override { target()->link(fd, to); }
    void clone(int from, int to) override { target()->clone(from, to); }
    std::optional<hc::FileStat> stat(const std::filesystem::path& path, bool followLinks) override {
        return target()->stat(path, followLinks);
    }
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        target()->rename(from, to);
    }
    bool remove(const std::filesystem::path& path) override { return target()->remove(path); }
    std::uintmax_t removeAll(const std::filesystem::path& path) override {
        return target()->removeAll(path);
    }
    bool makeFolder(const std::filesystem::path& path, mode_t mode) override {
        return target()->makeFolder(path, mode);
    }
    void makeFolders(const std::filesystem::path& path, mode_t mode) override {
        target()->makeFolders(path, mode);
    }
    std::vector<hc::DirectoryEntry> list(const std::filesystem::path& folder) override {
        return target()->list(folder);
    }
    hc::SpaceInfo space(const std::filesystem::path& path) override { return target()->space(path); }
    void setTimes(const std::filesystem::path& path, std::optional<timespec> access,
                  std::optional<timespec> modification) override {
        target()->setTimes(path, access, modification);
    }
    void chmod(const std::filesystem::path& path, mode_t mode) override {
        target()->chmod(path, mode);
    }
    void syncFolder(const std::filesystem::path& folder) override { target()->syncFolder(folder); }

    using hc::FileSystem::stat;
    using hc::FileSystem::write;

  protected:
    // The layer a call goes to.
    virtual std::shared_ptr<hc::FileSystem> target() {
        return std::shared_ptr<hc::FileSystem>(&inner_, [](hc::FileSystem*) {});
    }

  private:
    hc::FileSystem& inner_;
};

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
