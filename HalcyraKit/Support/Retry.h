#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "Support/Error.h"
#include "Support/Task.h"

namespace hc {

// Says whether a failure is transient (worth another attempt). The network layer provides the
// rule for its own errors.
using TransientTest = std::function<bool(const std::exception&)>;

// Sleeps between attempts; must throw CancellationError when cancelled.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

struct RetryPolicy {
    static constexpr int kMaxAttempts = 4;
    // The wait before attempts 2, 3 and 4: 0.5 s, doubling.
    static constexpr std::array<std::chrono::milliseconds, kMaxAttempts - 1> kWaits{
        std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
        std::chrono::milliseconds(2000)};
};

// Runs `body` up to four times. A failure that `isTransient` accepts is tried again after the
// next wait; any other failure, and the fourth transient one, passes on unchanged. A
// cancellation is never retried, and a cancelled wait ends the loop with CancellationError.
// `sleep` defaults to hc::sleepFor; tests pass their own to record the waits.
template <class F>
std::invoke_result_t<F&> withRetries(F&& body, const TransientTest& isTransient,
                                     const RetrySleep& sleep = {}) {
    for (int attempt = 1;; ++attempt) {
        try {
            return body();
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            if (attempt >= RetryPolicy::kMaxAttempts || !isTransient || !isTransient(error)) {
                throw;
            }
        }
        auto wait = RetryPolicy::kWaits[static_cast<std::size_t>(attempt - 1)];
        if (sleep) {
            sleep(wait);
        } else {
            sleepFor(wait);
        }
    }
}

}  // namespace hc
