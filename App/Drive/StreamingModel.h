#pragma once

// The model's streaming support: keeps the model in step with the mounted
// drive (through its volume controller), owns the application's piece cache
// over the data folder's fs/cache, keeps chosen items on this computer,
// turns share links of single items on and off, and, after a sign-out,
// ejects the drive and rescues the files it had not uploaded.
//
// Everything here runs on the main thread except the fill of kept files and
// the clearing of the cache, which run on the library's workers.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Mirror/LocalNode.h"
#include "Model/DriveStreaming.h"
#include "Platform/Log.h"

namespace hc {
class ChunkCache;
class Engine;
}  // namespace hc

namespace hc::app {

class AppModel;
class VolumeController;

// What the streaming support works with besides the model; tests shorten
// the waits and point Downloads elsewhere.
struct StreamingOptions {
    // The sign-out's eject retries after a failed eject.
    std::chrono::milliseconds ejectRetryWait{5000};
    int ejectRetries = 120;
    // The user's Downloads; the XDG download folder when empty.
    std::filesystem::path downloads;
};

class StreamingModel : public QObject, public DriveStreaming {
    Q_OBJECT
  public:
    static constexpr const char* mountedToast = "Halcyra is mounted. Find it in Files.";
    static constexpr const char* ejectToast =
        "Quit the apps using files on Halcyra so it can eject.";

    // Works for `model` and its volume controller; both outlive this.
    explicit StreamingModel(AppModel& model, StreamingOptions options = {});
    ~StreamingModel() override;

    // The application's piece cache over the data folder's fs/cache, made on
    // first use with the limit of streaming.json.
    static std::shared_ptr<ChunkCache> cache();

    // ---- DriveStreaming ----
    void streamingStart() override;
    void streamingMount() override;
    void streamingCheck() override;
    void streamingMaintain() override;
    void streamingSignOut() override;
    std::optional<std::filesystem::path> mountedRoot() const override;

    // Mirrors the volume's mount state into the model's domainEnabled, with
    // the mounted toast when it comes back after having been off.
    void streamingApplyState();

    // ---- kept on this computer ----
    void keepOnMac(const LocalNode& node, bool keep);
    // Fetches every piece of the files of `nodes` into the cache on a
    // worker, writing transfer rows; `done` runs on the main thread after
    // the toast (if any).
    void fillKeptFiles(std::vector<LocalNode> nodes, std::shared_ptr<Engine> engine, bool announce,
                       std::function<void()> done = {});
    void refillKeptFiles();

    // ---- share links of single items ----
    void copyShareLink(const LocalNode& node, std::function<void()> done = {});
    void turnOffShareLink(const LocalNode& node, std::function<void()> done = {});

    // ---- the piece cache ----
    void setStreamingCacheLimit(double gigabytes);
    // Clears all but the kept files' pieces on a worker; `freed` gets the
    // bytes freed on the main thread.
    void clearStreamingCache(std::function<void(int64_t)> freed = {});

    // ---- rescue of files not uploaded ----
    // True while a sign-out's rescue has not run yet (kept across runs in
    // the data folder); no mount starts before it has.
    static bool rescuePending();
    // Moves the left-over outbox and staging files into Downloads and tells
    // the user; answers the files moved.
    std::vector<std::filesystem::path> rescueUnuploaded();
    // The marker that keeps a rescue pending in the data folder.
    static std::filesystem::path rescueMarker();

  signals:
    // The sign-out's eject-and-rescue task has ended (rescued or given up).
    void signOutFinished();
    // A streamingCheck() or streamingMount() has applied its result.
    void checkFinished();

  private:
    void followUp();
    void runPendingRescue(std::function<void(bool)> done);
    void retryEject(int left);
    void finishSignOut();
    // Shows `prefix` and the failure's text as a toast, then runs `then`.
    std::function<void(std::exception_ptr)> failureToast(std::string prefix,
                                                         std::function<void()> then);

    AppModel& model_;
    VolumeController& volume_;
    StreamingOptions options_;
    Logger log_{"app.halcyra", "streaming"};
    std::stop_source stop_;
    bool signOutRunning_ = false;
};

}  // namespace hc::app
