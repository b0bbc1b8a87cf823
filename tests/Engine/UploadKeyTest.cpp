// The identity of a local file and the part arithmetic of a session.

#include <gtest/gtest.h>

#include "Engine/Engine.h"
#include "Engine/UploadInternals.h"

namespace hctest {
namespace {

using namespace hc::uploads;

std::string idOf(const std::optional<std::string>& replacing, const std::string& parent,
                 const std::string& name, int64_t size = 100, int64_t ms = 5) {
    return transferIdFor(localKey(localKeyPrefix(replacing, parent, name), size, ms));
}

TEST(UploadKeyTest, NamesThatDifferOnlyInCaseOrNormalisationShareAKey) {
    // "é" composed and decomposed, upper and lower case.
    EXPECT_EQ(idOf(std::nullopt, "root", "Caf\xC3\xA9.txt"),
              idOf(std::nullopt, "root", "cafe\xCC\x81.TXT"));
    EXPECT_EQ(localKeyPrefix(std::nullopt, "root", "Report.PDF"), "new|root|report.pdf|");
    EXPECT_EQ(localKey("new|root|a|", 100, -5), "new|root|a|100|-5");

    const std::string base = idOf(std::nullopt, "root", "a.txt");
    EXPECT_EQ(base.size(), 27u);
    EXPECT_EQ(base.rfind("up-", 0), 0u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    // Anything else in the key gives another id.
    EXPECT_NE(base, idOf(std::nullopt, "root", "b.txt"));
    EXPECT_NE(base, idOf(std::nullopt, "folder", "a.txt"));
    EXPECT_NE(base, idOf(std::string("node"), "root", "a.txt"));
    EXPECT_NE(base, idOf(std::nullopt, "root", "a.txt", 101));
    EXPECT_NE(base, idOf(std::nullopt, "root", "a.txt", 100, 6));
}

TEST(UploadKeyTest, TheStoredKeyFollowsEveryChangeOfTheFile) {
    FileIdentity a{7, 100, 1'000'000'123, 2'000'000'456};
    const std::string key = "new|root|a|100|1000";
    const std::string stored = storedLocalKey(key, a);
    EXPECT_EQ(stored.rfind(key + "|", 0), 0u);  // still found under the key's prefix
    for (auto change : {&FileIdentity::size, &FileIdentity::mtimeNs, &FileIdentity::ctimeNs}) {
        FileIdentity b = a;
        b.*change += 1;
        EXPECT_NE(storedLocalKey(key, b), stored);
    }
    FileIdentity moved = a;
    moved.inode = 8;
    EXPECT_NE(storedLocalKey(key, moved), stored);
}

struct LayoutCase {
    int64_t size, partSize, partCount;
    bool fits;
};

TEST(UploadKeyTest, SessionsMustFitThePieceArithmetic) {
    const int64_t piece = hc::HCCrypto::encPieceSize;
    const LayoutCase cases[] = {
        {0, 8 * piece, 0, true},
        {0, 0, 0, true},
        {0, 8 * piece, 1, false},  // a part with no piece in it
        {1, 8 * piece, 1, true},
        {20 * 1048576, 8 * piece, 3, true},
        {20 * 1048576, 8 * piece, 4, false},
        {20 * 1048576, 8 * piece, 2, false},
        {20 * 1048576, 100, 20, false},                      // room for no whole piece
        {20 * 1048576, 20 * piece, 1, false},                // more than the arithmetic gives
        {20 * 1048576, int64_t{1} << 50, 1, false},          // would need a huge buffer
        {90000 * int64_t{1048576}, 9 * piece, 10000, true},  // very large files use bigger parts
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PartLayout::of(c.size, c.partSize, c.partCount).fitsFile(), c.fits)
            << c.size << " " << c.partSize << " " << c.partCount;
    }
}

TEST(UploadKeyTest, PartsCoverTheirPieces) {
    // 20 MiB in parts of 8 pieces: 8, 8 and 4 MiB; only the last part is short.
    PartLayout l = PartLayout::of(20 * 1048576, 8 * hc::HCCrypto::encPieceSize, 3);
    EXPECT_EQ(l.piecesPerPart, 8);
    EXPECT_EQ(l.firstPiece(3), 16);
    EXPECT_EQ(l.lastPiece(3), 19);
    EXPECT_EQ(l.plainBytes(1), 8 * 1048576);
    EXPECT_EQ(l.plainBytes(3), 4 * 1048576);
    EXPECT_EQ(l.sealedBytes(3), 4 * hc::HCCrypto::encPieceSize);
    EXPECT_EQ(l.plainBytes(4), 0);  // past the end

    PartLayout odd = PartLayout::of(1048576 + 1, 8 * hc::HCCrypto::encPieceSize, 1);
    EXPECT_EQ(odd.plainBytes(1), 1048577);
    EXPECT_EQ(odd.sealedBytes(1), 1048577 + 32);
}

}  // namespace
}  // namespace hctest
