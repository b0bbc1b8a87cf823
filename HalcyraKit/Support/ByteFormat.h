#pragma once

// Byte counts as short texts for the user, in decimal units (1 KB = 1,000
// bytes). Numbers always use "." as the decimal separator.

#include <cstdint>
#include <string>

namespace hc::ByteFormat {

// Compact text, rounded down so a size never shows larger than it is:
// "0 bytes", "1 byte", "999 bytes", "1 KB", "99.9 KB", "100 KB", "1.5 GB",
// "250 TB". Below 100 of a unit one decimal is shown when it is not zero;
// from 100 on, whole units only. Negative counts give "-5 bytes".
std::string shortText(int64_t bytes);

// Full text with a unit among bytes, KB, MB, GB and TB, rounded to nearest.
// Adaptive (precise = false): whole KB, MB with one decimal, GB and TB with
// two. Precise: two decimals in every unit from KB up. Trailing zeros of the
// fraction are dropped and the whole part is grouped by thousands:
// "1 byte", "12 bytes", "1 KB", "1.5 MB", "1.23 GB", "1,234 TB".
std::string string(int64_t bytes, bool precise);

}  // namespace hc::ByteFormat
