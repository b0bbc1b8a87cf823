/*
 * Formats a moment as month and day through ICU, using the locale and time zone named in the
 * options and the system's own where those are empty.
 */
#include "FreeUp/LastOpened.h"

#include <unicode/dtfmtsym.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <chrono>
#include <memory>

namespace hc::app {

std::string lastOpenedText(FreeUpTime lastUsed, const TimeTextOptions& options) {
    if (lastUsed == distantPast) return "Never";
    const icu::Locale locale = options.locale.empty()
                                   ? icu::Locale::getDefault()
                                   : icu::Locale::createFromName(options.locale.c_str());
    UErrorCode status = U_ZERO_ERROR;
    // The locale's own order of a wide month and a day ("MMMM d", "d MMMM").
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    // Checked here because the generator is used next; the later check covers both getBestPattern
    // and the format, since ICU calls skip their work once status holds a failure.
    if (U_FAILURE(status)) return "";
    const icu::UnicodeString pattern = generator->getBestPattern("MMMMd", status);
    icu::SimpleDateFormat format(pattern, locale, status);
    if (U_FAILURE(status)) return "";
    // The format takes ownership of the zone; ICU answers an unknown zone name with GMT.
    format.adoptTimeZone(
        options.timeZone.empty()
            ? icu::TimeZone::createDefault()
            : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(options.timeZone)));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(lastUsed.time_since_epoch()).count();
    icu::UnicodeString text;
    format.format(static_cast<UDate>(ms), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace hc::app
