#include <gtest/gtest.h>

#include <QPainter>

#include <iterator>
#include <vector>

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

namespace {

// Bars a tray icon sits on: light ones and dark ones.
const QColor lightBars[] = {QColor(255, 255, 255), QColor(239, 239, 239), QColor(200, 200, 200)};
const QColor darkBars[] = {QColor(0, 0, 0), QColor(30, 30, 30), QColor(60, 60, 60)};

}  // namespace

// The ink follows the bar the desktop names, and where it names none, shows
// on light and dark bars alike, whatever the application's palette: every
// shape of every state and blink phase stands out from each bar it may sit
// on, at the sizes tray hosts ask for.
TEST_F(GlyphTest, EveryStateStandsOutFromTheBarsItsInkIsFor) {
    using hc::BarTone;
    const QPalette lightPalette(QColor(239, 239, 239)), darkPalette(QColor(30, 30, 30));
    struct Row {
        const char* name;
        hc::GlyphInk ink;
        std::vector<QColor> bars;
    };
    const std::vector<QColor> light(std::begin(lightBars), std::end(lightBars));
    const std::vector<QColor> dark(std::begin(darkBars), std::end(darkBars));
    std::vector<QColor> both = light;
    both.insert(both.end(), dark.begin(), dark.end());
    const Row rows[] = {
        {"a light bar", GlyphImage::inkFor(BarTone::light), light},
        {"a dark bar", GlyphImage::inkFor(BarTone::dark), dark},
        {"a light bar, a dark palette", GlyphImage::inkFor(BarTone::light, darkPalette), light},
        {"a dark bar, a light palette", GlyphImage::inkFor(BarTone::dark, lightPalette), dark},
        {"no bar named", GlyphImage::inkFor(BarTone::unknown), both},
        {"no bar named, a light palette", GlyphImage::inkFor(BarTone::unknown, lightPalette), both},
        {"no bar named, a dark palette", GlyphImage::inkFor(BarTone::unknown, darkPalette), both},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const Case& c : cases) {
            for (double size : {22.0, 64.0}) {
                const QImage glyph = GlyphImage::make(c.state, c.blinkOn, size, row.ink);
                for (const QColor& bar : row.bars) {
                    EXPECT_TRUE(hctest::app::glyphStandsOut(hctest::app::onBar(glyph, bar), bar,
                                                            c.state, c.blinkOn));
                }
            }
        }
    }
    // The bar's own foreground where it is named, whatever the palette: no rim.
    EXPECT_EQ(GlyphImage::inkFor(BarTone::light).color, QColor(Qt::black));
    EXPECT_EQ(GlyphImage::inkFor(BarTone::dark).color, QColor(Qt::white));
    EXPECT_EQ(GlyphImage::inkFor(BarTone::dark).rim.alpha(), 0);
    EXPECT_EQ(GlyphImage::inkFor(BarTone::light, darkPalette).rim.alpha(), 0);
    // A palette is no bar: the rim stays, in the colour the palette suggests.
    EXPECT_EQ(GlyphImage::inkFor(BarTone::unknown, darkPalette).color, QColor(Qt::white));
    EXPECT_GT(GlyphImage::inkFor(BarTone::unknown, darkPalette).rim.alpha(), 0);
}

// The rim lies around the shapes and never over them: the glyph with a rim
// is the glyph without one wherever the latter draws at full strength, and
// between the outline and the squares, where nothing was drawn, the rim now
// shows.
TEST_F(GlyphTest, TheRimSurroundsTheShapesWithoutCoveringThem) {
    const hc::GlyphInk plain{Qt::black}, rimmed = GlyphImage::inkFor(hc::BarTone::unknown);
    ASSERT_GT(rimmed.rim.alpha(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(hc::GlyphStates::rawValue(c.state).toStdString() + (c.blinkOn ? " on" : " off"));
        const double size = 34, u = size / 17;
        const QImage without = GlyphImage::make(c.state, c.blinkOn, size, plain);
        const QImage with = GlyphImage::make(c.state, c.blinkOn, size, rimmed);
        // Inside a square and on the outline's stroke: the ink alone.
        EXPECT_TRUE(colorNear(hctest::app::pixel(with, {6 * u, 11 * u}),
                              hctest::app::pixel(without, {6 * u, 11 * u})));
        EXPECT_TRUE(colorNear(hctest::app::pixel(with, {5.9 * u, 0.75 * u}),
                              hctest::app::pixel(without, {5.9 * u, 0.75 * u})));
        // Just inside the outline's inner edge: white rim where there was nothing.
        EXPECT_EQ(alphaAt(without, 5.9 * u, 1.9 * u), 0);
        EXPECT_GT(alphaAt(with, 5.9 * u, 1.9 * u), 200);
        EXPECT_GT(QColor(hctest::app::pixel(with, {5.9 * u, 1.9 * u})).lightness(), 200);
    }
}
