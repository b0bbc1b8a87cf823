/*
 * Turns moments and durations into localized text through ICU, and works out one moment, nine
 * o'clock tomorrow. calendarAt builds a calendar in the chosen locale and zone, dayOf and dayAway
 * reduce it to a date, and format prints a moment. Days are told apart by comparing dates, not by
 * dividing milliseconds, so days of 23 or 25 hours come out right. An ICU failure becomes nullopt,
 * an empty string or, in timeString, the dated form.
 */
#include "Model/TimeText.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>
#include <vector>

namespace hc::app {

namespace {

icu::Locale localeOf(const TimeTextOptions& options) {
    return options.locale.empty() ? icu::Locale::getDefault()
                                  : icu::Locale::createFromName(options.locale.c_str());
}

// The caller owns the result and hands it straight to an ICU call that adopts it, so it must not
// be deleted or used twice. An unknown id gives ICU's unknown zone, which behaves as GMT, not
// null.
icu::TimeZone* zoneOf(const TimeTextOptions& options) {
    if (options.timeZone.empty()) return icu::TimeZone::createDefault();
    return icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(options.timeZone));
}

std::unique_ptr<icu::Calendar> calendarAt(int64_t ms, const TimeTextOptions& options) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> cal(
        icu::Calendar::createInstance(zoneOf(options), localeOf(options), status));
    if (U_FAILURE(status)) return nullptr;
    cal->setTime(static_cast<UDate>(ms), status);
    if (U_FAILURE(status)) return nullptr;
    return cal;
}

struct Day {
    int32_t year, month, day;
    bool operator==(const Day&) const = default;
};

std::optional<Day> dayOf(icu::Calendar& cal) {
    UErrorCode status = U_ZERO_ERROR;
    // UCAL_MONTH counts from 0 for January. The value is only compared with another Day or handed
    // back to Calendar::set, which counts the same way.
    Day d{cal.get(UCAL_YEAR, status), cal.get(UCAL_MONTH, status), cal.get(UCAL_DATE, status)};
    if (U_FAILURE(status)) return std::nullopt;
    return d;
}

std::string format(icu::DateFormat* formatter, int64_t ms, const TimeTextOptions& options) {
    // Takes ownership first, so a null from ICU ends as an empty string and a real formatter is
    // freed on return.
    std::unique_ptr<icu::DateFormat> owned(formatter);
    if (!owned) return {};
    owned->adoptTimeZone(zoneOf(options));
    icu::UnicodeString text;
    owned->format(static_cast<UDate>(ms), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The calendar day `days` away from the one `ms` falls on.
std::optional<Day> dayAway(int64_t ms, int32_t days, const TimeTextOptions& options) {
    auto cal = calendarAt(ms, options);
    if (!cal) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // Adding to the date field carries over months and years (31 January plus 1 is 1 February) and
    // follows the calendar, so a clock change can't skip or repeat a date.
    cal->add(UCAL_DATE, days, status);
    if (U_FAILURE(status)) return std::nullopt;
    return dayOf(*cal);
}

// The locale's word for a day near today ("yesterday", "vorgestern") with the
// time, joined as the locale joins them; empty where the language has no
// word for that day. Worked out from `now` here: ICU's relative date styles
// compare with the system clock, never an injected one.
std::string nearDayText(UDateDirection direction, const std::string& time,
                        const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(locale, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString word;
    formatter.format(direction, UDAT_ABSOLUTE_DAY, word, status);
    // A missing word is an ordinary outcome, not an error: the empty result tells timeString to
    // fall back to the dated form.
    if (U_FAILURE(status) || word.isBogus() || word.isEmpty()) return {};
    icu::UnicodeString text;
    formatter.combineDateAndTime(word, icu::UnicodeString::fromUTF8(time), text, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    return text.toUTF8String(out);
}

}  // namespace

std::string timeString(int64_t momentMs, int64_t nowMs, const TimeTextOptions& options) {
    const icu::Locale locale = localeOf(options);
    auto shortTime = [&] {
        return format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale),
                      momentMs, options);
    };
    auto momentCal = calendarAt(momentMs, options);
    const auto momentDay = momentCal ? dayOf(*momentCal) : std::nullopt;
    // Without this test a failed moment and a failed dayAway, both nullopt, would compare equal
    // and pass for today.
    if (momentDay) {
        if (momentDay == dayAway(nowMs, 0, options)) return shortTime();
        if (momentDay == dayAway(nowMs, 1, options)) return "tomorrow at " + shortTime();
        // Today and tomorrow have returned by now. At most one offset can match; if the locale has
        // no word for it, the loop runs out and the medium date is used.
        static constexpr std::pair<int32_t, UDateDirection> nearDays[] = {
            {-1, UDAT_DIRECTION_LAST}, {-2, UDAT_DIRECTION_LAST_2}, {2, UDAT_DIRECTION_NEXT_2}};
        for (const auto& [offset, direction] : nearDays) {
            if (momentDay != dayAway(nowMs, offset, options)) continue;
            const std::string text = nearDayText(direction, shortTime(), locale);
            if (!text.empty()) return text;
        }
    }
    return format(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium,
                                                          icu::DateFormat::kShort, locale),
                  momentMs, options);
}

