/*
 * Answers the wall and steady clocks, or one frozen time that replaces both while frozenAt holds a
 * value.
 */
#include "Motion/AppClock.h"

#include <chrono>
#include <optional>

#include "Support/Clock.h"

namespace hc::AppClock {

namespace {
std::optional<int64_t> frozenAt;
}

int64_t nowMs() {
    return frozenAt ? *frozenAt : Clock::nowMs();
}

int64_t steadyMs() {
    if (frozenAt) return *frozenAt;
    using namespace std::chrono;
    // Counts from the steady clock's own origin, so only differences mean anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void freeze(int64_t wallMs) {
    frozenAt = wallMs;
}

void advance(int64_t ms) {
    if (frozenAt) *frozenAt += ms;
}

void unfreeze() {
    frozenAt.reset();
}

bool frozen() {
    return frozenAt.has_value();
}

}  // namespace hc::AppClock
