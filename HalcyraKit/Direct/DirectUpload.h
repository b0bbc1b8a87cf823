#pragma once

// Direct upload of one upload session's parts to storage.
//
// The engine's part tasks call put() for each part while the session has not
// fallen back, record() with each part's report after a success, and send a
// part through the server after any other failure of put(). Before completing
// the upload the engine awaits flush(), which delivers the remaining reports.
//
// Signed part URLs are fetched in batches of up to 64 ahead of the senders
// (a new batch as soon as fewer than 16 unsent parts ahead hold a fresh one),
// one fetch at a time. Reports are delivered in batches of up to 1000, in the
// background once 16 are queued. When storage or the server misbehaves, the
// rest of the session goes through the server, with one log line.
//
// Safe to use from many threads at once. Always held by shared_ptr (make()):
// fetches and background deliveries keep the object alive until they end.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "API/Records.h"
#include "Direct/DirectTransport.h"
#include "Platform/HTTPSession.h"
#include "Support/AsyncLock.h"
#include "Support/Error.h"
#include "Support/Task.h"

namespace hc {

class APIClient;

class DirectUpload : public std::enable_shared_from_this<DirectUpload> {
  public:
    // A give-up of put(); what() is the reason.
    class Failure : public Error {
      public:
        explicit Failure(std::string reason) : Error(reason), reason(std::move(reason)) {}
        std::string reason;
    };

    // Where one part goes.
    struct Target {
        std::string url;
        int64_t size = 0;
    };

    // One link request names at most this many parts.
    static constexpr std::size_t linkBatch = 64;
    // A new link batch is fetched while fewer than this many unsent parts ahead are fresh.
    static constexpr int freshAhead = 16;
    // A part waits for at most this many fetches for its link.
    static constexpr int maxLinkWaits = 6;
    // Queued reports that start a background delivery.
    static constexpr std::size_t reportThreshold = 16;
    // Reports per delivery call.
    static constexpr std::size_t reportBatch = 1000;
    // Idle time-out of a part PUT.
    static constexpr std::chrono::seconds putTimeout{30};

    // `order`: the parts this upload will send, in sending order. Nothing is
    // fetched yet.
    static std::shared_ptr<DirectUpload> make(std::shared_ptr<APIClient> api,
                                              std::shared_ptr<DirectTransport> direct,
                                              std::string uploadId, std::vector<int64_t> order);

  private:
    struct MakeKey {};

  public:
    DirectUpload(MakeKey, std::shared_ptr<APIClient> api, std::shared_ptr<DirectTransport> direct,
                 std::string uploadId, std::vector<int64_t> order);
    DirectUpload(const DirectUpload&) = delete;
    DirectUpload& operator=(const DirectUpload&) = delete;

    const std::string& uploadId() const { return uploadId_; }

    // The part's signed URL and expected size; nothing when the part must go
    // through the server. `refresh` drops the cached link first. Never throws.
    std::optional<Target> target(int64_t n, bool refresh = false);

    // Writes the part to storage and answers its entity tag (never empty).
    // Throws Failure on every give-up and CancellationError when the calling
    // task is cancelled.
    std::string put(int64_t n, std::span<const std::uint8_t> body);
    // The same with a body made while it is sent. What the body source
    // throws passes on unchanged: it is no failure of storage.
    std::string put(int64_t n, const HTTPBodySource& body);

    // Queues a part's report; the 16th queued report starts a background delivery.
    void record(UploadPart report);

    // Delivers every queued report. Throws the error of a delivery that gave up
    // (its reports stay queued, at the front).
    void flush();

    // Sends the rest of the session through the server. Logs the reason once,
    // unless `quietly`.
    void fallBack(const std::string& reason, bool quietly);

    bool fellBack() const;
    std::set<int64_t> sent() const;
    std::size_t unreportedCount() const;
    bool flushScheduled() const;

  private:
    struct Link {
        std::string url;
        int64_t size = 0;
        DirectTransport::TimePoint validUntil;
    };
    struct Fetch {
        Task<void> task;
    };

    // Callers hold lock_.
    bool isFresh(int64_t n, DirectTransport::TimePoint now) const;
    std::vector<int64_t> missing(int64_t n, DirectTransport::TimePoint now) const;
    void markSent(int64_t n);
    void startFetch(std::vector<int64_t> batch);
    void prefetch(DirectTransport::TimePoint now);

    void fetch(const std::vector<int64_t>& batch);
    void deliver();
    void fallBackQuietly();

    const std::shared_ptr<APIClient> api_;
    const std::shared_ptr<DirectTransport> direct_;
    const std::string uploadId_;
    const std::vector<int64_t> order_;
    std::map<int64_t, std::size_t> position_;

    // Locks, in the order they may be taken: reportLock_, then lock_.
    //  - lock_ guards the members from urls_ to flushScheduled_; it is never
    //    held across a network call or while waiting for reportLock_.
    //  - reportLock_ guards no data: it lets one delivery of reports run at a
    //    time and is held across that delivery's network call (an AsyncLock).
    mutable std::mutex lock_;
    std::map<int64_t, Link> urls_;
    std::set<int64_t> sent_;
    std::size_t cursor_ = 0;
    std::shared_ptr<Fetch> fetching_;
    bool fellBack_ = false;
    std::deque<UploadPart> unreported_;
    bool flushScheduled_ = false;
    AsyncLock reportLock_;
};

}  // namespace hc
