#include "Engine/RateLimiter.h"

#include <algorithm>
#include <cmath>

#include "Support/Task.h"

namespace hc {

namespace {

bool limits(const std::optional<double>& rate) {
    // An infinite rate would turn the bucket into NaN on the next refill; it means unlimited.
    return rate && *rate > 0 && std::isfinite(*rate);
}

}  // namespace

RateLimiter::RateLimiter(std::optional<double> bytesPerSecond)
    : rate_(bytesPerSecond), last_(Clock::now()) {}

void RateLimiter::set(std::optional<double> bytesPerSecond) {
    std::lock_guard lock(mutex_);
    rate_ = bytesPerSecond;
}

std::chrono::nanoseconds RateLimiter::reserve(std::int64_t bytes, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!limits(rate_)) return std::chrono::nanoseconds::zero();
    const double rate = *rate_;
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    available_ = std::min(available_ + std::max(elapsed, 0.0) * rate, rate);
    last_ = now;
    available_ -= static_cast<double>(bytes);
    if (available_ >= 0) return std::chrono::nanoseconds::zero();
    // Whole nanoseconds, truncated; capped far beyond any real wait so the cast cannot overflow.
    const double ns = std::min(-available_ / rate * 1e9, 1e18);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

void RateLimiter::consume(std::int64_t bytes) {
    const auto wait = reserve(bytes, Clock::now());
    // Sleeps outside the lock so other lanes can take their share (and their debt) meanwhile.
    if (wait > std::chrono::nanoseconds::zero()) sleepUnlessCancelled(wait);
}

std::optional<double> RateLimiter::bytesPerSecond() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

double RateLimiter::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

}  // namespace hc
