#pragma once

#include <filesystem>
#include <string>
#include <thread>

namespace hctest {

// Mounts a tmpfs of `size` over `folder` until it goes, also when a check
// fails. False, with nothing mounted, for a user who may not mount; a mount
// that fails otherwise is a failure of the test.
struct SmallFileSystem {
    std::filesystem::path at;
    bool mount(const std::filesystem::path& folder, const std::string& size);
    ~SmallFileSystem();
};

// Keeps the file system of a folder at 0 bytes free, as another program
// filling it would: its file takes whatever room appears, until it is
// stopped and removed.
class Filler {
  public:
    explicit Filler(std::filesystem::path file);
    ~Filler() { stop(); }
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

    void stop();

  private:
    void fill(std::stop_token stop);

    std::filesystem::path file_;
    std::jthread thread_;
};

// Whether the file system holding `folder` has no block left for its users.
bool noRoomLeft(const std::filesystem::path& folder);

}  // namespace hctest
