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
        return inner_.open(path, flags, mode);
    }
    void close(hc::UniqueFd fd) override { inner_.close(std::move(fd)); }
    std::size_t read(int fd, void* into, std::size_t count) override {
        return inner_.read(fd, into, count);
    }
    std::size_t pread(int fd, void* into, std::size_t count, std::int64_t offset) override {
        return inner_.pread(fd, into, count, offset);
    }
    void write(int fd, const void* bytes, std::size_t count) override {
        inner_.write(fd, bytes, count);
    }
    void pwrite(int fd, const void* bytes, std::size_t count, std::int64_t offset) override {
        inner_.pwrite(fd, bytes, count, offset);
    }
    void fsync(int fd) override { inner_.fsync(fd); }
    void fdatasync(int fd) override { inner_.fdatasync(fd); }
    void truncate(int fd, std::int64_t length) override { inner_.truncate(fd, length); }
    hc::FileStat stat(int fd) override { return inner_.stat(fd); }
    void link(int fd, const std::filesystem::path& to) override { inner_.link(fd, to); }
    void clone(int from, int to) override { inner_.clone(from, to); }
    std::optional<hc::FileStat> stat(const std::filesystem::path& path, bool followLinks) override {
        return inner_.stat(path, followLinks);
    }
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        inner_.rename(from, to);
    }
    bool remove(const std::filesystem::path& path) override { return inner_.remove(path); }
    std::uintmax_t removeAll(const std::filesystem::path& path) override {
        return inner_.removeAll(path);
    }
    bool makeFolder(const std::filesystem::path& path, mode_t mode) override {
        return inner_.makeFolder(path, mode);
    }
    void makeFolders(const std::filesystem::path& path, mode_t mode) override {
        inner_.makeFolders(path, mode);
    }
    std::vector<hc::DirectoryEntry> list(const std::filesystem::path& folder) override {
        return inner_.list(folder);
    }
    hc::SpaceInfo space(const std::filesystem::path& path) override { return inner_.space(path); }
    void setTimes(const std::filesystem::path& path, std::optional<timespec> access,
                  std::optional<timespec> modification) override {
        inner_.setTimes(path, access, modification);
    }
    void chmod(const std::filesystem::path& path, mode_t mode) override {
        inner_.chmod(path, mode);
    }
    void syncFolder(const std::filesystem::path& folder) override { inner_.syncFolder(folder); }

    using hc::FileSystem::stat;
    using hc::FileSystem::write;

  private:
    hc::FileSystem& inner_;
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

  private:
    hc::StoredSession stored_;
    std::shared_ptr<std::mutex> logMutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> logLines_ =
        std::make_shared<std::vector<std::string>>();
};

}  // namespace stagingtest
