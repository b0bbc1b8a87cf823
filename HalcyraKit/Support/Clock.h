#pragma once

// Times as signed 64-bit counts of milliseconds since 1970-01-01 00:00 UTC,
// the one time format stored anywhere in the system.

#include <chrono>
#include <cstdint>

namespace hc::Clock {

using Date = std::chrono::system_clock::time_point;

// The current time in ms since 1970.
int64_t nowMs();
// `date` in ms since 1970, the fraction of a millisecond dropped (towards zero).
int64_t ms(Date date);
// The date `ms` milliseconds after 1970 (saturating at the limits of Date).
Date date(int64_t ms);

}  // namespace hc::Clock
