#pragma once

// Dates and durations as the panel shows them, in the user's locale and time
// zone (both can be named for a fixed result: "en_GB", "Europe/Berlin").

#include <cstdint>
#include <optional>
#include <string>

namespace hc::app {

struct TimeTextOptions {
    std::string locale;    // an ICU locale id; empty: the process's default
    std::string timeZone;  // an Olson id; empty: the system's zone
};

// A moment (ms since 1970) for the status line: the short time alone when it
// falls today, "tomorrow at " and the short time when it falls tomorrow,
// the locale's word for yesterday (and the days either side, where it has
// them) with the short time, otherwise a medium date with the short time. All
// of it is measured from `nowMs`, never the system clock.
std::string timeString(int64_t momentMs, int64_t nowMs, const TimeTextOptions& options);

// 09:00 of tomorrow's calendar date in the zone, as ms since 1970; tomorrow is
// the day after today's date, whatever the length of today (23 or 25 hours on
// a daylight-saving change). nullopt when the calendar can't build it.
std::optional<int64_t> tomorrowAtNine(int64_t nowMs, const TimeTextOptions& options);

// Whole hours and minutes (hours only when `seconds` exceeds an hour) with
// full unit names, units that are zero left out: "2 hours", "1 hour,
// 5 minutes", "45 minutes". Empty when there is nothing to show.
std::string durationText(double seconds, const TimeTextOptions& options);

// A moment (ms since 1970) relative to now, in words, as the Devices pane
// shows it: the largest calendar unit that differs (years, months, weeks,
// days, hours, minutes, seconds), with the named forms where the language
// has them ("now", "yesterday", "last week") and wide units otherwise
// ("3 hours ago", "in 2 days").
std::string relativeTimeText(int64_t momentMs, int64_t nowMs, const TimeTextOptions& options);

}  // namespace hc::app
