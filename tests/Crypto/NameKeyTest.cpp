#include <gtest/gtest.h>

#include "Support/NameKey.h"

namespace {
const std::string kCafeComposed = "Caf\xC3\xA9";     // U+00E9
const std::string kCafeDecomposed = "Cafe\xCC\x81";  // e + U+0301
}  // namespace

TEST(NameKey, NfcComposes) {
    EXPECT_EQ(hc::nfc(kCafeDecomposed), kCafeComposed);
    EXPECT_EQ(hc::nfc(kCafeComposed), kCafeComposed);
    EXPECT_EQ(hc::nfc("plain ascii"), "plain ascii");
    EXPECT_EQ(hc::nfc(""), "");
    // Hangul jamo compose to a syllable; U+212B ANGSTROM SIGN becomes U+00C5.
    EXPECT_EQ(hc::nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");
    EXPECT_EQ(hc::nfc("\xE2\x84\xAB"), "\xC3\x85");
    // A NUL inside the text is kept.
    EXPECT_EQ(hc::nfc(std::string("a\0e\xCC\x81", 5)), std::string("a\0\xC3\xA9", 4));
}

TEST(NameKey, FoldsCaseAfterComposition) {
    struct Case {
        std::string name;
        std::string key;
    };
    const Case cases[] = {
        {"Report.PDF", "report.pdf"},
        {kCafeComposed, "caf\xC3\xA9"},
        {kCafeDecomposed, "caf\xC3\xA9"},
        {"CAF\xC3\x89", "caf\xC3\xA9"},
        {"", ""},
        // Full mapping: U+0130 (capital I with dot) becomes i + U+0307 whatever the locale.
        {"\xC4\xB0", "i\xCC\x87"},
        // U+00DF (sharp s) is already lower case.
        {"Stra\xC3\x9F"
         "e",
         "stra\xC3\x9F"
         "e"},
        // Greek capital sigma at the end of a word lower-cases to the final form.
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        // Cyrillic.
        {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},
    };
    for (const auto& c : cases) EXPECT_EQ(hc::nameKey(c.name), c.key) << c.name;
}

TEST(NameKey, UpperCasesWithTheFullMapping) {
    EXPECT_EQ(hc::upperCased("abc-xyz 09"), "ABC-XYZ 09");
    EXPECT_EQ(hc::upperCased("stra\xC3\x9F"
                             "e"),
              "STRASSE");
    EXPECT_EQ(hc::upperCased("caf\xC3\xA9"), "CAF\xC3\x89");
}

TEST(NameKey, ValidatesUTF8) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"ascii", true},
        {kCafeComposed, true},
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xFF\xFE", false},          // never valid
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"abc\x80", false},           // lone continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(hc::isValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}
