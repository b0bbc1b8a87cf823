/*
 * Runs file names through cleanSenderName and compares the results byte for byte. A table pairs
 * inputs with exact outputs at the default limit, and the loop under it also holds each result to
 * the rules of a usable name; a second test passes smaller limits. Together the cases pin an order
 * of work: NULs are removed and characters replaced first, and only then is the length measured
 * and the name cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Requests/RequestCrypto.h"
#include "Streaming/StreamingDrive.h"
#include "Support/NameKey.h"

namespace {

using hc::RequestCrypto::cleanSenderName;

// Counts copies, not bytes: repeat(kE, 200) is 400 bytes long. Zero or a negative n gives an empty
// string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kE = "\xC3\xA9";               // é, 2 bytes
const std::string kSun = "\xE6\x97\xA5";         // 日, 3 bytes
const std::string kCamera = "\xF0\x9F\x93\xB7";  // 📷, 4 bytes
// Takes three bytes, so replacing one ill-formed byte makes a name two bytes longer. The length
// therefore has to be measured after the replacement.
const std::string kFFFD = "\xEF\xBF\xBD";        // U+FFFD
// Six bytes, where the composed spelling would take five. Cleaning must return these same six.
const std::string kDecomposed = "Cafe\xCC\x81";  // e + combining acute

struct Case {
    const char* label;
    // Inputs with NULs are built with an explicit length, because a plain literal would end at its
    // first NUL.
    std::string input;
    std::string expected;
};

TEST(SenderName, Cleaning) {
    // Where an extension is kept, the rest of the name gets what is left of 255 bytes, in whole
    // characters. For 200 two-byte characters and .txt, 255 - 4 leaves 251 bytes, so 125
    // characters fit and the result has 254 bytes. Some literals are split in two because a hex
    // escape would otherwise take the following b as one more digit.
    const std::vector<Case> cases = {
        {"an ordinary name", "report.pdf", "report.pdf"},
        {"spaces kept", "  two  spaces .txt ", "  two  spaces .txt "},
        {"not normalised", kDecomposed, kDecomposed},
        {"slash", "a/b.txt", "a:b.txt"},
        {"only slashes", "//", "::"},
        {"leading dot-slash", "./x", ".:x"},
        {"parent path", "../../etc/passwd", "..:..:etc:passwd"},
        {"NUL removed", std::string("a\0b.txt", 7), "ab.txt"},
        {"empty", "", "Untitled"},
        {"dot", ".", "Untitled"},
        {"two dots", "..", "Untitled"},
        {"only NULs", std::string("\0\0", 2), "Untitled"},
        {"dot and NUL", std::string(".\0", 2), "Untitled"},
        {"two dots around NUL", std::string(".\0.", 3), "Untitled"},
        {"three dots", "...", "..."},
        {"dotfile", ".profile", ".profile"},
        {"tab", "a\tb", "a_b"},
        {"line breaks", "line\nbreak\r.txt", "line_break_.txt"},
        {"escape sequence", "\x1b[31mred", "_[31mred"},
        {"DEL", "x\x7fy", "x_y"},
        {"C1 control NEL", "x\xC2\x85y", "x_y"},
        {"C1 control U+009F", "x\xC2\x9Fy", "x_y"},
        {"no-break space is no control",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"a control char alone", "\x01", "_"},
        {"ill-formed byte", "\xFF.txt", kFFFD + ".txt"},
        {"truncated sequence at the end", "abc\xC3", "abc" + kFFFD},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         "a" + kFFFD + kFFFD + "b"},
        {"255 bytes kept", std::string(251, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
        {"256 bytes cut before the extension", std::string(252, 'a') + ".pdf",
         std::string(251, 'a') + ".pdf"},
        {"long ASCII with extension", std::string(300, 'a') + ".pdf",
         std::string(251, 'a') + ".pdf"},
        {"long ASCII without extension", std::string(300, 'a'), std::string(255, 'a')},
        {"two-byte characters", repeat(kE, 200) + ".txt", repeat(kE, 125) + ".txt"},
        {"three-byte characters", repeat(kSun, 100) + ".jpeg", repeat(kSun, 83) + ".jpeg"},
        {"four-byte characters, no extension", repeat(kCamera, 100), repeat(kCamera, 63)},
        {"four-byte characters in the extension", repeat("b", 300) + "." + kCamera,
         repeat("b", 250) + "." + kCamera},
        {"only the last extension kept", std::string(300, 'a') + ".tar.gz",
         std::string(252, 'a') + ".gz"},
        {"an extension too long to keep", "a." + std::string(300, 'b'),
         "a." + std::string(253, 'b')},
        {"a long dotfile has no extension", "." + std::string(300, 'x'),
         "." + std::string(254, 'x')},
        {"a trailing dot is no extension", std::string(300, 'a') + ".", std::string(255, 'a')},
        {"slashes replaced before cutting", repeat("a/", 150) + "z.txt",
         repeat("a:", 125) + "a.txt"},
        {"controls replaced before cutting", repeat("\t", 300) + ".log",
         std::string(251, '_') + ".log"},
        {"NULs removed before measuring", std::string(300, '\0') + "short.txt", "short.txt"},
        // Bidirectional controls are shown, as the disk shows them.
        {"right-to-left override", "invoice\u202Efdp.exe", "invoice" + kFFFD + "fdp.exe"},
        {"left-to-right embedding", "\u202Aa", kFFFD + "a"},
        {"right-to-left embedding", "\u202Ba", kFFFD + "a"},
        {"pop directional formatting", "a\u202C", "a" + kFFFD},
        {"left-to-right override", "a\u202Db", "a" + kFFFD + "b"},
        {"isolates", "\u2066a\u2067b\u2068c\u2069.txt",
         kFFFD + "a" + kFFFD + "b" + kFFFD + "c" + kFFFD + ".txt"},
        {"directional marks are ordinary", "\u200Fa\u200Eb\u061C", "\u200Fa\u200Eb\u061C"},
        {"only an override", "\u202E", kFFFD},
        {"overrides shown before cutting", repeat("\u202E", 100) + ".pdf",
         repeat(kFFFD, 83) + ".pdf"},
        // Names the disk keeps for itself.
        {"the trash", ".Trash", "_Trash"},
        {"the trashes", ".Trashes", "_Trashes"},
        {"the trash after NULs are removed", std::string(".Tra\0sh", 8), "_Trash"},
        {"the trash in lower case is ordinary", ".trash", ".trash"},
        {"the trash with more is ordinary", ".Trash2", ".Trash2"},
    };
    for (const auto& c : cases) {
        const std::string got = cleanSenderName(c.input);
        // An EXPECT rather than an ASSERT, so one wrong case does not hide those after it.
        EXPECT_EQ(got, c.expected) << c.label;
        // Whatever comes in, the result is a usable name of the drive.
        EXPECT_FALSE(got.empty()) << c.label;
        EXPECT_NE(got, ".") << c.label;
        EXPECT_NE(got, "..") << c.label;
        // The limit counts bytes: 63 four-byte characters (252 bytes) fit, a 64th would not.
        EXPECT_LE(got.size(), 255u) << c.label;
        EXPECT_EQ(got.find('/'), std::string::npos) << c.label;
        EXPECT_EQ(got.find('\0'), std::string::npos) << c.label;
        // A cut in the middle of a character would pass the size check but fail here.
        EXPECT_TRUE(hc::isValidUTF8(got)) << c.label;
        // The disk's own rule takes it, and cleaning again changes nothing
        // (the notification cleans the names adoption gives it).
        EXPECT_TRUE(hc::StreamingDrive::validName(got)) << c.label;
        EXPECT_EQ(cleanSenderName(got), got) << c.label;
    }
}

TEST(SenderName, AnotherByteLimitLeavesRoomForANumber) {
    // Adoption numbers a taken name ("name 2.ext"); a smaller limit keeps the
    // numbered candidate within the drive's limit.
    const std::string name = repeat(kE, 200) + ".txt";
    // The two bytes below 255 are the room for " 2". Here 253 - 4 leaves 249 bytes, which hold 124
    // two-byte characters.
    const std::string cleaned = cleanSenderName(name, 253);
    EXPECT_EQ(cleaned, repeat(kE, 124) + ".txt");
    // Ten bytes into eight: .pdf takes four, which leaves four for the stem.
    EXPECT_EQ(cleanSenderName("report.pdf", 8), "repo.pdf");
    EXPECT_EQ(cleanSenderName("report.pdf", 7), "repo.pdf");  // never below "Untitled"
    // The extension alone is nine bytes and would leave nothing for the stem, so the name is cut
    // as a whole: two bytes and one camera make six, and a second camera would make ten.
    EXPECT_EQ(cleanSenderName("x." + kCamera + kCamera, 9), "x." + kCamera);
    // The fallback name has eight bytes and comes back whole although the limit says three.
    EXPECT_EQ(cleanSenderName("", 3), "Untitled");
    // A name cut down to one the disk keeps for itself is changed as well.
    EXPECT_EQ(cleanSenderName(".Trashes and more", 8), "_Trashes");
}

}  // namespace
