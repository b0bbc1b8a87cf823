/*
 * Pins the unpadded URL-alphabet encoder against known strings, then shows that the decoder takes
 * more spellings than the encoder writes, and last round-trips random bytes of every length from 0
 * to 100. The first two tests read from fixed tables; the third needs none, because it compares
 * the result with its own input.
 */
#include <gtest/gtest.h>

#include "CryptoTestUtil.h"
#include "Support/Base64URL.h"
#include "Support/Random.h"

using cryptotest::Bytes;
using cryptotest::bytesOf;

TEST(Base64URL, EncodesWithoutPaddingInTheUrlAlphabet) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    // The bytes FB FF split into the 6-bit values 62, 63 and 60, so "-_8" covers both characters
    // in which the URL alphabet differs from the standard one.
    const Case cases[] = {
        {{}, ""},
        {bytesOf("f"), "Zg"},
        {bytesOf("fo"), "Zm8"},
        {bytesOf("foo"), "Zm9v"},
        {bytesOf("foob"), "Zm9vYg"},
        {bytesOf("fooba"), "Zm9vYmE"},
        {bytesOf("foobar"), "Zm9vYmFy"},
        {{0xFB, 0xFF}, "-_8"},
        {{0x01}, "AQ"},
        {{0xFF, 0xFF, 0xFE}, "___-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hc::base64URL(c.bytes), c.text);
        auto back = hc::fromBase64URL(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(*back, c.bytes) << c.text;
    }
}

TEST(Base64URL, DecodingAcceptsPaddingAndTheStandardAlphabet) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    // A single leftover character carries only 6 bits, too few for a byte, so "A" and "AAAAA" have
    // no decoding, while two leftover characters give one byte.
    const Case cases[] = {
        {"AQ", Bytes{0x01}},
        {"AQ==", Bytes{0x01}},
        {"AQ=", Bytes{0x01}},
        {"-_8", Bytes{0xFB, 0xFF}},
        {"+/8", Bytes{0xFB, 0xFF}},
        {"+/8=", Bytes{0xFB, 0xFF}},
        {"Zm9vYmFy", bytesOf("foobar")},
        {"", Bytes{}},
        // Refused: a remainder of 1, blanks, foreign characters, misplaced or surplus "=".
        {"A", std::nullopt},
        {"AAAAA", std::nullopt},
        {"A Q", std::nullopt},
        {"AQ\n", std::nullopt},
        {"!!!", std::nullopt},
        {"AQ*=", std::nullopt},
        {"====", std::nullopt},
        {"AQ===", std::nullopt},
        {"AAAA=", std::nullopt},
        {"A=AA", std::nullopt},
        {"AQ==AQ==", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hc::fromBase64URL(c.text), c.bytes) << '"' << c.text << '"';
    }
}

TEST(Base64URL, RoundTripsEveryLengthAndHasTheExpectedTextLength) {
    for (std::size_t n = 0; n <= 100; ++n) {
        Bytes bytes = hc::randomBytes(n);
        std::string text = hc::base64URL(bytes);
        // This is 4n/3 rounded up: n = 1 gives 6/3 = 2, n = 2 gives 10/3 = 3 and n = 3 gives 14/3
        // = 4.
        EXPECT_EQ(text.size(), (n * 4 + 2) / 3) << n;
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
        EXPECT_EQ(hc::fromBase64URL(text), bytes) << n;
    }
    EXPECT_EQ(hc::base64URL(Bytes(16)).size(), 22u);
    EXPECT_EQ(hc::base64URL(Bytes(32)).size(), 43u);
    EXPECT_EQ(hc::base64URL(Bytes(60)).size(), 80u);
}
