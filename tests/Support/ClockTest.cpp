/*
 * Checks the conversion between system clock dates and milliseconds since 1970: the way there
 * drops fractions, the way back limits values that do not fit, and the current time agrees with
 * the system clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "Support/Clock.h"

using namespace std::chrono;

TEST(Clock, MillisecondsDropTheFraction) {
    struct Case {
        nanoseconds sinceEpoch;
        int64_t ms;
    };
    // Cutting goes towards zero: -1999.9 ms gives -1999, where rounding down would give -2000.
    const std::vector<Case> cases = {
        {nanoseconds(1'999'900'000), 1999},  // 1.9999 s
        {nanoseconds(0), 0},
        {nanoseconds(999'999), 0},
        {nanoseconds(1'000'000), 1},
        {nanoseconds(-1'999'900'000), -1999},  // towards zero before 1970 too
        {nanoseconds(-999'999), 0},
        {seconds(1'700'000'000) + nanoseconds(123'456'789), 1'700'000'000'123},
    };
    for (const Case& c : cases) {
        // The clock's tick depends on the platform. The expected values hold with microseconds
        // too: 999'999 ns become 999 us, which is still 0 ms.
        const hc::Clock::Date date{duration_cast<system_clock::duration>(c.sinceEpoch)};
        EXPECT_EQ(hc::Clock::ms(date), c.ms) << c.sinceEpoch.count();
    }
}

TEST(Clock, DatesReadBackFromMilliseconds) {
    for (int64_t ms : {int64_t{0}, int64_t{1999}, int64_t{-1999}, int64_t{1'700'000'000'123},
                       int64_t{4'102'444'800'000}}) {
        EXPECT_EQ(hc::Clock::ms(hc::Clock::date(ms)), ms) << ms;
    }
    // Far outside what a date holds: saturates instead of wrapping around.
    EXPECT_EQ(hc::Clock::date(std::numeric_limits<int64_t>::max()), hc::Clock::Date::max());
    // Clock ticks are finer than milliseconds, so converting multiplies, and the extremes would
    // overflow without the limit.
    EXPECT_EQ(hc::Clock::date(std::numeric_limits<int64_t>::min()), hc::Clock::Date::min());
}

TEST(Clock, NowIsTheSystemTime) {
    const int64_t before = hc::Clock::ms(system_clock::now());
    const int64_t now = hc::Clock::nowMs();
    const int64_t after = hc::Clock::ms(system_clock::now());
    // The bounds include equality, since all three readings can fall into the same millisecond.
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_GT(now, 1'600'000'000'000);  // after September 2020
}
