/*
 * Relays file system calls to the layer that target() returns, so a test can change a few
 * operations and keep the real behaviour of the others. Each override asks target() anew, passes
 * its arguments on unchanged and returns the result as it came; an exception from the layer passes
 * straight through. A subclass can step in at two points: it overrides one operation, or it
 * overrides target() and so redirects all that still forward. No state is kept here apart from the
 * reference to the inner file system.
 */
#pragma once

// A file system that passes every call to another one except those a test
// overrides.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/FileSystem.h"

namespace stagingtest {

// Every call goes to `inner` unless a subclass overrides it.
class ForwardingFileSystem : public hc::FileSystem {
  public:
    // Only a reference is stored, so an `inner` passed in must outlive this object.
    explicit ForwardingFileSystem(hc::FileSystem& inner = hc::posixFileSystem()) : inner_(inner) {}

    hc::UniqueFd open(const std::filesystem::path& path, int flags, mode_t mode) override {
        return target()->open(path, flags, mode);
    }
    // The descriptor is move-only in use here: ownership goes on to the layer, and this object
    // keeps nothing to close.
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
    // Declaring stat and write here would hide base overloads with other parameters; the using
    // declarations below keep those callable.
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
    hc::SpaceInfo space(const std::filesystem::path& path) override {
        return target()->space(path);
    }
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
        // The empty deleter makes this a non-owning pointer: dropping it after a call leaves
        // inner_ alive. An override may return an owning pointer instead, which then holds its
        // layer until the forwarded call ends.
        return std::shared_ptr<hc::FileSystem>(&inner_, [](hc::FileSystem*) {});
    }

  private:
    hc::FileSystem& inner_;
};

}  // namespace stagingtest
