#include "Support/ByteFormat.h"

namespace hc::ByteFormat {

namespace {

struct Unit {
    int64_t divisor;
    const char* name;
};

constexpr Unit kUnits[] = {
    {1'000, "KB"}, {1'000'000, "MB"}, {1'000'000'000, "GB"}, {1'000'000'000'000, "TB"}};

std::string byteText(int64_t bytes) {
    return bytes == 1 ? "1 byte" : std::to_string(bytes) + " bytes";
}

// Decimal digits of `value` with "," between groups of three.
std::string grouped(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
    return digits;
}

}  // namespace

std::string shortText(int64_t bytes) {
    if (bytes < 1'000) return byteText(bytes);
    const Unit* unit = &kUnits[0];
    if (bytes > 999'999'999'999)
        unit = &kUnits[3];
    else if (bytes > 999'999'999)
        unit = &kUnits[2];
    else if (bytes > 999'999)
        unit = &kUnits[1];
    // Exact integer arithmetic for the downward rounding: no binary fraction
    // can make a size show one tenth smaller or larger than it is.
    if (bytes / unit->divisor < 100) {
        const int64_t tenths = bytes * 10 / unit->divisor;  // < 1,000 × 10^13: no overflow
        std::string text = std::to_string(tenths / 10);
        if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
        return text + " " + unit->name;
    }
    return std::to_string(bytes / unit->divisor) + " " + unit->name;
}

std::string string(int64_t bytes, bool precise) {
    const bool negative = bytes < 0;
    // The magnitude, also for the lowest value, whose negation has no int64.
    const uint64_t magnitude =
        negative ? static_cast<uint64_t>(-(bytes + 1)) + 1 : static_cast<uint64_t>(bytes);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1'000) return sign + byteText(static_cast<int64_t>(magnitude));

    static constexpr int kAdaptiveDigits[] = {0, 1, 2, 2};
    size_t u = 0;
    while (u + 1 < std::size(kUnits) && magnitude >= static_cast<uint64_t>(kUnits[u + 1].divisor))
        ++u;
    for (;;) {
        const int digits = precise ? 2 : kAdaptiveDigits[u];
        unsigned __int128 scale = 1;
        for (int i = 0; i < digits; ++i) scale *= 10;
        const unsigned __int128 divisor = static_cast<unsigned __int128>(kUnits[u].divisor);
        // Rounded to nearest, halves up.
        const unsigned __int128 scaled = (magnitude * scale * 2 + divisor) / (divisor * 2);
        // 999,950 bytes round to 1,000.0 KB: say 1 MB instead.
        if (scaled >= 1'000 * scale && u + 1 < std::size(kUnits)) {
            ++u;
            continue;
        }
        std::string text = sign + grouped(scaled / scale);
        if (digits > 0) {
            std::string fraction = grouped(scaled % scale + scale).substr(1);  // zero-padded
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            if (!fraction.empty()) text += "." + fraction;
        }
        return text + " " + kUnits[u].name;
    }
}

}  // namespace hc::ByteFormat
