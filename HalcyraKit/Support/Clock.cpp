/*
 * Converts between system clock dates and millisecond counts, clamping a count the clock's own
 * tick type cannot hold.
 */
#include "Support/Clock.h"

#include <limits>

namespace hc::Clock {

int64_t nowMs() {
    return ms(std::chrono::system_clock::now());
}

int64_t ms(Date date) {
    // duration_cast truncates towards zero, as the stored format asks.
    return std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

Date date(int64_t ms) {
    using Rep = Date::duration::rep;
    // With nanosecond ticks this is 1,000,000, so counts beyond about 9.2 × 10^12 ms overflow and
    // saturate below.
    constexpr auto perMs =
        std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(1)).count();
    Rep ticks = 0;
    if (__builtin_mul_overflow(static_cast<Rep>(ms), perMs, &ticks))
        ticks = ms < 0 ? std::numeric_limits<Rep>::min() : std::numeric_limits<Rep>::max();
    return Date(Date::duration(ticks));
}

}  // namespace hc::Clock
