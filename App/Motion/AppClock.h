#pragma once

// The application's clock. Views and the model read time only through it so
// that a test (or a snapshot) can freeze it at a known instant and step it by
// hand: animations are computed from the time since they started, so a frozen
// clock renders every animation at an exact, repeatable phase.
//
// Main thread only.

#include <cstdint>

namespace hc::AppClock {

// Milliseconds since 1970-01-01 00:00 UTC: the wall clock, or the frozen time.
int64_t nowMs();
// Milliseconds on a clock that never goes back (for animations and
// intervals): the steady clock, or the frozen time.
int64_t steadyMs();

// Stops both clocks at `wallMs` (steadyMs() then answers the same value).
void freeze(int64_t wallMs);
// Moves the frozen clocks forward by `ms`; nothing when they are not frozen.
void advance(int64_t ms);
// Back to the real clocks.
void unfreeze();
bool frozen();

}  // namespace hc::AppClock
