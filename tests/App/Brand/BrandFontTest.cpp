/*
 * Checks which font a request for the brand typeface really ends in, by size, width and weight.
 * Most checks go through QFontInfo, which describes the font Qt matched and not the one asked for,
 * so a silent substitution is noticed. The remaining tests cover the way out when the family is
 * missing, and what registering font files reports.
 */
#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetricsF>

#include "App/Support/Harness.h"
#include "Brand/BrandFont.h"
#include "common/TestSupport.h"

namespace BrandFont = hc::BrandFont;

namespace {

using BrandFontTest = hctest::app::ViewTest;

TEST_F(BrandFontTest, TypeScaleResolvesToTheCommittedInstances) {
    // Stops the test here if registration failed, since each entry below would then only repeat
    // that failure.
    ASSERT_TRUE(BrandFont::registered());
    const struct {
        double size, width;
    } scale[] = {{40, 112}, {34, 120}, {28, 120}, {22, 120}, {22, 112},
                 {22, 115}, {20, 120}, {16, 112}, {15, 115}};
    for (const auto& entry : scale) {
        SCOPED_TRACE(::testing::Message() << entry.size << " / " << entry.width);
        const QFontInfo info(BrandFont::archivo(entry.size, entry.width, 700));
        EXPECT_EQ(info.family(), QStringLiteral("Archivo %1").arg(int(entry.width)));
        EXPECT_EQ(info.weight(), QFont::Bold);
        EXPECT_EQ(info.style(), QFont::StyleNormal);
        // Converts points back to pixels at 96 dpi: a 28 pixel font is 21 points, and 21 * 96 / 72
        // = 28.
        EXPECT_NEAR(info.pointSizeF() * 96 / 72, entry.size, 0.01);
    }
}

// Size and weight stay the same, so the growing text width can only come from three different font
// files being used.
TEST_F(BrandFontTest, WiderInstancesSetWiderText) {
    const QString text = QStringLiteral("Halcyra 1.2 GB");
    const double at112 = QFontMetricsF(BrandFont::archivo(28, 112, 700)).horizontalAdvance(text);
    const double at115 = QFontMetricsF(BrandFont::archivo(28, 115, 700)).horizontalAdvance(text);
    const double at120 = QFontMetricsF(BrandFont::archivo(28, 120, 700)).horizontalAdvance(text);
    EXPECT_LT(at112, at115);
    EXPECT_LT(at115, at120);
}

// The instances are 112, 115 and 120. 113 is 1 away from 112 and 2 from 115, so it takes 112; 117
// is 2 from 115 and 3 from 120, so it takes 115. Widths outside the range take the nearer end.
TEST_F(BrandFontTest, OtherWidthsTakeTheNearestInstance) {
    const struct {
        double width;
        const char* family;
    } cases[] = {{100, "Archivo 112"}, {113, "Archivo 112"}, {114, "Archivo 115"},
                 {117, "Archivo 115"}, {118, "Archivo 120"}, {200, "Archivo 120"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(QFontInfo(BrandFont::archivo(20, c.width, 700)).family(), c.family);
    }
}

// Without the brand font the expanded system font stands in: bold from a
// weight of 650, semibold below.
TEST_F(BrandFontTest, MissingFamilyFallsBackToTheExpandedSystemFont) {
    const struct {
        double weight;
        QFont::Weight expected;
    } cases[] = {
        {700, QFont::Bold}, {650, QFont::Bold}, {649, QFont::DemiBold}, {400, QFont::DemiBold}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.weight);
        // lookup() takes the family by name, so the fallback can be tried while the real fonts
        // stay registered.
        const QFont font = BrandFont::lookup(QStringLiteral("Archivo Missing"), 28, c.weight);
        EXPECT_FALSE(QFontInfo(font).family().toLower().startsWith("archivo"));
        EXPECT_EQ(font.family(), BrandFont::system(28).family());
        EXPECT_EQ(font.stretch(), QFont::Expanded);
        EXPECT_EQ(font.weight(), c.expected);
        EXPECT_NEAR(BrandFont::pixels(font), 28, 0.01);
    }
}

TEST_F(BrandFontTest, RegistrationCountsFoundFilesEvenWhenTheyAreNotFonts) {
    hctest::TempDir dir;
    hctest::writeFile(dir / "not-a-font.ttf", "plain text, not a font");
    EXPECT_FALSE(
        BrandFont::registerFiles({QString::fromStdString((dir / "missing.ttf").string())}));
    EXPECT_FALSE(BrandFont::registerFiles({}));
    // A true result means that a file was found, not that a font can be used from it.
    EXPECT_TRUE(
        BrandFont::registerFiles({QString::fromStdString((dir / "not-a-font.ttf").string())}));
    // One file found among several is enough; the missing one doesn't turn the result to false.
    EXPECT_TRUE(BrandFont::registerFiles({QString::fromStdString((dir / "missing.ttf").string()),
                                          QStringLiteral(":/fonts/Archivo-115-Bold.ttf")}));
}

}  // namespace
