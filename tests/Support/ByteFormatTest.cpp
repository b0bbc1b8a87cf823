/*
 * Fixes the texts made from byte counts, in units of 1000. The short text cuts surplus digits off,
 * while the full text rounds and has an adaptive and a precise form. Tables cover the limits
 * between units and the ends of the 64-bit range, and a loop checks each tenth from 1 to 99.9 MB.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Support/ByteFormat.h"

namespace {
struct Case {
    int64_t bytes;
    const char* text;
};
}  // namespace

// Below 100 of a unit one decimal is shown, unless it is zero; from 100 on there is none. Digits
// are cut: 1'099 is "1 KB" and 99'999 is "99.9 KB". Negative counts stay in bytes, and TB is the
// largest unit however big the number gets.
TEST(ByteFormat, ShortTextRoundsDown) {
    const std::vector<Case> cases = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {-1, "-1 bytes"},
        {-5, "-5 bytes"},
        {-5000, "-5000 bytes"},
        {1'000, "1 KB"},
        {1'050, "1 KB"},
        {1'099, "1 KB"},
        {1'100, "1.1 KB"},
        {1'500, "1.5 KB"},
        {99'999, "99.9 KB"},
        {100'000, "100 KB"},
        {999'999, "999 KB"},
        {1'000'000, "1 MB"},
        {1'500'000, "1.5 MB"},
        {1'999'999, "1.9 MB"},
        {2'300'000, "2.3 MB"},
        {4'100'000, "4.1 MB"},
        {123'456'789, "123 MB"},
        {999'999'999, "999 MB"},
        {1'000'000'000, "1 GB"},
        {1'500'000'000, "1.5 GB"},
        {999'999'999'999, "999 GB"},
        {1'000'000'000'000, "1 TB"},
        {1'250'000'000'000, "1.2 TB"},
        {99'999'999'999'999, "99.9 TB"},
        {250'000'000'000'000, "250 TB"},
        {std::numeric_limits<int64_t>::max(), "9223372 TB"},
        {std::numeric_limits<int64_t>::min(), "-9223372036854775808 bytes"},
    };
    for (const Case& c : cases) EXPECT_EQ(hc::ByteFormat::shortText(c.bytes), c.text) << c.bytes;
}

TEST(ByteFormat, ShortTextTenthsAreExact) {
    // Every tenth of a unit below 100 shows exactly, however it falls in binary.
    for (int64_t tenths = 10; tenths < 1000; ++tenths) {
        // The expected text is built from whole numbers, free of binary fractions: 15 gives "1.5
        // MB" and 20 gives "2 MB".
        const std::string expected = std::to_string(tenths / 10) +
                                     (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " MB";
        EXPECT_EQ(hc::ByteFormat::shortText(tenths * 100'000), expected) << tenths;
        // One byte less is one tenth less (or the unit below at the start).
        if (tenths > 10) {
            // For 15 tenths this is 1'499'999 bytes, which must show "1.4 MB". The start is left
            // out because 999'999 bytes belong to the unit below.
            const int64_t less = tenths - 1;
            const std::string below = std::to_string(less / 10) +
                                      (less % 10 ? "." + std::to_string(less % 10) : "") + " MB";
            EXPECT_EQ(hc::ByteFormat::shortText(tenths * 100'000 - 1), below) << tenths;
        }
    }
}

TEST(ByteFormat, FullTextAdaptiveAndPrecise) {
    struct Full {
        int64_t bytes;
        const char* adaptive;
        const char* precise;
    };
    // Adaptive shows no decimals for KB, one for MB and two from GB on; precise shows up to two
    // throughout. Trailing zeros are dropped. Rounding can move a count up a unit: 999'500 is "1
    // MB" in adaptive form but "999.5 KB" in precise form, where only 999'996 reaches "1 MB".
    // Unlike in the short text, -1 takes the singular.
    const std::vector<Full> cases = {
        {0, "0 bytes", "0 bytes"},
        {1, "1 byte", "1 byte"},
        {999, "999 bytes", "999 bytes"},
        {-1, "-1 byte", "-1 byte"},
        {1'000, "1 KB", "1 KB"},
        {1'499, "1 KB", "1.5 KB"},
        {1'500, "2 KB", "1.5 KB"},
        {1'234, "1 KB", "1.23 KB"},
        {999'499, "999 KB", "999.5 KB"},
        {999'500, "1 MB", "999.5 KB"},
        {999'996, "1 MB", "1 MB"},
        {1'234'567, "1.2 MB", "1.23 MB"},
        {1'250'000, "1.3 MB", "1.25 MB"},
        {1'234'567'890, "1.23 GB", "1.23 GB"},
        {1'235'000'000, "1.24 GB", "1.24 GB"},
        {2'000'000'000, "2 GB", "2 GB"},
        {1'234'000'000'000'000, "1,234 TB", "1,234 TB"},
        {-1'500'000, "-1.5 MB", "-1.5 MB"},
        {std::numeric_limits<int64_t>::max(), "9,223,372.04 TB", "9,223,372.04 TB"},
        {std::numeric_limits<int64_t>::min(), "-9,223,372.04 TB", "-9,223,372.04 TB"},
    };
    for (const Full& c : cases) {
        EXPECT_EQ(hc::ByteFormat::string(c.bytes, false), c.adaptive) << c.bytes;
        EXPECT_EQ(hc::ByteFormat::string(c.bytes, true), c.precise) << c.bytes;
    }
}
