#pragma once

// The model's calls into the mounted drive and the application's piece cache.
// The volume controller implements them; until one is given the model uses
// DriveStreaming itself, which mounts nothing.

#include <filesystem>
#include <optional>

namespace hc::app {

class DriveStreaming {
  public:
    virtual ~DriveStreaming() = default;

    // Once at start-up: tells the piece cache which pieces are kept.
    virtual void streamingStart() {}
    // A forced mount when the account becomes ready.
    virtual void streamingMount() {}
    // Mounts the drive if it is not mounted (every 15 s while ready).
    virtual void streamingCheck() {}
    // Evicts from the piece cache when over its limit and refills kept
    // files (every 600 s while ready).
    virtual void streamingMaintain() {}
    // After a local sign-out: ejects, rescues files not uploaded, empties
    // the piece cache.
    virtual void streamingSignOut() {}
    // The mount point while the drive is mounted; none otherwise.
    virtual std::optional<std::filesystem::path> mountedRoot() const { return std::nullopt; }
};

}  // namespace hc::app
