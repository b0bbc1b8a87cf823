// The one label of the windows: its tones drawn in light and dark, and
// text from outside shown as it is.

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <cmath>
#include <optional>

#include "App/Support/Harness.h"
#include "Brand/Colors.h"
#include "Kit/Label.h"

using hc::app::Label;
using hctest::app::colorNear;
using hctest::app::over;
using hctest::app::strongest;
using hctest::app::Theme;

namespace {

using LabelTest = hctest::app::ViewTest;

// Each tone draws in its colour, and a label shown in one palette and then
// in the other takes the other's colour; a fixed colour stays in both.
TEST_F(LabelTest, EachToneDrawsInItsColourInEitherPalette) {
    const QPalette light = hctest::app::palette(Theme::light);
    const QPalette dark = hctest::app::palette(Theme::dark);
    const QColor fixed(10, 120, 200);
    const struct Case {
        const char* what;
        Label::Tone tone;
        double opacity;
        std::optional<QColor> color;
        QColor inLight, inDark;
    } cases[] = {
        {"primary", Label::Tone::primary, 1, {}, Qt::black, Qt::white},
        {"secondary",
         Label::Tone::secondary,
         1,
         {},
         QColor(0, 0, 0, 128),
         QColor(255, 255, 255, 128)},
        {"accent",
         Label::Tone::accent,
         1,
         {},
         hc::Brand::accentText.in(light),
         hc::Brand::accentText.in(dark)},
        {"band ink at three quarters",
         Label::Tone::bandInk,
         0.75,
         {},
         hc::Brand::withOpacity(hc::Brand::bandInk.in(light), 0.75),
         hc::Brand::withOpacity(hc::Brand::bandInk.in(dark), 0.75)},
        {"orange",
         Label::Tone::orange,
         1,
         {},
         hc::Brand::warningOrange.in(light),
         hc::Brand::warningOrange.in(dark)},
        {"a fixed colour", Label::Tone::secondary, 1, fixed, fixed, fixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Label label(QStringLiteral("HHHH"), 24, QFont::Bold, c.tone);
        label.setOpacity(c.opacity);
        if (c.color) label.setColor(*c.color);
        for (Theme theme : {Theme::light, Theme::dark, Theme::light}) {
            SCOPED_TRACE(theme == Theme::dark ? "dark" : "light");
            const QPalette& p = theme == Theme::dark ? dark : light;
            const QColor window = p.color(QPalette::Window);
            const QImage image = hctest::app::render(label, {.theme = theme});
            const QColor expected = theme == Theme::dark ? c.inDark : c.inLight;
            EXPECT_TRUE(colorNear(strongest(image, window), over(expected, window), 4));
        }
    }
}

// The rightmost column of `image` (in logical points) with any ink on
// `background`; -1 when there is none.
double inkedWidth(const QImage& image, const QColor& background) {
    for (int x = image.width() - 1; x >= 0; --x) {
        for (int y = 0; y < image.height(); ++y) {
            if (image.pixelColor(x, y) != background) return (x + 1) / image.devicePixelRatio();
        }
    }
    return -1;
}

// Names come from outside: a label never reads them as markup, on one line,
// elided or wrapped; the tags are drawn and take their room.
TEST_F(LabelTest, TextIsNeverReadAsMarkup) {
    const QString name = QStringLiteral("<b>bold</b> &amp; <i>name</i>");
    const QColor window = hctest::app::palette(Theme::light).color(QPalette::Window);
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        Label label(name, 13);
        if (form == 1) label.setElide(Qt::ElideMiddle);
        if (form == 2) label.setWrapping(true);
        const QImage image = hctest::app::render(label, {.size = {600, 40}});
        EXPECT_EQ(label.text(), name);
        EXPECT_EQ(label.shownText(), name);
        const double written = QFontMetricsF(label.font()).horizontalAdvance(name);
        EXPECT_NEAR(inkedWidth(image, window), written, 3);
    }
}

}  // namespace
