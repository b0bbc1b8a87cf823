#pragma once

// A fake system for the volume controller: a mount table file, tools that
// are small shell scripts logging their runs and editing that table, a
// systemctl that answers a fixed unit state, and a fake mount helper on a
// socket of its own. The controller's clock is a plain number.

#include <gtest/gtest.h>

#include <QObject>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "App/Support/EventLoop.h"
#include "Drive/VolumeController.h"
#include "MountHelperProtocol.h"
#include "common/TestSupport.h"

namespace streamingtest {

namespace fs = std::filesystem;
using hc::app::VolumeController;
using hc::app::VolumeSystem;
using hctest::app::settle;
using hctest::app::waitFor;
using State = VolumeController::State;
using Kind = VolumeController::State::Kind;

}  // namespace streamingtest

namespace hc::app {
// Readable states in test failures.
inline void PrintTo(const VolumeController::State& state, std::ostream* out) {
    static const char* names[] = {"unknown",     "mounted",  "failed",    "needsExtension",
                                  "needsHelper", "mounting", "unmounting"};
    *out << names[static_cast<int>(state.kind)];
    if (!state.text.empty()) *out << "(" << state.text << ")";
}
}  // namespace hc::app

namespace streamingtest {

// One helper call a fake helper answers: its reply, and what it does first.
struct HelperAnswer {
    std::optional<std::string> reply;
    std::function<void()> action;
    bool silent = false;  // never answers
};

// A mount helper on a Unix socket that records every call.
class FakeHelper {
  public:
    explicit FakeHelper(fs::path socket);
    ~FakeHelper();
    const fs::path& socket() const { return socket_; }
    void answer(hc::MountHelperProtocol::Call call, HelperAnswer answer);
    std::vector<hc::MountHelperProtocol::Request> calls() const;

  private:
    void serve();
    fs::path socket_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::map<hc::MountHelperProtocol::Call, HelperAnswer> answers_;
    std::vector<hc::MountHelperProtocol::Request> calls_;
    std::thread thread_;
};

class FakeSystem {
  public:
    FakeSystem();

    hctest::TempDir dir;
    fs::path table = dir / "mountinfo";
    fs::path log = dir / "runs.log";
    fs::path data = dir / "data";
    fs::path device = dir / "fuse";
    uint32_t uid = 4242;
    int64_t clock = 1'000'000'000;
    std::optional<std::string> mountPointValue;  // HCMountPoint
    std::string unitState = "enabled";           // what systemctl is-enabled says

    VolumeSystem system();

    // The mount-table line of this user's own volume at `on`.
    std::string ownLine(const std::string& on) const;
    void addOwnVolume(const std::string& on);
    void writeTable(const std::string& text);
    // The tools' runs, one line each ("halcyrafs <data> <mount point>", ...).
    std::vector<std::string> runs() const;
    int runsOf(const std::string& tool) const;

    // halcyrafs: appends this user's volume and exits 0, optionally after
    // `delay`; or prints `output` and exits `status` without mounting.
    void daemonMounts(const std::string& delay = "");
    void daemonFails(int status, const std::string& output);
    // fusermount3 -u / umount: remove the volume, or fail (the first
    // `failures` runs when given, else always).
    void fusermountRemoves();
    void fusermountFails(int failures = 1000000);
    void umountRemoves();
    void umountFails();
    void script(const std::string& name, const std::string& body);
    fs::path tool(const std::string& name) const { return dir / name; }
};

// A controller over a fake system, with the system kept in the test.
class VolumeTest : public ::testing::Test {
  protected:
    VolumeController& controller() {
        if (!volume) volume = std::make_unique<VolumeController>(fake.system());
        return *volume;
    }
    // Runs one mount and waits for it to end.
    void mountNow(bool force) {
        bool done = false;
        controller().mount(force, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    bool unmountNow() {
        std::optional<bool> result;
        controller().unmount([&](bool ok) { result = ok; });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        return result.value_or(false);
    }

    FakeSystem fake;
    std::unique_ptr<VolumeController> volume;
};

}  // namespace streamingtest
