#include <gtest/gtest.h>

#include <QPainter>

#include "App/Support/Harness.h"
#include "Brand/Glyph.h"

using hc::GlyphState;
using hctest::app::colorNear;
namespace GlyphImage = hc::GlyphImage;

namespace {

using GlyphTest = hctest::app::ViewTest;

// The squares' alphas and the outline of every state and blink phase.
struct Case {
    GlyphState state;
    bool blinkOn;
    double topLeft, topRight, bottomLeft, bottomRight;
    bool dashed;
};
const Case cases[] = {
    {GlyphState::synced, false, 0.25, 0.25, 1, 1, false},
    {GlyphState::synced, true, 0.25, 0.25, 1, 1, false},
    {GlyphState::uploading, false, 0.25, 0.25, 1, 1, false},
    {GlyphState::uploading, true, 1, 0.25, 1, 1, false},
    {GlyphState::paused, false, 0, 0, 1, 1, false},
    {GlyphState::paused, true, 0, 0, 1, 1, false},
    {GlyphState::offline, false, 0.25, 0.25, 0.55, 0.55, true},
    {GlyphState::offline, true, 0.25, 0.25, 0.55, 0.55, true},
    {GlyphState::loading, false, 0.25, 1, 1, 0.25, false},
    {GlyphState::loading, true, 1, 0.25, 0.25, 1, false},
    {GlyphState::empty, false, 0.25, 0.25, 0.25, 0.25, false},
    {GlyphState::empty, true, 0.25, 0.25, 0.25, 0.25, false},
    {GlyphState::full, false, 1, 0.25, 1, 1, false},
    {GlyphState::full, true, 1, 1, 1, 1, false},
    {GlyphState::attention, false, 1, 1, 1, 1, false},
    {GlyphState::attention, true, 1, 1, 1, 1, false},
};

int alphaAt(const QImage& image, double x, double y) {
    return hctest::app::pixel(image, {x, y}).alpha();
}

TEST_F(GlyphTest, EveryStateDrawsItsSquaresAndOutlineAtEverySize) {
    for (const Case& c : cases) {
        for (double size : {16.0, 22.0, 36.0}) {
            SCOPED_TRACE(hc::GlyphStates::rawValue(c.state).toStdString() +
                         (c.blinkOn ? " on" : " off") + " at " + std::to_string(int(size)));
            const QImage image = GlyphImage::make(c.state, c.blinkOn, size);
            ASSERT_EQ(image.size(), QSize(int(size), int(size)));
            const double u = size / 17;
            // The centres of the four squares.
            EXPECT_NEAR(alphaAt(image, 6 * u, 6 * u), c.topLeft * 255, 3);
            EXPECT_NEAR(alphaAt(image, 11 * u, 6 * u), c.topRight * 255, 3);
            EXPECT_NEAR(alphaAt(image, 6 * u, 11 * u), c.bottomLeft * 255, 3);
            EXPECT_NEAR(alphaAt(image, 11 * u, 11 * u), c.bottomRight * 255, 3);
            // Between the outline and the squares, nothing.
            EXPECT_EQ(alphaAt(image, 8.5 * u, 2.6 * u), 0);
            EXPECT_EQ(alphaAt(image, 2.6 * u, 8.5 * u), 0);
            // The top edge: a dash from 4.75u to 7.15u, then a gap to 9.15u,
            // when dashed; opaque throughout when solid.
            EXPECT_EQ(alphaAt(image, 5.9 * u, 0.1), 255);
            EXPECT_EQ(alphaAt(image, 8.15 * u, 0.1), c.dashed ? 0 : 255);
            EXPECT_EQ(alphaAt(image, 10.35 * u, 0.1), 255);
        }
    }
}

TEST_F(GlyphTest, OnlyThreeStatesBlink) {
    for (GlyphState state : hc::GlyphStates::all) {
        SCOPED_TRACE(hc::GlyphStates::rawValue(state).toStdString());
        const bool blinks = state == GlyphState::uploading || state == GlyphState::loading ||
                            state == GlyphState::full;
        const bool same = GlyphImage::make(state, true, 22) == GlyphImage::make(state, false, 22);
        EXPECT_EQ(same, !blinks);
    }
}

// At 18 points a unit is 18/17: the outline is about 1.59 wide and a square
// about 4.24 on a side. Summed coverage across a row measures widths to a
// fraction of a pixel, whatever the antialiasing.
TEST_F(GlyphTest, StrokeAndSquareWidthsFollowTheDesignGrid) {
    const double dpr = 4, u = 18.0 / 17;
    const QImage image = GlyphImage::make(GlyphState::attention, false, 18, Qt::black, dpr);
    auto coverage = [&](double y, double fromX, double toX) {
        double sum = 0;
        const int row = int(y * dpr);
        for (int x = int(fromX * dpr); x < int(toX * dpr); ++x)
            sum += image.pixelColor(x, row).alphaF();
        return sum / dpr;
    };
    EXPECT_NEAR(coverage(8.5 * u, 0, 3 * u), 1.5 * u, 0.05);     // left edge of the outline
    EXPECT_NEAR(coverage(6 * u, 3 * u, 8.5 * u), 4 * u, 0.05);   // top-left square
    EXPECT_NEAR(coverage(6 * u, 8.5 * u, 14 * u), 4 * u, 0.05);  // top-right square
}

TEST_F(GlyphTest, IconEngineDrawsInTheForegroundColourAtTheAskedSize) {
    const QColor ink(200, 40, 10);
    const QIcon icon = GlyphImage::icon(GlyphState::offline, false, ink);
    for (int side : {16, 22, 36}) {
        SCOPED_TRACE(side);
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        ASSERT_EQ(image.size(), QSize(side, side));
        EXPECT_EQ(image.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  GlyphImage::make(GlyphState::offline, false, side, ink));
        const double u = side / 17.0;
        QColor expected = ink;
        expected.setAlphaF(0.55f);
        EXPECT_TRUE(colorNear(hctest::app::pixel(image, {6 * u, 11 * u}), expected, 3));
    }
    // Painted into a wider rectangle it stays square and centred.
    QImage wide(40, 22, QImage::Format_ARGB32_Premultiplied);
    wide.fill(Qt::transparent);
    {
        QPainter painter(&wide);
        icon.paint(&painter, wide.rect());
    }
    EXPECT_EQ(wide.copy(9, 0, 22, 22), GlyphImage::make(GlyphState::offline, false, 22, ink));
}

TEST_F(GlyphTest, StatesByName) {
    for (GlyphState state : hc::GlyphStates::all) {
        EXPECT_EQ(hc::GlyphStates::fromRawValue(hc::GlyphStates::rawValue(state)), state);
    }
    EXPECT_EQ(hc::GlyphStates::rawValue(GlyphState::attention), "attention");
    for (const char* unknown : {"", "Synced", "syncing", "synced "}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(hc::GlyphStates::fromRawValue(QString::fromUtf8(unknown)).has_value());
    }
}

}  // namespace
