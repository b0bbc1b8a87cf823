/*
 * Checks the app's small drawn parts: key text, file tiles, the progress line, the app icon, the
 * adaptive colours and the symbol set. The drawing tests mostly render a view to an image through
 * the harness, sample single pixels and compare them with a colour worked out separately,
 * composited over the window colour where it is translucent. Positions are chosen away from edges,
 * so blended pixels don't decide a result. The easing test moves the harness clock by hand instead
 * of waiting, so its order of calls matters: set the fraction, read it, advance, read again.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <cmath>
#include <limits>

#include "App/Support/Harness.h"
#include "Brand/AppIconView.h"
#include "Brand/Colors.h"
#include "Brand/KeyFormat.h"
#include "Brand/KindThumb.h"
#include "Brand/ProgressLine.h"
#include "Brand/Symbols.h"

using hc::FileKind;
using hctest::app::colorNear;
using hctest::app::over;
using hctest::app::pixel;
using hctest::app::Theme;

namespace {

using KitTest = hctest::app::ViewTest;

// Takes components from 0 to 1, not 0 to 255, and gives an opaque colour.
QColor rgb(double r, double g, double b) {
    return QColor::fromRgbF(float(r), float(g), float(b));
}

// Interpolates each channel in a straight line: t = 0 gives a, t = 1 gives b. Alpha is not carried
// over, so this only suits opaque colours.
QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// A key is split only when it has exactly eight non-empty groups, four to a line. Doubled or
// trailing dashes make empty groups, which are dropped before counting. Seven or nine groups, or
// none, give the input back unchanged, dashes included. The last case shows that the length of a
// group doesn't matter.
TEST_F(KitTest, RecoveryKeyInTwoLines) {
    const struct {
        const char* key;
        const char* expected;
    } cases[] = {
        {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", "ABCD-EFGH-IJKL-MNOP\nQRST-UVWX-YZ23-4567"},
        {"ABCD--EFGH-IJKL-MNOP--QRST-UVWX-YZ23-4567-", "ABCD-EFGH-IJKL-MNOP\nQRST-UVWX-YZ23-4567"},
        {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23"},
        {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-89AB",
         "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-89AB"},
        {"", ""},
        {"--------", "--------"},
        {"a-b-c-d-e-f-g-h", "a-b-c-d\ne-f-g-h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(hc::KeyFormat::twoLines(QString::fromUtf8(c.key)), QString::fromUtf8(c.expected));
    }
}

// Pins each kind's gradient pair and symbol name, with a tolerance of 1 for rounding between
// fractions and stored channels.
TEST_F(KitTest, KindColoursAndSymbols) {
    const struct {
        FileKind kind;
        QColor first, second;
        const char* symbol;
    } cases[] = {
        {FileKind::video, rgb(0.91, 0.71, 0.56), rgb(0.60, 0.29, 0.17), "film"},
        {FileKind::photo, rgb(0.66, 0.79, 0.74), rgb(0.24, 0.37, 0.34), "photo"},
        {FileKind::audio, rgb(0.78, 0.77, 0.85), rgb(0.33, 0.33, 0.43), "waveform"},
        {FileKind::document, rgb(0.91, 0.83, 0.60), rgb(0.54, 0.42, 0.13), "doc.text"},
        {FileKind::other, rgb(0.75, 0.75, 0.75), rgb(0.42, 0.42, 0.42), "doc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind.rawValue()));
        const auto [first, second] = hc::KindThumb::colors(c.kind);
        EXPECT_TRUE(colorNear(first, c.first, 1));
        EXPECT_TRUE(colorNear(second, c.second, 1));
        EXPECT_EQ(hc::KindThumb::symbolName(c.kind), c.symbol);
        // An unknown name draws nothing, so a mistyped symbol would leave a tile blank without any
        // error. This ties the kind table to the symbol set.
        EXPECT_TRUE(hc::Symbols::has(c.symbol));
    }
}

// A file's tile fills its frame with the kind's diagonal gradient and a white
// symbol in the middle; a folder never shows a tile, whatever its name.
TEST_F(KitTest, ThumbnailDrawsTheKindTileOrTheFolder) {
    // The kind comes from the name alone here: an upper-case extension still counts, and a name
    // without one falls to other.
    const struct {
        const char* name;
        FileKind kind;
    } files[] = {{"clip.MP4", FileKind::video},
                 {"README", FileKind::other},
                 {"notes.pdf", FileKind::document}};
    const QSizeF frame(30, 22);
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        hc::KindThumb thumb(QString::fromUtf8(f.name), false, frame);
        EXPECT_EQ(thumb.sizeHint(), QSize(30, 22));
        const QImage image = hctest::app::render(thumb, {.dpr = 4});
        const auto [first, second] = hc::KindThumb::colors(f.kind);
        // Along the diagonal the gradient runs from the first colour to the second.
        auto along = [&](double x, double y) {
            // Projects the point onto the diagonal and divides by the squared length of the
            // diagonal, which gives the gradient position from 0 to 1. In the 30 × 22 frame,
            // (3.25, 3.25) gives (97.5 + 71.5) / 1384, about 0.12, and (26.25, 18.25) gives about
            // 0.86.
            return (x * frame.width() + y * frame.height()) /
                   (frame.width() * frame.width() + frame.height() * frame.height());
        };
        EXPECT_TRUE(colorNear(pixel(image, {3, 3}), mix(first, second, along(3.25, 3.25)), 4));
        EXPECT_TRUE(colorNear(pixel(image, {26, 18}), mix(first, second, along(26.25, 18.25)), 4));
        // The rounded corner (radius 4) leaves the very corner clear.
        EXPECT_TRUE(colorNear(pixel(image, {0.2, 0.2}), thumb.palette().color(QPalette::Window)));
        // White at 90 % somewhere in the centre: the symbol.
        bool symbol = false;
        // Symbols differ in shape, so the middle is scanned in half-point steps instead of
        // trusting one spot. The bare gradient can't pass: the lightest video colour is about
        // (232, 181, 143), so two channels fall short of 220. White at 90 % over the darkest
        // channel used here still comes to about 233.
        for (double x = 10; x < 20; x += 0.5) {
            for (double y = 6; y < 16; y += 0.5) {
                const QColor c = pixel(image, {x, y});
                if (c.red() > 220 && c.green() > 220 && c.blue() > 220) symbol = true;
            }
        }
        EXPECT_TRUE(symbol);
    }
    // The name would give a video tile if the folder flag were false, so this shows that the flag
    // wins. The point (3, 3) is where a tile shows its gradient, and here it must stay clear.
    hc::KindThumb folder(QStringLiteral("clip.mp4"), true, frame);
    const QImage image = hctest::app::render(folder);
    const QColor window = folder.palette().color(QPalette::Window);
    EXPECT_TRUE(colorNear(pixel(image, {3, 3}), window));
    EXPECT_TRUE(colorNear(pixel(image, {15, 12}), folder.palette().color(QPalette::Highlight)));
}

// The drawn bar is clamped to the line, but the announced text is not: 1.7 fills the line and
// still reads 170 percent. The percentage is cut, not rounded, so 0.999 reads 99. NaN counts as
// zero in both.
TEST_F(KitTest, ProgressLineDrawsTheClampedFraction) {
    const struct {
        double fraction;
        double barEnd;  // in a 200-wide line
        const char* announced;
    } cases[] = {
        {-0.5, 0, "-50 percent"},
        {0, 0, "0 percent"},
        {0.25, 50, "25 percent"},
        {0.5, 100, "50 percent"},
        {0.999, 199.8, "99 percent"},
        {1.7, 200, "170 percent"},
        {std::numeric_limits<double>::quiet_NaN(), 0, "0 percent"},
    };
    for (Theme theme : {Theme::light, Theme::dark}) {
        for (bool dim : {false, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message() << c.fraction << (dim ? " dim" : "")
                                                  << (theme == Theme::dark ? " dark" : ""));
                // A new line for each case starts at its fraction, so no easing from an earlier
                // case can enter the picture.
                hc::ProgressLine line(c.fraction, dim);
                const QImage image =
                    hctest::app::render(line, {.theme = theme, .size = QSize(200, 3)});
                EXPECT_EQ(line.height(), 3);
                EXPECT_EQ(line.accessibleDescription(), QString::fromUtf8(c.announced));
                const QPalette& pal = line.palette();
                const QColor window = pal.color(QPalette::Window);
                // The track is translucent, so the expected pixel is its colour laid over the
                // window. The dim bar is then laid over that result, not over the bare window.
                const QColor track = over(hc::Brand::primary(pal, 0.09), window);
                // The bar lies on the track.
                const QColor bar =
                    dim ? over(hc::Brand::secondary(pal), track) : hc::Brand::accentFill.in(pal);
                // Samples lie 2.5 points to each side of the bar's end, at mid-height. A quarter
                // ends at 50, so 47.5 must be bar and 52.5 track. The guards skip a side with no
                // room: no bar sample at 0, no track sample at 199.8 or 200.
                if (c.barEnd >= 4) {
                    EXPECT_TRUE(colorNear(pixel(image, {c.barEnd - 2.5, 1.5}), bar));
                }
                if (c.barEnd <= 196) {
                    EXPECT_TRUE(colorNear(pixel(image, {c.barEnd + 2.5, 1.5}), track));
                }
            }
        }
    }
}

TEST_F(KitTest, ProgressLineEasesToANewFractionWithMotion) {
    // The argument is reduce motion, so false turns animation on.
    hctest::app::ScopedMotion motion(false);
    hc::ProgressLine line(0.2);
    line.setFraction(0.8);
    // Setting a fraction only starts the move; the shown value stays put until the clock advances.
    // The two steps of 125 ms add up to the full 250 ms, after which the target is met exactly.
    EXPECT_DOUBLE_EQ(line.shownFraction(), 0.2);
    hctest::app::advanceClock(125);
    EXPECT_GT(line.shownFraction(), 0.5);  // ease-out: more than half way at half time
    EXPECT_LT(line.shownFraction(), 0.8);
    hctest::app::advanceClock(125);
    EXPECT_DOUBLE_EQ(line.shownFraction(), 0.8);
    {
        // With motion reduced the new fraction is shown at once, without any clock step.
        hctest::app::ScopedMotion still(true);
        line.setFraction(0.1);
        EXPECT_DOUBLE_EQ(line.shownFraction(), 0.1);
    }
}

TEST_F(KitTest, AppIconTileGridAndColours) {
    // At 300 (s = 3) the 1.8-wide inner border covers whole pixels.
    const double size = 300, s = 3;
    hc::AppIconView icon(size);
    EXPECT_EQ(icon.sizeHint(), QSize(300, 300));
    const QImage image = hctest::app::render(icon, {.dpr = 1});
    const QColor window = icon.palette().color(QPalette::Window);
    auto tile = [&](double y) {
        // The tile darkens from grey 0.2 at the top to 0.075 at the bottom. At y = 150.5 that is
        // about 0.137, or 35 of 255. Callers add 0.5 because a pixel's colour is taken at its
        // centre.
        const double grey = 0.2 + (0.075 - 0.2) * (y / size);
        return QColor::fromRgbF(float(grey), float(grey), float(grey));
    };
    // Squares of 12s, 4s apart, the grid of 60s centred: the first at 20s.
    auto centre = [&](int row, int column) {
        // In units of s, squares start at 20, 36, 52 and 68, and adding 6 reaches the middle. The
        // first centre is at 78 pixels and the last at 222. The point 50s falls in the gap between
        // 48s and 52s.
        return QPointF((20 + column * 16 + 6) * s, (20 + row * 16 + 6) * s);
    };
    const QColor faint = QColor::fromRgbF(1, 1, 1, 0.14f);
    EXPECT_TRUE(colorNear(pixel(image, {3, 3}), window));  // outside the radius-23s corner
    EXPECT_TRUE(colorNear(pixel(image, {50 * s, 50 * s}), tile(50 * s + 0.5)));  // between squares
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 4; ++column) {
            SCOPED_TRACE(::testing::Message() << row << "," << column);
            const QPointF at = centre(row, column);
            QColor expected = over(faint, tile(at.y() + 0.5));
            // The lower two rows are solid vermilion, the last square of the second row is
            // vermilion at 55 %, and the remaining six are faint white. Translucent squares take
            // the tile's grey at their own height.
            if (row >= 2) expected = hc::Brand::vermilion;
            if (row == 1 && column == 3) {
                expected =
                    over(hc::Brand::withOpacity(hc::Brand::vermilion, 0.55), tile(at.y() + 0.5));
            }
            EXPECT_TRUE(colorNear(pixel(image, at), expected));
        }
    }
    // The inner border: white at 14 % along the inside of the straight left
    // edge, and the plain tile just inside it.
    EXPECT_TRUE(colorNear(pixel(image, {0, 150}), over(faint, tile(150.5))));
    EXPECT_TRUE(colorNear(pixel(image, {3, 150}), tile(150.5)));
    EXPECT_FALSE(hc::AppIconView::icon().isNull());
}

TEST_F(KitTest, AdaptiveColoursFollowTheWindowLightness) {
    const QPalette light = hctest::app::palette(Theme::light);
    const QPalette dark = hctest::app::palette(Theme::dark);
    EXPECT_FALSE(hc::Brand::isDark(light));
    EXPECT_TRUE(hc::Brand::isDark(dark));
    const struct {
        // Points at the shared colours themselves, so both variants are read through the same
        // lookup by palette that the views use.
        const hc::Brand::AdaptiveColor* color;
        QColor light, dark;
    } cases[] = {
        {&hc::Brand::accentText, rgb(0.722, 0.251, 0.110), rgb(0.941, 0.478, 0.322)},
        {&hc::Brand::accentFill, rgb(0.831, 0.314, 0.169), rgb(0.878, 0.376, 0.227)},
        {&hc::Brand::band, rgb(0.110, 0.114, 0.106), rgb(0.945, 0.945, 0.933)},
        {&hc::Brand::bandInk, rgb(0.957, 0.957, 0.945), rgb(0.110, 0.114, 0.106)},
        {&hc::Brand::macCell, QColor::fromRgbF(0, 0, 0, 0.82f), QColor::fromRgbF(1, 1, 1, 0.82f)},
        {&hc::Brand::emptyCell, QColor::fromRgbF(0, 0, 0, 0.10f), QColor::fromRgbF(1, 1, 1, 0.10f)},
        {&hc::Brand::hairline, QColor::fromRgbF(0, 0, 0, 0.10f), QColor::fromRgbF(1, 1, 1, 0.10f)},
        {&hc::Brand::subtleFill, QColor::fromRgbF(0, 0, 0, 0.05f),
         QColor::fromRgbF(1, 1, 1, 0.05f)},
    };
    for (const auto& c : cases) {
        // The cases have no name, so the light colour labels a failure. emptyCell and hairline
        // have equal values and print the same label.
        SCOPED_TRACE(c.light.name(QColor::HexArgb).toStdString());
        EXPECT_TRUE(colorNear(c.color->in(light), c.light, 1));
        EXPECT_TRUE(colorNear(c.color->in(dark), c.dark, 1));
    }
}

}  // namespace

namespace {

// Every symbol draws inside its box, with some ink, in its colour; outlined
// ones draw heavier at heavier weights; an unknown name draws nothing.
TEST_F(KitTest, SymbolsDrawInsideTheirBox) {
    const QColor ink(20, 90, 200);
    auto draw = [&](const QString& name, QFont::Weight weight) {
        QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
        // The ratio must be set before the painter is opened, as it then draws in logical points:
        // the box from 4 to 28 covers pixels 8 to 56. The fill is needed because a new QImage
        // holds undefined pixels.
        image.setDevicePixelRatio(2);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        hc::Symbols::paint(painter, name, QRectF(4, 4, 24, 24), ink, weight);
        return image;
    };
    // Sums alpha in device pixels, so a full pixel counts 1 and a half-covered one 0.5.
    auto coverage = [](const QImage& image, const QRect& area) {
        double sum = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (area.contains(x, y)) sum += image.pixelColor(x, y).alphaF();
            }
        }
        return sum;
    };
    const QRect box(8, 8, 48, 48), everything(0, 0, 64, 64);
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(hc::Symbols::names().isEmpty());
    for (const QString& name : hc::Symbols::names()) {
        SCOPED_TRACE(name.toStdString());
        const QImage image = draw(name, QFont::Normal);
        const double inside = coverage(image, box);
        // The threshold is about 92 full pixels of the 2304 in the box.
        EXPECT_GT(inside, 48 * 48 * 0.04);  // visibly drawn
        // Ink outside the box would make the total larger than the inside sum; 0.01 only allows
        // for floating-point error.
        EXPECT_NEAR(coverage(image, everything), inside, 0.01);
        // Fully covered pixels carry the colour itself.
        bool solid = false;
        for (int y = 0; y < 64 && !solid; ++y) {
            for (int x = 0; x < 64 && !solid; ++x) {
                const QColor c = image.pixelColor(x, y);
                solid = c.alpha() == 255 && colorNear(c, ink, 1);
            }
        }
        EXPECT_TRUE(solid);
    }
    // Outlined symbols draw thicker lines at heavier weights.
    for (const char* name : {"checkmark", "doc", "xmark", "magnifyingglass", "lock"}) {
        SCOPED_TRACE(name);
        EXPECT_GT(coverage(draw(name, QFont::Bold), box),
                  coverage(draw(name, QFont::Normal), box) * 1.2);
    }
    EXPECT_FALSE(hc::Symbols::has(QStringLiteral("no.such.symbol")));
    EXPECT_EQ(coverage(draw(QStringLiteral("no.such.symbol"), QFont::Normal), everything), 0);
}

}  // namespace
