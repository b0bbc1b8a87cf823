#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace hc {

// Throttles bytes to a rate with a bucket that holds at most one second's worth. One limiter
// serves all upload lanes of an engine: callers are not queued, each one that runs ahead takes on
// a debt and sleeps it off, so parallel callers together stay at the rate.
class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // No rate, or one that is not a positive finite number, means unlimited. The bucket starts
    // empty.
    explicit RateLimiter(std::optional<double> bytesPerSecond = std::nullopt);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    // Replaces the rate for later calls; the bucket and its clock stay as they are, and a caller
    // already sleeping is not woken.
    void set(std::optional<double> bytesPerSecond);

    // Returns once the caller may send `bytes`. A cancellation of the current task ends the
    // sleep early and the call returns normally; the debt stays recorded.
    void consume(std::int64_t bytes);

    // The bookkeeping step of consume at time `now`: refills the bucket for the time since the
    // last call (capped at one second's worth), takes `bytes`, and answers how long the caller
    // must sleep (zero when the bucket did not go below empty or there is no rate).
    std::chrono::nanoseconds reserve(std::int64_t bytes, Clock::time_point now);

    std::optional<double> bytesPerSecond() const;
    // Bytes that may be sent now; negative while callers have run ahead.
    double available() const;

  private:
    mutable std::mutex mutex_;
    std::optional<double> rate_;
    double available_ = 0;
    Clock::time_point last_;
};

}  // namespace hc
