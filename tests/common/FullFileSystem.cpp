/*
 * Brings about a full disk for a test. SmallFileSystem mounts a tmpfs of limited size, and Filler
 * uses a background thread to write a file until nothing fits and to take any room freed later.
 * noRoomLeft tells a test when that point is reached.
 */
#include "common/FullFileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace hctest {

namespace fs = std::filesystem;

bool SmallFileSystem::mount(const fs::path& folder, const std::string& size) {
    if (::geteuid() != 0) return false;
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        ADD_FAILURE() << "mount tmpfs: " << std::strerror(errno);
        return false;
    }
    // Set only after a successful mount, so the destructor unmounts nothing otherwise.
    at = folder;
    return true;
}

SmallFileSystem::~SmallFileSystem() {
    // MNT_DETACH takes the mount away even while files on it are still open.
    if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
}

Filler::Filler(fs::path file)
    : file_(std::move(file)), thread_([this](std::stop_token stop) { fill(stop); }) {}

// Joins before removing, as an open descriptor would keep the blocks of a removed file. A second
// call finds the thread already joined and returns, so the destructor may follow an explicit stop.
void Filler::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    fs::remove(file_);
}

void Filler::fill(std::stop_token stop) {
    // Never inherited by a process the test starts meanwhile, which would
    // keep its blocks after the file goes.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        ADD_FAILURE() << "open " << file_ << ": " << std::strerror(errno);
        return;
    }
    static const char page[4096] = {};
    while (!stop.stop_requested()) {
        // A program that finds no room tries again a moment later.
        if (::write(fd, page, sizeof page) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
}

// Counts blocks open to unprivileged users; a failed statvfs gives false.
bool noRoomLeft(const fs::path& folder) {
    struct statvfs st {};
    return ::statvfs(folder.c_str(), &st) == 0 && st.f_bavail == 0;
}

}  // namespace hctest