std::optional<int64_t> tomorrowAtNine(int64_t nowMs, const TimeTextOptions& options) {
    const auto day = dayAway(nowMs, 1, options);
    auto cal = calendarAt(nowMs, options);
    if (!day || !cal) return std::nullopt;
    // Drops the time of day, including the milliseconds that set() does not touch, but keeps the
    // zone. From 30 March 2024, 15:00 in Berlin, the result is 31 March, 09:00 summer time: 07:00
    // UTC, 17 hours later.
    cal->clear();
    cal->set(day->year, day->month, day->day, 9, 0, 0);
    UErrorCode status = U_ZERO_ERROR;
    const UDate at = cal->getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return static_cast<int64_t>(at);
}

std::string durationText(double seconds, const TimeTextOptions& options) {
    // Written as a negated >= so that NaN is turned away along with negative values.
    if (!(seconds >= 0) || !std::isfinite(seconds)) return {};
    const auto whole = static_cast<int64_t>(seconds);
    // Exactly 3600 stays in minutes (60 minutes), 3600.5 becomes 1 hour, and 3900 gives 1 hour and
    // 5 minutes. Seconds are cut off, so 59 leaves no measure and an empty text.
    const bool withHours = seconds > 3600;
    const int64_t hours = withHours ? whole / 3600 : 0;
    const int64_t minutes = withHours ? (whole % 3600) / 60 : whole / 60;

    UErrorCode status = U_ZERO_ERROR;
    std::vector<icu::Measure> measures;
    if (hours > 0) {
        measures.emplace_back(icu::Formattable(hours), icu::MeasureUnit::createHour(status),
                              status);
    }
    if (minutes > 0) {
        measures.emplace_back(icu::Formattable(minutes), icu::MeasureUnit::createMinute(status),
                              status);
    }
    if (measures.empty() || U_FAILURE(status)) return {};
    icu::MeasureFormat formatter(localeOf(options), UMEASFMT_WIDTH_WIDE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    icu::FieldPosition pos;
    formatter.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, pos,
                             status);
    if (U_FAILURE(status)) return {};
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string relativeTimeText(int64_t momentMs, int64_t nowMs, const TimeTextOptions& options) {
    auto cal = calendarAt(nowMs, options);
    if (!cal) return {};
    // Calendar components from now to the moment, largest first: each
    // difference moves the calendar on, so the next one is what remains.
    struct Step {
        UCalendarDateFields field;
        URelativeDateTimeUnit unit;
    };
    static constexpr Step steps[] = {
        {UCAL_YEAR, UDAT_REL_UNIT_YEAR},         {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
        {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK}, {UCAL_DATE, UDAT_REL_UNIT_DAY},
        {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},  {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
        {UCAL_SECOND, UDAT_REL_UNIT_SECOND},
    };
    UErrorCode status = U_ZERO_ERROR;
    int32_t amount = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Step& step : steps) {
        // The result is signed, negative for the past, and counts whole units. For a moment 10
        // days ago, years and months give 0 and weeks give -1, so the loop stops there with "last
        // week" in English. If every field gives 0, the last step leaves 0 seconds, which reads as
        // "now".
        amount = cal->fieldDifference(static_cast<UDate>(momentMs), step.field, status);
        if (U_FAILURE(status)) return {};
        unit = step.unit;
        if (amount != 0) break;
    }
    icu::RelativeDateTimeFormatter formatter(localeOf(options), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    formatter.format(static_cast<double>(amount), unit, text, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    return text.toUTF8String(out);
}

}  // namespace hc::app
